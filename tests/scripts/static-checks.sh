#!/bin/sh
# shellcheck finds nothing in the transaction scripts as they ship (each with the transaction core put in by the
# build) nor in the stand-ins. Usage: static-checks.sh [FOLDER OF THE SHIPPED SCRIPTS]
repo=$(cd "$(dirname "$0")/../.." && pwd)
shipped=${1:-$repo/build/release/KVO - VST - Benchbazaar}
status=0
for script in apply-store-release.sh remove-store-plugin.sh; do
	if ! grep -q '^# ---- transaction core' "$shipped/$script"; then
		echo "FAIL: $shipped/$script does not carry the transaction core"
		status=1
	fi
done
shellcheck -s sh "$shipped/apply-store-release.sh" "$shipped/remove-store-plugin.sh" \
	"$repo/tools/sandbox/systemd-run-standin.sh" || status=1
[ "$status" = 0 ] && echo "static checks passed"
exit "$status"
