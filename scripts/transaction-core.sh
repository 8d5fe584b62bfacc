# shellcheck shell=sh
# ---- transaction core: the build puts this file into both transaction scripts ----
#
# Trust: every mounted drive is outside input, even for root. A card or stick may have been prepared on any
# computer, so nothing here takes an instruction, a path or a stage from a drive:
# - the restart command is fixed;
# - a stage is acted on only when the store recorded it in $records, on the device's own storage, before it made
#   the stage folder; the transaction's own record and journal live there too, never in the stage;
# - a file is read from a drive only when it is a regular file within a size limit, and a path is changed only
#   inside its own drive, with no symbolic link on the way.

# A medium is known by what it is, not where it is mounted: every SD card mounts at /sdcard. The store writes a
# random token into each stage it makes and into the stage's record, with the file system's own id; a recorded
# stage is acted on only where its token is (or, its stage deleted on a computer, on the file system of that id).
# Anywhere else the transaction waits, kept and listed in $records/waiting, and blocks no other medium.
#
# The phases of a transaction, as its journal on the device's storage names them. ID is the stage's 24 hex digits,
# STAGE the stage, TARGET the plugin folder, LIBRARY the library folder; all on the stage's medium except an
# uninstalled library, which may lie on another drive (its own medium, also checked).
#
# phase      | apply (install, update, reinstall)                      | remove                                | recovery
# -----------+---------------------------------------------------------+---------------------------------------+---------------
# no journal | the release in STAGE/player; TARGET untouched; a staged | nothing moved                         | none while the
# (.run)     | library in STAGE/library                                |                                       | run lives; else
#            |                                                         |                                       | as finished
# begin      | the library in STAGE/library or at LIBRARY; the old     | the plugin at TARGET or in            | roll back: the
#            | folder at TARGET, aside as TARGET.kvo-store-ID-old or   | STAGE/removed; the library at LIBRARY | user's files
#            | in STAGE/previous; the new one in STAGE/player or at    | or aside as .kvo-store-ID-library in  | put back, then
#            | TARGET; each user's file listed in ID.moves in the old  | its drive root                        | every move
#            | folder aside, or under its kept name in the new at      |                                       | undone
#            | TARGET                                                  |                                       |
# committed  | the new folder (with the user's files) at TARGET; the   | the plugin's files and the user's in  | roll forward:
#            | old one aside or in STAGE/previous, or gone             | STAGE/removed, or the user's back at  | old deleted,
#            |                                                         | TARGET; the library aside, or gone    | user's put back
# finished   | done; STAGE holds apply.sh, or is being cleared         | done                                  | stage deleted
#
# A phase is written only once the medium it speaks of was found in place and flushed; a medium that leaves
# mid-run leaves its transaction to recovery, and a stage is cleared only after "finished" is written.

LC_ALL=C
export LC_ALL
umask 077
nl='
'
cr=$(printf '\r')
restart_command='systemctl restart mpc.service'
records=/data/.kvo-store-transactions
lock_path=/run/kvo-store-transaction.lock
[ -d /run ] || lock_path=/tmp/kvo-store-transaction.lock
# the largest stage list a store writes: a library's ten thousand lines are some 1.5 MiB
list_limit=8388608
stage=
stage_id=
drive=
mounts=
reason=
lock_held=
scratch=
blocked_drives=
waiting_drives=
stage_inode=
here=
pinned=
flush_whole=

say() {
	printf '%s\n' "$*" >&2
}

# Test hook: stop dead right after the named step, as a crash would; on the MPC systemd-run passes no such variable.
step() {
	if [ "${KVO_STORE_KILL_AFTER-}" = "$1" ]; then
		kill -s KILL "$$"
	fi
}

# The drive roots the store may use, the same rule as the store's: where the MPC mounts storage, plain components,
# valid UTF-8 of at most 512 bytes, and no control character or backslash. Anything else printable is fine here,
# since every path is quoted and none starts with "-".
drive_path() {
	case $1 in
	/nvme | /storage | /sdcard | /media/?* | /mnt/?* | /run/media/?* | /nvme/?* | /storage/?* | /sdcard/?*) ;;
	*) return 1 ;;
	esac
	case $1 in
	*//* | */ | */./* | */../* | */. | */..) return 1 ;;
	esac
	printf '%s' "$1" | od -An -v -tu1 | awk '
		{
			for (i = 1; i <= NF; i++) {
				b = $i + 0
				n++
				if (need > 0) {
					# the second byte of a sequence excludes overlong forms, surrogates and code points past U+10FFFF
					if (b < low || b > high) bad = 1
					low = 128
					high = 191
					need--
					continue
				}
				low = 128
				high = 191
				if (b < 32 || b == 92 || b == 127) bad = 1
				else if (b < 128) continue
				else if (b >= 194 && b <= 223) need = 1
				else if (b >= 224 && b <= 239) {
					need = 2
					if (b == 224) low = 160
					if (b == 237) high = 159
				} else if (b >= 240 && b <= 244) {
					need = 3
					if (b == 240) low = 144
					if (b == 244) high = 143
				} else bad = 1
			}
		}
		END { exit (bad || need > 0 || n > 512) }'
}

# A product folder's name as the store's product table spells it: "KVO - VST - KVO Velbo".
folder_name() {
	case $1 in
	'' | .* | -* | */* | *[![:alnum:]._+,\ -]*) return 1 ;;
	esac
	[ "${#1}" -le 128 ]
}

# Fails when any existing part of the relative path $2 below the folder $1 is a symbolic link.
no_links_below() {
	nb_path=$1
	nb_rest=$2
	while [ -n "$nb_rest" ]; do
		nb_path=$nb_path/${nb_rest%%/*}
		[ -L "$nb_path" ] && return 1
		case $nb_rest in
		*/*) nb_rest=${nb_rest#*/} ;;
		*) nb_rest= ;;
		esac
	done
	return 0
}

# The folder part of a relative path; empty for a name alone.
folder_of() {
	case $1 in */*) printf '%s' "${1%/*}" ;; esac
}

# Fails when any existing part of the path is a symbolic link.
no_links() {
	no_links_below "" "${1#/}"
}

# Mount points of the mount table, decoded as the store decodes them; those of non-device mounts are marked with
# a leading "!".
mounted_drives() {
	awk '{ d = $2; gsub(/\\040/, " ", d); gsub(/\\134/, "\\\\", d); if ($1 !~ /^\/dev\//) d = "!" d; print d }' /proc/mounts
}

# A drive root: a path the rule accepts, currently a mount of a /dev device, reached without links.
drive_root() {
	drive_path "$1" || return 1
	no_links "$1" || return 1
	[ -d "$1" ] || return 1
	dr_state=
	while IFS= read -r dr_line; do
		[ "$dr_line" = "$1" ] && dr_state=device
		[ "$dr_line" = "!$1" ] && dr_state=
	done <<EOF
$mounts
EOF
	[ "$dr_state" = device ]
}

# ".kvo-store-" and 24 lowercase hex digits: the stage names the store makes.
stage_name() {
	case $1 in
	.kvo-store-????????????????????????) ;;
	*) return 1 ;;
	esac
	hex_text "${1#.kvo-store-}"
}

hex_text() {
	case $1 in
	'' | *[!0-9a-f]*) return 1 ;;
	esac
}

# A stage path of the store's form, directly in a mounted drive root; the folder itself is checked by the caller.
stage_path() {
	stage_name "${1##*/}" || return 1
	drive_root "${1%/*}"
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

# A regular file, not a link, FIFO or device, of at most $2 bytes.
small_file() {
	real_file "$1" || return 1
	sf_size=$(stat -c %s "$1" 2>/dev/null) || return 1
	[ "$sf_size" -le "$2" ]
}

# Writes a file complete in one step: a reader sees the old file or the whole new one. A link planted under the
# temporary name is removed, never written through; the rename replaces a link at the name itself.
# The temporary file is read back first: a printf that is a shell's builtin may not report a write that a full
# file system refused, and an empty journal must never replace a sound one. Its bytes are flushed before its name
# moves: at a power cut, a new file renamed into place can otherwise come back empty, and no recovery reads that.
put_file() {
	rm -f "$1.tmp" && printf '%s\n' "$2" >"$1.tmp" && holds_text "$1.tmp" "$2" && flush "$1.tmp" &&
		mv -f "$1.tmp" "$1"
}

holds_text() { # file text
	ht_read=
	while IFS= read -r ht_line; do
		ht_read=$ht_read$ht_line$nl
	done <"$1"
	[ "$ht_read" = "$2$nl" ]
}

# ---- the store's records, on the device's own storage ----

record_of() {
	printf '%s' "$records/$1"
}

# The store's record of a stage: its path, its owner, the token in the stage and the file system's id, one a line.
# A record of an older store has the first two only.
read_stage_record() { # id
	rs_file=$(record_of "$1")
	small_file "$rs_file" 4096 || return 1
	rec_path=
	rec_token=
	rec_volume=
	{
		IFS= read -r rec_path
		# the owner, which only the store's sweep reads
		IFS= read -r _
		IFS= read -r rec_token
		IFS= read -r rec_volume
	} <"$rs_file"
	[ -n "$rec_path" ]
}

# The store recorded this stage: its record names exactly this path.
recorded_stage() {
	real_dir "$records" || return 1
	read_stage_record "$2" || return 1
	[ "$rec_path" = "$1" ]
}

# Writes a journal phase and flushes it to the device's storage.
journal() {
	put_file "$(record_of "$stage_id").journal" "$1" && flush "$records"
}

# The transaction's record: kind, target, library, whether a staged library moves into place, whether a plugin
# folder was there before, and the id of the library's file system. It is flushed before the first move, so a
# recovery finds it whatever the drive holds.
write_record() {
	put_file "$(record_of "$stage_id").transaction" "$1$nl$2$nl$3$nl$4$nl$5$nl$6" && flush "$records" &&
		load_record "$stage_id"
}

load_record() {
	lr_file=$(record_of "$1").transaction
	small_file "$lr_file" 4096 || return 1
	rec_kind=
	rec_target=
	rec_library=
	rec_movelib=
	rec_previous=
	rec_libvolume=
	{
		IFS= read -r rec_kind
		IFS= read -r rec_target
		IFS= read -r rec_library
		IFS= read -r rec_movelib
		IFS= read -r rec_previous
		IFS= read -r rec_libvolume
	} <"$lr_file"
	case $rec_kind in apply | remove) ;; *) return 1 ;; esac
}

# Forgets a stage once it is gone: the record goes last, so a stage is never left without one.
forget_stage() {
	fs_record=$(record_of "$1")
	rm -f "$fs_record.progress" "$fs_record.progress.tmp" "$fs_record.restart" || return 1
	rm -f "$fs_record.transaction" "$fs_record.journal" "$fs_record.transaction.tmp" "$fs_record.journal.tmp" \
		"$fs_record.run" "$fs_record.run.tmp" "$fs_record.result" "$fs_record.result.tmp" \
		"$fs_record.moves" "$fs_record.moves.tmp" &&
		rm -f "$fs_record"
}

# A run of this stage is alive: it wrote its holder before waiting for the lock, and that process still runs.
run_alive() { # id
	ra_file=$(record_of "$1").run
	small_file "$ra_file" 256 || return 1
	IFS= read -r ra_holder <"$ra_file"
	holder_alive "$ra_holder"
}

# ---- the medium ----

# Flushes the file system holding $1 and reports its write errors. A sync without -f flushes every file system and
# reports none; it serves only where -f is missing.
flush() {
	if [ -n "$flush_whole" ]; then
		sync
		return 0
	fi
	sync -f "$1"
}

# The device a drive root is mounted from, as the mount table names it; the last mount there is the one seen.
device_of() {
	awk -v root="$1" '
		function decoded(t) { gsub(/\\040/, " ", t); gsub(/\\134/, "\\", t); return t }
		decoded($2) == root { device = decoded($1) }
		END { print device }' /proc/mounts
}

# A file system's own id, from the first 4 KiB of its block device: ext2/3/4 UUID, exFAT, FAT or NTFS serial. The
# same medium gives the same id wherever and whenever it is mounted; empty when none can be read.
volume_id() { # device
	case $1 in /dev/*) ;; *) return 0 ;; esac
	[ -b "$1" ] || return 0
	od -An -v -tx1 -N4096 "$1" 2>/dev/null | awk '
		{ for (i = 1; i <= NF; i++) b[n++] = $i }
		function hex(from, count,   s, k) { for (k = from; k < from + count; k++) s = s b[k]; return s }
		END {
			if (n < 4096) exit
			if (b[1080] == "53" && b[1081] == "ef") print "ext:" hex(1128, 16)
			else if (hex(3, 8) == "4558464154202020") print "exfat:" hex(100, 4)
			else if (hex(3, 8) == "4e54465320202020") print "ntfs:" hex(72, 8)
			else if (hex(82, 8) == "4641543332202020") print "fat:" hex(67, 4)
			else if (hex(54, 3) == "464154") print "fat:" hex(39, 4)
		}'
}

drive_volume() { # drive root
	volume_id "$(device_of "$1")"
}

# Makes a folder the working folder and names it, in pinned, by the process's own link to it: a path through it
# reaches that very folder even if its name on the drive is replaced by another folder or a link meanwhile.
pin_folder() {
	pinned=
	[ -n "$1" ] && cd "$1" 2>/dev/null || return 1
	pinned=/proc/$$/cwd
}

# The stage at its recorded path is the folder the store made: a real folder holding its record's token.
stage_token_matches() { # stage token
	real_dir "$1" && small_file "$1/stage-token" 64 || return 1
	IFS= read -r st_line <"$1/stage-token" || return 1
	[ "$st_line" = "$2" ]
}

# Where a recorded stage's medium is now, in locate_medium: "here" (its stage, with the token), "gone" (the same
# file system, the stage deleted on a computer) or "away" (no drive, another medium, or none that can be told).
# A record without a token knows only its path.
locate_medium() { # after read_stage_record
	located=away
	drive_root "${rec_path%/*}" || return 0
	if [ -z "$rec_token" ]; then
		real_dir "$rec_path" && no_links "$rec_path" && located=here
	elif stage_token_matches "$rec_path" "$rec_token"; then
		located=here
	elif absent "$rec_path" && [ -n "$rec_volume" ] && [ "$(drive_volume "${rec_path%/*}")" = "$rec_volume" ]; then
		located=gone
	fi
	return 0
}

# The library an uninstall sets aside may lie on another drive: that drive must be mounted, with the same file
# system, before recovery touches it.
library_medium_in_place() {
	[ "$rec_kind" = remove ] && [ -n "$rec_library" ] || return 0
	drive_root "${rec_library%/*}" || return 1
	[ -z "$rec_libvolume" ] || [ "$(drive_volume "${rec_library%/*}")" = "$rec_libvolume" ]
}

# The run's medium is still in place: the drive still mounted from a device, the stage the very folder the run
# began with, holding its token. Read afresh each time, since a card can leave at any moment.
medium_in_place() {
	mounts=$(mounted_drives)
	drive_root "$drive" || return 1
	if [ -n "$rec_token" ]; then
		stage_token_matches "$stage" "$rec_token" || return 1
	else
		real_dir "$stage" || return 1
	fi
	[ "$(stat -c '%d:%i' "$stage" 2>/dev/null)" = "$stage_inode" ] || return 1
	[ -z "${rec_kind-}" ] || library_medium_in_place
}

# Everything a phase speaks of is on its media: still in place, and flushed.
settled() {
	medium_in_place && flush "$stage" || return 1
	if [ "${rec_kind-}" = remove ] && [ -n "${rec_library-}" ]; then
		flush "${rec_library%/*}" || return 1
	fi
	return 0
}

# ---- the lock ----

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
		# a holder killed mid-transaction leaves its lock behind; recovery finishes its work. A lock that can be
		# neither made nor read (a full or read-only /run) is given up on like a busy one.
		tl_wait=$((tl_wait + 1))
		if [ -n "$tl_holder" ] && ! holder_alive "$tl_holder"; then
			[ "$(readlink "$lock_path" 2>/dev/null)" = "$tl_holder" ] && rm -f "$lock_path"
			[ "$tl_wait" -lt 600 ] || return 1
			continue
		fi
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
	# the run's private lists go with its lock
	if [ -n "$scratch" ]; then
		rm -rf "$scratch"
		scratch=
	fi
}

# The store waits for the result only while the run's progress advances; once it gives up it claims the restart,
# as "gave-up", and the run then leaves the MPC software running: a restart the page no longer announces would end
# the user's session unawares. The claim is one link made in one step, so exactly one side has it.
restart_claimed() {
	[ -n "$stage_id" ] || return 0
	rc_claim=$(record_of "$stage_id").restart
	ln -s restart "$rc_claim" 2>/dev/null || [ "$(readlink "$rc_claim" 2>/dev/null)" = restart ]
}

restart_mpc() {
	if ! restart_claimed; then
		say "the store stopped waiting for this transaction: the MPC software is not restarted"
		return 0
	fi
	set -f
	# shellcheck disable=SC2086 # the fixed command is split into its words
	set -- $restart_command
	set +f
	"$@" </dev/null >&2 || say "restart command failed"
}

# ---- progress ----

# The store follows a long run by "<phase> <done> <total>" beside the record, and waits for the result while it
# advances; it is written once a batch of work, never flushed, and only by a run of a stage.
progress() { # phase done total
	[ -n "$stage_id" ] || return 0
	pr_file=$(record_of "$stage_id").progress
	# unlike a record it is not flushed: a progress lost to a power cut costs nothing
	if rm -f "$pr_file.tmp" && printf '%s\n' "$1 $2 $3" >"$pr_file.tmp"; then
		mv -f "$pr_file.tmp" "$pr_file"
	fi
	return 0
}

# Splits the lines of a list naming files below a folder into batches of about 64 MiB or 256 files, as
# "$scratch/batch.N" files, and writes "N <bytes so far>" per batch into "$scratch/batches" and the total bytes to
# standard output. $3 is where the path starts in a line: 67 in a checksum list, 1 in a list of paths.
split_batches() { # folder list column
	rm -f "$scratch"/batch.* "$scratch/batches" "$scratch/batch-sizes" || return 1
	awk -v c="$3" '{ print substr($0, c) }' "$2" | (cd "$1" && tr '\n' '\0' | xargs -0 -r stat -c %s --) \
		>"$scratch/batch-sizes" || return 1
	awk -v sizes="$scratch/batch-sizes" -v out="$scratch/batch." -v index_file="$scratch/batches" '
		{
			if ((getline size <sizes) <= 0) exit 1
			if (n == 0 || files >= 256 || bytes + size > 67108864) {
				if (n > 0) { close(out n); print n, total >index_file }
				n++
				files = 0
				bytes = 0
			}
			print >(out n)
			files++
			bytes += size
			total += size
		}
		END {
			if (n > 0) print n, total >index_file
			printf "%.0f\n", total
		}' "$2"
}

# Hashes the files of a list below a folder batch by batch, reporting the bytes done as the phase: one sha256sum -c
# a batch, so a small release is checked as fast as in one run. $4 is "sum" to print the checksum lines of a list of
# paths instead of checking a checksum list.
hash_batches() { # folder list phase [sum]
	hb_column=67
	[ "${4-}" = sum ] && hb_column=1
	hb_total=$(split_batches "$1" "$2" "$hb_column") || return 1
	progress "$3" 0 "$hb_total"
	[ -e "$scratch/batches" ] || return 0
	hb_from=0
	while read -r hb_n hb_done; do
		# a batch of more than 64 MiB is one large file: it is followed by how far it has been read
		if [ "$((hb_done - hb_from))" -gt 67108864 ]; then
			hash_watched "$1" "$scratch/batch.$hb_n" "${4-}" "$3" "$hb_from" "$hb_total" || return 1
		elif [ "${4-}" = sum ]; then
			(cd "$1" && tr '\n' '\0' <"$scratch/batch.$hb_n" | xargs -0 -r sha256sum --) || return 1
		else
			(cd "$1" && sha256sum -c "$scratch/batch.$hb_n") >/dev/null 2>&1 || return 1
		fi
		progress "$3" "$hb_done" "$hb_total"
		hb_from=$hb_done
	done <"$scratch/batches"
}

# Hashes the one large file of a batch while a watcher reports, twice a second, the bytes done before it ($5) plus
# how far sha256sum has read it. The hashing is waited for directly, so its end is never a nap late.
hash_watched() { # folder batch sum-or-empty phase from total
	if [ "$3" = sum ]; then
		(cd "$1" && exec sha256sum -- "$(cat "$2")") >"$2.out" 2>/dev/null &
	else
		(cd "$1" && exec sha256sum -c "$2") >/dev/null 2>&1 &
	fi
	hw_pid=$!
	watch_reads "$hw_pid" "$4" "$5" "$6" >/dev/null 2>&1 &
	hw_watcher=$!
	hw_status=0
	wait "$hw_pid" || hw_status=$?
	# the watcher is gone before the caller reports the batch done, so no late report goes back in time
	kill "$hw_watcher" 2>/dev/null
	wait "$hw_watcher" 2>/dev/null
	[ "$hw_status" -eq 0 ] || return 1
	[ "$3" != sum ] || cat "$2.out"
}

# Reports how far a process has read: the largest position among its open files. Runs until it is killed.
watch_reads() { # pid phase from total
	wr_nap=0.5
	sleep "$wr_nap" 2>/dev/null || wr_nap=1
	while :; do
		wr_read=$(cat "/proc/$1/fdinfo/"* 2>/dev/null | awk '$1 == "pos:" && $2 > max { max = $2 } END { print max + 0 }')
		[ "$wr_read" = 0 ] || progress "$2" "$(($3 + wr_read))" "$4"
		sleep "$wr_nap"
	done
}

# rm -rf of a folder that may hold thousands of files, reporting the files deleted in batches of 512 as "deleting".
delete_tree() { # folder
	if real_dir "$1"; then
		dt_total=$(find "$1" ! -type d | wc -l)
		progress deleting 0 "$dt_total"
		# names are passed with a NUL after each, so a line feed in one never splits it into other paths
		find "$1" ! -type d -print0 | xargs -0 -r -n 512 sh -c 'rm -f -- "$@" && echo "$#"' sh |
			{
				dt_done=0
				while read -r dt_count; do
					dt_done=$((dt_done + dt_count))
					progress deleting "$dt_done" "$dt_total"
				done
			}
	fi
	rm -rf "$1"
}

# ---- stage lists ----

# Checks the form of a checksum list: "<64 lowercase hex>  <relative path>" lines, each ended by a line feed, no path
# twice, none equal to $2 (the rules of relative_path). One awk pass sets cl_count: a library's list has some ten
# thousand lines, too many for a loop of the shell on the MPC's processor.
check_list() {
	small_file "$1" "$list_limit" || return 1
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

# Checks every listed file under a folder against its line; strict also refuses anything unlisted besides $4. A link
# or special file anywhere below refuses first, so no listed path is ever read through a link.
verify_tree() {
	vt_dir=$1
	vt_list=$2
	vt_mode=$3
	vt_extra=$4
	check_list "$vt_list" "$vt_extra" || { reason=malformed; return 1; }
	real_dir "$vt_dir" || { reason='missing'; return 1; }
	[ -z "$(find "$vt_dir" ! -type f ! -type d)" ] || { reason=special; return 1; }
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
	hash_batches "$vt_dir" "$vt_list" checking || { reason=mismatch; return 1; }
}

# Lists the paths below a folder that the find predicates select, relative to it, one a line, leaving out the
# store's own records at its top (compared as whole names, never as patterns). Fails when find or a write fails, so
# a file that never reached the list is never taken for none.
list_below() { # folder out predicates...
	lb_dir=$1
	lb_out=$2
	shift 2
	(cd "$lb_dir" && find . "$@") >"$lb_out.raw" || return 1
	awk '{ sub(/^\.\//, "") } $0 != ".kvo-managed" && $0 != ".kvo-files"' "$lb_out.raw" >"$lb_out" || return 1
	rm -f "$lb_out.raw"
}

# ---- places ----

# The plugin folder a transaction may touch: "VST2 Plugins"/{folder} on the stage's drive, on the stage's file system.
check_target() {
	ct_parent="$drive/VST2 Plugins"
	reason='place'
	[ "${1%/*}" = "$ct_parent" ] || return 1
	folder_name "${1##*/}" || return 1
	reason='link'
	no_links "$1" || return 1
	reason='place'
	real_dir "$ct_parent" || return 1
	# a rename only stays atomic within one file system
	ct_devices=$(stat -c %d "$stage" "$ct_parent") || return 1
	[ "${ct_devices%"$nl"*}" = "${ct_devices#*"$nl"}" ]
}

# A library folder: "KVO_Tavorin_Library" directly in a drive root, reached without links.
check_library() {
	reason='place'
	[ "${1##*/}" = KVO_Tavorin_Library ] || return 1
	drive_root "${1%/*}" || return 1
	reason='link'
	no_links "$1"
}

# A recorded transaction's paths must be those its stage could have been given: the target in "VST2 Plugins" on
# the stage's drive, the library in a drive root.
record_places() {
	[ "${rec_target%/*}" = "$1/VST2 Plugins" ] && folder_name "${rec_target##*/}" && no_links "$rec_target" || return 1
	if [ -n "$rec_library" ]; then
		[ "${rec_library##*/}" = KVO_Tavorin_Library ] && no_links "$rec_library" || return 1
		[ "$rec_movelib" != yes ] || [ "${rec_library%/*}" = "$1" ]
	fi
}

marked_library() {
	real_dir "$1" && real_file "$1/.kvo-tavorin-library"
}

uid_text() {
	case $1 in
	????????) ;;
	*) return 1 ;;
	esac
	hex_text "$1"
}

# Reads the first two lines of a managed marker into marker1 and marker2, without carriage returns.
read_marker() {
	marker1=
	marker2=
	small_file "$1" 4096 || return 1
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

# Moves a folder only onto a free name, so mv never drops it inside an existing folder. exFAT keeps no journal
# and a rename reaches the card as directory writes in any order, so each move is flushed before the next: a power
# cut leaves at most one folder half moved.
move() {
	absent "$2" && mv "$1" "$2" && flush "$2"
}

library_aside() {
	printf '%s' "${1%/*}/.kvo-store-${2##*.kvo-store-}-library"
}

# Where an update sets the installed folder aside: beside it in "VST2 Plugins" and not hidden, so that the host
# still finds a whole plugin there while the new folder moves in (FAT and exFAT cannot exchange two folders).
target_aside() {
	printf '%s' "$1.kvo-store-${2##*.kvo-store-}-old"
}

# ---- completing or undoing a transaction ----

# The folder a stage's members are moved into: the pinned stage, or with the stage deleted, a hidden folder of the
# stage's name with "-trash" made in the drive root, never one reached through a link planted there.
bin_ready() {
	case $1 in "/proc/$$/cwd") return 0 ;; esac
	[ ! -L "$1" ] && mkdir -p "$1" && real_dir "$1"
}

# Puts back everything an unfinished transaction moved; safe to repeat after being cut off anywhere. The stage's
# members are reached through DIR, the stage pinned as the working folder (or, the stage deleted on a computer,
# the hidden folder where what goes is moved to be deleted). The new player leaves before its library does, so a
# player is never without the library it names. The new folder goes back only when it is known to be the new one:
# nothing was installed before, or the old folder is set aside.
roll_back() { # stage dir
	rb_stage=$1
	rb_dir=$2
	if [ "$rec_kind" = apply ]; then
		rb_aside=$(target_aside "$rec_target" "$rb_stage")
		put_back_user_files "$rb_stage" "$rb_dir" || return 1
		if absent "$rb_dir/player" && real_dir "$rec_target" && { [ "$rec_previous" != yes ] ||
			real_dir "$rb_aside" || real_dir "$rb_dir/previous"; }; then
			bin_ready "$rb_dir" && move "$rec_target" "$rb_dir/player" || return 1
		fi
		if real_dir "$rb_aside"; then
			move "$rb_aside" "$rec_target" || return 1
		fi
		if real_dir "$rb_dir/previous"; then
			move "$rb_dir/previous" "$rec_target" || return 1
		fi
		if [ "$rec_movelib" = yes ] && absent "$rb_dir/library" && marked_library "$rec_library"; then
			bin_ready "$rb_dir" && move "$rec_library" "$rb_dir/library" || return 1
		fi
	else
		rb_aside=$(library_aside "$rec_library" "$rb_stage")
		if [ -n "$rec_library" ] && real_dir "$rb_aside"; then
			move "$rb_aside" "$rec_library" || return 1
		fi
		if real_dir "$rb_dir/removed"; then
			move "$rb_dir/removed" "$rec_target" || return 1
		fi
	fi
	return 0
}

# Puts the user's files an apply moved into the new folder back into the old one, by the list of moves recorded
# before the first of them, wherever an earlier roll back stopped: the new folder is at TARGET while the old one is
# aside (or in DIR/previous), else in DIR/player; the old one is aside, in DIR/previous, or back at TARGET. Each file
# found under its kept name in the new folder goes back unless its original is still in place (its move had not
# happened, or its copy was not yet trusted). Never deletes a file.
put_back_user_files() { # stage dir
	pb_list=$(record_of "${1##*.kvo-store-}").moves
	absent "$pb_list" && return 0
	small_file "$pb_list" "$list_limit" || return 1
	pb_old=$rec_target
	pb_new=$2/player
	if real_dir "$rb_aside"; then
		pb_old=$rb_aside
	elif real_dir "$2/previous"; then
		pb_old=$2/previous
	fi
	[ "$pb_old" = "$rec_target" ] || ! real_dir "$rec_target" || pb_new=$rec_target
	while IFS= read -r pb_from && IFS= read -r pb_to; do
		[ -e "$pb_new/$pb_to" ] || [ -L "$pb_new/$pb_to" ] || continue
		absent "$pb_old/$pb_from" || continue
		# a link planted on the way, on either side, is never followed; the file stays, and so does the stage
		real_dir "$pb_old" && no_links_below "$pb_old" "$(folder_of "$pb_from")" || return 1
		no_links_below "$pb_new" "$(folder_of "$pb_to")" || return 1
		case $pb_from in */*) mkdir -p "$pb_old/${pb_from%/*}" || return 1 ;; esac
		mv "$pb_new/$pb_to" "$pb_old/$pb_from" && flush "$pb_old" || return 1
	done <"$pb_list"
}

# An uninstall deletes only the files its list names, with the folders they leave empty, and the store's own
# records, from the folder it set aside; anything else there (files the user added or changed) goes back in place
# in one move, folder and all. A listed path that passes through a link is not followed: it stays.
keep_unlisted() {
	ku_removed=$1/removed
	real_dir "$ku_removed" || return 0
	check_list "$1/player-checksums" "" || return 1
	rm -f "$ku_removed/.kvo-managed" "$ku_removed/.kvo-files" || return 1
	while IFS= read -r ku_line; do
		ku_path=${ku_line#*  }
		no_links_below "$ku_removed" "$(folder_of "$ku_path")" || continue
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
# a half-deleted copy is never visible to the host. The stage's members are reached through DIR, as in roll_back.
# With "later" a removed library stays set aside, for drop_library_aside once the result is out.
roll_forward() { # stage dir [later]
	rf_stage=$1
	rf_dir=$2
	if [ "$rec_kind" = remove ]; then
		keep_unlisted "$rf_dir" || return 1
	fi
	delete_tree "$rf_dir/previous" && delete_tree "$rf_dir/removed" || return 1
	if [ "$rec_kind" = apply ]; then
		rf_aside=$(target_aside "$rec_target" "$rf_stage")
		if real_dir "$rf_aside"; then
			bin_ready "$rf_dir" && move "$rf_aside" "$rf_dir/previous" || return 1
			delete_tree "$rf_dir/previous"
		fi
	fi
	if [ "${3-}" != later ]; then
		drop_library_aside "$rf_stage" || return 1
	fi
	absent "$rf_dir/previous" && absent "$rf_dir/removed"
}

# Deletes the library an uninstall set aside. It is hidden and no player names it any more, and deleting gigabytes
# can outlast the store's wait for the result, so an uninstall does this after writing the result; until the journal
# says finished, recovery deletes whatever is left.
drop_library_aside() {
	if [ "$rec_kind" = remove ] && [ -n "$rec_library" ]; then
		da_aside=$(library_aside "$rec_library" "$1")
		delete_tree "$da_aside"
		absent "$da_aside" || return 1
	fi
	return 0
}

# Completes or undoes the transaction of one recorded stage, then deletes the stage and forgets it. A transaction
# whose medium is away waits for it; one the store recorded but no script has begun is the store's; a run that is
# alive (waiting for the lock) is its own.
recover_record() {
	rr_id=$1
	read_stage_record "$rr_id" || return 0
	rr_stage=$rec_path
	[ "${rr_stage##*/}" = ".kvo-store-$rr_id" ] || return 0
	[ "$rr_id" = "$stage_id" ] && return 0
	rr_drive=${rr_stage%/*}
	rr_record=$(record_of "$rr_id")
	rr_journal=$rr_record.journal
	locate_medium
	rr_phase=
	if small_file "$rr_journal" 64; then
		IFS= read -r rr_phase <"$rr_journal"
	elif [ -e "$rr_record.transaction" ]; then
		rr_phase=begin
	elif run_alive "$rr_id"; then
		return 0
	elif [ -e "$rr_record.run" ] || { [ "$located" = here ] && real_file "$rr_stage/apply.sh"; }; then
		# handed over, but its run was killed before it began: nothing was moved
		rr_phase=finished
	else
		# the store is still preparing it, or its medium is away
		return 0
	fi
	rr_away=$rr_drive
	if [ "$rr_phase" != finished ]; then
		load_record "$rr_id" && record_places "$rr_drive" || return 1
		if [ "$located" != away ] && ! library_medium_in_place; then
			located=away
			rr_away=${rec_library%/*}
		fi
	fi
	if [ "$located" = away ]; then
		[ "$rr_phase" = finished ] || waiting_drives="$waiting_drives$rr_away$nl"
		return 0
	fi
	# a recovery cut off while deleting the stage left it half deleted under this name
	real_dir "$rr_stage-trash" && rm -rf "$rr_stage-trash"
	rr_dir=$rr_stage-trash
	if [ "$located" = here ]; then
		pin_folder "$rr_stage" || return 1
		[ -z "$rec_token" ] || stage_token_matches "$pinned/" "$rec_token" || return 1
		rr_dir=$pinned
	fi
	case $rr_phase in
	begin) roll_back "$rr_stage" "$rr_dir" || return 1 ;;
	committed) roll_forward "$rr_stage" "$rr_dir" || return 1 ;;
	finished) ;;
	*) return 1 ;;
	esac
	cd / || return 1
	# from here only deleting is left, so a run cut off below never undoes or repeats the transaction
	if [ "$rr_phase" != finished ]; then
		recovery_settled && put_file "$rr_journal" finished && flush "$records" || return 1
	fi
	if [ "$located" = here ] && real_dir "$rr_stage"; then
		trash "$rr_stage" || return 1
	fi
	real_dir "$rr_stage-trash" && rm -rf "$rr_stage-trash"
	forget_stage "$rr_id"
}

# What recovery moved is on its media, and they are still the recorded ones.
recovery_settled() {
	mounts=$(mounted_drives)
	rs_was=$located
	locate_medium
	[ "$located" = "$rs_was" ] && library_medium_in_place && flush "$rr_drive" || return 1
	[ "$rec_kind" != remove ] || [ -z "$rec_library" ] || flush "${rec_library%/*}"
}

# Recovers every recorded stage. The drives whose recovery failed are kept in blocked_drives, and only a
# transaction on one of those is refused; the drives whose medium is away are listed for the store to ask for.
recover_all() {
	real_dir "$records" || return 0
	for ra_entry in "$records"/*; do
		ra_id=${ra_entry##*/}
		case $ra_id in
		????????????????????????) hex_text "$ra_id" || continue ;;
		*) continue ;;
		esac
		if ! recover_record "$ra_id"; then
			say "cannot recover $rr_stage"
			blocked_drives="$blocked_drives$rr_drive$nl"
		fi
	done
	# the store reads which drives wait, to refuse a preparation there before it downloads anything
	if [ -n "$blocked_drives" ]; then
		put_file "$records/blocked" "${blocked_drives%"$nl"}"
	else
		rm -f "$records/blocked"
	fi
	# and which media to ask the user to put back
	if [ -n "$waiting_drives" ]; then
		put_file "$records/waiting" "$(printf '%s' "$waiting_drives" | sort -u)"
	else
		rm -f "$records/waiting"
	fi
}

drive_blocked() {
	case $nl$blocked_drives in
	*"$nl$1$nl"*) return 0 ;;
	esac
	return 1
}

# Leaves only the script and the token, by which the next recovery finds the stage and deletes it. The stage is
# looked at afresh and emptied through the pinned folder, so a medium swapped meanwhile is never emptied.
clear_stage() {
	medium_in_place || return 1
	# only the run's own pinned stage: before the pin $here is empty, and a shell's cd "" stays where it is
	[ -n "$here" ] || return 1
	(cd "$here/" && [ "$(stat -c '%d:%i' .)" = "$stage_inode" ] &&
		find . -mindepth 1 -maxdepth 1 ! -name apply.sh ! -name stage-token -exec rm -rf {} +)
}

# The store shows the result the moment it exists, so it is written by rename, beside the stage's record on the
# device's storage: a result on the drive could be one nobody wrote for this run.
write_result() {
	put_file "$(record_of "$stage_id").result" "$1" || say "cannot write result: $1"
	say "$1"
}

# The journal says finished before the stage is cleared: a run cut off while clearing leaves a stage that the
# next run simply deletes, never a committed journal whose record is gone. Should finished not be written, the
# stage stays as it is for recovery.
finish() {
	journal finished && clear_stage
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
	recover_all
	drop_lock
	if [ -n "$blocked_drives" ]; then
		say "An earlier transaction is unfinished. Reconnect its drive."
		exit 1
	fi
	say "Recovered."
	exit 0
}

# Starts a run: the stage must be provably the store's, on the medium the store made it on, before anything is
# written into it.
begin_run() {
	step started
	mounts=$(mounted_drives)
	# a sync that cannot name one file system still flushes, but cannot report that medium's write errors
	sync -f /proc 2>/dev/null || flush_whole=1
	[ "$1" = --recover ] && recover_run
	if ! stage_path "$1" || ! no_links "$1" || ! real_dir "$1"; then
		say "Refused: the stage folder is not a store stage directly in a drive root."
		exit 2
	fi
	if ! recorded_stage "$1" "${1##*.kvo-store-}"; then
		say "Refused: the store has no record of this stage."
		exit 2
	fi
	locate_medium
	if [ "$located" != here ]; then
		say "Refused: the stage is not on the medium the store recorded."
		exit 2
	fi
	stage=$1
	stage_id=${1##*.kvo-store-}
	drive=${1%/*}
	stage_inode=$(stat -c '%d:%i' "$stage") || exit 2
	# a run waiting for the lock is told apart from one killed before it began
	put_file "$(record_of "$stage_id").run" "$(holder_of "$$")" || refuse "Cannot record the transaction."
	# the store's wait for a result starts over from here, however long the launch took
	progress starting 0 0
	take_lock || refuse "Another store transaction is running. Try again later."
	# lists the run makes for itself live on the device's own storage, never in the stage, where a link
	# planted on the drive would send a write elsewhere
	scratch=$(mktemp -d "${lock_path%/*}/kvo-store-scratch.XXXXXX") || refuse "Cannot record the transaction."
	step locked
	recover_all
	# recovery read other records into the same variables
	read_stage_record "$stage_id" || refuse "Cannot record the transaction."
	rec_kind=
	rec_library=
	# from here the stage is reached only through the pinned folder, the very one checked above
	if ! pin_folder "$stage" || [ "$(stat -c '%d:%i' "$pinned/")" != "$stage_inode" ]; then
		refuse "The drive changed before the transaction began. Nothing was changed."
	fi
	here=$pinned
	drive_blocked "$drive" && refuse "An earlier transaction is unfinished. Reconnect its drive."
	step recovered
}

# The medium left before the transaction committed: nothing more is done or written here, and recovery undoes the
# transaction once the medium is back.
interrupted() {
	write_result "$1"
	drop_lock
	exit 1
}

# A move failed with the medium in place: this run's moves are undone. Should that fail, or the medium be gone, the
# journal stays as it is and recovery finishes the job.
undo_run() { # refusal sentence, interrupted sentence
	if medium_in_place && load_record "$stage_id" && roll_back "$stage" "$here" && settled; then
		refuse "$1"
	fi
	interrupted "$2"
}

# ---- end of transaction core ----
