#!/usr/bin/env bash
# The shipped module as the device's loader sees it: its ELF class, machine, float ABI and type,
# exactly one exported function (VSTPluginMain), and only the C library family as NEEDED.
# Usage: check-module.sh MODULE arm|x86-64
set -u
module=$1 target=$2
readelf=readelf
[ "$target" = arm ] && readelf=arm-linux-gnueabihf-readelf
command -v "$readelf" >/dev/null || readelf=readelf
failures=0
expect() {  # description, command output, pattern
  if printf '%s\n' "$2" | grep -Eq -- "$3"; then echo "ok: $1"; else echo "FAILED: $1"; printf '%s\n' "$2" | sed 's/^/    /'; failures=$((failures + 1)); fi
}
header=$("$readelf" -h "$module")
expect "shared object" "$header" 'Type:[[:space:]]+DYN'
if [ "$target" = arm ]; then
  expect "ELF32" "$header" 'Class:[[:space:]]+ELF32'
  expect "ARM machine" "$header" 'Machine:[[:space:]]+ARM'
  expect "EABI5 hard-float" "$header" 'Flags:.*Version5 EABI, hard-float ABI'
else
  expect "ELF64" "$header" 'Class:[[:space:]]+ELF64'
  expect "x86-64 machine" "$header" 'Machine:.*X86-64'
fi
exports=$("$readelf" --dyn-syms -W "$module" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "NOTYPE" {print $4, $8}')
expect "exactly one export, VSTPluginMain" "$exports" '^FUNC VSTPluginMain$'
[ "$(printf '%s\n' "$exports" | grep -c .)" = 1 ] || { echo "FAILED: more than one export"; printf '%s\n' "$exports"; failures=$((failures + 1)); }
needed=$("$readelf" -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
others=$(printf '%s\n' "$needed" | grep -Ev '^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' | grep . || true)
if [ -z "$others" ]; then echo "ok: NEEDED only the C library family ($(echo $needed))"; else echo "FAILED: NEEDED beyond the C library family: $others"; failures=$((failures + 1)); fi
exit "$failures"
