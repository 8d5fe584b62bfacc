#!/bin/sh
# remove-store-plugin.sh STAGE TARGET UID [LIBRARY]
#        remove-store-plugin.sh --recover
#
# Uninstalls a plugin the store installed (and its sample library when LIBRARY is given), as root.
# The store starts it through systemd-run from its copy STAGE/apply.sh:
#   /usr/bin/systemd-run --unit=kvo-store-<24 hex> --collect /bin/sh STAGE/apply.sh STAGE TARGET UID [LIBRARY]
# Every line of STAGE/player-checksums must still match its file in TARGET before anything is removed; only those
# files are removed, and whatever else the folder holds stays there.
# The outcome is one sentence in /data/.kvo-store-transactions/<24 hex>.result, beside the stage's record; the MPC
# software is restarted only after a change, once the result exists.
#
# STAGE must be recorded by the store in /data/.kvo-store-transactions/<its 24 hex>, which names exactly that path
# and the token the store wrote into STAGE/stage-token; the transaction's record and journal are kept beside it, so
# nothing on a drive tells root what to do. The restart
# is always "systemctl restart mpc.service".
# With "--recover" in place of STAGE it only completes or undoes what killed runs of recorded stages left (the store
# asks for this, waiting for it, before it reads the drives to prepare anything) and changes nothing else.
#
# The build puts the shared transaction core in place of the line below, so each shipped script stands alone.

# @transaction-core@

check_arguments() {
	[ "$#" -eq 3 ] || [ "$#" -eq 4 ] || refuse "Uninstall request has the wrong number of arguments."
	check_target "$2" || refuse_place "$reason" "Plugin folder path contains a symbolic link." \
		"Plugin folder is not in VST2 Plugins on the stage drive."
	uid_text "$3" || refuse "Uninstall request has an invalid plugin id."
	if [ "$#" -eq 4 ]; then
		check_library "$4" || refuse_place "$reason" "Library folder path contains a symbolic link." \
			"Library folder is not KVO_Tavorin_Library in a drive root."
		marked_library "$4" || refuse "Library folder is not a store library."
		absent "$(library_aside "$4" "$stage")" || refuse "Library folder cannot be set aside."
	fi
}

# Removes only what was confirmed: the files listed at confirmation must be unchanged.
check_installed() {
	real_dir "$1" || refuse "Plugin is no longer installed."
	if [ -e "$1/.kvo-managed" ] || [ -L "$1/.kvo-managed" ]; then
		real_file "$1/.kvo-managed" || refuse "Installed plugin id differs from the uninstall request."
		read_marker "$1/.kvo-managed"
		[ "$marker1" = "$2" ] || refuse "Installed plugin id differs from the uninstall request."
	fi
	if ! verify_tree "$1" "$stage/player-checksums" lenient ""; then
		[ "$reason" = malformed ] && refuse "Uninstall checksum list is malformed."
		refuse "Plugin files changed since uninstall was confirmed."
	fi
	# the store confirmed a folder of plain files and folders only; the files it keeps are moved back by name
	if [ -n "$(find "$1" ! -type f ! -type d)" ] || [ -n "$(find "$1" -name "*$nl*")" ]; then
		refuse "Plugin files changed since uninstall was confirmed."
	fi
}

# True when the folder holds a file its removal list does not name: the user's, which stays.
keeps_files() {
	(cd "$1" && find . -type f) | sed 's|^\./||' | grep -v -x -e .kvo-managed -e .kvo-files >"$scratch/installed-files"
	[ -n "$(awk 'NR == FNR { listed[substr($0, 67)] = 1; next } !($0 in listed)' "$2" "$scratch/installed-files")" ]
}

interrupted_sentence="Uninstall was interrupted. Keep the drive connected and retry."

swap_failed() {
	undo_run "Could not remove the plugin. Nothing was changed." "$interrupted_sentence"
}

main() {
	begin_run "$1"
	check_arguments "$@"
	target=$2
	library=${4-}
	check_installed "$target" "$3"
	# the ROM player goes whole or not at all: while any of its files stays, so does the library it names
	kept_library=
	if [ -n "$library" ] && keeps_files "$target" "$stage/player-checksums"; then
		library=
		kept_library=1
	fi
	step checked

	library_volume=
	[ -z "$library" ] || library_volume=$(drive_volume "${library%/*}")
	write_record remove "$target" "$library" no "" "$library_volume" || refuse "Cannot record the uninstall transaction."
	settled || refuse "$interrupted_sentence"
	journal begin || refuse "Cannot record the uninstall transaction."
	step begun
	move "$target" "$stage/removed" || swap_failed
	step target-aside
	if [ -n "$library" ]; then
		move "$library" "$(library_aside "$library" "$stage")" || swap_failed
		step library-aside
	fi
	# both moves are on their media before the journal says committed; a medium gone now leaves it to recovery
	settled || interrupted "$interrupted_sentence"
	journal committed || swap_failed
	step committed
	# a library of gigabytes is deleted only once the result is out, so the store never times out waiting on it;
	# the user's files are back in place, on the medium, before the result says so
	if ! medium_in_place || ! roll_forward "$stage" later || ! settled; then
		# the journal stays committed and the stage keeps what was set aside: the next recovery puts the user's
		# files back, and nothing deletes them before that
		write_result "Plugin removed. Your files are kept; reconnect the drive to the MPC and start the store to restore them."
		drop_lock
		restart_mpc
		exit 1
	fi
	step cleaned

	kept=
	real_dir "$target" && kept=' Your files stay.'
	if [ -n "$library" ]; then
		write_result "Plugin and its library removed.$kept Restarting MPC."
	elif [ -n "$kept_library" ]; then
		write_result "Plugin removed. Your files and its library stay. Restarting MPC."
	else
		write_result "Plugin removed.$kept Restarting MPC."
	fi
	step result-written
	# the journal stays committed until the library is gone from its medium, so the next recovery deletes the rest
	if library_medium_in_place && drop_library_aside "$stage" && settled; then
		step library-dropped
		if journal finished; then
			step finished
			clear_stage
		fi
	else
		say "cannot delete the removed library yet"
	fi
	drop_lock
	restart_mpc
	step restarted
	exit 0
}

main "$@"
