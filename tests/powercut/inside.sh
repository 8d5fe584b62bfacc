#!/bin/bash
# Runs inside the test VM (vm.sh boots it): power cuts at every instant of a transaction. For each case
# "SCENARIO:FS" the drives are FS file systems and /data an ext4 one, each on a loop device behind the kernel's
# log-writes target. The scenario is prepared as the store prepares it, the script runs as systemd-run starts it,
# and every block write reaches the logs with the device's flushes, the script's steps and its syncs as marks.
# Then each crash state is rebuilt from the logs, checked and mounted as the device would at its next start,
# recovered by the store's recovery, and checked as the kill tests check a killed run.
#
# Usage: inside.sh SAMPLES NEXT MARK CASE...   (SAMPLES: how many states before each flush, each losing a random part
# of the writes not yet flushed; NEXT: the next transaction is tried on one state in NEXT; MARK: "" or the number of
# the one mark whose states are tried, each recovery traced)
set -u

kvo=/kvo
scripts=$kvo/marked
base=/tmp/kvo-powercut
standin=/run/systemd-run-standin
NVME=/nvme
SD=/sdcard
STICK="/media/MPC STICK"
NAMED=$base/unused
# read by the fixtures
# shellcheck disable=SC2034
CARD=
RECORDS=/data/.kvo-store-transactions
drives=("$NVME" "$SD" "$STICK")
# shellcheck disable=SC2034
shell=dash
# shellcheck disable=SC2034
started=()
# the logged devices and where each is mounted; /data is the device's own storage, always ext4
devices=(data nvme sdcard stick)
declare -A mount_of=([data]=/data [nvme]=$NVME [sdcard]=$SD [stick]=$STICK)
image_mib=8

mkdir -p "$base/start" "$base/state" "$base/logs" "$NAMED" "$STICK" "$scripts"
mkfifo "$base/nap"
# shellcheck disable=SC2034
exec {nap_fd}<>"$base/nap"
# shellcheck source=../scripts/fixtures.sh
. "$kvo/tests/scripts/fixtures.sh"
# shellcheck source=../scripts/cases.sh
. "$kvo/tests/scripts/cases.sh"

# Every flush reaches the device here: no shim stands between the scripts and their syncs.
script_env() { env -i PATH="$(script_path)" "$@"; }

# A check that fails names what it found instead of ending the run: a state is broken when found is not empty.
fail() { found+="${found:+; }${current:+$current: }$*"; }

# The scripts as built, each step also marked in the logs.
for s in apply-store-release.sh remove-store-plugin.sh; do
	# shellcheck disable=SC2016
	sed 's/^step() {$/&\n\tkvo-mark "step:$1"/' "$kvo/product/$s" >"$scripts/$s"
	grep -q 'kvo-mark "step' "$scripts/$s" || { echo "FATAL: no step hook in $s"; exit 1; }
done

make_file_system() { # fs image
	case $1 in
	ext4) mke2fs -q -t ext4 -F "$2" >/dev/null ;;
	exfat) mkfs.exfat "$2" >/dev/null ;;
	esac
}

fs_of() { # device fs-of-the-drives
	if [ "$1" = data ]; then echo ext4; else echo "$2"; fi
}

# A device's next start: an exFAT volume checked and repaired as the device's boot does (an ext4 one replays its
# journal as it mounts). Prints what the check did when it changed anything.
boot_check() { # fs device
	local status=0
	[ "$1" = exfat ] || return 0
	fsck.exfat -p "$2" >"$base/fsck.out" 2>&1 || status=$?
	case $status in
	0) ;;
	1) echo repaired ;;
	*) echo "damaged ($status): $(tr '\n' ' ' <"$base/fsck.out" | cut -c 1-160)" ;;
	esac
}

mount_device() { # device loop fs
	mount -t "$3" "$2" "${mount_of[$1]}"
}

unmount_all() {
	local d
	for d in "${devices[@]}"; do
		umount "${mount_of[$d]}" 2>/dev/null
	done
	for d in "${devices[@]}"; do
		dmsetup remove --noudevsync "kvo-$d" 2>/dev/null
	done
	losetup -D
}

# ---- one recorded run ----

# Fresh file systems holding the scenario's drives and records, kept in $base/start as the logs' starting point.
prepare_media() { # scenario fs
	local d loop
	for d in "${devices[@]}"; do
		truncate -s 0 "$base/start/$d.img"
		truncate -s "${image_mib}M" "$base/start/$d.img"
		make_file_system "$(fs_of "$d" "$2")" "$base/start/$d.img" || return 1
		loop=$(losetup -f --show "$base/start/$d.img") && mount_device "$d" "$loop" "$(fs_of "$d" "$2")" || return 1
	done
	"$1"
	# the next transaction's plugin, as the kill tests install it
	install_plugin "$SD/VST2 Plugins/$OTHER" "$UID_OTHER" 2.0.0
	mine_before=$(find "${drives[@]}" -name mine.preset | wc -l)
	unmount_all
}

# The run as systemd-run starts it, every device logged. Leaves the logs in $base/logs.
record() { # fs
	local d loop log
	for d in "${devices[@]}"; do
		cp "$base/start/$d.img" "$base/state/$d.img"
		truncate -s 0 "$base/logs/$d.log"
		truncate -s 256M "$base/logs/$d.log"
		loop=$(losetup -f --show "$base/state/$d.img") && log=$(losetup -f --show "$base/logs/$d.log") &&
			dmsetup create --noudevsync "kvo-$d" --table "0 $(blockdev --getsz "$loop") log-writes $loop $log" &&
			mount_device "$d" "/dev/mapper/kvo-$d" "$(fs_of "$d" "$1")" || return 1
		echo "kvo-$d" >>"$base/logged"
	done
	cp "$base/logged" /run/kvo-logged
	kvo-mark start
	echo "   recording ($(cut -d " " -f 1 /proc/uptime) s)"
	result=$(launch "$script" "$stage" "${args[@]}")
	echo "   recorded ($(cut -d " " -f 1 /proc/uptime) s)"
	sync
	kvo-mark end
	rm -f /run/kvo-logged "$base/logged"
	unmount_all
}

# ---- crash states ----

# Reads each log: flags["DEVICE,ENTRY"] of its entries and pos["DEVICE,K"], where its K-th mark stands. Every log
# holds the same marks in the same order, named in marks.
read_logs() {
	local d i f text k
	marks=()
	flags=()
	pos=()
	for d in "${devices[@]}"; do
		k=0
		while read -r i f _ _ text; do
			flags[$d,$i]=$f
			if [ "$f" = M ] && [ "$text" != dm-log-writes-end ]; then
				pos[$d,$k]=$i
				[ "$d" = data ] && marks[k]=$text
				k=$((k + 1))
			fi
		done < <(kvo-replay list "$base/logs/$d.log")
		[ "$k" = "${#marks[@]}" ] || { echo "FATAL: the logs of $d and data hold different marks"; return 1; }
	done
}
declare -A flags pos

# Every state worth trying, one line each: "MARK DEVICE=END:SKIPS..." for every device (SKIPS comma-separated).
# All devices at each mark; then, one device at a time, that device at each of its flushes between two marks and
# at sampled points before them with a random part of the unflushed writes lost, the others at the earlier mark.
list_states() { # samples
	local k d e i n j w drop others line batch
	n=${#marks[@]}
	for ((k = 0; k < n; k++)); do
		line=$k
		for e in "${devices[@]}"; do
			line+=" $e=$((pos[$e,$k] + 1)):"
		done
		echo "$line"
	done
	for ((k = 0; k + 1 < n; k++)); do
		for d in "${devices[@]}"; do
			others=
			for e in "${devices[@]}"; do
				[ "$e" = "$d" ] || others+=" $e=$((pos[$e,$k] + 1)):"
			done
			batch=()
			for ((i = pos[$d,$k] + 1; i < pos[$d,$((k + 1))]; i++)); do
				case ${flags[$d,$i]} in
				*F* | *U*)
					for ((j = 0; j < $1 && ${#batch[@]} > 0; j++)); do
						drop=
						for w in "${batch[@]}"; do
							[ $((RANDOM % 2)) = 0 ] && drop+="${drop:+,}$w"
						done
						[ -n "$drop" ] && echo "$k $d=$i:$drop$others"
					done
					echo "$k $d=$((i + 1)):$others"
					# a flush makes every earlier write durable; a write with FUA only itself
					[[ ${flags[$d,$i]} == *F* ]] && batch=()
					;;
				W | D) batch+=("$i") ;;
				esac
			done
		done
	done
}

# Rebuilds one state on fresh copies, boots it as the device would and mounts it. Prints what the checks repaired.
rebuild() { # fs device=END:SKIPS...
	local fs=$1 entry d end skips loop what
	shift
	for entry in "$@"; do
		d=${entry%%=*}
		end=${entry#*=}
		skips=${end#*:}
		end=${end%%:*}
		cp "$base/start/$d.img" "$base/state/$d.img"
		# shellcheck disable=SC2086
		kvo-replay apply "$base/logs/$d.log" "$base/state/$d.img" "$end" ${skips//,/ } || return 1
		loop=$(losetup -f --show "$base/state/$d.img") || return 1
		what=$(boot_check "$(fs_of "$d" "$fs")" "$loop")
		[ -z "$what" ] || echo "$d $what"
		mount_device "$d" "$loop" "$(fs_of "$d" "$fs")" || { echo "$d does not mount"; return 1; }
	done
}

# The last step the script had marked at mark k.
step_at() { # k
	local j
	for ((j = $1; j >= 0; j--)); do
		case ${marks[j]} in step:*) echo "${marks[j]#step:}"; return ;; esac
	done
	echo "(before the script began)"
}

# One crash state: what the host sees at once, then recovery, then the kill tests' checks and the next transaction.
check_state() { # n fs k device=END:SKIPS...
	local n=$1 fs=$2 k=$3 booted leftovers
	shift 3
	found=
	current=
	mine_after=
	booted=$(rebuild "$fs" "$@") || fail "the state cannot be rebuilt: $booted"
	case $booted in *damaged* | *"does not mount"*) fail "$booted" ;; *repaired*) repaired=$((repaired + 1)) ;; esac
	if [ -z "$found" ]; then
		# the lock and the run's scratch lists lived in /run, gone with the power
		rm -rf /run/kvo-store-* "$standin"
		mkdir -p "$standin"
		check_at_once
		# The power took the script and the run's first records before they reached the disk: the stage looks as the
		# store left it while preparing, and stays for the store's own sweep of stages whose owner is gone.
		local id=${stage##*.kvo-store-} unbegun='' left=''
		if [ ! -e "$RECORDS/$id.run" ] && [ ! -e "$RECORDS/$id.transaction" ] && [ ! -e "$RECORDS/$id.journal" ] &&
			[ ! -e "$stage/apply.sh" ]; then
			unbegun=$(ls "$RECORDS")
			left=$stage
		fi
		if [ -n "$only_mark" ]; then
			script_env /bin/sh -x "$scripts/$script" --recover >/dev/null 2>"$base/stderr" ||
				fail "recovery failed: $(tail -n 40 "$base/stderr")"
		else
			recover || fail "recovery failed: $(tr '\n' ' ' <"$base/stderr")"
		fi
		expect_eq "state after recovery" yes "$(case $(state_of) in old | new) echo yes ;; *) state_of ;; esac)"
		leftovers=$(stage_folders; find "${drives[@]}" -path '*/VST2 Plugins/*.kvo-store-*' -prune -print)
		expect_eq "left after recovery" "$left" "$leftovers"
		expect_eq "records after recovery" "$unbegun" "$(ls "$RECORDS")"
		mine_after=$(find "${drives[@]}" -name mine.preset | wc -l)
		expect_eq "the user's files" "$mine_before" "$mine_after"
		[ -z "$unbegun" ] || swept=$((swept + 1))
		# the next transaction on one state in next_every, the costliest check under emulation
		if [ -z "$found" ] && [ $((n % next_every)) = 0 ]; then
			next_transaction "$n"
		fi
	fi
	unmount_all
	if [ -n "$found" ] && torn_rename "$fs" "$@"; then
		torn=$((torn + 1))
		echo "  exFAT cost: mark $k ${marks[k]} (last step $(step_at "$k")), $*: $found"
	elif [ -n "$found" ]; then
		broken=$((broken + 1))
		echo "  broken: mark $k ${marks[k]} (last step $(step_at "$k")), $*: $found"
	fi
}

# What exFAT itself may cost: with part of the unflushed writes lost, one folder move half done (the scripts flush
# after each), the folder under both names or under none; the user's files must all still be there, at least once.
torn_rename() { # fs device=END:SKIPS...
	local entry
	[ "$1" = exfat ] && [ -n "$mine_after" ] && [ "$mine_after" -ge "$mine_before" ] || return 1
	shift
	for entry in "$@"; do
		[ -n "${entry#*:}" ] && [ "$(fs_of "${entry%%=*}" exfat)" = exfat ] && return 0
	done
	return 1
}

run_case() { # scenario fs samples
	local sc=$1 fs=$2 n=0 k entries states
	# the same sample of lost writes on every run
	RANDOM=1
	broken=0
	repaired=0
	swept=0
	torn=0
	prepare_media "$sc" "$fs" || { echo "FATAL: cannot prepare $sc on $fs"; return 1; }
	record "$fs" || { echo "FATAL: cannot record $sc on $fs"; return 1; }
	[ "$result" = "$ok" ] || echo "  the recorded run said [$result], not [$ok]"
	read_logs || return 1
	# the same writes reached by two ways are tried once
	states=$(list_states "$3" | awk '{ key = $0; sub(/^[0-9]+ /, "", key) } !seen[key]++')
	while read -r k entries; do
		[ -z "$only_mark" ] || [ "$k" = "$only_mark" ] || continue
		# shellcheck disable=SC2086
		check_state "$n" "$fs" "$k" $entries
		n=$((n + 1))
		[ $((n % 20)) != 0 ] || echo "   $n states tried, $broken broken ($(cut -d ' ' -f 1 /proc/uptime) s)"
	done <<<"$states"
	printf 'KVO-ROW %-26s %-6s %6s %6s %6s %6s %6s %6s %6s\n' "$sc" "$fs" "${#marks[@]}" "$n" "$((n - broken - torn))" \
		"$torn" "$broken" "$repaired" "$swept"
	total_broken=$((total_broken + broken))
}

samples=$1
next_every=$2
only_mark=$3
shift 3
total_broken=0
for c in "$@"; do
	echo "== ${c%%:*} on ${c#*:} ($(cut -d ' ' -f 1 /proc/uptime) s)"
	run_case "${c%%:*}" "${c#*:}" "$samples"
done
echo "KVO-DONE broken=$total_broken"
