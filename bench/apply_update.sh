#!/bin/bash
# How long the apply script takes over a 2 GiB plugin update, against the plain tools doing the same reading and
# writing: "sha256sum -c" of the staged release and of the installed one, plus "cp -a" of the staged release. The
# installed release (2 GiB, recorded in .kvo-files) is hashed to find the user's files and deleted once the new one is
# in; the staged one is checked against its list. The store now waits while the script reports progress, so the
# figures beside the time to the result are how often it reported (the longest gap between two reports matters: the
# store gives up after 90 s without one). Every run starts from a cold page cache, on an ext4 loop image.
#
# Usage: bench/apply_update.sh        Needs root and about 7 GiB free in ${BENCH_TMP:-/tmp}. Not part of the tests.
# BENCH_SCRIPTS names other folders holding the scripts, separated by ":", to time side by side (for example a build
# of an older commit); by default the release build's.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
IFS=: read -r -a script_sets <<<"${BENCH_SCRIPTS:-$repo/build/release/KVO - VST - Benchbazaar}"

# shellcheck source=bench/transaction_bench.sh
. "$(dirname "$0")/transaction_bench.sh"
bench_namespace update "$@"

FOLDER="KVO - VST - KVO Velbo"
UID_VELBO=51575642
target="$drive/VST2 Plugins/$FOLDER"

# A 2 GiB release: eight sample banks of 255 MiB and a thousand small presets, random bytes, and its marker.
write_release() { # folder version
	local i
	mkdir -p "$1/Samples" "$1/Presets"
	for i in 0 1 2 3 4 5 6 7; do
		openssl enc -aes-128-ctr -pass pass:"$2-$i" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c $((255 << 20)) >"$1/Samples/bank $i.bin"
	done
	for i in $(seq 1000); do head -c 2048 /dev/urandom >"$1/Presets/$i.json"; done
	head -c 4194304 /dev/urandom >"$1/kvo_velbo.so"
	printf '%s\n%s\n' "$UID_VELBO" "$2" >"$1/.kvo-managed"
}

checksums_of() { # folder
	(cd "$1" && find . -type f ! -name .kvo-managed ! -name .kvo-files -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum)
}

# Starts from a cold cache; prints the seconds until the result, the whole run, the progress reports seen and the
# longest gap between two of them.
time_script() { # folder stage
	local scripts=$1 stage=$2 start pid at_result='' id seen='' line last gap=0 reports=0 t
	id=${stage##*.kvo-store-}
	cp "$scripts/apply-store-release.sh" "$stage/apply.sh"
	cold
	start=$(now)
	last=$start
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin dash "$stage/apply.sh" "$stage" "$target" "$UID_VELBO" 2.0.0 1.0.0 \
		>/dev/null 2>"$work/stderr" &
	pid=$!
	while kill -0 "$pid" 2>/dev/null; do
		line=$(cat "$records/$id.progress" 2>/dev/null)
		if [ "$line" != "$seen" ]; then
			t=$(now)
			gap=$(awk -v g="$gap" -v a="$last" -v b="$t" 'BEGIN { d = b - a; printf "%.2f", (d > g ? d : g) }')
			last=$t
			seen=$line
			reports=$((reports + 1))
		fi
		if [ -z "$at_result" ] && [ -f "$records/$id.result" ]; then at_result=$(since "$start"); fi
		sleep 0.02
	done
	wait "$pid"
	[ -n "$at_result" ] || at_result=$(since "$start")
	printf '%8s s to result %8s s whole run %5s reports, longest gap %6s s   (%s)\n' "$at_result" "$(since "$start")" \
		"$reports" "$gap" "$(cat "$records/$id.result" 2>/dev/null || echo '<no result>')"
}

mount_drive ext4 7G

echo "== writing two 2 GiB releases"
write_release "$work/old" 1.0.0
checksums_of "$work/old" >"$work/old.checksums"
cp "$work/old.checksums" "$work/old/.kvo-files"
write_release "$work/new" 2.0.0
checksums_of "$work/new" >"$work/new.checksums"
echo "   $(wc -l <"$work/new.checksums") files, $(du -sm "$work/new" | cut -f1) MiB each"

# the same reading and writing with the plain tools: check both releases, copy the new one
cp -a "$work/old" "$target"
cp -a "$work/new" "$drive/staged"
cold
start=$(now)
(cd "$drive/staged" && sha256sum -c --quiet "$work/new.checksums") &&
	(cd "$target" && sha256sum -c --quiet "$work/old.checksums") &&
	cp -a "$drive/staged" "$drive/copied"
printf '   %-40s %8s s\n' "sha256sum -c of both + cp -a of the new" "$(since "$start")"
rm -rf "$drive/staged" "$drive/copied" "$target"

for folder in "${script_sets[@]}"; do
	cp -a "$work/old" "$target"
	stage=$(new_stage)
	cp -a "$work/new" "$stage/player"
	cp "$work/new.checksums" "$stage/checksums"
	printf '   %-40s %s\n' "apply, dash, ${folder##*/}" "$(time_script "$folder" "$stage")"
	rm -rf "$target" "$stage" "${records:?}"/*
done
