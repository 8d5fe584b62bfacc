#!/bin/bash
# Swaps the medium at a drive path of the simulated MPC, as a user swaps SD cards or sticks that
# mount at one path: medium.sh MEDIA PATH NAME [MiB]. The medium NAME is an ext4 image in the
# folder MEDIA, made the first time it is named (MiB, default 100, sparse) with its own volume
# UUID; whatever is mounted at PATH is lazily unmounted first, as a card pulled out, and NAME "-"
# leaves PATH with nothing mounted. The mount point must exist. Exits 77 without loop devices.
set -euo pipefail
media=$1 point=$2 name=$3 size=${4:-100}
case $name in
'' | */* | .*) echo "medium: invalid medium name $name" >&2; exit 2 ;;
esac
[ -d "$point" ] || { echo "medium: no mount point $point" >&2; exit 2; }
# Only the last mount at the path shows; pull every one stacked there.
while mountpoint -q "$point"; do
	umount -l "$point"
done
[ "$name" = - ] && exit 0
mkdir -p "$media"
image=$media/$name.img
if [ ! -e "$image" ]; then
	truncate -s "${size}M" "$image"
	mkfs.ext4 -q -F "$image" || { echo "medium: cannot make $name" >&2; exit 2; }
fi
mount -o loop "$image" "$point" 2>/dev/null || { echo "medium: no loop devices for $point" >&2; exit 77; }
