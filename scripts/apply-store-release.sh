#!/bin/sh
# apply-store-release.sh STAGE TARGET UID VERSION EXPECTED [LIBRARY]
#        apply-store-release.sh --recover
#
# Installs, updates or reinstalls a plugin (or the store itself) from a verified stage, as root.
# The store starts it through systemd-run from its copy STAGE/apply.sh:
#   /usr/bin/systemd-run --unit=kvo-store-<24 hex> --collect /bin/sh STAGE/apply.sh STAGE TARGET UID VERSION EXPECTED [LIBRARY]
# EXPECTED is "fresh", the installed version, or "tavorin-" and the installed player version.
# The outcome is one sentence in STAGE/result; the MPC software is restarted only after a change, once result exists.
# A staged library (STAGE/library) comes with STAGE/library-checksums and STAGE/library-sizes, the latter one line per
# file in the same order: the size in decimal bytes, two spaces, the path relative to the library, a line feed.
#
# Restart setting: the copy in the stage cannot see the folder it was copied from, so the command is read from
# "store-transaction.conf" in the installed store's folder ("VST2 Plugins/KVO - VST - Benchbazaar", or the older
# "KVO - VST - KVO Store") found on the mounted drives; tests name another file in KVO_STORE_SETTINGS, which never
# reaches the script on the MPC because systemd-run starts it with a clean environment. Without a setting the MPC's
# main service is restarted.
# With "--recover" in place of STAGE it only completes or undoes what killed runs left (the store asks for this,
# waiting for it, before it reads the drives to prepare anything) and changes nothing else.

# ---- transaction core: keep this block identical in both transaction scripts ----

LC_ALL=C
export LC_ALL
umask 077
nl='
'
cr=$(printf '\r')
store_folders='KVO - VST - Benchbazaar
KVO - VST - KVO Store'
settings_name=store-transaction.conf
restart_command='systemctl restart mpc.service'
lock_path=/run/kvo-store-transaction.lock
[ -d /run ] || lock_path=/tmp/kvo-store-transaction.lock
stage=
drive=
mounts=
reason=
lock_held=

say() {
	printf '%s\n' "$*" >&2
}

# Test hook: stop dead right after the named step, as a crash would; on the MPC systemd-run passes no such variable.
step() {
	if [ "${KVO_STORE_KILL_AFTER-}" = "$1" ]; then
		kill -s KILL "$$"
	fi
}

# Only path text the store itself produces: absolute, plain components, nothing a tool could take as an option or pattern.
plain_path() {
	case $1 in
	/?*) ;;
	*) return 1 ;;
	esac
	case $1 in
	*//* | */ | */./* | */../* | */. | */.. | */-* | *[![:alnum:]._+,\ /-]*) return 1 ;;
	esac
	[ "${#1}" -le 1024 ]
}

# Fails when any existing part of the path is a symbolic link.
no_links() {
	nl_path=
	nl_rest=${1#/}
	while [ -n "$nl_rest" ]; do
		nl_path=$nl_path/${nl_rest%%/*}
		[ -L "$nl_path" ] && return 1
		case $nl_rest in
		*/*) nl_rest=${nl_rest#*/} ;;
		*) nl_rest= ;;
		esac
	done
	return 0
}

# Mount points of the mount table, decoded; those of non-device mounts are marked with a leading "!".
mounted_drives() {
	awk '{ d = $2; gsub(/\\040/, " ", d); if ($1 !~ /^\/dev\//) d = "!" d; print d }' /proc/mounts
}

# A drive root: where the MPC mounts its storage, currently a mount of a /dev device, reached without links.
drive_root() {
	plain_path "$1" || return 1
	no_links "$1" || return 1
	[ -d "$1" ] || return 1
	case $1 in
	/nvme | /storage | /sdcard | /media/?* | /mnt/?* | /run/media/?* | /nvme/?* | /storage/?* | /sdcard/?*) ;;
	*) return 1 ;;
	esac
	dr_state=
	while IFS= read -r dr_line; do
		[ "$dr_line" = "$1" ] && dr_state=device
		[ "$dr_line" = "!$1" ] && dr_state=
	done <<EOF
$mounts
EOF
	[ "$dr_state" = device ]
}

# The stage the store handed over: ".kvo-store-" and 24 lowercase hex digits, a real folder directly in a drive root.
stage_name() {
	case $1 in
	.kvo-store-????????????????????????) ;;
	*) return 1 ;;
	esac
	case ${1#.kvo-store-} in
	*[!0-9a-f]*) return 1 ;;
	esac
}

check_stage() {
	plain_path "$1" || return 1
	stage_name "${1##*/}" || return 1
	drive_root "${1%/*}" || return 1
	no_links "$1" || return 1
	[ -d "$1" ]
}

# Writes a file complete in one step: a reader sees the old file or the whole new one.
put_file() {
	printf '%s\n' "$2" >"$1.tmp" && mv -f "$1.tmp" "$1"
}

journal() {
	put_file "$stage/journal" "$1"
}

# The store shows "result" the moment it exists, so it is written by rename.
write_result() {
	put_file "$stage/result" "$1" || say "cannot write result: $1"
	say "$1"
}

# The lock is a symbolic link created in one step with its holder as its text, so it never exists without one.
# The holder is the process id, that process's start time and the boot: a process id reused by another process,
# or one from before a reboot, is recognised as stale.
holder_of() {
	ho_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	ho_boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
	# the command name in parentheses may hold blanks; the fields after it are plain numbers
	printf '%s\n' "$ho_stat" | sed 's/.*) //' | {
		read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ ho_start _ || exit 1
		printf '%s:%s:%s' "$1" "$ho_start" "$ho_boot"
	}
}

# A holder is alive when its process still has the start time and boot it recorded.
holder_alive() {
	case $1 in
	*[!0-9a-f:-]* | '') return 1 ;;
	esac
	ha_now=$(holder_of "${1%%:*}") || return 1
	[ "$ha_now" = "$1" ]
}

take_lock() {
	tl_wait=0
	tl_me=$(holder_of "$$") || return 1
	while :; do
		# a lock of an older script is a folder whose holder cannot be known; ln would put the link inside it
		if [ -d "$lock_path" ] && [ ! -L "$lock_path" ]; then
			rm -rf "$lock_path"
		fi
		ln -s "$tl_me" "$lock_path" 2>/dev/null && break
		tl_holder=$(readlink "$lock_path" 2>/dev/null)
		# a holder killed mid-transaction leaves its lock behind; recovery finishes its work
		if ! holder_alive "$tl_holder"; then
			[ "$(readlink "$lock_path" 2>/dev/null)" = "$tl_holder" ] && rm -f "$lock_path"
			continue
		fi
		tl_wait=$((tl_wait + 1))
		[ "$tl_wait" -lt 60 ] || return 1
		sleep 1
	done
	lock_held=1
}

drop_lock() {
	if [ -n "$lock_held" ]; then
		rm -f "$lock_path"
		lock_held=
	fi
}

# Reads the restart command from the installed store's folder; tests name their own file in KVO_STORE_SETTINGS.
load_settings() {
	ls_file=${KVO_STORE_SETTINGS-}
	if [ -z "$ls_file" ]; then
		while IFS= read -r ls_drive; do
			case $ls_drive in '!'*) continue ;; esac
			while IFS= read -r ls_folder; do
				ls_try="$ls_drive/VST2 Plugins/$ls_folder/$settings_name"
				if [ -z "$ls_file" ] && plain_path "$ls_try" && no_links "$ls_try" && [ -f "$ls_try" ]; then
					ls_file=$ls_try
				fi
			done <<EOF
$store_folders
EOF
		done <<EOF
$mounts
EOF
	fi
	[ -n "$ls_file" ] || return 0
	real_file "$ls_file" || return 0
	while IFS= read -r ls_line || [ -n "$ls_line" ]; do
		case $ls_line in
		restart=*) restart_command=${ls_line#restart=} ;;
		esac
	done <"$ls_file"
}

restart_mpc() {
	set -f
	# shellcheck disable=SC2086 # the setting is split into words on purpose and never expanded further
	set -- $restart_command
	set +f
	[ "$#" -gt 0 ] || return 0
	"$@" </dev/null >&2 || say "restart command failed"
}

# A relative path as the checksum lines carry it: plain components, none of the characters the store refuses.
relative_path() {
	case $1 in
	'' | /* | */ | *//* | *\\* | *:* | *"$cr"* | *'	'*) return 1 ;;
	esac
	case /$1/ in
	*/./* | */../*) return 1 ;;
	esac
	[ "${#1}" -le 512 ]
}

# Checks the form of a checksum list: "<64 lowercase hex>  <relative path>" lines, each ended by a line feed, no path
# twice, none equal to $2 (the rules of relative_path). One awk pass sets cl_count: a library's list has some ten
# thousand lines, too many for a loop of the shell on the MPC's processor.
check_list() {
	real_file "$1" || return 1
	[ -s "$1" ] || return 1
	# command substitution drops a final line feed, so this is empty only when the list ends with one
	[ -z "$(tail -c 1 "$1")" ] || return 1
	cl_count=$(awk -v extra="$2" '
		{
			hash = substr($0, 1, 64)
			path = substr($0, 67)
			p = "/" path "/"
			if (length(hash) != 64 || hash ~ /[^0-9a-f]/ || substr($0, 65, 2) != "  " || path == "" ||
				length(path) > 512 || path ~ /^\// || path ~ /\/$/ || index(path, "//") ||
				index(path, "\\") || index(path, ":") || index(path, "\r") || index(path, "\t") ||
				index(p, "/./") || index(p, "/../") || path == extra || (path in seen)) {
				bad = 1
				exit
			}
			seen[path] = 1
			n++
		}
		END {
			if (bad) exit 1
			print n + 0
		}' "$1") || return 1
}

# Checks every listed file under a folder against its line; strict also refuses anything unlisted besides $4.
verify_tree() {
	vt_dir=$1
	vt_list=$2
	vt_mode=$3
	vt_extra=$4
	check_list "$vt_list" "$vt_extra" || { reason=malformed; return 1; }
	if [ "$vt_mode" = strict ]; then
		real_dir "$vt_dir" || { reason='missing'; return 1; }
		[ -z "$(find "$vt_dir" ! -type f ! -type d)" ] || { reason=special; return 1; }
	fi
	while IFS= read -r vt_line; do
		vt_file="$vt_dir/${vt_line#*  }"
		real_file "$vt_file" || { reason='mismatch'; return 1; }
	done <"$vt_list"
	if [ "$vt_mode" = strict ]; then
		vt_expect=$cl_count
		[ -n "$vt_extra" ] && [ -f "$vt_dir/$vt_extra" ] && vt_expect=$((vt_expect + 1))
		# every listed file exists, so more lines than that mean an unlisted file or a name with a line feed
		[ "$(find "$vt_dir" -type f | wc -l)" -eq "$vt_expect" ] || { reason=unlisted; return 1; }
	fi
	(cd "$vt_dir" && sha256sum -c "$vt_list") >/dev/null 2>&1 || { reason=mismatch; return 1; }
}

# The plugin folder a transaction may touch: "VST2 Plugins"/{folder} on the stage's drive, on the stage's file system.
check_target() {
	ct_parent="$drive/VST2 Plugins"
	ct_name=${1##*/}
	reason='place'
	plain_path "$1" || return 1
	[ "${1%/*}" = "$ct_parent" ] || return 1
	case $ct_name in .*) return 1 ;; esac
	reason='link'
	no_links "$1" || return 1
	reason='place'
	[ -d "$ct_parent" ] || return 1
	# a rename only stays atomic within one file system
	ct_devices=$(stat -c %d "$stage" "$ct_parent") || return 1
	[ "${ct_devices%"$nl"*}" = "${ct_devices#*"$nl"}" ]
}

# A library folder: "KVO_Tavorin_Library" directly in a drive root, reached without links.
check_library() {
	reason='place'
	plain_path "$1" || return 1
	[ "${1##*/}" = KVO_Tavorin_Library ] || return 1
	drive_root "${1%/*}" || return 1
	reason='link'
	no_links "$1"
}

real_dir() {
	[ -d "$1" ] && [ ! -L "$1" ]
}

real_file() {
	[ -f "$1" ] && [ ! -L "$1" ]
}

absent() {
	[ ! -e "$1" ] && [ ! -L "$1" ]
}

marked_library() {
	real_dir "$1" && real_file "$1/.kvo-tavorin-library"
}

uid_text() {
	case $1 in
	????????) ;;
	*) return 1 ;;
	esac
	case $1 in *[!0-9a-f]*) return 1 ;; esac
}

# Reads the first two lines of a managed marker into marker1 and marker2, without carriage returns.
read_marker() {
	marker1=
	marker2=
	{
		IFS= read -r marker1
		IFS= read -r marker2
	} <"$1"
	marker1=${marker1%"$cr"}
	marker2=${marker2%"$cr"}
}

# Removes a folder in one rename so that a half-deleted folder is never mistaken for a live one.
trash() {
	rm -rf "$1-trash"
	move "$1" "$1-trash" || return 1
	rm -rf "$1-trash"
}

# Transaction record: kind, target, library, whether a staged library moves into place.
write_record() {
	put_file "$stage/transaction" "$1$nl$2$nl$3$nl$4" && sync && load_record "$stage"
}

load_record() {
	lr_n=0
	rec_kind=
	rec_target=
	rec_library=
	rec_movelib=
	while IFS= read -r lr_line; do
		lr_n=$((lr_n + 1))
		case $lr_n in
		1) rec_kind=$lr_line ;;
		2) rec_target=$lr_line ;;
		3) rec_library=$lr_line ;;
		4) rec_movelib=$lr_line ;;
		esac
	done <"$1/transaction"
	# a record is trusted only for paths this stage could have been given
	lr_drive=${1%/*}
	plain_path "$rec_target" && [ "${rec_target%/*}" = "$lr_drive/VST2 Plugins" ] || return 1
	case $rec_kind in apply | remove) ;; *) return 1 ;; esac
	if [ -n "$rec_library" ]; then
		plain_path "$rec_library" || return 1
		[ "${rec_library##*/}" = KVO_Tavorin_Library ] || return 1
	fi
	[ "$rec_movelib" != yes ] || [ "${rec_library%/*}" = "$lr_drive" ]
}

# Moves a folder only onto a free name, so mv never drops it inside an existing folder.
move() {
	absent "$2" && mv "$1" "$2"
}

library_aside() {
	printf '%s' "${1%/*}/.kvo-store-${2##*.kvo-store-}-library"
}

# Where an update sets the installed folder aside: beside it in "VST2 Plugins" and not hidden, so that the host
# still finds a whole plugin there while the new folder moves in (FAT and exFAT cannot exchange two folders).
target_aside() {
	printf '%s' "$1.kvo-store-${2##*.kvo-store-}-old"
}

# Puts back everything an unfinished transaction moved; safe to repeat after being cut off anywhere.
# The new player leaves before its library does, so a player is never without the library it names.
roll_back() {
	rb_stage=$1
	if [ "$rec_kind" = apply ]; then
		rb_aside=$(target_aside "$rec_target" "$rb_stage")
		if [ ! -e "$rb_stage/player" ] && real_dir "$rec_target"; then
			move "$rec_target" "$rb_stage/player" || return 1
		fi
		if [ -e "$rb_aside" ]; then
			move "$rb_aside" "$rec_target" || return 1
		fi
		if [ -e "$rb_stage/previous" ]; then
			move "$rb_stage/previous" "$rec_target" || return 1
		fi
		if [ "$rec_movelib" = yes ] && [ ! -e "$rb_stage/library" ] && marked_library "$rec_library"; then
			move "$rec_library" "$rb_stage/library" || return 1
		fi
	else
		rb_aside=$(library_aside "$rec_library" "$rb_stage")
		if [ -n "$rec_library" ] && [ -e "$rb_aside" ]; then
			move "$rb_aside" "$rec_library" || return 1
		fi
		if [ -e "$rb_stage/removed" ]; then
			move "$rb_stage/removed" "$rec_target" || return 1
		fi
	fi
	return 0
}

# An uninstall deletes only the files its list names, with the folders they leave empty, and the store's own
# records, from the folder it set aside; anything else there (files the user added or changed) goes back in place
# in one move, folder and all.
keep_unlisted() {
	ku_removed=$1/removed
	real_dir "$ku_removed" || return 0
	real_file "$1/player-checksums" || return 1
	rm -f "$ku_removed/.kvo-managed" "$ku_removed/.kvo-files" || return 1
	while IFS= read -r ku_line; do
		ku_path=${ku_line#*  }
		relative_path "$ku_path" || return 1
		rm -f "$ku_removed/$ku_path" || return 1
		while :; do
			case $ku_path in
			*/*) ku_path=${ku_path%/*} ;;
			*) break ;;
			esac
			rmdir "$ku_removed/$ku_path" 2>/dev/null || break
		done
	done <"$1/player-checksums"
	if [ -z "$(ls -A "$ku_removed")" ]; then
		rmdir "$ku_removed"
	else
		move "$ku_removed" "$rec_target"
	fi
}

# Finishes a committed transaction: only what was set aside is deleted, each from inside a hidden folder so that
# a half-deleted copy is never visible to the host. With "later" a removed library stays set aside, for
# drop_library_aside once the result is out.
roll_forward() {
	rf_stage=$1
	if [ "$rec_kind" = remove ]; then
		keep_unlisted "$rf_stage" || return 1
	fi
	rm -rf "$rf_stage/previous" "$rf_stage/removed" || return 1
	if [ "$rec_kind" = apply ]; then
		rf_aside=$(target_aside "$rec_target" "$rf_stage")
		if [ -e "$rf_aside" ]; then
			move "$rf_aside" "$rf_stage/previous" || return 1
			rm -rf "$rf_stage/previous"
		fi
	fi
	if [ "${2-}" != later ]; then
		drop_library_aside "$rf_stage" || return 1
	fi
	[ ! -e "$rf_stage/previous" ] && [ ! -e "$rf_stage/removed" ]
}

# Deletes the library an uninstall set aside. It is hidden and no player names it any more, and deleting gigabytes
# can outlast the store's wait for the result, so an uninstall does this after writing the result; until the journal
# says finished, recovery deletes whatever is left.
drop_library_aside() {
	if [ "$rec_kind" = remove ] && [ -n "$rec_library" ]; then
		da_aside=$(library_aside "$rec_library" "$1")
		rm -rf "$da_aside"
		absent "$da_aside" || return 1
	fi
	return 0
}

# Completes or undoes another stage's transaction, then deletes that stage; stages the store still prepares stay.
recover_stage() {
	rs=$1
	real_dir "$rs" || return 0
	[ -n "$stage" ] && [ "$(stat -c %d:%i "$rs")" = "$(stat -c %d:%i "$stage")" ] && return 0
	rs_phase=
	[ -f "$rs/journal" ] && rs_phase=$(cat "$rs/journal")
	if [ -z "$rs_phase" ] && [ -f "$rs/transaction" ]; then
		rs_phase=begin
	fi
	case $rs_phase in
	'')
		# without apply.sh the store has not handed this stage over yet
		[ -e "$rs/apply.sh" ] || return 0
		;;
	begin)
		load_record "$rs" && roll_back "$rs" || return 1
		;;
	committed)
		load_record "$rs" && roll_forward "$rs" || return 1
		;;
	finished) ;;
	*) return 1 ;;
	esac
	trash "$rs"
}

recover_all() {
	ra_failed=
	while IFS= read -r ra_drive; do
		case $ra_drive in '!'*) continue ;; esac
		plain_path "$ra_drive" || continue
		for ra_entry in "$ra_drive"/.kvo-store-*; do
			ra_name=${ra_entry##*/}
			case $ra_name in
			*-trash)
				stage_name "${ra_name%-trash}" && rm -rf "$ra_entry"
				;;
			*)
				if stage_name "$ra_name"; then
					recover_stage "$ra_entry" || ra_failed=1
				fi
				;;
			esac
		done
	done <<EOF
$mounts
EOF
	[ -z "$ra_failed" ]
}

# Leaves only what the store may still read: the script, the journal and the result.
clear_stage() {
	set --
	for cs_entry in "$stage"/* "$stage"/.[!.]* "$stage"/..?*; do
		case ${cs_entry##*/} in
		apply.sh | journal | result | '*' | '.[!.]*' | '..?*') ;;
		*) set -- "$@" "$cs_entry" ;;
		esac
	done
	[ "$#" = 0 ] || rm -rf "$@"
}

# The journal says finished before the stage is cleared: a run cut off while clearing leaves a stage that the
# next run simply deletes, never a committed journal whose record is gone.
finish() {
	journal finished
	clear_stage
	drop_lock
	exit "$1"
}

refuse() {
	write_result "$1"
	finish 1
}

# Refuses with the sentence for a path reached through a link ($2) or one in the wrong place ($3).
refuse_place() {
	[ "$1" = link ] && refuse "$2"
	refuse "$3"
}

# "--recover" in place of the stage: only completes or undoes what killed runs left, as the store asks before it
# reads the drives to prepare anything, so that it prepares from what the host will see.
recover_run() {
	take_lock || { say "Another store transaction is running. Try again later."; exit 1; }
	if recover_all; then
		drop_lock
		say "Recovered."
		exit 0
	fi
	drop_lock
	say "An earlier transaction is unfinished. Reconnect its drive."
	exit 1
}

# Starts a run: the stage must be provably the store's before anything is written into it.
begin_run() {
	step started
	mounts=$(mounted_drives)
	[ "$1" = --recover ] && recover_run
	if ! check_stage "$1"; then
		say "Refused: the stage folder is not a store stage directly in a drive root."
		exit 2
	fi
	stage=$1
	drive=${1%/*}
	take_lock || refuse "Another store transaction is running. Try again later."
	step locked
	recover_all || refuse "An earlier transaction is unfinished. Reconnect its drive."
	step recovered
	load_settings
}

# ---- end of transaction core ----

# Three dot-separated fields of 1 to 6 decimal digits.
version_text() {
	case $1 in
	*[!0-9.]* | .* | *. | *..* | *.*.*.*) return 1 ;;
	*.*.*) ;;
	*) return 1 ;;
	esac
	vt_a=${1%%.*}
	vt_c=${1##*.}
	vt_b=${1#"$vt_a".}
	vt_b=${vt_b%."$vt_c"}
	[ "${#vt_a}" -le 6 ] && [ "${#vt_b}" -le 6 ] && [ "${#vt_c}" -le 6 ]
}

tree_sentence() {
	case $reason in
	malformed) printf '%s' "$1 checksum list is malformed." ;;
	missing) printf '%s' "$1 is missing from the stage." ;;
	special) printf '%s' "$1 holds a link or special file." ;;
	unlisted) printf '%s' "$1 holds an unlisted file." ;;
	no-sizes) printf '%s' "$1 size list is missing." ;;
	bad-sizes) printf '%s' "$1 size list is malformed." ;;
	lost) printf '%s' "$1 is missing a listed file." ;;
	size) printf '%s' "$1 file does not match its size." ;;
	*) printf '%s' "$1 file does not match its checksum." ;;
	esac
}

# Checks a size list: "<decimal size>  <relative path>" lines, each ended by a line feed, naming exactly the files
# of the checksum list $2, in its order.
check_sizes() {
	real_file "$1" || { reason=no-sizes; return 1; }
	reason=bad-sizes
	[ -s "$1" ] || return 1
	[ -z "$(tail -c 1 "$1")" ] || return 1
	awk -v sums="$2" '
		{
			cut = index($0, "  ")
			size = substr($0, 1, cut - 1)
			if (cut < 2 || size ~ /[^0-9]/ || size ~ /^0./ || length(size) > 15 ||
				(getline line <sums) <= 0 || substr(line, 67) != substr($0, cut + 2)) {
				bad = 1
				exit
			}
		}
		END {
			if (!bad && (getline line <sums) > 0) bad = 1
			exit bad
		}' "$1"
}

# Checks a staged library by its file list and each file's size: every listed file is there as a regular file
# reached without links, nothing else is, and nothing is a link or special file. The content is not hashed again,
# so a file changed in place that keeps its size passes: the store hashed each file as it extracted it from the
# archive whose digest is signed, and hashing up to 2 GiB again on the MPC's processor and card takes longer than
# the store waits for the result. What can happen to the stage since (a torn or truncated file, a lost or stray
# file) shows in the list and the sizes; the lists lie unsigned in the same stage, so hashing against them would
# not stop anyone who can write there either. One find and one awk, whatever the number of files.
check_library_tree() {
	lt_dir=$1
	check_list "$2" "" || { reason=malformed; return 1; }
	check_sizes "$3" "$2" || return 1
	real_dir "$lt_dir" || { reason=missing; return 1; }
	lt_found=$(find "$lt_dir" -exec stat -c '%f %s %n' {} +) || { reason=lost; return 1; }
	reason=$(printf '%s\n' "$lt_found" | awk -v sizes="$3" -v top="$lt_dir" -v dir="$lt_dir/" '
		BEGIN {
			while ((getline line <sizes) > 0) {
				cut = index(line, "  ")
				want[substr(line, cut + 2)] = substr(line, 1, cut - 1)
				listed++
			}
		}
		# "<mode in hex> <size> <path>"; a name holding a line feed leaves a line without that form
		{
			cut = index($0, " ")
			mode = substr($0, 1, cut - 1)
			rest = substr($0, cut + 1)
			cut = index(rest, " ")
			size = substr(rest, 1, cut - 1)
			path = substr(rest, cut + 1)
			# the library folder itself, checked before
			if (path == top) next
			if (length(mode) != 4 || cut == 0 || substr(path, 1, length(dir)) != dir) {
				verdict = "unlisted"
				exit
			}
			path = substr(path, length(dir) + 1)
			# the file type is the mode above its twelve permission bits: 4 a folder, 8 a regular file
			type = substr(mode, 1, 1)
			if (type == "4") next
			if (type != "8") {
				verdict = "special"
				exit
			}
			if (!(path in want)) {
				verdict = "unlisted"
				exit
			}
			if (want[path] != size) {
				verdict = "size"
				exit
			}
			delete want[path]
			found++
		}
		END {
			if (verdict == "" && found != listed) verdict = "lost"
			print verdict
		}')
	[ -z "$reason" ]
}

check_arguments() {
	[ "$#" -eq 5 ] || [ "$#" -eq 6 ] || refuse "Install request has the wrong number of arguments."
	check_target "$2" || refuse_place "$reason" "Install folder path contains a symbolic link." \
		"Install folder is not in VST2 Plugins on the stage drive."
	uid_text "$3" || refuse "Install request has an invalid plugin id."
	version_text "$4" || refuse "Install request has an invalid version."
	case $5 in
	fresh) ;;
	tavorin-*) version_text "${5#tavorin-}" || refuse "Install request has an invalid installed state." ;;
	*) version_text "$5" || refuse "Install request has an invalid installed state." ;;
	esac
	if [ "$#" -eq 6 ]; then
		check_library "$6" || refuse_place "$reason" "Library folder path contains a symbolic link." \
			"Library folder is not KVO_Tavorin_Library in a drive root."
	fi
}

# The target must still be exactly what the store saw when it prepared the release.
check_installed() {
	target=$1
	case $2 in
	fresh)
		absent "$target" || refuse "A plugin folder appeared since the release was prepared."
		;;
	tavorin-*)
		[ -d "$target" ] || refuse "Installed player is missing."
		verify_tree "$target" "$stage/previous-player-checksums" lenient "" ||
			refuse "Installed player files changed since the release was prepared."
		;;
	*)
		ci_marker="$target/.kvo-managed"
		{ [ -d "$target" ] && real_file "$ci_marker"; } || refuse "Installed plugin is no longer a managed install."
		read_marker "$ci_marker"
		[ "$marker1" = "$3" ] || refuse "Installed plugin id changed since the release was prepared."
		[ "$marker2" = "$2" ] || refuse "Installed version changed since the release was prepared."
		;;
	esac
}

# The staged marker is exactly the two lines uid and version, each ended by a line feed.
exact_marker() {
	em_n=0
	em_ok=1
	while IFS= read -r em_line; do
		em_n=$((em_n + 1))
		case $em_n in
		1) [ "$em_line" = "$2" ] || em_ok= ;;
		2) [ "$em_line" = "$3" ] || em_ok= ;;
		*) em_ok= ;;
		esac
	done <"$1"
	[ -n "$em_ok" ] && [ "$em_n" = 2 ] && [ -z "$em_line" ]
}

check_staged() {
	verify_tree "$stage/player" "$stage/checksums" strict .kvo-managed || refuse "$(tree_sentence "Staged release")"
	cs_marker="$stage/player/.kvo-managed"
	exact_marker "$cs_marker" "$1" "$2" || refuse "Staged marker does not match the release."
}

# A staged library moves to LIBRARY; without one, LIBRARY must already hold the library the player will use.
check_library_plan() {
	move_library=no
	if [ -e "$stage/library" ] || [ -L "$stage/library" ] || [ -e "$stage/library-checksums" ] ||
		[ -e "$stage/library-sizes" ]; then
		[ -n "$1" ] || refuse "Staged library has no destination."
		[ "${1%/*}" = "$drive" ] || refuse "Library folder must be on the plugin's drive."
		absent "$1" || refuse "Library folder already exists."
		check_library_tree "$stage/library" "$stage/library-checksums" "$stage/library-sizes" ||
			refuse "$(tree_sentence "Staged library")"
		[ -f "$stage/library/.kvo-tavorin-library" ] || refuse "Staged library is not marked."
		move_library=yes
	elif [ -n "$1" ]; then
		marked_library "$1" || refuse "Library folder is missing."
	fi
}

# Undoes this run's moves; if even that fails the journal stays so the next run finishes the job.
swap_failed() {
	if load_record "$stage" && roll_back "$stage"; then
		refuse "Could not move the new files into place. Nothing was changed."
	fi
	write_result "Install was interrupted. Keep the drive connected and retry."
	drop_lock
	exit 1
}

main() {
	begin_run "$1"
	check_arguments "$@"
	target=$2
	uid=$3
	version=$4
	expected=$5
	library=${6-}
	check_installed "$target" "$expected" "$uid"
	check_staged "$uid" "$version"
	check_library_plan "$library"
	step checked

	previous=no
	[ "$expected" = fresh ] || previous=yes
	write_record apply "$target" "$library" "$move_library" || refuse "Cannot record the install transaction."
	journal begin || refuse "Cannot record the install transaction."
	step begun
	# the library goes first, so the new player is never without it
	if [ "$move_library" = yes ]; then
		move "$stage/library" "$library" || swap_failed
		step library-in
	fi
	# aside, not away: until the new folder is in, the old one stays loadable under another name
	if [ "$previous" = yes ]; then
		move "$target" "$(target_aside "$target" "$stage")" || swap_failed
		step target-aside
	fi
	move "$stage/player" "$target" || swap_failed
	step player-in
	sync
	journal committed || swap_failed
	sync
	step committed
	roll_forward "$stage"
	step cleaned

	case $expected in
	fresh) write_result "Installed version $version. Restarting MPC." ;;
	"$version" | "tavorin-$version") write_result "Reinstalled version $version. Restarting MPC." ;;
	*) write_result "Updated to version $version. Restarting MPC." ;;
	esac
	step result-written
	journal finished
	step finished
	clear_stage
	drop_lock
	restart_mpc
	step restarted
	exit 0
}

main "$@"
