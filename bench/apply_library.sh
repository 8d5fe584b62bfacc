#!/bin/bash
# How long the transaction scripts keep the store waiting with a full-size ROM-player library: the apply script
# installing the player with a 2 GiB staged library (10000 factory chunks, the decoded ROM, expansion banks), and
# the remove script removing the player with that library, each under dash and under busybox sh, against a bare
# sha256sum of the same files. Every run starts from a cold page cache. The store gives up after 90 s, so the
# figure that matters is the time until "result" exists; the whole run is shown beside it.
#
# Usage: bench/apply_library.sh [ext4|exfat]...     (ext4 when none is named)
# Needs root (a private mount namespace, loop devices; exfat also needs exfatprogs, exfat-fuse and /dev/fuse)
# and about 3 GiB free in ${BENCH_TMP:-/tmp}; everything it makes is deleted when it ends. Not part of the tests.
# BENCH_SCRIPTS names other folders holding the two scripts, separated by ":", to time copies side by side on the
# same library (for example the product folder of an older build); by default the release build's.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# the folders of the scripts to time, in turn on the same library
IFS=: read -r -a script_sets <<<"${BENCH_SCRIPTS:-$repo/build/release/KVO - VST - Benchbazaar}"

# shellcheck source=bench/transaction_bench.sh
. "$(dirname "$0")/transaction_bench.sh"
bench_namespace library "$@"

kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(ext4)
mkdir -p "$work/bb"
busybox --list | while read -r applet; do ln -sf "$(command -v busybox)" "$work/bb/$applet"; done
ln -s /bin/true "$work/bb/systemctl"

PLAYER="KVO - VST - KVO Tavorin"
UID_PLAYER=51575457
target="$drive/VST2 Plugins/$PLAYER"
library="$drive/KVO_Tavorin_Library"

# A full-size library of random bytes: 2 GiB in 10033 files, written as the store extracts it.
write_library() { # folder
	python3 - "$1" <<'EOF'
import os, sys
root = sys.argv[1]
def put(name, size):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, 8 << 20)
            f.write(os.urandom(n))
            size -= n
total = 2 << 30
used = 0
required = ["rom-player-library-expanded.json", "import-schema.json", "filter-depth-tables.json",
    "step-curve-multipliers.bin", "tone-amp-attack-response.json", "tone-amp-level-response.json",
    "tone-controller-additional.json", "tone-controller-response.json", "tone-envelope-keyfollow.json",
    "tone-envelope-times.json", "tone-lfo-depth-tables.json", "tone-lfo-periods.json",
    "tone-matrix-tables-all.json", "tone-velocity-response.bin", "va-harmonics.bin"]
put("ROM-decoded.bin", 128 << 20); used += 128 << 20
with open(os.path.join(root, "factory-chunks-count.txt"), "w") as f:
    f.write("10000\n")
used += 6
for i, name in enumerate(required):
    put(name, 65536 + 4096 * i); used += 65536 + 4096 * i
for i in range(10000):
    put("FactoryChunks/%d.json" % i, 1024 + (i * 37) % 3072); used += 1024 + (i * 37) % 3072
banks = 15
left = total - used - 64
for i in range(banks):
    size = left // banks if i < banks - 1 else left - (banks - 1) * (left // banks)
    put("ExpansionROM/Bank %02d.bin" % i, size)
with open(os.path.join(root, ".kvo-tavorin-library"), "w") as f:
    f.write("KVO Tavorin library 7\n")
EOF
}

write_player() { # folder
	mkdir -p "$1"
	printf '{"uid": "0x51575457", "version": "1.1.0", "file32": "kvo_tavorin.so"}\n' >"$1/plugin.json"
	head -c 4194304 /dev/urandom >"$1/kvo_tavorin.so"
	printf '{"signed": "1.1.0"}\n' >"$1/tavorin-integrity.json"
	printf '%s\n' "$library" >"$1/tavorin-library-path.txt"
}

# The lists the store writes beside the staged library, in one order: every file, the marker last.
list_library() { # library stage
	(cd "$1" && find . -type f ! -name .kvo-tavorin-library -printf '%P\n' | LC_ALL=C sort && echo .kvo-tavorin-library) >"$work/names"
	(cd "$1" && tr '\n' '\0' <"$work/names" | xargs -0 sha256sum) >"$2/library-checksums"
	(cd "$1" && tr '\n' '\0' <"$work/names" | xargs -0 stat -c '%s  %n') >"$2/library-sizes"
}

# Starts from a cold cache and prints the seconds until "result" exists and until the script ends.
time_script() { # folder shell script stage args...
	local scripts=$1 shell=$2 script=$3 stage=$4 path=/usr/sbin:/usr/bin:/sbin:/bin sh=dash start pid at_result=
	shift 4
	[ "$shell" = busybox ] && { path=$work/bb; sh="$(command -v busybox) sh"; }
	cp "$scripts/$script" "$stage/apply.sh"
	cold
	start=$(now)
	# shellcheck disable=SC2086 # "busybox sh" is two words
	env -i PATH="$path" $sh "$stage/apply.sh" "$stage" "$@" \
		>/dev/null 2>"$work/stderr" &
	pid=$!
	while kill -0 "$pid" 2>/dev/null; do
		if [ -z "$at_result" ] && [ -f "/data/.kvo-store-transactions/${stage##*.kvo-store-}.result" ]; then at_result=$(since "$start"); fi
		sleep 0.02
	done
	wait "$pid"
	[ -n "$at_result" ] || at_result=$(since "$start")
	printf '%s %s %s\n' "$at_result" "$(since "$start")" "$(cat "/data/.kvo-store-transactions/${stage##*.kvo-store-}.result" 2>/dev/null || echo '<no result>')"
}

time_sums() { # folder tool...
	local start dir=$1
	shift
	cold
	start=$(now)
	(cd "$dir" && tr '\n' '\0' <"$work/names" | xargs -0 "$@" >/dev/null)
	since "$start"
}

report() { # label "to-result whole-run result"
	local r=$2
	printf '   %-44s %8s s to result %8s s whole run   (%s)\n' "$1" "${r%% *}" "$(echo "$r" | cut -d' ' -f2)" "${r#* * }"
}

bench_kind() { # kind
	local kind=$1 stage shell folder s t
	echo "== $kind: staging a 2 GiB library"
	mount_drive "$kind" "$([ "$kind" = exfat ] && echo 3000M || echo 2600M)"
	stage=$(new_stage)
	write_library "$stage/library"
	write_player "$stage/player"
	(cd "$stage/player" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum) >"$stage/checksums"
	printf '%s\n1.1.0\n' "$UID_PLAYER" >"$stage/player/.kvo-managed"
	list_library "$stage/library" "$stage"
	echo "   $(wc -l <"$stage/library-sizes") library files, $(du -sm "$stage/library" | cut -f1) MiB"
	mkdir "$work/template"
	cp -a "$stage/player" "$stage/checksums" "$stage/library-checksums" "$stage/library-sizes" "$work/template/"

	t=$(time_sums "$stage/library" sha256sum)
	printf '   %-44s %8s s\n' "sha256sum (coreutils) of the same files" "$t"
	t=$(time_sums "$stage/library" busybox sha256sum)
	printf '   %-44s %8s s\n' "sha256sum (busybox) of the same files" "$t"
	for folder in "${script_sets[@]}"; do
		for shell in dash busybox; do
			report "apply, $shell, ${folder##*/}" \
				"$(time_script "$folder" "$shell" apply-store-release.sh "$stage" "$target" "$UID_PLAYER" 1.1.0 fresh "$library")"
			# back to the same stage for the next run: the library moves back, the player is staged again
			rm -rf "$stage" "$target"
			s=$(new_stage)
			[ -d "$library" ] && mv "$library" "$s/library"
			cp -a "$work/template/." "$s/"
			stage=$s
		done
	done

	# the installed player and library, then their removal
	for folder in "${script_sets[@]}"; do
		for shell in dash busybox; do
			rm -rf "$target"
			[ -d "$stage/library" ] && mv "$stage/library" "$library"
			[ -d "$library" ] || write_library "$library"
			cp -a "$work/template/player" "$target"
			rm -rf "$stage"
			stage=$(new_stage)
			(cd "$target" && find . -type f ! -name .kvo-managed -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum) \
				>"$stage/player-checksums"
			report "remove, $shell, ${folder##*/}" \
				"$(time_script "$folder" "$shell" remove-store-plugin.sh "$stage" "$target" "$UID_PLAYER" "$library")"
		done
	done
	rm -rf "$work/template" "$stage"
	unmount_drive
}

echo "scripts: ${script_sets[*]}"
bench_kinds "${kinds[@]}"
