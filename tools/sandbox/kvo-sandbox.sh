#!/usr/bin/env bash
# The namespace entry below ends in exec, which hides from shellcheck that the rest runs inside.
# shellcheck disable=SC2317
# kvo-sandbox: runs a command on a simulated MPC, inside a private mount and network namespace.
#
#   kvo-sandbox [-f DESCRIPTION]... [-e LINE]... -- COMMAND [ARGS...]
#
# The description is a list of lines, from files (-f) and single lines (-e), in the order given;
# "#" starts a comment line. Each line's first word names the function sandbox_line_WORD that
# handles it, so a further half of the sandbox adds its own keywords in a file sourced below
# (drives.sh). Network lines:
#   service TREE [rules=FILE] [log=FILE] [server=nginx]
#                                          kvo-service on 127.0.0.1:443 over TREE; the rules file
#                                          is read at each request; the log defaults to
#                                          $KVO_SANDBOX_WORK/service.log. server=nginx serves TREE
#                                          through nginx and the site configuration makers are
#                                          given instead (nginx.sh); fault rules are kvo-service's
#   certificate trusted|untrusted|wrongname
#                                          the server certificate: signed by the trusted test CA
#                                          (default), by a CA the bundle does not hold, or
#                                          trusted but naming none of the service hosts
#   host NAME...                           more names that resolve to 127.0.0.1
#   hide FILE...                           an empty file bind-mounted over FILE; a bare name
#                                          (libcurl.so.4) hides it in every library folder
#
# Inside, the compiled-in service hosts resolve to 127.0.0.1 through a bind-mounted /etc/hosts,
# and /etc/ssl/certs/ca-certificates.crt holds only the test CA made for this run. The command
# sees KVO_SANDBOX_WORK (a scratch folder removed afterwards) and KVO_SERVICE_LOG; with a
# "restart" line (drives.sh) also KVO_SANDBOX_RESTART, where kvo-host takes restart requests,
# and KVO_STORE_SETTINGS, which points the transaction scripts' restart at the sandbox's stand-in.
# The sandbox stops every process it started, by its id, and exits with the command's status (125
# when the sandbox itself cannot be built, 77 when kvo-service is missing from this build or a
# drive needs what this machine lacks: loop devices, FUSE, the exFAT tools; 1 when the command
# passed but kvo-service wrote a sanitizer report or ended before it was stopped). Nothing leaves
# the namespaces: no traffic but loopback, no change to the host's mounts.
#
# Tests use it by running their own binary again inside, on one test:
#   kvo-sandbox -e "service $tree log=$log" -- /proc/self/exe --gtest_filter=Suite.InnerCase
# with the inner case skipping itself unless KVO_SANDBOX_WORK is set (tests/client/Sandbox.h).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
hosts=${KVO_SERVICE_HOSTS:?KVO_SERVICE_HOSTS names the service hosts}
service_program=${KVO_SERVICE_PROGRAM:-}

fail() {
	echo "kvo-sandbox: $*" >&2
	exit 125
}

# Enter the namespaces: root directly, anyone else as root of a user namespace. The folder that
# becomes the sandbox's root is only a mount point, empty once the namespaces are gone.
if [ -z "${KVO_SANDBOX_INSIDE:-}" ]; then
	export KVO_SANDBOX_INSIDE=1
	KVO_SANDBOX_ROOT=$(mktemp -d /tmp/kvo-sandbox-root.XXXXXX)
	export KVO_SANDBOX_ROOT
	as_root=(--user --map-root-user)
	[ "$(id -u)" = 0 ] && as_root=()
	status=0
	unshare "${as_root[@]}" --mount --net --propagation private -- bash "${BASH_SOURCE[0]}" "$@" || status=$?
	rmdir "$KVO_SANDBOX_ROOT" 2>/dev/null || true
	exit "$status"
fi

# A root of the sandbox's own, so that the MPC's mount points (/nvme, /sdcard, /data) are made
# there and never on the machine's root file system: a tmpfs holding every top-level folder of
# the machine's root, bound in, and the links beside them. The MPC's own top-level folders start
# empty, whatever the machine has there.
if [ -z "${KVO_SANDBOX_ROOTED:-}" ]; then
	export KVO_SANDBOX_ROOTED=1
	root=$KVO_SANDBOX_ROOT
	# shellcheck source=/dev/null
	source "$(dirname "${BASH_SOURCE[0]}")/private-root.sh"
	make_private_root "$root" nvme sdcard storage data || { echo "kvo-sandbox: cannot make the sandbox's root" >&2; exit 125; }
	exec chroot "$root" bash "${BASH_SOURCE[0]}" "$@"
fi

work=$(mktemp -d /tmp/kvo-sandbox.XXXXXX)
export KVO_SANDBOX_WORK=$work
started=()       # processes the sandbox started, stopped by id at the end
service_pid=     # kvo-service among them
after_lines=()   # functions run once every line is read, in order of registration

cleanup() {
	local status=$? pid ended
	for pid in "${started[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in "${started[@]}"; do
		ended=0
		wait "$pid" 2>/dev/null || ended=$?
		# kvo-service ends only when stopped here (SIGTERM, 143): any other end is a failure of the run.
		if [ "$pid" = "$service_pid" ] && [ "$ended" != 143 ]; then
			echo "kvo-sandbox: kvo-service ended by itself with status $ended" >&2
			[ "$status" != 0 ] || status=1
		fi
	done
	if [ -n "$(ls -A "$work/sanitizer" 2>/dev/null)" ]; then
		echo "kvo-sandbox: kvo-service reported:" >&2
		cat "$work"/sanitizer/* >&2
		[ "$status" != 0 ] || status=1
	fi
	rm -rf "$work"
	exit "$status"
}
trap cleanup EXIT

# Binds a file of the sandbox over a file of the system, inside this mount namespace only.
bind_file() {
	[ -e "$2" ] || fail "cannot bind over missing $2"
	mount --bind "$1" "$2"
}

# ---- network half -------------------------------------------------------------------------

service_tree=
service_rules=
service_server=kvo-service
export KVO_SERVICE_LOG=$work/service.log
certificate=trusted

sandbox_line_service() {
	[ $# -ge 1 ] || fail "service needs a tree folder"
	[ -d "$1" ] || fail "no service tree at $1"
	service_tree=$(cd "$1" && pwd)
	shift
	local option
	for option in "$@"; do
		case $option in
		rules=*) service_rules=${option#rules=} ;;
		log=*) KVO_SERVICE_LOG=${option#log=} ;;
		server=kvo-service | server=nginx) service_server=${option#server=} ;;
		*) fail "unknown service option $option" ;;
		esac
	done
	[ "$service_server" = kvo-service ] || [ -z "$service_rules" ] || fail "fault rules need kvo-service, not $service_server"
}

sandbox_line_certificate() {
	case ${1:-} in
	trusted | untrusted | wrongname) certificate=$1 ;;
	*) fail "certificate is trusted, untrusted or wrongname" ;;
	esac
}

sandbox_line_host() {
	hosts="$hosts $*"
}

sandbox_line_hide() {
	local name file
	for name in "$@"; do
		if [[ $name == /* ]]; then
			hide_file "$name"
		else
			for file in /usr/lib/*/"$name" /usr/lib/"$name"; do
				if [ -e "$file" ]; then hide_file "$file"; fi
			done
		fi
	done
}

hide_file() {
	: >"$work/empty"
	bind_file "$work/empty" "$1"
}

# A CA, and a server certificate for every service host signed by it (or by a stranger).
make_certificates() {
	local dir=$work/tls names="" host
	mkdir -p "$dir"
	for host in $hosts; do
		names="$names${names:+,}DNS:$host"
	done
	[ "$certificate" = wrongname ] && names=DNS:elsewhere.invalid
	for ca in trusted stranger; do
		openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
			-subj "/CN=KVO sandbox $ca CA" -keyout "$dir/$ca-ca.key" -out "$dir/$ca-ca.pem" 2>/dev/null
	done
	local signer=trusted
	[ "$certificate" = untrusted ] && signer=stranger
	openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=kvo-service" \
		-keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
	printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$names" >"$dir/server.ext"
	openssl x509 -req -in "$dir/server.csr" -CA "$dir/$signer-ca.pem" -CAkey "$dir/$signer-ca.key" \
		-CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
	bind_file "$dir/trusted-ca.pem" /etc/ssl/certs/ca-certificates.crt
}

resolve_hosts() {
	printf '127.0.0.1 localhost %s\n::1 localhost\n' "$hosts" >"$work/hosts"
	bind_file "$work/hosts" /etc/hosts
}

start_service() {
	[ -n "$service_tree" ] || return 0
	[ "$service_server" = nginx ] && { start_nginx; return; }
	if [ ! -x "$service_program" ]; then
		# Tests take this status as "cannot run here" and skip.
		echo "kvo-sandbox: kvo-service is not built for this build (KVO_SERVICE_PROGRAM)" >&2
		exit 77
	fi
	local args=(--tree "$service_tree" --cert "$work/tls/server.pem" --key "$work/tls/server.key"
		--listen 127.0.0.1:443 --log "$KVO_SERVICE_LOG" --ready "$work/service.ready")
	[ -n "$service_rules" ] && args+=(--rules "$service_rules")
	# A sanitizer build of the service writes its reports where cleanup reads them and ends at
	# undefined behaviour, which cleanup sees in its status: either fails the run.
	local report=log_path=$work/sanitizer/kvo-service
	mkdir -p "$work/sanitizer"
	ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}$report \
		UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$report:print_stacktrace=1:halt_on_error=1 \
		TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}$report \
		"$service_program" "${args[@]}" &
	started+=($!)
	service_pid=$!
	local _
	# A loaded machine may take a while to start it; a service that died is seen at once.
	for _ in $(seq 600); do
		[ -e "$work/service.ready" ] && return 0
		kill -0 "${started[-1]}" 2>/dev/null || fail "kvo-service did not start"
		sleep 0.05
	done
	fail "kvo-service did not get ready"
}

# shellcheck source=/dev/null
source "$here/nginx.sh"

network_ready() {
	ip link set lo up
	resolve_hosts
	make_certificates
	start_service
}
after_lines+=(network_ready)

# ---- further halves -----------------------------------------------------------------------

# shellcheck source=/dev/null
[ -f "$here/drives.sh" ] && source "$here/drives.sh"

# ---- description and command --------------------------------------------------------------

lines=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	case $1 in
	-f) mapfile -t -O "${#lines[@]}" lines <"$2" ;;
	-e) lines+=("$2") ;;
	*) fail "usage: kvo-sandbox [-f DESCRIPTION]... [-e LINE]... -- COMMAND [ARGS...]" ;;
	esac
	shift 2
done
if [ "${1:-}" != -- ] || [ $# -lt 2 ]; then
	fail "usage: kvo-sandbox [-f DESCRIPTION]... [-e LINE]... -- COMMAND [ARGS...]"
fi
shift

for line in "${lines[@]}"; do
	read -r -a words <<<"$line"
	[ ${#words[@]} -eq 0 ] || [[ ${words[0]} == \#* ]] && continue
	declare -F "sandbox_line_${words[0]}" >/dev/null || fail "unknown description line: $line"
	"sandbox_line_${words[0]}" "${words[@]:1}"
done
for step in "${after_lines[@]}"; do
	"$step"
done

# The command runs in the background so that a signal to the sandbox still stops what it started.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
status=0
"$@" <&0 &
started=("$!" "${started[@]}")
wait "$!" || status=$?
exit "$status"
