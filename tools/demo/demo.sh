#!/usr/bin/env bash
# The store on a simulated MPC: builds the module and the tools, then loads the store the way
# the MPC's plugin host does and walks through its screens, printing each as text: the catalog,
# a fresh install onto the SD card, the Velbo update, the drum kits, the uninstall of the plugin
# it installed, the ROM player with its factory library onto the SD card, and the store's own
# update. Each screen is also drawn as a picture beside the text (kvo-host "screen --picture"),
# into build/release/demo.
# Everything runs inside kvo-sandbox (drives, /data, the reference service with content written
# by `kvo-publish`); set KVO_DEMO_SCRIPT to run another kvo-host script on the same MPC.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bash cmake/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j 2 >/dev/null
build="$top/build/release"
demo="$top/tools/demo"
# Service content for the simulated MPC, written afresh for each run: the catalog, the releases
# of Ferrow 2.1.0, Velbo 1.3.0, the ROM player 3.0.2 with its library and (later in the walk) the
# store 1.1.0, and the drum kits.
content=$(mktemp -d /tmp/kvo-demo.XXXXXX)
trap 'rm -rf "$content"' EXIT
bash "$demo/release.sh" "$content/releases/ferrow" "KVO - VST - KVO Ferrow" kvo_ferrow.so 51574652 2.1.0
bash "$demo/release.sh" "$content/releases/velbo" "KVO - VST - KVO Velbo" kvo_velbo.so 51575642 1.3.0
bash "$demo/release.sh" "$content/releases/tavorin" "KVO - VST - KVO Tavorin" kvo_tavorin.so 51575456 3.0.2
printf '{"uid": "0x51575456", "version": "3.0.2", "file32": "kvo_tavorin.so"}\n' >"$content/releases/tavorin/plugin.json"
printf '<VERSION number="3.0.2"/>\n' >"$content/releases/tavorin/version.xml"
bash "$demo/release.sh" "$content/releases/store" "KVO - VST - Benchbazaar" kvo_store.so 51575354 1.1.0
printf '{"file32": "kvo_store.so"}\n' >"$content/releases/store/plugin.json"
cp "$build/KVO - VST - Benchbazaar/apply-store-release.sh" "$build/KVO - VST - Benchbazaar/remove-store-plugin.sh" "$content/releases/store/"
cp "$demo/site.json" "$demo/store-site.json" "$content/"
"$build/kvo-publish" site "$content/site.json" "$content/tree" >/dev/null
"$build/kvo-publish" drums "$demo/drums.json" "$content/tree" >/dev/null
# The pictures of the screens, and what the audition sent to the audio output as a WAV file to
# listen to, are kept here.
output="$build/demo"
mkdir -p "$output"
"$build/kvo-sandbox" -f "$demo/mpc.txt" -e "service $content/tree" -- bash "$demo/walk.sh" "$build" "$demo" "$content" "$output"
echo "== the screens as pictures: $output/*.png"
echo "== the audition as the audio output carried it: $output/drums-audition.wav"
