# shellcheck shell=bash
# Sourced by the benchmarks of the transaction scripts: a private mount namespace where the lock, the store's records
# and one drive image live and the restart does nothing, the clock, and stages made as the store makes them.
# The sourcing script calls bench_namespace NAME "$@" first; it is run again inside the namespace.

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
cold() { sync && echo 3 >/proc/sys/vm/drop_caches; }
hexid() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

bench_namespace() { # name args...
	if [ "$(id -u)" != 0 ]; then
		echo "needs root"
		exit 77
	fi
	if [ -z "${BENCH_INSIDE-}" ]; then
		exec env BENCH_INSIDE=1 unshare --mount --propagation private bash "$0" "${@:2}"
	fi
	work=$(mktemp -d "${BENCH_TMP:-/tmp}/kvo-bench-$1.XXXXXX")
	drive="/media/KVO BENCH"
	loop=
	trap bench_cleanup EXIT
	mount -t tmpfs kvo-bench-media /media
	mkdir -p "$work/run" "$drive" "$work/data"
	mount --bind "$work/run" /run
	mkdir -p /data && mount --bind "$work/data" /data
	records=/data/.kvo-store-transactions
	mkdir -m 700 "$records"
	mount --bind /bin/true /usr/bin/systemctl
}

bench_cleanup() {
	cd /
	umount "$drive" 2>/dev/null
	[ -z "$loop" ] || losetup -d "$loop" 2>/dev/null
	rm -rf "$work"
}

# A stage as the store makes one: its record on the device's storage, then the folder; prints its path.
new_stage() {
	local s token
	s="$drive/.kvo-store-$(hexid)"
	token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
	printf '%s\n\n%s\n\n' "$s" "$token" >"$records/${s##*.kvo-store-}"
	mkdir -m 700 "$s" && printf '%s\n' "$token" >"$s/stage-token" && printf '%s' "$s"
}

# A fresh drive image of the size given (truncate's units), mounted at $drive with an empty "VST2 Plugins".
mount_drive() { # kind size
	rm -f "$work/drive.img"
	truncate -s "$2" "$work/drive.img"
	case $1 in
	ext4)
		mkfs.ext4 -q -F "$work/drive.img"
		loop=$(losetup --find --show "$work/drive.img")
		mount "$loop" "$drive"
		;;
	exfat)
		mkfs.exfat "$work/drive.img" >/dev/null
		loop=$(losetup --find --show "$work/drive.img")
		mount.exfat-fuse "$loop" "$drive" >/dev/null 2>&1 || { echo "cannot mount the exFAT image"; exit 1; }
		# detached while the FUSE process holds it, the loop device frees itself when that process ends
		losetup -d "$loop"
		loop=
		;;
	esac
	mkdir -p "$drive/VST2 Plugins"
}

unmount_drive() {
	umount "$drive"
	[ -z "$loop" ] || losetup -d "$loop"
	loop=
	rm -f "$work/drive.img"
}

# Runs bench_kind, which the sourcing script defines, on each file system named; exFAT only where it can be mounted.
bench_kinds() { # kind...
	local kind
	for kind in "$@"; do
		case $kind in
		ext4) bench_kind ext4 ;;
		exfat)
			if command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null && [ -c /dev/fuse ]; then
				bench_kind exfat
			else
				echo "== exfat: skipped (needs exfatprogs, exfat-fuse and /dev/fuse)"
			fi
			;;
		*) echo "unknown file system $kind"; exit 2 ;;
		esac
	done
}
