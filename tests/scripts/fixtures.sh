# The simulated MPC's fixtures, shared by run-tests.sh and the power-cut test (sourced by both). The caller sets
# base, scripts, standin, drives, CARD, NVME, SD, STICK, NAMED and RECORDS, and opens nap_fd on a FIFO nobody
# writes to.

VELBO="KVO - VST - KVO Velbo"
STORE="KVO - VST - Benchbazaar"
LEGACY="KVO - VST - KVO Store"
PLAYER="KVO - VST - KVO Tavorin"
OTHER="KVO - VST - KVO Other"
UID_VELBO=51575456
UID_STORE=51575354
UID_PLAYER=51575457
UID_OTHER=5157a0b1

failures=0
checks=0
current=

fail() {
	failures=$((failures + 1))
	echo "FAIL [$shell] $current: $*"
}

expect_eq() { # what expected actual
	checks=$((checks + 1))
	[ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# ---- fixtures, made as the store makes them ----

hexid() { printf '%04x%04x%04x%04x%04x%04x' $RANDOM $RANDOM $RANDOM $RANDOM $RANDOM $RANDOM; }

reset_mpc() {
	shopt -s dotglob nullglob
	rm -rf "$base/drives"/*/* "$base/run"/* "$base/outside"/* "$base/restarts" "$base/pwned"
	[ -z "$CARD" ] || rm -rf "${CARD:?}"/*
	shopt -u dotglob nullglob
	mkdir -p "$standin" "$NVME/VST2 Plugins" "$SD/VST2 Plugins" "$STICK/VST2 Plugins" "$NAMED/VST2 Plugins"
	mkdir -m 700 "$RECORDS"
	[ -z "$CARD" ] || mkdir -p "$CARD/VST2 Plugins"
}

# A stage as the store makes one: its record on the device's storage first (the path, an owner long gone, the
# token and the file system's id), then the folder with the token in it.
new_stage() { # drive [volume id]
	local id token
	id=$(hexid)
	token=$(hexid)$(hexid | cut -c 1-8)
	record_stage "$1/.kvo-store-$id" "$token" "${2-}"
	mkdir -m 700 "$1/.kvo-store-$id" && printf '%s\n' "$token" >"$1/.kvo-store-$id/stage-token" &&
		printf '%s' "$1/.kvo-store-$id"
}

record_stage() { # stage token [volume id]
	printf '%s\n1:0:gone\n%s\n%s\n' "$1" "$2" "${3-}" >"$RECORDS/${1##*.kvo-store-}"
}

# The outcome a run wrote for the store, beside the stage's record.
result_of() { # stage
	local file="$RECORDS/${1##*.kvo-store-}.result"
	if [ -f "$file" ]; then cat "$file"; else echo "<no result>"; fi
}

# A plugin folder whose content depends on its version, so old and new installs differ in every file.
write_plugin() { # folder uid version
	mkdir -p "$1/Plugin Skins"
	printf '{"uid": "0x%s", "version": "%s", "file32": "kvo_x.so"}\r\n' "$2" "$3" >"$1/plugin.json"
	printf 'module %s %s\n' "$3" "$(hexid)" >"$1/kvo_x.so"
	printf '<PLUGIN version="%s"/>\n' "$3" >"$1/plugin-meta.xml"
	printf '{"skin": "%s"}\n' "$3" >"$1/Plugin Skins/TUI.json"
}

write_player() { # folder version library
	mkdir -p "$1"
	printf '{"uid": "0x51575457", "version": "%s", "file32": "kvo_tavorin.so"}\n' "$2" >"$1/plugin.json"
	printf 'player %s %s\n' "$2" "$(hexid)" >"$1/kvo_tavorin.so"
	printf '{"signed": "%s"}\r\n' "$2" >"$1/tavorin-integrity.json"
	printf '%s\n' "$3" >"$1/tavorin-library-path.txt"
}

write_library() { # folder
	mkdir -p "$1/FactoryChunks" "$1/ExpansionROM"
	printf 'rom %s\n' "$(hexid)" >"$1/ROM-decoded.bin"
	printf '1\n' >"$1/factory-chunks-count.txt"
	printf '{}\n' >"$1/FactoryChunks/0.json"
	printf 'bank\n' >"$1/ExpansionROM/Bank A-1.bin"
	printf 'KVO Tavorin library 7\n' >"$1/.kvo-tavorin-library"
}

checksum_lines() { # folder [name left out]
	(cd "$1" && find . -type f ! -name "${2:-/}" -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum)
}

mark() { printf '%s\n%s\n' "$2" "$3" >"$1/.kvo-managed"; }

# The install's own record of the release's files, ".kvo-files", as the store writes it.
record_files() { # folder
	checksum_lines "$1" >"$base/kvo-files" && mv "$base/kvo-files" "$1/.kvo-files"
}

install_plugin() { # target uid version
	write_plugin "$1" "$2" "$3"
	record_files "$1"
	mark "$1" "$2" "$3"
}

stage_release() { # stage uid version
	write_plugin "$1/player" "$2" "$3"
	record_files "$1/player"
	checksum_lines "$1/player" >"$1/checksums"
	mark "$1/player" "$2" "$3"
}

stage_player() { # stage version library
	write_player "$1/player" "$2" "$3"
	checksum_lines "$1/player" >"$1/checksums"
	mark "$1/player" "$UID_PLAYER" "$2"
}

stage_library() { # stage
	write_library "$1/library"
	checksum_lines "$1/library" >"$1/library-checksums"
	size_lines "$1"
}

# The staged library's sizes, in the order of its checksum list, as the store writes them beside it.
size_lines() { # stage
	cut -c 67- "$1/library-checksums" | tr '\n' '\0' | (cd "$1/library" && xargs -0 stat -c '%s  %n') >"$1/library-sizes"
}

# One line per file and folder below the drives, with its digest, leaving out the stage folders.
snapshot() {
	find "${drives[@]}" -mindepth 1 -name '.kvo-store-*' -prune -o -printf '%y %m %p\n' | LC_ALL=C sort
	find "${drives[@]}" -mindepth 1 -name '.kvo-store-*' -prune -o -type f -print0 | xargs -0 -r sha256sum | LC_ALL=C sort
}

digest() { # folder: a digest of its whole tree, or "absent"
	if [ -e "$1" ] || [ -L "$1" ]; then
		local d
		d=$( (cd "$1" && find . \( -type f -exec sha256sum {} + \) -o -printf '%y %p\n') | LC_ALL=C sort | sha256sum)
		echo "${d:0:16}"
	else
		echo absent
	fi
}

# Builds a scenario once per shell and restores the same drives and stage for every later case that uses it.
prepare() { # scenario
	local tpl="$base/templates/$1"
	if [ -d "$tpl" ]; then
		reset_mpc
		cp -a "$tpl/drives/." "$base/drives/"
		# exFAT keeps no owners or modes, so the card's files are copied plainly
		[ -z "$CARD" ] || cp -r "$tpl/card/." "$CARD/"
		source "$tpl/vars"
	else
		"$1"
		mkdir -p "$tpl"
		cp -a "$base/drives" "$tpl/drives"
		[ -z "$CARD" ] || cp -r "$CARD" "$tpl/card"
		declare -p script stage args target library old_t mid_t new_t old_l new_l ok | sed 's/^declare /declare -g /' >"$tpl/vars"
	fi
}

stage_folders() {
	local d
	for d in "${drives[@]}"; do
		find "$d" -mindepth 1 -maxdepth 1 -name '.kvo-store-*' -printf '%p\n'
	done | LC_ALL=C sort
}

script_path() {
	case $shell in
	busybox) printf '%s' "$base/bb" ;;
	*) printf '%s' /usr/sbin:/usr/bin:/sbin:/bin ;;
	esac
}

# The environment systemd-run gives a script, on the shell's PATH. The shim, without a counter, only keeps the
# scripts' flushes from waiting for every disk writer of the machine: after a process is killed the kernel still
# holds every write, so no check here can tell a flush from none.
script_env() {
	env -i PATH="$(script_path)" LD_PRELOAD="$base/kill-shim.so" "$@"
}

# A short pause without a child process: a read that times out on a FIFO nobody writes to.
nap() { read -r -t 0.005 -u "$nap_fd" _; }

# A detached script may stay a zombie until whoever adopted it reaps it. Read without a child process: the
# wait for a script polls this often.
running() {
	local stat
	{ IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
	# the command name in parentheses may hold blanks; the state follows it
	stat=${stat##*) }
	[ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

# Starts a transaction exactly as the store does and waits for its result, then for the script to end.
launch() { # script stage args...
	local script=$1 stage=$2 unit pid deadline
	shift 2
	cp "$scripts/$script" "$stage/apply.sh"
	unit="kvo-store-${stage##*.kvo-store-}"
	script_env KVO_TEST_STAGE="$stage" SYSTEMD_RUN_STANDIN_DIR="$standin" \
		/usr/bin/systemd-run "--unit=$unit" --collect /bin/sh "$stage/apply.sh" "$stage" "$@" >/dev/null ||
		fail "systemd-run stand-in did not confirm"
	pid=$(cat "$standin/$unit.pid")
	started+=("$pid")
	deadline=$((SECONDS + 300))
	while running "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
		nap
	done
	running "$pid" && fail "script still running"
	result_of "$stage"
}

# Runs the script in the foreground, optionally killed after a named step; prints its exit status.
run_direct() { # kill-step script stage args...
	local kill=$1 script=$2 stage=$3
	shift 3
	cp "$scripts/$script" "$stage/apply.sh"
	script_env KVO_TEST_STAGE="$stage" KVO_STORE_KILL_AFTER="$kill" /bin/sh "$stage/apply.sh" "$stage" "$@" >/dev/null 2>"$base/stderr"
	echo $?
}

restarts() { if [ -f "$base/restarts" ]; then tr '\n' ';' <"$base/restarts"; else echo none; fi; }
