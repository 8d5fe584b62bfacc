# shellcheck shell=bash
# shellcheck disable=SC2154 # work, here, hosts and started come from kvo-sandbox.sh
# kvo-sandbox, nginx half: sourced by kvo-sandbox.sh. "service TREE server=nginx" serves the tree
# through the site configuration makers are given (tools/service/nginx-site.conf) instead of
# kvo-service: the same certificate, 127.0.0.1:443, and the service log as an access log of one
# JSON object per request ("method", "route", "target" as kvo-service logs them, and "status").
# nginx runs in the foreground under a main configuration of the sandbox's own, its pid, logs and
# temporary files in the work folder; the sandbox stops it by its id like everything it started.

start_nginx() {
	local program dir=$work/nginx site
	program=$(command -v nginx || echo /usr/sbin/nginx)
	if [ ! -x "$program" ]; then
		# Tests take this status as "cannot run here".
		echo "kvo-sandbox: nginx is not installed (cmake/setup.sh installs nginx-light)" >&2
		exit 77
	fi
	mkdir -p "$dir"
	site=$(<"$here/../service/nginx-site.conf")
	site=${site//@LISTEN@/127.0.0.1:443}
	# IPv6 where the kernel has it: the loopback's ::1 then exists in the sandbox too.
	if grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
		site=${site//@LISTEN_IPV6@/[::1]:443}
	else
		site=$(grep -v '@LISTEN_IPV6@' <<<"$site")
	fi
	site=${site//@SERVER_NAMES@/"$hosts"}
	site=${site//@TREE@/"$service_tree"}
	site=${site//@CERTIFICATE@/"$work/tls/server.pem"}
	site=${site//@CERTIFICATE_KEY@/"$work/tls/server.key"}
	printf '%s\n' "$site" >"$dir/site.conf"
	cat >"$dir/nginx.conf" <<EOF
daemon off;
# The user kvo-service runs as here: a user namespace maps no other, and the tree may be private.
user root root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
    worker_connections 256;
}
http {
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    # The method as the client sent it: the POSTs answered as GETs change \$request_method.
    map \$request \$kvo_method {
        "~^(\S+)" \$1;
    }
    map \$request_uri \$kvo_route {
        "~^([^?]*)" \$1;
    }
    log_format kvo escape=json '{"method": "\$kvo_method", "route": "\$kvo_route", "target": "\$request_uri", "status": \$status}';
    access_log "$KVO_SERVICE_LOG" kvo;
    include $dir/site.conf;
}
EOF
	"$program" -c "$dir/nginx.conf" -e "$dir/error.log" &
	started+=($!)
	local _
	# nginx writes its pid file once it listens.
	for _ in $(seq 600); do
		[ -s "$dir/nginx.pid" ] && return 0
		kill -0 "${started[-1]}" 2>/dev/null || fail "nginx did not start: $(tail -n 3 "$dir/error.log" 2>/dev/null)"
		sleep 0.05
	done
	fail "nginx did not get ready"
}
