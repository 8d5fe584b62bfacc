#!/bin/bash
# Tests of the root transaction scripts on a simulated MPC: a private mount namespace with bind-mounted drives,
# the systemd-run stand-in over /usr/bin/systemd-run, and /bin/sh being dash or busybox sh.
# Usage: run-tests.sh [dash|busybox]...   (both when none is named). Needs root; exits 77 (skip) otherwise.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# the scripts as they ship, each with the transaction core put in by the build
scripts=${KVO_TX_SCRIPTS:-$repo/build/release/KVO - VST - Benchbazaar}
core=$repo/scripts/transaction-core.sh

if [ "$(id -u)" != 0 ]; then
	echo "SKIP: the transaction tests need root for mount namespaces"
	exit 77
fi
if [ ! -f /usr/bin/systemd-run ] || [ ! -f /usr/bin/systemctl ]; then
	echo "SKIP: /usr/bin/systemd-run or /usr/bin/systemctl is missing, so a stand-in has nothing to be mounted over"
	exit 77
fi
if [ ! -f "$scripts/apply-store-release.sh" ]; then
	echo "the built scripts are missing from $scripts (KVO_TX_SCRIPTS)"
	exit 1
fi
# The namespace gets a root of its own (kvo-sandbox's helper), so the mount points /nvme and /sdcard
# are made there and never on the machine's root file system; the folder is only a mount point.
if [ -z "${KVO_TX_TEST_INSIDE-}" ]; then
	KVO_TX_TEST_ROOT=$(mktemp -d /tmp/kvo-tx-root.XXXXXX)
	status=0
	env KVO_TX_TEST_INSIDE=1 KVO_TX_TEST_ROOT="$KVO_TX_TEST_ROOT" unshare --mount --propagation private bash "$0" "$@" || status=$?
	rmdir "$KVO_TX_TEST_ROOT" 2>/dev/null
	exit "$status"
fi
if [ -z "${KVO_TX_TEST_ROOTED-}" ]; then
	export KVO_TX_TEST_ROOTED=1
	# shellcheck source=/dev/null
	source "$repo/tools/sandbox/private-root.sh"
	make_private_root "$KVO_TX_TEST_ROOT" nvme sdcard data || { echo "cannot make the test's root"; exit 1; }
	exec chroot "$KVO_TX_TEST_ROOT" bash "$here/$(basename "$0")" "$@"
fi

shells=("$@")
[ "${#shells[@]}" -gt 0 ] || shells=(dash busybox)

base=$(mktemp -d /tmp/kvo-tx-test.XXXXXX)
mounted=()
started=()
cleanup() {
	local i
	# scripts started detached outlive this shell unless stopped by their ids
	for i in "${started[@]}"; do
		running "$i" && kill -KILL "$i"
	done
	for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
		umount -l "${mounted[i]}" 2>/dev/null
	done
	rm -rf "$base"
}
trap cleanup EXIT

bind() {
	mount --bind "$1" "$2" || { echo "cannot bind $1 at $2"; exit 1; }
	mounted+=("$2")
}

# ---- the simulated MPC ----

NVME=/nvme
SD=/sdcard
STICK="/media/MPC STICK"
# a label as users type them: accents, parentheses, an apostrophe and an ampersand
NAMED="/media/Clé (2) & Mike's"
drives=("$NVME" "$SD" "$STICK" "$NAMED")
RECORDS=/data/.kvo-store-transactions

# /nvme and /sdcard are mount points on the test's own root; /media gets a private tmpfs.
mount -t tmpfs kvo-media /media && mounted+=(/media)
mkdir -p "$STICK" "$NAMED" "$base/drives/nvme" "$base/drives/sdcard" "$base/drives/stick" "$base/drives/named" \
	"$base/drives/data" "$base/run" "$base/outside"
bind "$base/drives/nvme" "$NVME"
bind "$base/drives/sdcard" "$SD"
bind "$base/drives/stick" "$STICK"
bind "$base/drives/named" "$NAMED"
# the device's own storage, where the store records its stages
bind "$base/drives/data" /data
bind "$base/run" /run
bind "$repo/tools/sandbox/systemd-run-standin.sh" /usr/bin/systemd-run

# An exFAT card as MPC users format them: a loop image through FUSE (this kernel has no exFAT driver). Without the
# tools the crash test runs on the ext4 drives alone.
CARD=
if command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null && [ -c /dev/fuse ]; then
	truncate -s 64M "$base/card.img"
	mkdir -p "/media/MPC CARD"
	if mkfs.exfat "$base/card.img" >/dev/null && card_loop=$(losetup --find --show "$base/card.img") &&
		mount.exfat-fuse "$card_loop" "/media/MPC CARD"; then
		# detached while the FUSE process holds it, the loop device frees itself when that process ends
		losetup -d "$card_loop"
		CARD="/media/MPC CARD"
		drives+=("$CARD")
		mounted+=("$CARD")
	fi
fi
[ -n "$CARD" ] || echo "NOTE: no exFAT card (needs exfatprogs, exfat-fuse, /dev/fuse and a loop device)"

# Preloaded into the scripts: stops a run before each file-changing call for the crash cases, and never flushes.
cc -shared -fPIC -O2 -o "$base/kill-shim.so" "$here/kill-shim.c" || { echo "cannot build the kill shim"; exit 1; }

standin="$base/run/systemd-run-standin"
mkdir -p "$base/bb"
busybox --list | while read -r applet; do ln -sf "$(command -v busybox)" "$base/bb/$applet"; done

# systemctl as the scripts' fixed restart command finds it, on the PATH of either shell
cat >"$base/record-restart" <<EOF
#!/bin/sh
if [ "\$*" != "restart mpc.service" ]; then
	echo "unexpected systemctl \$*" >>"$base/restarts"
elif [ -f "$RECORDS/\${KVO_TEST_STAGE##*.kvo-store-}.result" ]; then
	echo "restart after result" >>"$base/restarts"
else
	echo "restart before result" >>"$base/restarts"
fi
EOF
chmod +x "$base/record-restart"
bind "$base/record-restart" /usr/bin/systemctl
ln -s "$base/record-restart" "$base/bb/systemctl"

# A short pause without a child process (nap in fixtures.sh): a read that times out on a FIFO nobody writes to.
mkfifo "$base/nap"
exec {nap_fd}<>"$base/nap"
. "$here/fixtures.sh"

. "$here/cases.sh"

for shell in "${shells[@]}"; do
	rm -rf "$base/templates"
	case $shell in
	dash) ;;
	busybox)
		# /bin/sh is a link to dash: mounting busybox over dash makes every /bin/sh a busybox sh
		bind "$(command -v busybox)" "$(readlink -f /bin/sh)"
		;;
	*) echo "unknown shell $shell"; exit 2 ;;
	esac
	echo "== /bin/sh is $shell"
	run_all_cases
	if [ "$shell" = busybox ]; then
		umount "$(readlink -f /bin/sh)" && unset 'mounted[${#mounted[@]}-1]'
	fi
done

echo "$checks checks, $failures failures"
[ "$failures" -eq 0 ]
