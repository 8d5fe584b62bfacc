# Cases of run-tests.sh (sourced there). A scenario sets up the MPC and the stage and sets:
# script, stage, args (after the stage), target, library, old_t/new_t and old_l/new_l (digests), ok (result sentence).

scenario_common() {
	reset_mpc
	library=
	mid_t=
	old_l=absent
	new_l=absent
}

sc_fresh() {
	scenario_common
	script=apply-store-release.sh
	target="$NVME/VST2 Plugins/$VELBO"
	stage=$(new_stage "$NVME")
	stage_release "$stage" "$UID_VELBO" 1.0.0
	old_t=absent
	new_t=$(digest "$stage/player")
	args=("$target" "$UID_VELBO" 1.0.0 fresh)
	ok="Installed version 1.0.0. Restarting MPC."
}

sc_update() { # [installed version] [staged version] [folder] [uid] [drive]
	scenario_common
	local from=${1:-1.0.0} to=${2:-1.1.0} folder=${3:-$VELBO} uid=${4:-$UID_VELBO} drive=${5:-$NVME}
	script=apply-store-release.sh
	target="$drive/VST2 Plugins/$folder"
	install_plugin "$target" "$uid" "$from"
	stage=$(new_stage "$drive")
	stage_release "$stage" "$uid" "$to"
	old_t=$(digest "$target")
	new_t=$(digest "$stage/player")
	args=("$target" "$uid" "$to" "$from")
	ok="Updated to version $to. Restarting MPC."
}

sc_reinstall() {
	sc_update 1.1.0 1.1.0
	ok="Reinstalled version 1.1.0. Restarting MPC."
}

sc_store() { sc_update 1.0.0 1.2.0 "$STORE" "$UID_STORE" "$STICK"; }
sc_store_legacy() { sc_update 1.0.0 1.2.0 "$LEGACY" "$UID_STORE"; }

sc_player_update() {
	scenario_common
	script=apply-store-release.sh
	target="$NVME/VST2 Plugins/$PLAYER"
	library="$NVME/KVO_Tavorin_Library"
	write_library "$library"
	write_player "$target" 1.0.0 "$library"
	mark "$target" "$UID_PLAYER" 1.0.0
	stage=$(new_stage "$NVME")
	stage_player "$stage" 1.1.0 "$library"
	checksum_lines "$target" .kvo-managed >"$stage/previous-player-checksums"
	old_t=$(digest "$target")
	new_t=$(digest "$stage/player")
	old_l=$(digest "$library")
	new_l=$old_l
	args=("$target" "$UID_PLAYER" 1.1.0 tavorin-1.0.0 "$library")
	ok="Updated to version 1.1.0. Restarting MPC."
}

sc_player_fresh_library() { # [drive]
	scenario_common
	local drive=${1:-$SD}
	script=apply-store-release.sh
	target="$drive/VST2 Plugins/$PLAYER"
	library="$drive/KVO_Tavorin_Library"
	stage=$(new_stage "$drive")
	stage_player "$stage" 1.1.0 "$library"
	stage_library "$stage"
	old_t=absent
	new_t=$(digest "$stage/player")
	new_l=$(digest "$stage/library")
	args=("$target" "$UID_PLAYER" 1.1.0 fresh "$library")
	ok="Installed version 1.1.0. Restarting MPC."
}

# A staged library file changed in place, keeping its size, installs as it is: the script checks the library's
# file list and sizes, not its content, which the store hashed as it extracted the archive whose digest is signed.
sc_player_library_same_size() {
	sc_player_fresh_library
	printf X | dd of="$stage/library/ROM-decoded.bin" conv=notrunc status=none
	new_l=$(digest "$stage/library")
}

sc_player_update_library() {
	scenario_common
	script=apply-store-release.sh
	target="$NVME/VST2 Plugins/$PLAYER"
	library="$NVME/KVO_Tavorin_Library"
	write_player "$target" 1.0.0 "$library"
	stage=$(new_stage "$NVME")
	stage_player "$stage" 1.1.0 "$library"
	stage_library "$stage"
	checksum_lines "$target" >"$stage/previous-player-checksums"
	old_t=$(digest "$target")
	new_t=$(digest "$stage/player")
	new_l=$(digest "$stage/library")
	args=("$target" "$UID_PLAYER" 1.1.0 tavorin-1.0.0 "$library")
	ok="Updated to version 1.1.0. Restarting MPC."
}

sc_remove() { # [drive]
	scenario_common
	local drive=${1:-$SD}
	script=remove-store-plugin.sh
	target="$drive/VST2 Plugins/$VELBO"
	install_plugin "$target" "$UID_VELBO" 1.0.0
	stage=$(new_stage "$drive")
	checksum_lines "$target" >"$stage/player-checksums"
	old_t=$(digest "$target")
	new_t=absent
	args=("$target" "$UID_VELBO")
	ok="Plugin removed. Restarting MPC."
}

# A preset the user saved in the plugin folder is not on the list: it stays, in the plugin's folder, and the host
# sees the plugin whole, then no folder, then only that file.
sc_remove_keeps() {
	local kept
	sc_remove
	kept=$(mktemp -d)
	mkdir -p "$target/Presets" "$kept/Presets"
	echo mine >"$target/Presets/mine.preset"
	cp "$target/Presets/mine.preset" "$kept/Presets/"
	old_t=$(digest "$target")
	new_t=$(digest "$kept")
	mid_t=absent
	rm -rf "$kept"
	ok="Plugin removed. Your files stay. Restarting MPC."
}

# The player on the NVMe drive, its library on the USB stick.
sc_remove_library() {
	scenario_common
	script=remove-store-plugin.sh
	target="$NVME/VST2 Plugins/$PLAYER"
	library="$STICK/KVO_Tavorin_Library"
	write_library "$library"
	write_player "$target" 1.0.0 "$library"
	mark "$target" "$UID_PLAYER" 1.0.0
	stage=$(new_stage "$NVME")
	checksum_lines "$target" .kvo-managed >"$stage/player-checksums"
	old_t=$(digest "$target")
	new_t=absent
	old_l=$(digest "$library")
	args=("$target" "$UID_PLAYER" "$library")
	ok="Plugin and its library removed. Restarting MPC."
}

# The digest the new folder must have: the staged release, with what the given files add to it. Each argument is
# "CONTENT|RELATIVE PATH", or a folder's relative path ending in "/".
expect_new() {
	local expected entry
	expected=$(mktemp -d)
	cp -a "$stage/player/." "$expected/"
	for entry in "$@"; do
		case $entry in
		*/) mkdir -p "$expected/$entry" ;;
		*)
			mkdir -p "$(dirname "$expected/${entry#*|}")"
			echo "${entry%%|*}" >"$expected/${entry#*|}"
			;;
		esac
	done
	new_t=$(digest "$expected")
	rm -rf "$expected"
}

# The user's files in the plugin folder: a preset saved there and a folder made for more. Whatever the transaction,
# they end up in the new folder (the expected new_t) and the result says so.
mine() {
	mkdir -p "$target/Presets" "$target/Favourites"
	echo mine >"$target/Presets/mine.preset"
	old_t=$(digest "$target")
	# until the preset has moved into the new folder, that folder is whole without it
	expect_new "Presets/" "Favourites/"
	mid_t=$new_t
	expect_new "mine|Presets/mine.preset" "Favourites/"
	ok="${ok%Restarting MPC.}Your files stay. Restarting MPC."
}

sc_update_mine() { sc_update; mine; }
sc_reinstall_mine() { sc_reinstall; mine; }
sc_player_update_library_mine() { sc_player_update_library; mine; }
sc_card_update_mine() { sc_card_update; mine; }
# What an uninstall that kept the user's files left: a folder of theirs alone, where the plugin installs again.
sc_fresh_leftover() { sc_fresh; mkdir -p "$target"; mine; }

# A factory file the user edited and the release ships again: the release's takes the name, the user's stays beside.
sc_update_edited() {
	sc_update
	echo edited >"$target/Plugin Skins/TUI.json"
	old_t=$(digest "$target")
	expect_new "edited|Plugin Skins/TUI (yours).json"
	ok="Updated to version 1.1.0. Your files stay. Restarting MPC."
}

# A factory file edited again after an earlier update kept the first edit beside it: both edits stay, each under
# its own name.
sc_update_edited_again() {
	sc_update
	echo first >"$target/Plugin Skins/TUI (yours).json"
	echo second >"$target/Plugin Skins/TUI.json"
	old_t=$(digest "$target")
	expect_new "first|Plugin Skins/TUI (yours).json" "second|Plugin Skins/TUI (yours 2).json"
	ok="Updated to version 1.1.0. Your files stay. Restarting MPC."
}

# What an uninstall kept of an edited factory file, under a name the release ships: the edit stays beside it.
sc_fresh_leftover_edited() {
	sc_fresh_leftover
	mkdir -p "$target/Plugin Skins"
	echo edited >"$target/Plugin Skins/TUI.json"
	old_t=$(digest "$target")
	expect_new "mine|Presets/mine.preset" "Favourites/" "edited|Plugin Skins/TUI (yours).json"
}

# Files of the user's whose names differ from the store's records by one character are the user's.
sc_update_lookalikes() {
	sc_update
	echo mine >"$target/Xkvo-files"
	echo mine >"$target/_kvo-managed"
	old_t=$(digest "$target")
	expect_new "mine|Xkvo-files" "mine|_kvo-managed"
	ok="Updated to version 1.1.0. Your files stay. Restarting MPC."
}

# The ROM player keeping a file of the user's keeps its library too.
sc_remove_library_keeps() {
	sc_remove_library
	echo mine >"$target/mine.preset"
	old_t=$(digest "$target")
	new_t=$(mktemp -d)
	echo mine >"$new_t/mine.preset"
	new_t=$(digest "$new_t")
	new_l=$old_l
	ok="Plugin removed. Your files and its library stay. Restarting MPC."
}

sc_named_fresh() { sc_player_fresh_library "$NAMED"; }
sc_named_remove() { sc_remove "$NAMED"; }

# ---- main paths, each started through the systemd-run stand-in as the store starts it ----

main_cases=(
	sc_fresh sc_update sc_reinstall sc_store sc_store_legacy
	sc_player_update sc_player_fresh_library sc_player_library_same_size sc_player_update_library
	sc_remove sc_remove_keeps sc_remove_library sc_named_fresh sc_named_remove
	sc_update_mine sc_reinstall_mine sc_update_edited sc_update_edited_again sc_fresh_leftover
	sc_fresh_leftover_edited sc_remove_library_keeps sc_update_lookalikes
)

test_main_paths() {
	local sc result
	for sc in "${main_cases[@]}"; do
		current="main $sc"
		prepare "$sc"
		result=$(launch "$script" "$stage" "${args[@]}")
		expect_eq result "$ok" "$result"
		expect_eq target "$new_t" "$(digest "$target")"
		[ -z "$library" ] || expect_eq library "$new_l" "$(digest "$library")"
		expect_eq restart "restart after result;" "$(restarts)"
		expect_eq "stage left for the store" "apply.sh stage-token" "$(ls "$stage" | tr '\n' ' ' | sed 's/ $//')"
		expect_eq "stage folders" "$stage" "$(stage_folders)"
		expect_eq "journal" finished "$(cat "$RECORDS/${stage##*.kvo-store-}.journal")"
		{ [ -e /run/kvo-store-transaction.lock ] || [ -L /run/kvo-store-transaction.lock ]; } && fail "lock left behind"
		expect_eq "last progress complete" yes "$(progress_complete)"
	done
}

# The run's last progress line is "<phase> <n> <n>": whatever it did last, it reported to the end.
progress_complete() {
	awk '$1 ~ /^(checking|keeping|deleting)$/ && $2 == $3 { print "yes"; next } { print "no: " $0 }' \
		"$RECORDS/${stage##*.kvo-store-}.progress"
}

# The store gave up waiting and took the restart claim: the run completes and says so, but does not restart.
test_store_gave_up() {
	local sc result
	for sc in sc_update sc_remove; do
		current="gave up $sc"
		prepare "$sc"
		ln -s gave-up "$RECORDS/${stage##*.kvo-store-}.restart"
		result=$(launch "$script" "$stage" "${args[@]}")
		expect_eq result "$ok" "$result"
		expect_eq restart none "$(restarts)"
	done
}

# ---- the user's files, one table: the install's record, times what the user put in the folder ----

# How the install's own record stands: sound, missing (an older store's install), a link to a sound list, or with
# CRLF line ends.
record_state() { # sound|missing|link|crlf
	case $1 in
	missing) rm "$target/.kvo-files" ;;
	link) mv "$target/.kvo-files" "$base/outside/kvo-files" && ln -s "$base/outside/kvo-files" "$target/.kvo-files" ;;
	crlf) sed -i 's/$/\r/' "$target/.kvo-files" ;;
	esac
}

# At once: an edited factory file, a new preset, a subfolder of samples and a name one character off the store's
# record. Each is kept as "OLD>KEPT" (or under its own name) in the new folder.
user_kinds() {
	echo edited >"$target/Plugin Skins/TUI.json"
	mkdir -p "$target/Presets" "$target/Samples/Kicks"
	echo mine >"$target/Presets/mine.preset"
	echo kick >"$target/Samples/Kicks/kick.wav"
	echo mine >"$target/Xkvo-files"
}
kinds_kept="Plugin Skins/TUI.json>Plugin Skins/TUI (yours).json;Presets/mine.preset;Samples/Kicks/kick.wav;Xkvo-files"

# Without a sound record, every old file the release does not ship with the same content is kept but the discovery
# file and the module the release replaces (each build of the fixture's module differs).
old_update="plugin-meta.xml>plugin-meta (yours).xml"
old_reinstall=""

# The release ships a file the installed version did not, and the user has one of that name in other letter cases:
# on exFAT the two are one name, so the user's is kept beside the release's.
case_twin() {
	rm "$stage/player/.kvo-managed" "$stage/player/.kvo-files"
	mkdir -p "$stage/player/Presets" "$target/Presets"
	echo factory >"$stage/player/Presets/Init.fxp"
	record_files "$stage/player"
	checksum_lines "$stage/player" >"$stage/checksums"
	mark "$stage/player" "$UID_VELBO" 1.1.0
	echo mine >"$target/Presets/INIT.fxp"
}

# scenario | record | the user's files: "kinds", a name with a line feed, or a case twin | old files kept beside the
# release
user_file_rows=(
	"sc_update|sound|kinds|" "sc_update|missing|kinds|$old_update" "sc_update|link|kinds|$old_update"
	"sc_update|crlf|kinds|$old_update"
	"sc_reinstall|sound|kinds|" "sc_reinstall|missing|kinds|$old_reinstall" "sc_reinstall|link|kinds|$old_reinstall"
	"sc_reinstall|crlf|kinds|$old_reinstall"
	"sc_update|sound|newline|" "sc_update|missing|newline|" "sc_reinstall|link|newline|" "sc_reinstall|crlf|newline|"
	"sc_card_update|sound|case|Presets/INIT.fxp>Presets/INIT (yours).fxp"
)

test_user_files() {
	local row sc record files olds pairs pair expected want before result
	for row in "${user_file_rows[@]}"; do
		IFS='|' read -r sc record files olds <<<"$row"
		current="user files $sc, record $record, $files"
		prepare "$sc"
		record_state "$record"
		if [ "$files" = newline ]; then
			echo mine >"$target/a"$'\n'"b.preset"
			before=$(snapshot)
			result=$(launch "$script" "$stage" "${args[@]}")
			expect_eq result "Nothing was changed: rename or move 'a?b.preset' out of the plugin folder, then tap Apply + Restart." "$result"
			expect_eq "drives unchanged" "$before" "$(snapshot)"
			continue
		fi
		if [ "$files" = case ]; then
			[ -n "$CARD" ] || { fail "no exFAT card"; continue; }
			case_twin
		else
			user_kinds
			olds="$kinds_kept${olds:+;$olds}"
		fi
		expected=$(mktemp -d)
		cp -a "$stage/player/." "$expected/"
		IFS=';' read -ra pairs <<<"$olds"
		for pair in "${pairs[@]}"; do
			mkdir -p "$(dirname "$expected/${pair#*>}")"
			cp "$target/${pair%%>*}" "$expected/${pair#*>}"
		done
		want=$(digest "$expected")
		rm -rf "$expected"
		result=$(launch "$script" "$stage" "${args[@]}")
		expect_eq result "${ok%Restarting MPC.}Your files stay. Restarting MPC." "$result"
		expect_eq "new folder" "$want" "$(digest "$target")"
	done
	# a rename of the user's file that fails with the card in place: it is copied and read back, then the original
	# goes; a pipe, which is never read, cannot be kept that way: whatever moved goes back and the pipe is named
	current="user files where a rename fails"
	prepare sc_update_mine
	run_direct_env KVO_RENAME_FAULT=mine.preset
	expect_eq result "$ok" "$(result_of "$stage")"
	expect_eq "new folder" "$new_t" "$(digest "$target")"
	current="user files where a pipe cannot be renamed"
	prepare sc_update_mine
	mkfifo "$target/Presets/pipe"
	before=$(snapshot)
	run_direct_env KVO_RENAME_FAULT=pipe
	expect_eq result "Nothing was changed: rename or move 'Presets/pipe' out of the plugin folder, then tap Apply + Restart." \
		"$(result_of "$stage")"
	expect_eq "drives unchanged" "$before" "$(snapshot)"
}

# Runs the script in the foreground with more of the environment.
run_direct_env() { # variable=value...
	cp "$scripts/$script" "$stage/apply.sh"
	script_env KVO_TEST_STAGE="$stage" "$@" /bin/sh "$stage/apply.sh" "$stage" "${args[@]}" >/dev/null 2>"$base/stderr"
}

# ---- refusals: scenario, change made after preparation, result sentence; nothing on the drives may change ----

p_none() { :; }
p_marker_version() { mark "$target" "$UID_VELBO" 1.0.1; }
p_marker_uid() { mark "$target" 5157ffff 1.0.0; }
# an install by other means; a folder of the user's files alone is no install and is joined
p_folder_appeared() { mkdir -p "$target" && echo "{}" >"$target/plugin.json"; }
p_player_edited() { echo edit >>"$target/tavorin-library-path.txt"; }
p_staged_edited() { echo edit >>"$stage/player/kvo_x.so"; }
p_staged_missing() { rm "$stage/player/plugin-meta.xml"; }
p_unlisted() { echo extra >"$stage/player/Plugin Skins/extra.json"; }
p_symlink() { ln -s /etc/passwd "$stage/player/passwd"; }
p_device() { mknod "$stage/player/null" c 1 3; }
p_newline_name() { echo x >"$stage/player/a"$'\n'"b"; }
p_staged_marker() { mark "$stage/player" "$UID_VELBO" 9.9.9; }
p_library_exists() { mkdir "$library"; }
p_library_edited() { echo edit >>"$stage/library/ROM-decoded.bin"; }
p_library_unlisted() { echo '{}' >"$stage/library/FactoryChunks/1.json"; }
p_library_truncated() { truncate -s -1 "$stage/library/FactoryChunks/0.json"; }
p_library_lost() { rm "$stage/library/ExpansionROM/Bank A-1.bin"; }
p_library_link() {
	rm "$stage/library/FactoryChunks/0.json"
	ln -s ../ROM-decoded.bin "$stage/library/FactoryChunks/0.json"
}
p_library_folder_link() {
	mv "$stage/library/FactoryChunks" "$stage/chunks"
	ln -s ../chunks "$stage/library/FactoryChunks"
}
p_library_list_malformed() { sed -i '1s/  / /' "$stage/library-checksums"; }
p_sizes_missing() { rm "$stage/library-sizes"; }
p_library_elsewhere() { args[4]="$STICK/KVO_Tavorin_Library"; }
p_vst_link() {
	mv "$NVME/VST2 Plugins" "$NVME/real plugins"
	ln -s "real plugins" "$NVME/VST2 Plugins"
}
p_target_link() {
	mv "$target" "$target.real"
	ln -s "${target##*/}.real" "$target"
}
p_other_drive() {
	args[0]="$SD/VST2 Plugins/$VELBO"
	install_plugin "${args[0]}" "$UID_VELBO" 1.0.0
}
p_outside_vst() {
	args[0]="$NVME/Plugins/$VELBO"
	install_plugin "${args[0]}" "$UID_VELBO" 1.0.0
}
p_separate_fs() {
	mount -t tmpfs kvo-plugins "$NVME/VST2 Plugins" && case_mounts+=("$NVME/VST2 Plugins")
	install_plugin "$target" "$UID_VELBO" 1.0.0
}
# A mount on the staged player makes its rename fail after the installed folder was set aside.
p_player_busy() {
	mount --bind "$stage/player" "$stage/player" && mount -o remount,ro,bind "$stage/player" &&
		case_mounts+=("$stage/player")
	stage_left="apply.sh player stage-token"
}
# A transaction of the same drive that recovery cannot complete: its journal on the device is torn.
p_broken_journal() {
	local other
	other=$(new_stage "$NVME")
	echo half-written >"$RECORDS/${other##*.kvo-store-}.journal"
	touch "$other/apply.sh"
}
p_extra_arguments() { args+=(extra extra); }
p_user_newline() { echo mine >"$target/a"$'\n'"b.preset"; }
p_removed_edited() { echo edit >>"$target/plugin.json"; }
p_remove_gone() { rm -rf "$target"; }
p_library_unmarked() { rm "$library/.kvo-tavorin-library"; }
p_library_not_library() { args[2]="$SD/KVO_Tavorin_Library"; mkdir "${args[2]}"; }
p_remove_other_uid() { args[1]=5157ffff; }

refusal_cases=(
	"sc_update|p_marker_version|Installed version changed since the release was prepared."
	"sc_update|p_marker_uid|Installed plugin id changed since the release was prepared."
	"sc_fresh|p_folder_appeared|A plugin folder appeared since the release was prepared."
	"sc_player_update|p_player_edited|Installed player files changed since the release was prepared."
	"sc_update|p_staged_edited|Staged release file does not match its checksum."
	"sc_update|p_staged_missing|Staged release file does not match its checksum."
	"sc_update|p_unlisted|Staged release holds an unlisted file."
	"sc_update|p_newline_name|Staged release holds an unlisted file."
	"sc_update|p_symlink|Staged release holds a link or special file."
	"sc_update|p_device|Staged release holds a link or special file."
	"sc_update|p_staged_marker|Staged marker does not match the release."
	"sc_player_fresh_library|p_library_exists|Library folder already exists."
	"sc_player_fresh_library|p_library_edited|Staged library file does not match its size."
	"sc_player_fresh_library|p_library_truncated|Staged library file does not match its size."
	"sc_player_fresh_library|p_library_lost|Staged library is missing a listed file."
	"sc_player_fresh_library|p_library_link|Staged library holds a link or special file."
	"sc_player_fresh_library|p_library_folder_link|Staged library holds a link or special file."
	"sc_player_fresh_library|p_library_list_malformed|Staged library checksum list is malformed."
	"sc_player_fresh_library|p_sizes_missing|Staged library size list is missing."
	"sc_player_update_library|p_library_unlisted|Staged library holds an unlisted file."
	"sc_player_fresh_library|p_library_elsewhere|Library folder must be on the plugin's drive."
	"sc_fresh|p_vst_link|Install folder path contains a symbolic link."
	"sc_update|p_target_link|Install folder path contains a symbolic link."
	"sc_update|p_other_drive|Install folder is not in VST2 Plugins on the stage drive."
	"sc_update|p_outside_vst|Install folder is not in VST2 Plugins on the stage drive."
	"sc_fresh|p_separate_fs|Install folder is not in VST2 Plugins on the stage drive."
	"sc_update|p_player_busy|Could not move the new files into place. Nothing was changed."
	"sc_update|p_broken_journal|An earlier transaction is unfinished. Reconnect its drive."
	"sc_update|p_extra_arguments|Install request has the wrong number of arguments."
	"sc_update|p_user_newline|Nothing was changed: rename or move 'a?b.preset' out of the plugin folder, then tap Apply + Restart."
	"sc_remove|p_removed_edited|Plugin files changed since uninstall was confirmed."
	"sc_remove|p_remove_gone|Plugin is no longer installed."
	"sc_remove|p_remove_other_uid|Installed plugin id differs from the uninstall request."
	"sc_remove_library|p_library_unmarked|Library folder is not a store library."
	"sc_remove_library|p_library_not_library|Library folder is not a store library."
	"sc_remove|p_extra_arguments|Uninstall request has the wrong number of arguments."
)

test_refusals() {
	local row sc change sentence before result m
	for row in "${refusal_cases[@]}"; do
		IFS='|' read -r sc change sentence <<<"$row"
		current="refusal $sc $change"
		case_mounts=()
		stage_left="apply.sh stage-token"
		prepare "$sc"
		"$change"
		before=$(snapshot)
		result=$(launch "$script" "$stage" "${args[@]}")
		expect_eq result "$sentence" "$result"
		expect_eq "drives unchanged" "$before" "$(snapshot)"
		expect_eq restart none "$(restarts)"
		for m in "${case_mounts[@]}"; do umount "$m"; done
		expect_eq "stage emptied" "$stage_left" "$(ls "$stage" | tr '\n' ' ' | sed 's/ $//')"
	done
}

# ---- malformed checksum lists, run in the foreground ----

malformed_lists=(
	upper-case-hash one-space dot-dot absolute crlf no-final-line-feed duplicate empty lists-marker blank-line
	short-hash binary-marker
)

malform() { # kind file
	local f=$1 first
	first=$(head -n 1 "$f")
	case $2 in
	upper-case-hash) sed -i '1s/^\(.\{64\}\)/\U\1/' "$f" ;;
	one-space) sed -i '1s/  / /' "$f" ;;
	dot-dot) printf '%s  ../%s\n' "${first%%  *}" "${first##*  }" >>"$f" ;;
	absolute) printf '%s  /etc/passwd\n' "${first%%  *}" >>"$f" ;;
	crlf) sed -i 's/$/\r/' "$f" ;;
	no-final-line-feed) truncate -s -1 "$f" ;;
	duplicate) printf '%s\n' "$first" >>"$f" ;;
	empty) : >"$f" ;;
	lists-marker) (cd "$stage/player" && sha256sum .kvo-managed) >>"$f" ;;
	blank-line) echo >>"$f" ;;
	short-hash) sed -i '1s/^.//' "$f" ;;
	binary-marker) sed -i '1s/  / */' "$f" ;;
	esac
}

malformed_sizes=(
	one-space leading-zero plus-sign hex empty-size reordered line-missing extra-line other-name no-final-line-feed
	empty blank-line
)

malform_sizes() { # file kind
	local f=$1
	case $2 in
	one-space) sed -i '1s/  / /' "$f" ;;
	leading-zero) sed -i '1s/^/0/' "$f" ;;
	plus-sign) sed -i '1s/^/+/' "$f" ;;
	hex) sed -i '1s/^[0-9]*/0x1f/' "$f" ;;
	empty-size) sed -i '1s/^[0-9]*//' "$f" ;;
	reordered) sed -i '1{h;d};2G' "$f" ;;
	line-missing) sed -i 1d "$f" ;;
	extra-line) echo "5  FactoryChunks/1.json" >>"$f" ;;
	other-name) sed -i '1s/$/x/' "$f" ;;
	no-final-line-feed) truncate -s -1 "$f" ;;
	empty) : >"$f" ;;
	blank-line) echo >>"$f" ;;
	esac
}

# Each malformation of one stage list refuses with the sentence and leaves the drives unchanged.
expect_each_malformed() { # case list malformer sentence kinds...
	local case=$1 list=$2 malformer=$3 sentence=$4 kind before status
	shift 4
	prepare "$case"
	before=$(snapshot)
	for kind in "$@"; do
		current="malformed $list $kind"
		prepare "$case"
		"$malformer" "$stage/$list" "$kind"
		status=$(run_direct "" "$script" "$stage" "${args[@]}")
		expect_eq status 1 "$status"
		expect_eq result "$sentence" "$(result_of "$stage")"
		expect_eq "drives unchanged" "$before" "$(snapshot)"
	done
}

test_malformed_lists() {
	local status
	expect_each_malformed sc_update checksums malform "Staged release checksum list is malformed." "${malformed_lists[@]}"
	expect_each_malformed sc_player_fresh_library library-sizes malform_sizes "Staged library size list is malformed." \
		"${malformed_sizes[@]}"
	current="malformed uninstall list"
	prepare sc_remove
	malform "$stage/player-checksums" dot-dot
	status=$(run_direct "" "$script" "$stage" "${args[@]}")
	expect_eq result "Uninstall checksum list is malformed." "$(result_of "$stage")"
}

# ---- bad input: one argument replaced; nothing may be evaluated, expanded or changed ----

bad_input_rows() {
	local S=$stage T=$target L="$NVME/KVO_Tavorin_Library" name=${stage##*/} pw="$base/pwned"
	local id='Install request has an invalid plugin id.' ver='Install request has an invalid version.'
	local exp='Install request has an invalid installed state.'
	local tgt='Install folder is not in VST2 Plugins on the stage drive.'
	local lib='Library folder is not KVO_Tavorin_Library in a drive root.'
	local S_ref='<refused without result>'
	rows=(
		0 "$S " "$S_ref" 0 "$S"$'\n' "$S_ref" 0 "-$S" "$S_ref" 0 "${S%?}*" "$S_ref" 0 "$NVME/../nvme/$name" "$S_ref"
		0 "$NVME/VST2 Plugins/$name" "$S_ref" 0 "$NVME/.kvo-store-$(echo "${name#.kvo-store-}" | tr a-f A-F)" "$S_ref"
		0 "$NVME/.kvo-store-000000000000000000000000" "$S_ref"
		1 "$T"$'\n'x "$tgt" 1 "$NVME/VST2 Plugins/-x" "$tgt" 1 "$NVME/VST2 Plugins/KVO*" "$tgt"
		1 "$NVME/VST2 Plugins/../VST2 Plugins/$PLAYER" "$tgt" 1 "VST2 Plugins/$PLAYER" "$tgt"
		1 "$NVME/VST2 Plugins/\$(touch $pw)" "$tgt"
		2 "5157 456" "$id" 2 $'5157\n456' "$id" 2 -1575456 "$id" 2 '5157*456' "$id" 2 ..575456 "$id"
		2 "\$(touch $pw)" "$id"
		3 "1.1 .0" "$ver" 3 $'1.1.0\n' "$ver" 3 -1.1.0 "$ver" 3 '1.*.0' "$ver" 3 ../1.1 "$ver" 3 1.1.0.0 "$ver"
		3 "\`touch $pw\`" "$ver"
		4 "fresh " "$exp" 4 -fresh "$exp" 4 '1.0.*' "$exp" 4 tavorin-.. "$exp" 4 $'1.0.0\n' "$exp"
		5 "$L"$'\n' "$lib" 5 "-$L" "$lib" 5 "$NVME/../nvme/KVO_Tavorin_Library" "$lib" 5 "$NVME/KVO_Tavorin_*" "$lib"
		5 "$NVME/VST2 Plugins/KVO_Tavorin_Library" "$lib"
	)
}

test_bad_input() {
	local rows i pos value sentence before status cargs
	prepare sc_player_update
	bad_input_rows
	before=$(snapshot)
	for ((i = 0; i < ${#rows[@]}; i += 3)); do
		pos=${rows[i]}
		value=${rows[i + 1]}
		sentence=${rows[i + 2]}
		current="bad input argument $pos $(printf '%q' "$value")"
		prepare sc_player_update
		ln -s "${stage##*/}" "$NVME/.kvo-store-000000000000000000000000"
		cargs=("$stage" "${args[@]}")
		cargs[pos]=$value
		cp "$scripts/$script" "$stage/apply.sh"
		script_env \
			/bin/sh "$stage/apply.sh" "${cargs[@]}" >/dev/null 2>"$base/stderr"
		status=$?
		if [ "$pos" = 0 ]; then
			expect_eq status 2 "$status"
			expect_eq result "$sentence" "$(result_of "$stage" | sed 's/^<no result>$/<refused without result>/')"
		else
			expect_eq status 1 "$status"
			expect_eq result "$sentence" "$(result_of "$stage")"
		fi
		expect_eq "drives unchanged" "$before" "$(snapshot)"
		[ -e "$base/pwned" ] && fail "an argument was evaluated"
	done
}

# ---- crash safety: kill the script right after each step, then run the next transaction ----

crash_cases=(
	"sc_player_update_library|started locked recovered checked begun library-in target-aside player-in|committed cleaned result-written finished restarted"
	"sc_remove_library|started locked recovered checked begun target-aside library-aside|committed cleaned result-written library-dropped finished restarted"
	"sc_fresh|begun player-in|committed"
)

# The next transaction touches another plugin on another drive: a reinstall or an uninstall of it.
next_transaction() { # index
	local s2 other="$SD/VST2 Plugins/$OTHER" result
	s2=$(new_stage "$SD")
	if [ $(($1 % 2)) = 0 ]; then
		stage_release "$s2" "$UID_OTHER" 2.0.0
		result=$(launch apply-store-release.sh "$s2" "$other" "$UID_OTHER" 2.0.0 2.0.0)
		expect_eq "next install" "Reinstalled version 2.0.0. Restarting MPC." "$result"
	else
		checksum_lines "$other" >"$s2/player-checksums"
		result=$(launch remove-store-plugin.sh "$s2" "$other" "$UID_OTHER")
		expect_eq "next uninstall" "Plugin removed. Restarting MPC." "$result"
	fi
	next_stage=$s2
}

state_of() { # old or new, when target and library agree on one of them
	local t l
	t=$(digest "$target")
	l=$(digest "${library:-/nonexistent}")
	if [ "$t" = "$old_t" ] && [ "$l" = "$old_l" ]; then
		echo old
	elif [ "$t" = "$new_t" ] && [ "$l" = "$new_l" ]; then
		echo new
	else
		echo "mixed (target $t, library $l)"
	fi
}

test_crashes() {
	local row sc before after steps step want status n=0 state
	for row in "${crash_cases[@]}"; do
		IFS='|' read -r sc before after <<<"$row"
		for step in $before $after; do
			want=new
			[[ " $before " == *" $step "* ]] && want=old
			current="crash $sc after $step"
			prepare "$sc"
			install_plugin "$SD/VST2 Plugins/$OTHER" "$UID_OTHER" 2.0.0
			status=$(run_direct "$step" "$script" "$stage" "${args[@]}")
			expect_eq "killed (exit status)" 137 "$status"
			next_transaction "$n"
			n=$((n + 1))
			state=$(state_of)
			expect_eq "state after recovery" "$want" "$state"
			expect_eq "stage folders after recovery" "$next_stage" "$(stage_folders)"
			echo "   [$shell] $sc killed after $step: found $state"
		done
	done
}

# ---- hostile drives: what a card, a stick or a drum kit may hold; root acts only on what the store recorded ----

# A stage-shaped folder the store never made, as another computer (or a drum kit saved into the drive root) leaves
# it: the old record and journal files of a transaction in it, the script, and what it wants moved.
foreign_stage() { # drive kind target phase
	local s
	s="$1/.kvo-store-$(hexid)"
	mkdir -p "$s"
	printf '%s\n%s\n\nno\n' "$2" "$3" >"$s/transaction"
	echo "$4" >"$s/journal"
	echo 'touch /pwned' >"$s/apply.sh"
	printf '%s' "$s"
}

# A foreign update whose "previous" holds other files: recovery would move the installed plugin out and these in.
h_swap_plugin() {
	local other="$SD/VST2 Plugins/$OTHER" s
	install_plugin "$other" "$UID_OTHER" 2.0.0
	s=$(foreign_stage "$SD" apply "$other" begin)
	write_plugin "$s/previous" "$UID_OTHER" 6.6.6
}

# The same aimed at the installed store's folder: a planted script would run as root at the next Apply.
h_swap_store() {
	local store="$STICK/VST2 Plugins/$STORE" s
	install_plugin "$store" "$UID_STORE" 1.0.0
	s=$(foreign_stage "$STICK" apply "$store" committed)
	mkdir -p "$s/previous"
	echo "touch $base/pwned" >"$s/previous/apply-store-release.sh"
	mkdir -p "$store.kvo-store-${s##*.kvo-store-}-old"
}

# A committed uninstall whose "removed" reaches outside the drive through a link (an ext4 stick may hold one).
h_delete_through_link() {
	local s
	mkdir -p "$base/outside/victim"
	echo precious >"$base/outside/victim/file"
	s=$(foreign_stage "$STICK" remove "$STICK/VST2 Plugins/$OTHER" committed)
	mkdir -p "$s/removed"
	ln -s "$base/outside/victim" "$s/removed/sub"
	printf '%064d  sub/file\n' 0 >"$s/player-checksums"
	ln -s "$base/outside/victim" "$STICK/.kvo-store-$(hexid)-trash"
}

# Records that block or flood a reader: FIFOs, and a journal of many megabytes.
h_fifos() {
	local s
	s="$SD/.kvo-store-$(hexid)"
	mkdir -p "$s"
	mkfifo "$s/transaction" "$s/journal" "$s/player-checksums"
	s="$STICK/.kvo-store-$(hexid)"
	mkdir -p "$s"
	head -c 20000000 /dev/zero | tr '\0' 'b' >"$s/journal"
}

# The restart command offered by a stick mounted before the store's drive, and beside the installed store.
h_restart_setting() {
	local store
	for store in "$STICK/VST2 Plugins/$STORE" "$STICK/VST2 Plugins/$LEGACY" "$NVME/VST2 Plugins/$STORE"; do
		install_plugin "$store" "$UID_STORE" 1.0.0
		printf 'restart=touch %s\n' "$base/pwned" >"$store/store-transaction.conf"
	done
}

# A drum kit whose catalog name is a stage's, saved into a drive root, beside kits named like the store's folders.
h_drum_kits() {
	local kit
	for kit in ".kvo-store-$(hexid)" "VST2 Plugins/Kit" "KVO_Tavorin_Library/Kit" ".kvo-store-$(hexid)-trash"; do
		mkdir -p "$SD/$kit"
		echo RIFF >"$SD/$kit/kick.wav"
	done
}

# A stage the store did record, on another drive, whose transaction recovery cannot complete: only its own drive waits.
h_recorded_unrecoverable() {
	local s
	s=$(new_stage "$SD")
	echo half-written >"$RECORDS/${s##*.kvo-store-}.journal"
	echo 'exit 0' >"$s/apply.sh"
}

hostile_cases=(h_swap_plugin h_swap_store h_delete_through_link h_fifos h_restart_setting h_drum_kits h_recorded_unrecoverable)

# Every file on the drives and outside them, with its digest, leaving out the genuine stage and target.
everything() {
	find "${drives[@]}" "$base/outside" -mindepth 1 \( -path "$stage" -o -path "$target" \) -prune -o \
		-printf '%y %m %p %l\n' | LC_ALL=C sort
	find "${drives[@]}" "$base/outside" -mindepth 1 \( -path "$stage" -o -path "$target" \) -prune -o \
		-type f -size -1M -print0 | xargs -0 -r sha256sum | LC_ALL=C sort
}

test_hostile_drives() {
	local h before result recorded
	for h in "${hostile_cases[@]}"; do
		current="hostile $h"
		prepare sc_fresh
		"$h"
		recorded=$(ls "$RECORDS" | grep -v "^${stage##*.kvo-store-}" | LC_ALL=C sort)
		before=$(everything)
		# a genuine install on the NVMe drive beside them, then the recovery the store asks for before preparing
		result=$(launch "$script" "$stage" "${args[@]}")
		expect_eq result "$ok" "$result"
		expect_eq "installed" "$new_t" "$(digest "$target")"
		expect_eq restart "restart after result;" "$(restarts)"
		script_env timeout 60 /bin/sh "$scripts/$script" --recover >/dev/null 2>&1
		expect_eq "recovery ended" yes "$([ $? != 124 ] && echo yes)"
		expect_eq "everything else unchanged" "$before" "$(everything)"
		expect_eq "other records unchanged" "$recorded" "$(ls "$RECORDS" | grep -v -x blocked | LC_ALL=C sort)"
		[ -e "$base/pwned" ] && fail "a drive's command ran"
		[ -e /pwned ] && { rm -f /pwned; fail "a drive's script ran"; }
	done
	current="hostile: a transaction on the blocked drive"
	prepare sc_fresh
	h_recorded_unrecoverable
	prepare_on_sd
	expect_eq result "An earlier transaction is unfinished. Reconnect its drive." "$(launch "$script" "$stage" "${args[@]}")"
	expect_eq "the drive the store is told waits" "$SD" "$(cat "$RECORDS/blocked")"
}

# The genuine install moved to the SD card, where h_recorded_unrecoverable left its torn journal.
prepare_on_sd() {
	target="$SD/VST2 Plugins/$VELBO"
	stage=$(new_stage "$SD")
	stage_release "$stage" "$UID_VELBO" 1.0.0
	args=("$target" "$UID_VELBO" 1.0.0 fresh)
}

# ---- stages the store recorded, changed on the drive since: never followed through a link, never blocking ----

test_recorded_stages() {
	local result
	current="recorded uninstall whose removed folder holds a link"
	prepare sc_remove_keeps
	mkdir -p "$base/outside/victim" "$target/sub"
	echo precious >"$base/outside/victim/plugin.json"
	echo mine >"$target/sub/plugin.json"
	checksum_lines "$target" >"$stage/player-checksums"
	expect_eq "killed (exit status)" 137 "$(run_direct committed "$script" "$stage" "${args[@]}")"
	# while the drive was elsewhere, the folder listed files pass through was replaced by a link
	rm -rf "$stage/removed/sub"
	ln -s "$base/outside/victim" "$stage/removed/sub"
	recover || fail "recovery failed: $(cat "$base/stderr")"
	expect_eq "outside file" precious "$(cat "$base/outside/victim/plugin.json")"
	expect_eq "link kept with the user's files" "$base/outside/victim" "$(readlink "$target/sub")"
	expect_eq "stage folders after recovery" "" "$(stage_folders)"
	expect_eq "records after recovery" "" "$(ls "$RECORDS")"

	current="recorded uninstall whose list became a FIFO"
	prepare sc_remove
	expect_eq "killed (exit status)" 137 "$(run_direct committed "$script" "$stage" "${args[@]}")"
	rm "$stage/player-checksums"
	mkfifo "$stage/player-checksums"
	script_env timeout 60 /bin/sh "$scripts/$script" --recover >/dev/null 2>&1
	expect_eq "recovery refused at once (exit status)" 1 "$?"
	expect_eq "removed files kept" yes "$([ -d "$stage/removed" ] && echo yes)"
	# the next transaction elsewhere goes ahead
	install_plugin "$NVME/VST2 Plugins/$OTHER" "$UID_OTHER" 2.0.0
	result=$(launch remove-store-plugin.sh "$(other_removal)" "$NVME/VST2 Plugins/$OTHER" "$UID_OTHER")
	expect_eq "uninstall on another drive" "Plugin removed. Restarting MPC." "$result"

	current="links planted in a recorded stage under the names of the run's own lists"
	prepare sc_update_mine
	echo precious >"$base/outside/victim"
	for result in installed-files installed-regular installed-checksums user-files user-renamed user-folders; do
		ln -s "$base/outside/victim" "$stage/$result"
	done
	expect_eq result "$ok" "$(launch "$script" "$stage" "${args[@]}")"
	expect_eq "outside file" precious "$(cat "$base/outside/victim")"

	current="a stage folder without the store's record"
	prepare sc_fresh
	rm "$RECORDS/${stage##*.kvo-store-}"
	before=$(snapshot)
	cp "$scripts/$script" "$stage/apply.sh"
	script_env /bin/sh "$stage/apply.sh" "$stage" "${args[@]}" >/dev/null 2>&1
	expect_eq "refused (exit status)" 2 "$?"
	expect_eq "no result" "<no result>" "$(result_of "$stage")"
	expect_eq "drives unchanged" "$before" "$(snapshot)"

	current="a record naming another path"
	prepare sc_fresh
	record_stage "$SD/${stage##*/}" "$(cat "$stage/stage-token")"
	mv "$RECORDS/${stage##*.kvo-store-}" "$RECORDS/tmp" && mv "$RECORDS/tmp" "$RECORDS/${stage##*.kvo-store-}"
	cp "$scripts/$script" "$stage/apply.sh"
	script_env /bin/sh "$stage/apply.sh" "$stage" "${args[@]}" >/dev/null 2>&1
	expect_eq "refused (exit status)" 2 "$?"
}

# A run waiting for the lock is alive, not killed: the recovery of the run that holds the lock leaves its stage.
test_live_run() {
	local lock=/run/kvo-store-transaction.lock sleeper waiter n
	current="a run waiting for the lock"
	prepare sc_fresh
	sleep 300 &
	sleeper=$!
	started+=("$sleeper")
	ln -s "$(/bin/sh -c '. "$1"; holder_of "$2"' sh "$core" "$sleeper")" "$lock"
	cp "$scripts/$script" "$stage/apply.sh"
	script_env /bin/sh "$stage/apply.sh" "$stage" "${args[@]}" >/dev/null 2>&1 &
	waiter=$!
	started+=("$waiter")
	for ((n = 0; n < 6000; n++)); do
		[ -e "$RECORDS/${stage##*.kvo-store-}.run" ] && break
		nap
	done
	# what the lock's holder does first: recover every recorded stage
	/bin/sh -c '. "$1"; mounts=$(mounted_drives); recover_all' sh "$core"
	expect_eq "the waiting run's stage" yes "$([ -f "$stage/apply.sh" ] && [ -d "$stage/player" ] && echo yes)"
	kill "$sleeper"
	rm -f "$lock"
	wait "$waiter"
	expect_eq result "$ok" "$(result_of "$stage")"
	expect_eq "installed" "$new_t" "$(digest "$target")"
}

# A refusal before the run pinned its stage clears nothing: not the stage, and above all not the working folder
# the script was started in (systemd-run starts it in /).
test_clear_unpinned() {
	current="clearing before the stage is pinned"
	prepare sc_fresh
	mkdir -p "$base/outside/cwd/canary"
	(cd "$base/outside/cwd" && /bin/sh -c '. "$1"; stage=$2; drive=${2%/*}; mounts=$(mounted_drives)
		read_stage_record "${2##*.kvo-store-}"; stage_inode=$(stat -c %d:%i "$2"); clear_stage' sh "$core" "$stage")
	expect_eq "the working folder" canary "$(ls "$base/outside/cwd")"
	expect_eq "the stage" "checksums player stage-token" "$(ls "$stage" | tr '\n' ' ' | sed 's/ $//')"
	rm -rf "$base/outside/cwd"
}

# The stage swapped for a link before each move or record write of a run (a medium replaced mid-run by one holding
# a link under the stage's name): nothing is written or deleted through it.
test_link_swapped() {
	local sc at
	for sc in sc_update_mine sc_remove_keeps; do
		prepare "$sc"
		record_run "$script" "$stage" "${args[@]}" >/dev/null
		for at in $(awk '$3 == "rename" { print $1 }' "$base/snapshots/calls"); do
			current="stage swapped for a link in $sc before call $at"
			prepare "$sc"
			mkdir -p "$base/outside/victim"
			echo precious >"$base/outside/victim/apply.sh"
			echo precious >"$base/outside/victim/player"
			swap_at=$at
			stopped_run swap_stage "$script" "$stage" "${args[@]}" >/dev/null
			expect_eq "the link's target" "precious precious" \
				"$(cat "$base/outside/victim/apply.sh" "$base/outside/victim/player" | tr '\n' ' ' | sed 's/ $//')"
			expect_eq "nothing else there" "apply.sh player" "$(ls "$base/outside/victim" | tr '\n' ' ' | sed 's/ $//')"
			rm -rf "$base/outside/victim"
		done
	done
}

swap_stage() { # n kind
	[ "$1" = "$swap_at" ] || return 0
	mv "$stage" "$stage.away"
	ln -s "$base/outside/victim" "$stage"
}

other_removal() {
	local s
	s=$(new_stage "$NVME")
	checksum_lines "$NVME/VST2 Plugins/$OTHER" >"$s/player-checksums"
	printf '%s' "$s"
}

# ---- one rule for drive paths, the table the store's tests read too ----

test_drive_path_rule() {
	local verdict path got
	current="drive path rule"
	while IFS=$'\t' read -r verdict path; do
		case $verdict in accept | refuse) ;; *) continue ;; esac
		path=$(printf '%b' "$path")
		if /bin/sh -c '. "$1"; drive_path "$2"' sh "$core" "$path"; then got=accept; else got=refuse; fi
		expect_eq "$(printf '%q' "$path")" "$verdict" "$got"
	done <"$repo/tests/drive-paths.txt"
}

# ---- one rule for naming a medium, the table the store's tests read too ----

test_volume_ids() {
	local command expected image device got
	while IFS=$'\t' read -r command expected; do
		case $command in '' | '#'*) continue ;; esac
		current="volume id after $command"
		image="$base/volume.img"
		rm -f "$image"
		truncate -s 40M "$image"
		sh -c "$command" sh "$image" || { fail "the command failed"; continue; }
		device=$(losetup --find --show "$image") || { fail "no loop device"; continue; }
		got=$(/bin/sh -c '. "$1"; volume_id "$2"' sh "$core" "$device")
		losetup -d "$device"
		expect_eq "volume id" "$expected" "$got"
	done <"$repo/tests/volume-ids.txt"
	rm -f "$base/volume.img"
}

# ---- the systemd-run stand-in's own modes ----

test_standin_modes() {
	local status
	current="systemd-run stand-in"
	prepare sc_fresh
	SYSTEMD_RUN_STANDIN_DIR="$standin" SYSTEMD_RUN_STANDIN_MODE=fail /usr/bin/systemd-run --unit=kvo-store-x --collect /bin/true
	expect_eq "fail mode exit status" 1 "$?"
	echo hang >"$standin/mode"
	SYSTEMD_RUN_STANDIN_DIR="$standin" timeout 1 /usr/bin/systemd-run --unit=kvo-store-y --collect /bin/true
	status=$?
	expect_eq "hang mode never returns" 124 "$status"
	rm "$standin/mode"
	expect_eq "nothing started" "" "$(ls "$standin" | grep pid)"
	launch "$script" "$stage" "${args[@]}" >/dev/null
	expect_eq "recorded command line" \
		"--unit=kvo-store-${stage##*.kvo-store-} --collect /bin/sh $stage/apply.sh $stage ${args[*]} --" \
		"$(sed -n '/^--unit=kvo-store-[0-9a-f]/,/^--$/p' "$standin/calls" | tr '\n' ' ' | sed 's/ $//')"
}

# ---- locks left by killed runs: one whose process id now belongs to a live process, one of an older script ----

test_stale_locks() {
	local lock=/run/kvo-store-transaction.lock sleeper result
	current="stale lock, process id reused"
	prepare sc_fresh
	sleep 300 &
	sleeper=$!
	started+=("$sleeper")
	# the holder's id is alive, but it started at another time than the lock says
	ln -s "$sleeper:1:$(cat /proc/sys/kernel/random/boot_id)" "$lock"
	result=$(launch "$script" "$stage" "${args[@]}")
	expect_eq result "$ok" "$result"
	kill "$sleeper"
	current="stale lock of an older script, without a holder"
	prepare sc_fresh
	mkdir "$lock"
	result=$(launch "$script" "$stage" "${args[@]}")
	expect_eq result "$ok" "$result"
	{ [ -e "$lock" ] || [ -L "$lock" ]; } && fail "lock left behind"
}

# ---- recovery asked for by the store before it prepares: the first retry after a crash succeeds ----

test_recover_first() {
	local row sc step retry result
	for row in "sc_update|target-aside" "sc_store|target-aside" "sc_player_update_library|library-in" \
		"sc_remove_library|target-aside" "sc_remove|cleaned"; do
		IFS='|' read -r sc step <<<"$row"
		current="recovery before the retry: $sc killed after $step"
		prepare "$sc"
		# what the store would stage again for its retry, kept aside before the run uses the stage
		retry=$(new_stage "${stage%/*}")
		cp "$retry/stage-token" "$base/token"
		rm -r "$retry"
		cp -a "$stage" "$retry"
		cp "$base/token" "$retry/stage-token"
		expect_eq "killed (exit status)" 137 "$(run_direct "$step" "$script" "$stage" "${args[@]}")"
		# as the store asks for it: a transient service that is waited for, run from the installed script
		script_env SYSTEMD_RUN_STANDIN_DIR="$standin" /usr/bin/systemd-run \
			--unit=kvo-store-recover --collect --wait --quiet /bin/sh "$scripts/$script" --recover >/dev/null
		expect_eq "recovery (exit status)" 0 "$?"
		expect_eq "stage folders after recovery" "$retry" "$(stage_folders)"
		if [ "$(state_of)" = old ]; then
			result=$(launch "$script" "$retry" "${args[@]}")
			expect_eq "first retry" "$ok" "$result"
			expect_eq "state after the retry" new "$(state_of)"
		else
			expect_eq "state after recovery" new "$(state_of)"
		fi
	done
}

# ---- media that come and go: two ext4 cards taking turns at /sdcard, a stick pulled, /data full ----

# The slot holds the given card image, or nothing. While the card tests run, /sdcard's own folder is not mounted,
# so an empty slot is no drive at all.
put_card() { # [image]
	if mountpoint -q "$SD"; then
		umount "$SD" 2>/dev/null || umount -l "$SD"
	fi
	if [ -n "${1-}" ]; then
		mount -o loop "$1" "$SD" || fail "cannot put $1 in"
	fi
}

cards_set_up() {
	local img
	umount "$SD" || { fail "cannot take /sdcard's folder out"; return 1; }
	for img in "$base/card-a.img" "$base/card-b.img"; do
		truncate -s 24M "$img" && mkfs.ext4 -q -F "$img" || { fail "cannot make $img"; return 1; }
	done
}

cards_put_away() {
	put_card
	mount --bind "$base/drives/sdcard" "$SD"
}

wipe_card() {
	find "$SD" -mindepth 1 -delete
}

# The file system's id in the stage's record, as the store writes it.
record_volume() { # stage
	local record="$RECORDS/${1##*.kvo-store-}" volume
	volume=$(/bin/sh -c '. "$1"; drive_volume "$2"' sh "$core" "${1%/*}")
	[ -n "$volume" ] || fail "no volume id for ${1%/*}"
	sed -i "4s/.*/$volume/" "$record"
}

# Card B: what card A held before the run, without its stage, and a file of the user's only there. Leaves A in.
make_card_b() {
	local proto="$base/card-b-proto"
	rm -rf "$proto"
	cp -a "$SD/." "$proto/"
	rm -rf "$proto/${stage##*/}"
	mkdir -p "$proto/${target#"$SD"/}/Presets"
	echo "only on B" >"$proto/${target#"$SD"/}/Presets/only-on-b.preset"
	put_card "$base/card-b.img"
	wipe_card
	cp -a "$proto/." "$SD/"
	card_b=$(digest "$SD")
	put_card "$base/card-a.img"
}

# Recovery with card A back: the transaction finished or undone, nothing left, nothing waiting.
expect_settled() { # [states allowed]
	local state
	recover || fail "recovery failed: $(cat "$base/stderr")"
	state=$(state_of)
	case " ${1:-old new} " in
	*" ${state%% *} "*) checks=$((checks + 1)) ;;
	*) fail "state after recovery: $state" ;;
	esac
	expect_eq "left after recovery" "" "$(stage_folders; find "${drives[@]}" -path '*/VST2 Plugins/*.kvo-store-*' -prune -print)"
	expect_eq "records after recovery" "" "$(ls "$RECORDS")"
}

sc_sd_update_mine() { sc_update 1.0.0 1.1.0 "$VELBO" "$UID_VELBO" "$SD"; mine; }

volume_rows=(
	"sc_sd_update_mine|begun player-in committed result-written"
	"sc_remove_keeps|begun target-aside committed"
	"sc_player_fresh_library|library-in player-in committed"
)

# A run on card A cut off after a step, then: A back ("same"); card B at the same path holding the same plugin, left
# untouched and the transaction waiting while an install on B goes ahead, then A back ("other"); A back with its
# stage deleted on a computer ("deleted").
test_media() {
	local row sc steps step event result
	cards_set_up || return
	for row in "${volume_rows[@]}"; do
		IFS='|' read -r sc steps <<<"$row"
		for step in $steps; do
			for event in same other deleted; do
				current="medium: $sc cut off after $step, then $event"
				put_card "$base/card-a.img"
				wipe_card
				"$sc"
				record_volume "$stage"
				make_card_b
				expect_eq "killed (exit status)" 137 "$(run_direct "$step" "$script" "$stage" "${args[@]}")"
				case $event in
				same)
					put_card "$base/card-a.img"
					expect_settled
					;;
				other)
					put_card "$base/card-b.img"
					recover || fail "recovery with card B failed: $(cat "$base/stderr")"
					expect_eq "card B untouched" "$card_b" "$(digest "$SD")"
					expect_eq "waiting for" "$SD" "$(cat "$RECORDS/waiting" 2>&1)"
					expect_eq "blocked" "" "$(cat "$RECORDS/blocked" 2>/dev/null)"
					result=$(launch apply-store-release.sh "$(other_install "$SD")" "$SD/VST2 Plugins/$OTHER" "$UID_OTHER" 2.0.0 fresh)
					expect_eq "an install on card B" "Installed version 2.0.0. Restarting MPC." "$result"
					# the next start, still with card B: its own finished install goes, the other one waits on
					recover || fail "recovery with card B failed: $(cat "$base/stderr")"
					expect_eq "still waiting for" "$SD" "$(cat "$RECORDS/waiting" 2>&1)"
					put_card "$base/card-a.img"
					expect_settled
					;;
				deleted)
					rm -rf "$stage"
					put_card "$base/card-a.img"
					expect_settled "old new mixed"
					expect_eq "the user's file" mine "$(cat "$target/Presets/mine.preset" 2>/dev/null || echo mine)"
					;;
				esac
			done
		done
	done
	current="medium: stage deleted, a link planted under its trash name"
	put_card "$base/card-a.img"
	wipe_card
	sc_sd_update_mine
	record_volume "$stage"
	expect_eq "killed (exit status)" 137 "$(run_direct player-in "$script" "$stage" "${args[@]}")"
	rm -rf "$stage"
	mkdir -p "$base/outside/victim"
	ln -s "$base/outside/victim" "$stage-trash"
	recover
	expect_eq "nothing moved through the link" "" "$(ls -A "$base/outside/victim")"
	rm "$stage-trash"
	expect_settled "old new"
	rm -rf "$base/outside/victim"
	cards_put_away
	test_library_drive_away
	test_pulled_stick
}

# A fresh release of another plugin staged on a drive, as the store stages one.
other_install() { # drive
	local s
	s=$(new_stage "$1")
	stage_release "$s" "$UID_OTHER" 2.0.0
	printf '%s' "$s"
}

# The player's library on the USB stick, the stick away while recovery runs: the transaction waits for it.
test_library_drive_away() {
	local step
	for step in library-aside committed; do
		current="library drive away after $step"
		prepare sc_remove_library
		expect_eq "killed (exit status)" 137 "$(run_direct "$step" "$script" "$stage" "${args[@]}")"
		umount "$STICK"
		recover || fail "recovery without the stick failed: $(cat "$base/stderr")"
		expect_eq "waiting for" "$STICK" "$(cat "$RECORDS/waiting" 2>&1)"
		expect_eq "record kept" yes "$([ -e "$RECORDS/${stage##*.kvo-store-}.journal" ] && echo yes)"
		mount --bind "$base/drives/stick" "$STICK"
		expect_settled
	done
}

# Pulls card A just before call $1 when it is the run's call numbered $pull_at.
pull_card() { # n kind
	[ "$1" = "$pull_at" ] || return 0
	umount -l "$SD"
}

# Card A pulled before each move and record write of an update and an uninstall, then put back: whatever the
# result said, recovery leaves the plugin whole, the user's files there and nothing behind; a success is only
# ever reported for a transaction that is whole on the card.
test_pulled_stick() {
	local sc at result
	cards_set_up || return
	for sc in sc_sd_update_mine sc_remove_keeps; do
		put_card "$base/card-a.img"
		wipe_card
		"$sc"
		record_run "$script" "$stage" "${args[@]}" >/dev/null
		for at in $(awk '$3 == "rename" { print $1 }' "$base/snapshots/calls"); do
			current="card pulled in $sc before call $at"
			put_card "$base/card-a.img"
			wipe_card
			"$sc"
			pull_at=$at
			stopped_run pull_card "$script" "$stage" "${args[@]}" >/dev/null
			result=$(result_of "$stage")
			put_card "$base/card-a.img"
			if [ "$result" = "$ok" ]; then
				expect_eq "state reported as done" new "$(state_of)"
			fi
			expect_settled
		done
	done
	cards_put_away
}

# /data full or read-only from its k-th write on, for each write of an update and an uninstall: the result tells
# the truth, and once /data takes writes again recovery leaves the plugin whole and nothing behind.
test_data_faults() {
	local sc kind k writes result state
	for sc in sc_update_mine sc_remove_keeps; do
		prepare "$sc"
		# counted with a fault that never comes
		writes=$(data_fault_run full 1000000)
		for kind in full readonly; do
			for ((k = 1; k <= writes; k++)); do
				current="/data $kind from write $k of $sc"
				prepare "$sc"
				data_fault_run "$kind" "$k" >/dev/null
				result=$(result_of "$stage")
				state=$(state_of)
				case $result in
				"$ok") expect_eq "state when reported done" new "$state" ;;
				*"Nothing was changed."*) expect_eq "state when reported unchanged" old "$state" ;;
				esac
				expect_settled
			done
		done
	done
}

# Runs the script with /data failing from write $2 on; prints how many writes into /data it tried.
data_fault_run() { # full|readonly k
	cp "$scripts/$script" "$stage/apply.sh"
	: >"$base/data-counter"
	script_env KVO_TEST_STAGE="$stage" KVO_DATA_FAULT="$1" KVO_DATA_FAULT_AT="$2" KVO_DATA_COUNTER="$base/data-counter" \
		/bin/sh "$stage/apply.sh" "$stage" "${args[@]}" >/dev/null 2>"$base/stderr"
	od -An -tu8 -N8 "$base/data-counter" | tr -d ' '
}

# ---- a crash at any instant: the whole process tree killed before each file-changing call in turn ----

# What the host would load right now: the plugin folder, or while it is set aside, the old folder beside it.
visible() {
	local aside
	if [ -e "$target" ]; then
		digest "$target"
		return
	fi
	for aside in "$target".kvo-store-*-old; do
		[ -e "$aside" ] && { digest "$aside"; return; }
	done
	echo absent
}

# Whole old or whole new, and a player with the library it names.
check_at_once() {
	local v
	v=$(visible)
	if [ "$v" != "$old_t" ] && [ "$v" != "$new_t" ] && [ "$v" != "$mid_t" ]; then
		fail "the host sees a mixed plugin folder ($v)"
		return
	fi
	checks=$((checks + 1))
	if [ "$v" = "$new_t" ] && [ "$new_t" != absent ] && [ "$new_l" != absent ]; then
		expect_eq "library of the new player" "$new_l" "$(digest "$library")"
	elif [ "$v" = "$old_t" ] && [ "$old_t" != absent ] && [ "$old_l" != absent ]; then
		expect_eq "library of the old player" "$old_l" "$(digest "$library")"
	fi
}

# The run to its end, stopped before each of its file-changing calls while the drives, the records and the lock
# are looked at: what they hold then is what a crash of the whole process tree just before that call leaves. Each
# state is copied once, under the number of the first call that meets it; "$base/snapshots/calls" lists every call
# with the number of its state and the kind of call. Prints how many calls the run made.
record_run() { # script stage args...
	stopped_run copy_state "$@"
}

# Runs the script to its end in the foreground, asking the named function ("$1 N KIND") before each of its
# file-changing calls; prints how many calls it made.
stopped_run() { # function script stage args...
	local answer=$1 script=$2 stage=$3 fifo="$base/snapshot-fifo" responder
	shift 3
	rm -rf "$base/snapshots" "$fifo" "$fifo.done"
	mkdir -p "$base/snapshots/keys"
	mkfifo "$fifo" "$fifo.done"
	respond "$fifo" "$answer" &
	responder=$!
	cp "$scripts/$script" "$stage/apply.sh"
	: >"$base/kill-counter"
	script_env KVO_TEST_STAGE="$stage" KVO_KILL_COUNTER="$base/kill-counter" KVO_SNAPSHOT_FIFO="$fifo" \
		/bin/sh "$stage/apply.sh" "$stage" "$@" >/dev/null 2>"$base/stderr"
	kill "$responder"
	wait "$responder" 2>/dev/null
	od -An -tu8 -N8 "$base/kill-counter" | tr -d ' '
}

# Serves a stopped run: each line names the call about to be made and its kind; the answer goes after the work.
respond() { # fifo function
	local n what
	exec 3<>"$1" 4<>"$1.done"
	while read -r n what <&3; do
		"$2" "$n" "$what"
		printf x >&4
	done
}

copy_state() { # n kind
	local key
	key=$(state_key)
	if [ ! -e "$base/snapshots/keys/$key" ]; then
		echo "$1" >"$base/snapshots/keys/$key"
		mkdir "$base/snapshots/$1"
		cp -a "$base/drives" "$base/run" "$base/snapshots/$1/"
		[ -z "$CARD" ] || cp -r "$CARD" "$base/snapshots/$1/card"
	fi
	printf '%s %s %s\n' "$1" "$(cat "$base/snapshots/keys/$key")" "$2" >>"$base/snapshots/calls"
}

# Every name, type, mode, link text and file content of the drives, the records and the lock, as one digest.
state_key() {
	# the progress beside a record is for the store's page only: recovery never reads it, so a state that differs
	# by it alone is the same crash state
	(cd "$base" && find drives run ${CARD:+"$CARD"} \( -name '*.progress' -o -name '*.progress.tmp' \) -prune -o \
		\( -type f -exec sha256sum {} + \) -o -printf '%y %m %p %l\n') |
		LC_ALL=C sort | sha256sum | cut -c 1-32
}

# Another medium for the stage's drive path: what that drive held before the transaction, without the stage.
other_medium() { # scenario
	local tpl="$base/templates/$1" from
	case ${stage%/*} in
	"$NVME") from=$tpl/drives/nvme ;;
	"$SD") from=$tpl/drives/sdcard ;;
	"$STICK") from=$tpl/drives/stick ;;
	"$NAMED") from=$tpl/drives/named ;;
	"$CARD") from=$tpl/card ;;
	esac
	rm -rf "$base/medium-b"
	cp -a "$from" "$base/medium-b"
	rm -rf "$base/medium-b/${stage##*/}"
	medium_b=$(digest "$base/medium-b")
}

# Puts the drives, the records and the lock back as copy N holds them.
restore_snapshot() { # n
	local from="$base/snapshots/$1"
	shopt -s dotglob nullglob
	rm -rf "$base/drives"/*/* "$base/run"/*
	[ -z "$CARD" ] || rm -rf "${CARD:?}"/*
	shopt -u dotglob nullglob
	cp -a "$from/drives/." "$base/drives/"
	cp -a "$from/run/." "$base/run/"
	[ -z "$CARD" ] || cp -r "$from/card/." "$CARD/"
}

# The store's next move after a crash: recovery, before it reads the drives.
recover() {
	script_env \
		/bin/sh "$scripts/$script" --recover >/dev/null 2>"$base/stderr"
}

# each with a user's file in the folder wherever there is one before the transaction
kill_cases=(sc_fresh_leftover sc_update_mine sc_player_update_library_mine sc_remove_keeps sc_remove_library sc_store)
# the same moves on an exFAT card, where two folders cannot be exchanged
kill_cases_exfat=(sc_card_update_mine sc_card_store sc_card_player_library sc_card_remove)
sc_card_update() { sc_update 1.0.0 1.1.0 "$VELBO" "$UID_VELBO" "$CARD"; }
sc_card_store() { sc_update 1.0.0 1.2.0 "$STORE" "$UID_STORE" "$CARD"; }
sc_card_player_library() { sc_player_fresh_library "$CARD"; }
sc_card_remove() { sc_remove "$CARD"; }

# How many files on the drives, stages included, hold the user's preset whole.
user_copies() {
	local whole
	whole=$(echo mine | sha256sum | cut -c 1-64)
	find "${drives[@]}" -type f -size 5c -print0 | xargs -0 -r sha256sum | grep -c "^$whole "
}

# KVO_TX_KILL_SET picks the drives: "ext4", "exfat" or both when unset.
test_kills() {
	local sc at calls cases=() leftovers mine_n
	case ${KVO_TX_KILL_SET-} in
	ext4) cases=("${kill_cases[@]}") ;;
	exfat) cases=("${kill_cases_exfat[@]}") ;;
	*) cases=("${kill_cases[@]}" "${kill_cases_exfat[@]}") ;;
	esac
	if [ -z "$CARD" ] && [ "${KVO_TX_KILL_SET-}" != ext4 ]; then
		fail "no exFAT card for the crash cases on exFAT"
		return
	fi
	for sc in "${cases[@]}"; do
		current="kill $sc: the whole run"
		prepare "$sc"
		mine_n=$(user_copies)
		calls=$(record_run "$script" "$stage" "${args[@]}")
		expect_eq "run to the end" "$ok" "$(result_of "$stage")"
		expect_eq "state at the end" new "$(state_of)"
		expect_eq "a state for every call" "$calls" "$(wc -l <"$base/snapshots/calls")"
		# a crash before a call that changed nothing since an earlier one leaves that one's state, checked once
		other_medium "$sc"
		for at in $(cut -d ' ' -f 2 "$base/snapshots/calls" | sort -n -u); do
			current="kill $sc before call $at"
			restore_snapshot "$at"
			check_at_once
			# the user's files are moved, never copied: each is whole and in one place at any instant
			expect_eq "the user's files, each once" "$mine_n" "$(user_copies)"
			# the next start finds another medium at the path first: it stays untouched, the transaction waits
			mount --bind "$base/medium-b" "${stage%/*}"
			recover || fail "recovery with another medium failed: $(cat "$base/stderr")"
			expect_eq "the other medium untouched" "$medium_b" "$(digest "${stage%/*}")"
			umount "${stage%/*}"
			expect_eq "record kept meanwhile" yes "$([ -e "$RECORDS/${stage##*.kvo-store-}" ] && echo yes)"
			recover || fail "recovery failed: $(cat "$base/stderr")"
			expect_eq "state after recovery" yes "$(case $(state_of) in old | new) echo yes ;; *) state_of ;; esac)"
			expect_eq "the user's files after recovery, each once" "$mine_n" "$(user_copies)"
			leftovers=$(stage_folders; find "${drives[@]}" -path '*/VST2 Plugins/*.kvo-store-*' -prune -print)
			expect_eq "left after recovery" "" "$leftovers"
			expect_eq "records after recovery" "" "$(ls "$RECORDS")"
		done
		echo "   [$shell] $sc: a crash before each of $calls calls, $(ls "$base/snapshots" | grep -c '^[0-9]') states"
	done
	rm -rf "$base/snapshots"
}

all_tests=(
	test_main_paths test_user_files test_refusals test_malformed_lists test_bad_input test_crashes
	test_hostile_drives test_recorded_stages test_drive_path_rule test_volume_ids test_standin_modes test_stale_locks test_recover_first
	test_live_run test_clear_unpinned test_store_gave_up
)
# media that come and go, /data that fills up, a stage swapped for a link mid-run
media_tests=(test_media test_data_faults test_link_swapped)

# KVO_TX_TESTS may name a subset, for example "test_crashes", or "media" for the media tests.
run_all_cases() {
	local t
	local tests=${KVO_TX_TESTS:-${all_tests[*]}}
	[ "$tests" != media ] || tests=${media_tests[*]}
	for t in $tests; do
		"$t"
	done
}
