#!/usr/bin/env bash
# The store on a simulated MPC: builds the module and kvo-host, then loads the store the way the
# MPC's plugin host does and walks through its screens, printing each as text.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
bash cmake/setup.sh >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j 2 >/dev/null
build="$top/build/release"
module="$build/KVO - VST - Benchbazaar/kvo_store.so"
"$build/kvo-host" "$module" --script "$top/tools/demo/startup.kvo"
