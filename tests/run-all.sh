#!/usr/bin/env bash
# Every test of the store: set-up, then the x86-64 release build, the AddressSanitizer and
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, the armhf build under qemu-arm,
# and a short run of every fuzz target. Usage: tests/run-all.sh [PRESET ...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
bash cmake/setup.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan armhf fuzz)

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j 2 "${@:2}"
}

failed=()
preset_times=()
for preset in "${presets[@]}"; do
  echo "=== $preset: build"
  # The ARM build's end-to-end tests are served by the development build's kvo-service.
  if [ "$preset" = armhf ] && ! build release --target kvo-service; then
    failed+=("$preset (kvo-service)")
    continue
  fi
  if ! build "$preset"; then
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: test"
  log=$(mktemp)
  started=$SECONDS
  ctest --preset "$preset" --no-tests=error 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  preset_times+=("$preset $((SECONDS - started)) s")
  # A skipped test has not shown that its behaviour holds: what it needs is part of the set-up.
  if grep -q -E '\((Skipped|Not Run|Disabled)\)' "$log"; then
    echo "$preset: some tests did not run"
    status=1
  fi
  rm -f "$log"
  [ "$status" = 0 ] || failed+=("$preset")
done

echo "test time per preset (the whole command so far: $SECONDS s):"
for t in "${preset_times[@]}"; do echo "  $t"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: ${presets[*]}"
