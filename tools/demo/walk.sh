#!/usr/bin/env bash
# The demo's walk, run inside kvo-sandbox: each kvo-host script loads the store from the MPC's
# NVMe drive, as the plugin host does, and prints its screens.
#   walk.sh BUILD DEMO CONTENT OUTPUT
set -euo pipefail
build=$1 demo=$2 content=$3 output=$4
store="/nvme/VST2 Plugins/KVO - VST - Benchbazaar"
host() {
	"$build/kvo-host" "$store/kvo_store.so" --script "$1"
}
mkdir -p /nvme/Kits
cd "$output"
if [ -n "${KVO_DEMO_SCRIPT:-}" ]; then
	host "$KVO_DEMO_SCRIPT"
	exit
fi
for script in startup catalog install drums uninstall tavorin; do
	host "$demo/$script.kvo"
done
echo "== the SD card after the uninstall and the ROM player's install"
ls -A "/sdcard" "/sdcard/VST2 Plugins"
library=/sdcard/KVO_Tavorin_Library
printf 'library: %s, %s files, %s bytes; its player reads it from %s\n' "$(cat "$library/.kvo-tavorin-library")" \
	"$(find "$library" -type f | wc -l)" "$(du -sb "$library" | cut -f1)" \
	"$(cat "/sdcard/VST2 Plugins/KVO - VST - KVO Tavorin/tavorin-library-path.txt")"

# The maker offers store 1.1.0. Its package holds a module for the device's ARM processor, which
# this x86-64 host cannot load, so this session does not take the restart (an empty restart
# folder) and the walk shows the installed folder instead of the reloaded store.
"$build/kvo-publish" site "$content/store-site.json" "$content/tree" >/dev/null
KVO_SANDBOX_RESTART='' host "$demo/store-update.kvo"
echo "== the store's folder after its update"
ls "$store"
printf 'managed marker: %s\n' "$(tr '\n' ' ' <"$store/.kvo-managed")"
