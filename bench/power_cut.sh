#!/bin/bash
# Power cuts at every instant of every kind of transaction, on ext4 drives and on exFAT drives (the device's own
# storage, /data, is ext4 throughout): a fresh install over a folder of the user's files, an update keeping them,
# an uninstall keeping a preset, the ROM player's uninstall with its library on another drive, and the store's own
# update. Prints the table per scenario and file system: marks (script steps and syncs), crash states tried, whole,
# broken, states the exFAT check repaired at boot, and states whose run never reached the disk (left to the store's
# sweep); then each broken state with its mark, the last step and what was found.
#
# Usage: bench/power_cut.sh [SAMPLES [NEXT]]   SAMPLES: states before each flush losing a random part of the writes
# not yet flushed (2 when not given); NEXT: the next transaction is tried on one state in NEXT (2 when not given).
# Needs qemu-system-x86_64 and the VM's files from cmake/setup.sh, and the release build's scripts. Not part of the
# tests: under software emulation it takes some two hours.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cases=()
for fs in ext4 exfat; do
	for sc in sc_fresh_leftover sc_update_mine sc_remove_keeps sc_remove_library sc_store; do
		cases+=("$sc:$fs")
	done
done
start=$SECONDS
bash "$here/../tests/powercut/vm.sh" -s "${1:-2}" -n "${2:-2}" "${cases[@]}"
status=$?
echo "$((SECONDS - start)) s in all"
exit "$status"
