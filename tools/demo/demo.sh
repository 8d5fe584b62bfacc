#!/usr/bin/env bash
# The store on a simulated MPC: builds the module and the tools, then loads the store the way
# the MPC's plugin host does and walks through its screens, printing each as text. The catalog
# part runs inside kvo-sandbox (drives, /data, the reference service with content written by
# `kvo-publish site`); set KVO_DEMO_SCRIPT to run another kvo-host script on the same MPC.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bash cmake/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j 2 >/dev/null
build="$top/build/release"
demo="$top/tools/demo"
module="$build/KVO - VST - Benchbazaar/kvo_store.so"
"$build/kvo-host" "$module" --script "$demo/startup.kvo"

# Service content for the simulated MPC, written afresh for each run.
content=$(mktemp -d /tmp/kvo-demo.XXXXXX)
trap 'rm -rf "$content"' EXIT
"$build/kvo-publish" site "$demo/site.json" "$content/tree" >/dev/null
"$build/kvo-publish" drums "$demo/drums.json" "$content/tree" >/dev/null
# What the audition sent to the audio output is kept here as a WAV file to listen to.
output="$build/demo"
mkdir -p "$output"
store="/nvme/VST2 Plugins/KVO - VST - Benchbazaar/kvo_store.so"
if [ -n "${KVO_DEMO_SCRIPT:-}" ]; then
	scripts=("$KVO_DEMO_SCRIPT")
else
	scripts=("$demo/catalog.kvo" "$demo/drums.kvo")
fi
# One MPC for the whole walk: the drum part downloads into a "Kits" folder on the first drive.
"$build/kvo-sandbox" -f "$demo/mpc.txt" -e "service $content/tree" -- \
	bash -c 'mkdir -p /nvme/Kits && cd "$1" && shift && store=$1 && shift && for script; do "$0" "$store" --script "$script" || exit 1; done' \
	"$build/kvo-host" "$output" "$store" "${scripts[@]}"
echo "== the audition as the audio output carried it: $output/drums-audition.wav"
