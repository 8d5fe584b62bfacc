#!/bin/bash
# What keeping the user's files costs an update: the apply script updating a plugin whose folder holds 1 GiB of the
# user's samples (16 files of 64 MiB in a folder of theirs), with this build's script, which moves them into the new
# folder, against a baseline script that copies them (by default the scripts as the git ref "main" has them), on an
# ext4 and an exFAT loop image. Every run starts from a cold page cache, under dash. Printed side by side: the
# seconds until "result" exists (the store gives up after 90 s) and the whole run, and the most space the drive
# needed beyond what it held before.
#
# Usage: bench/apply_user_files.sh [ext4|exfat]...     (both when none is named)
# Needs root (a private mount namespace, loop devices; exfat also needs exfatprogs, exfat-fuse and /dev/fuse) and
# about 3 GiB free in ${BENCH_TMP:-/tmp}; everything it makes is deleted when it ends. Not part of the tests.
# BENCH_BASELINE names the git ref whose scripts are the baseline.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
current="$repo/build/release/KVO - VST - Benchbazaar"
baseline_ref=${BENCH_BASELINE:-main}

# shellcheck source=bench/transaction_bench.sh
. "$(dirname "$0")/transaction_bench.sh"
bench_namespace user-files "$@"

kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(ext4 exfat)

# The baseline scripts as the build assembles them: the transaction core in place of its line.
mkdir -p "$work/baseline"
for script in apply-store-release.sh remove-store-plugin.sh; do
	git -C "$repo" show "$baseline_ref:scripts/transaction-core.sh" >"$work/core.sh" || exit 1
	git -C "$repo" show "$baseline_ref:scripts/$script" | awk -v core="$work/core.sh" '
		$0 == "# @transaction-core@" { while ((getline line <core) > 0) print line; next }
		{ print }' >"$work/baseline/$script"
done

VELBO="KVO - VST - KVO Velbo"
UID_VELBO=51575456
target="$drive/VST2 Plugins/$VELBO"

used_mib() { df -P -m "$drive" | awk 'NR == 2 { print $3 }'; }

write_plugin() { # folder version
	mkdir -p "$1/Plugin Skins"
	printf '{"uid": "0x%s", "version": "%s", "file32": "kvo_x.so"}\n' "$UID_VELBO" "$2" >"$1/plugin.json"
	head -c 4194304 /dev/urandom >"$1/kvo_x.so"
	printf '{"skin": "%s"}\n' "$2" >"$1/Plugin Skins/TUI.json"
}

sums() { (cd "$1" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 sha256sum); }

# The installed 1.0.0 with its record and the user's samples (moved in from $work's keeping place), and a stage
# holding 1.1.0; prints the stage.
set_up() { # samples folder
	local stage
	rm -rf "$target"
	write_plugin "$target" 1.0.0
	sums "$target" >"$work/kvo-files" && mv "$work/kvo-files" "$target/.kvo-files"
	printf '%s\n1.0.0\n' "$UID_VELBO" >"$target/.kvo-managed"
	mv "$1" "$target/Samples"
	stage=$(new_stage)
	write_plugin "$stage/player" 1.1.0
	sums "$stage/player" >"$work/kvo-files" && mv "$work/kvo-files" "$stage/player/.kvo-files"
	sums "$stage/player" >"$stage/checksums"
	printf '%s\n1.1.0\n' "$UID_VELBO" >"$stage/player/.kvo-managed"
	printf '%s' "$stage"
}

# Runs one apply from a cold cache, sampling the space in use meanwhile; prints the seconds to the result and to
# the end, the most MiB used beyond the start, and the result.
time_apply() { # scripts stage
	local scripts=$1 stage=$2 start pid at_result='' base peak used result
	cp "$scripts/apply-store-release.sh" "$stage/apply.sh"
	cold
	base=$(used_mib)
	peak=$base
	start=$(now)
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin dash "$stage/apply.sh" "$stage" "$target" "$UID_VELBO" 1.1.0 1.0.0 \
		>/dev/null 2>"$work/stderr" &
	pid=$!
	result="/data/.kvo-store-transactions/${stage##*.kvo-store-}.result"
	while kill -0 "$pid" 2>/dev/null; do
		if [ -z "$at_result" ] && [ -f "$result" ]; then at_result=$(since "$start"); fi
		used=$(used_mib)
		[ "$used" -le "$peak" ] || peak=$used
		sleep 0.05
	done
	wait "$pid"
	[ -n "$at_result" ] || at_result=$(since "$start")
	printf '%s %s %s %s\n' "$at_result" "$(since "$start")" "$((peak - base))" "$(cat "$result" 2>/dev/null || echo '<no result>')"
}

report() { # label "to-result whole-run peak result..."
	local r
	read -r -a r <<<"$2"
	printf '   %-30s %8s s to result %8s s whole run %6s MiB more at most   (%s)\n' "$1" "${r[0]}" "${r[1]}" "${r[2]}" "${r[*]:3}"
}

bench_kind() { # kind
	local kind=$1 stage label scripts
	echo "== $kind: 1 GiB of the user's samples in the plugin folder"
	mount_drive "$kind" 2600M
	mkdir -p "$drive/samples"
	for i in $(seq -w 1 16); do
		head -c 67108864 /dev/urandom >"$drive/samples/Sample $i.wav"
	done
	for label in moved copied; do
		scripts=$current
		[ "$label" = copied ] && scripts=$work/baseline
		stage=$(set_up "$drive/samples")
		report "$label ($([ "$label" = copied ] && echo "$baseline_ref" || echo "this build"))" "$(time_apply "$scripts" "$stage")"
		[ "$(find "$target/Samples" -type f | wc -l)" = 16 ] || echo "   the samples did not all reach the new folder"
		# the samples go back for the next run; the stage was cleared by the run
		mv "$target/Samples" "$drive/samples"
		rm -rf "$stage"
	done
	unmount_drive
}

echo "scripts: $current against $baseline_ref"
bench_kinds "${kinds[@]}"
