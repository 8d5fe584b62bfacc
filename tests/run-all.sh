#!/usr/bin/env bash
# Every test of the store: set-up, then the x86-64 release build, the AddressSanitizer and
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, the armhf build under qemu-arm,
# and a short run of every fuzz target. Usage: tests/run-all.sh [PRESET ...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash cmake/setup.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan armhf fuzz)

failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset: build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j 2; }; then
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: test"
  ctest --preset "$preset" || failed+=("$preset")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
