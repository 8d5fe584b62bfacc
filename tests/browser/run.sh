#!/usr/bin/env bash
# The live page in a real browser: publishes the service content, then runs the browser test
# inside kvo-sandbox, where Chromium reaches kvo-host on the sandbox's own loopback.
#   run.sh BUILD mouse|keyboard|guards
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
content=$(mktemp -d /tmp/kvo-browser.XXXXXX)
trap 'rm -rf "$content"' EXIT
bash "$top/tools/demo/release.sh" "$content/releases/ferrow" "KVO - VST - KVO Ferrow" kvo_ferrow.so 51574652 2.1.0
cp "$here/site.json" "$content/"
"$build/kvo-publish" site "$content/site.json" "$content/tree" >/dev/null
# Screenshots are kept for a person to look at.
mkdir -p "$build/browser"
# Debian's python, which has Debian's selenium.
exec "$build/kvo-sandbox" -f "$here/mpc.txt" -e "service $content/tree" -- \
	/usr/bin/python3 "$here/store_page_test.py" "$build" "$2"
