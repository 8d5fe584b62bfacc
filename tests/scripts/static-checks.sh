#!/bin/sh
# shellcheck finds nothing in the transaction scripts and the stand-in, and both scripts carry the same core.
repo=$(cd "$(dirname "$0")/../.." && pwd)
status=0
shellcheck -s sh "$repo/scripts/apply-store-release.sh" "$repo/scripts/remove-store-plugin.sh" \
	"$repo/tools/sandbox/systemd-run-standin.sh" || status=1
core() {
	sed -n '/^# ---- transaction core/,/^# ---- end of transaction core/p' "$1"
}
core "$repo/scripts/apply-store-release.sh" >"${TMPDIR:-/tmp}/kvo-core-apply.$$"
core "$repo/scripts/remove-store-plugin.sh" >"${TMPDIR:-/tmp}/kvo-core-remove.$$"
if ! [ -s "${TMPDIR:-/tmp}/kvo-core-apply.$$" ] ||
	! cmp -s "${TMPDIR:-/tmp}/kvo-core-apply.$$" "${TMPDIR:-/tmp}/kvo-core-remove.$$"; then
	echo "FAIL: the transaction core differs between the two scripts"
	status=1
fi
rm -f "${TMPDIR:-/tmp}/kvo-core-apply.$$" "${TMPDIR:-/tmp}/kvo-core-remove.$$"
[ "$status" = 0 ] && echo "static checks passed"
exit "$status"
