#!/bin/bash
# Power cuts at every instant of the transaction scripts, on the kernel's own ext4 and exFAT drivers: boots Debian's
# kernel (unpacked by cmake/setup.sh) under qemu with a small initramfs holding the built scripts, the test's
# programs and the tools they call, and runs inside.sh there, one boot for all the cases given. Prints a table per
# scenario and file system; exits 1 when a crash state was not recovered whole.
#
# Usage: vm.sh [-s SAMPLES] [-n NEXT] [-k MARK] SCENARIO:FS...
#   SAMPLES: states tried before each flush, each losing a random part of the writes not yet flushed (2 when not
#   given); NEXT: the next transaction is tried on one state in NEXT (every state when not given); MARK: only the
#   states between that mark and the next are tried, each recovery traced. Scenarios are those of
#   tests/scripts/cases.sh; FS is ext4 or exfat.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
product=${KVO_TX_SCRIPTS:-$repo/build/release/KVO - VST - Benchbazaar}
vm=${KVO_VM_DIR:-$repo/.deps/vm}
samples=2
next_every=1
only_mark=
while [ "$#" -gt 1 ]; do
	case $1 in
	-s) samples=$2 ;;
	-n) next_every=$2 ;;
	-k) only_mark=$2 ;;
	*) break ;;
	esac
	shift 2
done
[ "$#" -gt 0 ] || { echo "usage: vm.sh [-s SAMPLES] [-n NEXT] [-k MARK] SCENARIO:FS..."; exit 2; }
for f in "$vm/vmlinuz" "$vm/busybox" "$product/apply-store-release.sh"; do
	[ -f "$f" ] || { echo "missing $f (cmake/setup.sh makes the VM's files; the build makes the scripts)"; exit 1; }
done
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is missing (cmake/setup.sh installs it)"; exit 1; }

work=$(mktemp -d /tmp/kvo-powercut.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib/kvo,proc,sys,dev,tmp,run,data,nvme,sdcard,media,modules} \
	"$root/kvo/product" "$root/kvo/tests/scripts" "$root/kvo/tests/powercut"

# A program of this machine with the libraries it loads, at the same paths.
copy_program() { # program [path in the VM]
	local from lib
	from=$(type -P "$1") || { echo "missing program $1"; exit 1; }
	cp -L "$from" "$root${2:-$from}"
	ldd "$from" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
		while read -r lib; do
			[ -e "$root$lib" ] && continue
			mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
		done
}

# The tools the fixtures and the scripts call, as on this machine, ahead of busybox on the PATH.
for p in bash dash find xargs sort sha256sum stat cp mv rm mkdir rmdir ln cat cut od tr mktemp dd truncate ls wc \
	head tail grep sed env id date basename dirname readlink realpath touch chmod printf expr sleep uniq comm \
	dmsetup losetup blockdev mount umount mke2fs e2fsck mkfs.exfat fsck.exfat; do
	copy_program "$p"
done
copy_program mawk /usr/bin/awk
copy_program sync /usr/lib/kvo/sync
cp "$vm/busybox" "$root/bin/busybox"
cp "$vm"/modules/*.ko "$root/modules/"
cc -O2 -static -o "$root/usr/bin/kvo-replay" "$here/replay.c" || { echo "cannot build the replayer"; exit 1; }
cp "$product/apply-store-release.sh" "$product/remove-store-plugin.sh" "$root/kvo/product/"
cp "$repo/tests/scripts/fixtures.sh" "$repo/tests/scripts/cases.sh" "$root/kvo/tests/scripts/"
cp "$here/inside.sh" "$root/kvo/tests/powercut/"
cp "$repo/tools/sandbox/systemd-run-standin.sh" "$root/usr/bin/systemd-run"

# A mark in every log being written, named by a single word.
cat >"$root/usr/bin/kvo-mark" <<'EOF'
#!/bin/sh
[ -f /run/kvo-logged ] || exit 0
while read -r device; do
	dmsetup message --noudevsync "$device" 0 mark "$1" >/dev/null 2>&1
done </run/kvo-logged
EOF
# Every sync the scripts make is a point in time all logs share.
cat >"$root/usr/bin/sync" <<'EOF'
#!/bin/sh
/usr/lib/kvo/sync "$@"
status=$?
kvo-mark "sync:$(printf '%s' "$*" | tr -c 'A-Za-z0-9/._-' _ | cut -c 1-200)"
exit "$status"
EOF
# the restart the scripts ask for, which this machine need not do
printf '#!/bin/sh\nexit 0\n' >"$root/usr/bin/systemctl"
cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
ln -sf /usr/bin/dash /bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
ln -s /proc/self/fd /dev/fd
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /media
for m in loop dm-mod dm-log-writes crc16 crc32c_generic mbcache jbd2 ext4 exfat; do
	insmod /modules/\$m.ko || echo "FATAL: insmod \$m"
done
export PATH=/usr/sbin:/usr/bin:/sbin:/bin DM_DISABLE_UDEV=1
/usr/bin/bash /kvo/tests/powercut/inside.sh $samples $next_every '$only_mark' $*
poweroff -f
EOF
chmod 755 "$root/init" "$root/usr/bin/kvo-mark" "$root/usr/bin/sync" "$root/usr/bin/systemctl" "$root/usr/bin/systemd-run"
(cd "$root" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz" ||
	{ echo "cannot pack the initramfs"; exit 1; }

# Software emulation (no KVM here): one processor, memory for the images of one case at a time.
: >"$work/out"
qemu-system-x86_64 -m 1024 -smp 1 -nodefaults -display none -no-reboot -serial stdio -monitor none \
	-kernel "$vm/vmlinuz" -initrd "$work/initrd.gz" \
	-append "console=ttyS0 quiet loglevel=1 panic=-1" </dev/null | sed -u 's/\r$//' >"$work/out" &
qemu=$!
tail -f --pid="$qemu" "$work/out" | grep --line-buffered -v -e '^KVO-' -e "^find: warning: '-name' matches against basenames" &
wait "$qemu"
wait
echo
printf '%-26s %-6s %6s %6s %6s %6s %6s %6s %6s\n' scenario fs marks states whole torn broken fscked swept
sed -n 's/^KVO-ROW //p' "$work/out"
done_line=$(grep '^KVO-DONE' "$work/out")
[ "$done_line" = "KVO-DONE broken=0" ] || { echo "power-cut test failed: ${done_line:-the VM did not finish}"; exit 1; }
