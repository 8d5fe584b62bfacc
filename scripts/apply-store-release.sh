#!/bin/sh
# apply-store-release.sh STAGE TARGET UID VERSION EXPECTED [LIBRARY]
#        apply-store-release.sh --recover
#
# Installs, updates or reinstalls a plugin (or the store itself) from a verified stage, as root.
# The store starts it through systemd-run from its copy STAGE/apply.sh:
#   /usr/bin/systemd-run --unit=kvo-store-<24 hex> --collect /bin/sh STAGE/apply.sh STAGE TARGET UID VERSION EXPECTED [LIBRARY]
# EXPECTED is "fresh", the installed version, or "tavorin-" and the installed player version.
# The outcome is one sentence in /data/.kvo-store-transactions/<24 hex>.result, beside the stage's record; the MPC
# software is restarted only after a change, once the result exists.
# A staged library (STAGE/library) comes with STAGE/library-checksums and STAGE/library-sizes, the latter one line per
# file in the same order: the size in decimal bytes, two spaces, the path relative to the library, a line feed.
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

# Three dot-separated fields of 1 to 6 decimal digits.
version_text() {
	case $1 in
	*[!0-9.]* | .* | *. | *..* | *.*.*.*) return 1 ;;
	*.*.*) ;;
	*) return 1 ;;
	esac
	vt_a=${1%%.*}
	vt_c=${1##*.}
	vt_b=${1#"$vt_a".}
	vt_b=${vt_b%."$vt_c"}
	[ "${#vt_a}" -le 6 ] && [ "${#vt_b}" -le 6 ] && [ "${#vt_c}" -le 6 ]
}

tree_sentence() {
	case $reason in
	malformed) printf '%s' "$1 checksum list is malformed." ;;
	missing) printf '%s' "$1 is missing from the stage." ;;
	special) printf '%s' "$1 holds a link or special file." ;;
	unlisted) printf '%s' "$1 holds an unlisted file." ;;
	no-sizes) printf '%s' "$1 size list is missing." ;;
	bad-sizes) printf '%s' "$1 size list is malformed." ;;
	lost) printf '%s' "$1 is missing a listed file." ;;
	size) printf '%s' "$1 file does not match its size." ;;
	*) printf '%s' "$1 file does not match its checksum." ;;
	esac
}

# Checks a size list: "<decimal size>  <relative path>" lines, each ended by a line feed, naming exactly the files
# of the checksum list $2, in its order.
check_sizes() {
	real_file "$1" || { reason=no-sizes; return 1; }
	reason=bad-sizes
	[ -s "$1" ] || return 1
	[ -z "$(tail -c 1 "$1")" ] || return 1
	awk -v sums="$2" '
		{
			cut = index($0, "  ")
			size = substr($0, 1, cut - 1)
			if (cut < 2 || size ~ /[^0-9]/ || size ~ /^0./ || length(size) > 15 ||
				(getline line <sums) <= 0 || substr(line, 67) != substr($0, cut + 2)) {
				bad = 1
				exit
			}
		}
		END {
			if (!bad && (getline line <sums) > 0) bad = 1
			exit bad
		}' "$1"
}

# Checks a staged library by its file list and each file's size: every listed file is there as a regular file
# reached without links, nothing else is, and nothing is a link or special file. The content is not hashed again,
# so a file changed in place that keeps its size passes: the store hashed each file as it extracted it from the
# archive whose digest is signed, and hashing up to 2 GiB again on the MPC's processor and card takes longer than
# the store waits for the result. What can happen to the stage since (a torn or truncated file, a lost or stray
# file) shows in the list and the sizes; the lists lie unsigned in the same stage, so hashing against them would
# not stop anyone who can write there either. One find and one awk, whatever the number of files.
check_library_tree() {
	lt_dir=$1
	check_list "$2" "" || { reason=malformed; return 1; }
	check_sizes "$3" "$2" || return 1
	real_dir "$lt_dir" || { reason=missing; return 1; }
	lt_found=$(find "$lt_dir" -exec stat -c '%f %s %n' {} +) || { reason=lost; return 1; }
	reason=$(printf '%s\n' "$lt_found" | awk -v sizes="$3" -v top="$lt_dir" -v dir="$lt_dir/" '
		BEGIN {
			while ((getline line <sizes) > 0) {
				cut = index(line, "  ")
				want[substr(line, cut + 2)] = substr(line, 1, cut - 1)
				listed++
			}
		}
		# "<mode in hex> <size> <path>"; a name holding a line feed leaves a line without that form
		{
			cut = index($0, " ")
			mode = substr($0, 1, cut - 1)
			rest = substr($0, cut + 1)
			cut = index(rest, " ")
			size = substr(rest, 1, cut - 1)
			path = substr(rest, cut + 1)
			# the library folder itself, checked before
			if (path == top) next
			if (length(mode) != 4 || cut == 0 || substr(path, 1, length(dir)) != dir) {
				verdict = "unlisted"
				exit
			}
			path = substr(path, length(dir) + 1)
			# the file type is the mode above its twelve permission bits: 4 a folder, 8 a regular file
			type = substr(mode, 1, 1)
			if (type == "4") next
			if (type != "8") {
				verdict = "special"
				exit
			}
			if (!(path in want)) {
				verdict = "unlisted"
				exit
			}
			if (want[path] != size) {
				verdict = "size"
				exit
			}
			delete want[path]
			found++
		}
		END {
			if (verdict == "" && found != listed) verdict = "lost"
			print verdict
		}')
	[ -z "$reason" ]
}

check_arguments() {
	[ "$#" -eq 5 ] || [ "$#" -eq 6 ] || refuse "Install request has the wrong number of arguments."
	check_target "$2" || refuse_place "$reason" "Install folder path contains a symbolic link." \
		"Install folder is not in VST2 Plugins on the stage drive."
	uid_text "$3" || refuse "Install request has an invalid plugin id."
	version_text "$4" || refuse "Install request has an invalid version."
	case $5 in
	fresh) ;;
	tavorin-*) version_text "${5#tavorin-}" || refuse "Install request has an invalid installed state." ;;
	*) version_text "$5" || refuse "Install request has an invalid installed state." ;;
	esac
	if [ "$#" -eq 6 ]; then
		check_library "$6" || refuse_place "$reason" "Library folder path contains a symbolic link." \
			"Library folder is not KVO_Tavorin_Library in a drive root."
	fi
}

# The target must still be exactly what the store saw when it prepared the release.
check_installed() {
	target=$1
	case $2 in
	fresh)
		# a folder an uninstall left holding only the user's files is no install; the new one joins them
		absent "$target" || { real_dir "$target" && absent "$target/.kvo-managed" && absent "$target/plugin.json"; } ||
			refuse "A plugin folder appeared since the release was prepared."
		;;
	tavorin-*)
		[ -d "$target" ] || refuse "Installed player is missing."
		verify_tree "$target" "$here/previous-player-checksums" lenient "" ||
			refuse "Installed player files changed since the release was prepared."
		;;
	*)
		ci_marker="$target/.kvo-managed"
		{ [ -d "$target" ] && real_file "$ci_marker"; } || refuse "Installed plugin is no longer a managed install."
		read_marker "$ci_marker"
		[ "$marker1" = "$3" ] || refuse "Installed plugin id changed since the release was prepared."
		[ "$marker2" = "$2" ] || refuse "Installed version changed since the release was prepared."
		;;
	esac
}

# The staged marker is exactly the two lines uid and version, each ended by a line feed.
exact_marker() {
	small_file "$1" 4096 || return 1
	em_n=0
	em_ok=1
	while IFS= read -r em_line; do
		em_n=$((em_n + 1))
		case $em_n in
		1) [ "$em_line" = "$2" ] || em_ok= ;;
		2) [ "$em_line" = "$3" ] || em_ok= ;;
		*) em_ok= ;;
		esac
	done <"$1"
	[ -n "$em_ok" ] && [ "$em_n" = 2 ] && [ -z "$em_line" ]
}

check_staged() {
	verify_tree "$here/player" "$here/checksums" strict .kvo-managed || refuse "$(tree_sentence "Staged release")"
	cs_marker="$here/player/.kvo-managed"
	exact_marker "$cs_marker" "$1" "$2" || refuse "Staged marker does not match the release."
}

# A staged library moves to LIBRARY; without one, LIBRARY must already hold the library the player will use.
check_library_plan() {
	move_library=no
	if [ -e "$here/library" ] || [ -L "$here/library" ] || [ -e "$here/library-checksums" ] ||
		[ -e "$here/library-sizes" ]; then
		[ -n "$1" ] || refuse "Staged library has no destination."
		[ "${1%/*}" = "$drive" ] || refuse "Library folder must be on the plugin's drive."
		absent "$1" || refuse "Library folder already exists."
		check_library_tree "$here/library" "$here/library-checksums" "$here/library-sizes" ||
			refuse "$(tree_sentence "Staged library")"
		[ -f "$here/library/.kvo-tavorin-library" ] || refuse "Staged library is not marked."
		move_library=yes
	elif [ -n "$1" ]; then
		marked_library "$1" || refuse "Library folder is missing."
	fi
}

# The files of the installed folder $1 that are the user's, one relative path a line: every one that is neither
# listed with the same content by the install's record $2 (the release's checksum lines, when the record is sound)
# nor shipped with the same content by the release being installed. Without a sound record an edited factory file
# is thus the user's, and a file the new release ships unchanged loses no byte when it is not kept twice; only what
# makes the folder a plugin is the plugin's by its name: the discovery file "plugin.json", as an uninstall takes it,
# and a module at the top that the release replaces by one of that name. The store's own records are never the
# user's.
user_files() {
	list_below "$1" "$scratch/installed-files" ! -type d || return 1
	uf_record=$2
	uf_byname=
	check_list "$uf_record" "" || { uf_record=/dev/null; uf_byname=1; }
	# only the regular files a list names need hashing (a link is never read through); the rest are the user's
	list_below "$1" "$scratch/installed-regular" -type f || return 1
	awk 'NR == FNR { listed[substr($0, 67)] = 1; next } ($0 in listed)' "$uf_record" "$here/checksums" \
		"$scratch/installed-regular" >"$scratch/installed-listed" || return 1
	hash_batches "$1" "$scratch/installed-listed" keeping sum >"$scratch/installed-checksums" || return 1
	awk -v record="$uf_record" -v release="$here/checksums" -v now="$scratch/installed-checksums" -v byname="$uf_byname" '
		BEGIN {
			while ((getline line <record) > 0) factory[substr(line, 67)] = substr(line, 1, 64)
			while ((getline line <release) > 0) shipped[substr(line, 67)] = substr(line, 1, 64)
			while ((getline line <now) > 0) {
				path = substr(line, 67)
				hash = substr(line, 1, 64)
				same[path] = (factory[path] == hash || shipped[path] == hash)
			}
		}
		!same[$0] && !(byname && ($0 == "plugin.json" || (($0 in shipped) && $0 ~ /^[^\/]*\.so$/)))' \
		"$scratch/installed-files"
}

# Where a user's file goes in the new folder: its own name, or beside a file of that name the release ships (or one
# already given to another of the user's files), as "NAME (yours).EXT", then "NAME (yours 2).EXT" and so on. Names
# given are compared case-blind, as exFAT compares them.
kept_name() {
	kn_dir=
	case $1 in */*) kn_dir=${1%/*}/ ;; esac
	kn_base=${1##*/}
	kn_ext=
	case $kn_base in ?*.*) kn_ext=.${kn_base##*.} kn_base=${kn_base%.*} ;; esac
	kn_name=$1
	kn_n=1
	while [ -e "$here/player/$kn_name" ] || [ -L "$here/player/$kn_name" ] ||
		grep -Fxqi -e "$kn_name" "$scratch/kept-names"; do
		kn_suffix=" (yours)"
		[ "$kn_n" -gt 1 ] && kn_suffix=" (yours $kn_n)"
		kn_name="$kn_dir$kn_base$kn_suffix$kn_ext"
		kn_n=$((kn_n + 1))
	done
	printf '%s' "$kn_name"
}

# Adds one of the user's files to the plan of moves under the name kept_name gives it, with its folders made in the
# staged folder; a kept name too long for a drive's name limit refuses here, before anything moves.
plan_move() { # path
	pm_to=$(kept_name "$1")
	[ "$(printf '%s' "${pm_to##*/}" | wc -c | tr -d ' ')" -le 255 ] || return 1
	case $pm_to in */*) mkdir -p "$here/player/${pm_to%/*}" || return 1 ;; esac
	printf '%s\n' "$pm_to" >>"$scratch/kept-names" && printf '%s\n%s\n' "$1" "$pm_to" >>"$scratch/moves"
}

# Plans the moves of the user's files and folders of the installed folder $1 into the new one: $scratch/moves
# holds, for each file, its path there and its kept path in the new folder, one a line; the user's folders are made
# in the staged folder now. Nothing outside the stage changes yet, so a failure here changes nothing installed. The install's record is its ".kvo-files", else the list
# $2 the store verified (the ROM player's); with $3 "all" every file is the user's (a folder an uninstall left).
# Sets kept when any file is the user's, and cu_failed to the file that cannot be kept.
plan_user_files() {
	kept=
	cu_failed=
	cu_record="$1/.kvo-files"
	check_list "$cu_record" "" || [ ! -e "$2" ] || cu_record=$2
	[ "$3" = all ] && cu_record=/dev/null
	# a name with a line feed cannot be listed one a line; it is named, shown with "?" for the line feed
	cu_failed=$(cd "$1" && find . -name "*$nl*" -print -quit | sed 's|^\./||' | tr '\n' '?') || return 1
	cu_failed=${cu_failed%?}
	[ -z "$cu_failed" ] || return 1
	if [ "$3" = all ]; then
		list_below "$1" "$scratch/user-files" ! -type d || return 1
	else
		user_files "$1" "$cu_record" >"$scratch/user-files" || return 1
	fi
	: >"$scratch/user-renamed"
	: >"$scratch/kept-names"
	: >"$scratch/moves"
	# the files that keep their names go first, so a renamed one never takes the name of another of the user's
	while IFS= read -r cu_path; do
		[ -n "$cu_path" ] || continue
		cu_failed=$cu_path
		no_links_below "$1" "$(folder_of "$cu_path")" || return 1
		kept=1
		if [ -e "$here/player/$cu_path" ] || [ -L "$here/player/$cu_path" ]; then
			printf '%s\n' "$cu_path" >>"$scratch/user-renamed"
		else
			plan_move "$cu_path" || return 1
		fi
	done <"$scratch/user-files"
	while IFS= read -r cu_path; do
		cu_failed=$cu_path
		plan_move "$cu_path" || return 1
	done <"$scratch/user-renamed"
	cu_failed=
	# an empty folder is the user's (a release ships none), kept as it is
	list_below "$1" "$scratch/user-folders" -mindepth 1 -type d -empty || return 1
	while IFS= read -r cu_path; do
		cu_failed=$cu_path
		no_links_below "$1" "$cu_path" || return 1
		mkdir -p "$here/player/$cu_path" || return 1
	done <"$scratch/user-folders"
	cu_failed=
}

# Writes a list already in a file beside the records, compared whole before it replaces the old one, as put_file.
put_list() { # file destination
	rm -f "$2.tmp" && cp "$1" "$2.tmp" && cmp -s "$1" "$2.tmp" && mv -f "$2.tmp" "$2"
}

# Moves one of the user's files from the old folder into the new one. Both lie on the stage's file system, so this is
# a rename: nothing is copied and no copy can be bad. Should a rename fail anyway with the medium in place, the file
# is copied, flushed and read back against the original before the original goes.
move_user_file() { # from to
	absent "$2" || return 1
	# each rename is flushed before the next, as every move is: a power cut leaves at most one half done on exFAT
	if mv "$1" "$2" 2>/dev/null; then
		flush "$2"
		return
	fi
	# reading a FIFO or device could block; such a file only ever moves by rename
	{ [ -f "$1" ] || [ -L "$1" ]; } && medium_in_place || return 1
	rm -f "$2"
	cp -P -p "$1" "$2" && flush "$2" || return 1
	if [ -L "$1" ]; then
		[ "$(readlink "$1")" = "$(readlink "$2")" ] || return 1
	else
		cmp -s "$1" "$2" || return 1
	fi
	rm -f "$1"
}

# Moves the user's files as planned from the old folder $1, set aside, into the new one at $2. The plan is on the
# device's storage, beside the transaction's record, before the first file moves, so recovery puts each one back
# wherever a run stops. Both folders lie in "VST2 Plugins", never in the stage: a stage deleted on a computer while
# the card was away holds none of the user's files.
move_user_files() { # old new
	while IFS= read -r mu_from && IFS= read -r mu_to; do
		cu_failed=$mu_from
		move_user_file "$1/$mu_from" "$2/$mu_to" || return 1
		step user-file-moved
	done <"$scratch/moves"
	cu_failed=
}

# Why the user's files could not be kept: the file to act on when one is known.
keep_refusal() {
	if [ -n "$cu_failed" ]; then
		printf '%s' "Nothing was changed: rename or move '$cu_failed' out of the plugin folder, then tap Apply + Restart."
	else
		printf '%s' "Your files in the plugin folder could not be kept. Nothing was changed."
	fi
}

interrupted_sentence="Install was interrupted. Keep the drive connected and retry."

swap_failed() {
	undo_run "Could not move the new files into place. Nothing was changed." "$interrupted_sentence"
}

main() {
	begin_run "$1"
	check_arguments "$@"
	target=$2
	uid=$3
	version=$4
	expected=$5
	library=${6-}
	check_installed "$target" "$expected" "$uid"
	check_staged "$uid" "$version"
	check_library_plan "$library"
	step checked

	previous=no
	kept=
	: >"$scratch/moves"
	if [ -e "$target" ]; then
		previous=yes
		cu_all=
		[ "$expected" = fresh ] && cu_all=all
		plan_user_files "$target" "$here/previous-player-checksums" "$cu_all" ||
			refuse "$(keep_refusal)"
	fi
	step planned
	# the plan of the user's moves is written before the record that makes recovery read it, and flushed with it
	# before the first move
	if [ -s "$scratch/moves" ]; then
		put_list "$scratch/moves" "$(record_of "$stage_id").moves" || refuse "Cannot record the install transaction."
	fi
	write_record apply "$target" "$library" "$move_library" "$previous" "" ||
		refuse "Cannot record the install transaction."
	settled || refuse "$interrupted_sentence"
	journal begin || refuse "Cannot record the install transaction."
	step begun
	# the library goes first, so the new player is never without it
	if [ "$move_library" = yes ]; then
		move "$here/library" "$library" || swap_failed
		step library-in
	fi
	# aside, not away: until the new folder is in, the old one stays loadable under another name
	if [ "$previous" = yes ]; then
		move "$target" "$(target_aside "$target" "$stage")" || swap_failed
		step target-aside
	fi
	move "$here/player" "$target" || swap_failed
	step player-in
	# the user's files go from the old folder into the new one; a failure puts back whatever moved
	if [ "$previous" = yes ] && ! move_user_files "$(target_aside "$target" "$stage")" "$target"; then
		undo_run "$(keep_refusal)" "$interrupted_sentence"
	fi
	step carried
	# then the old folder goes out of the host's sight: two copies of one plugin stay visible only while the user's
	# files move, each by one rename
	if [ "$previous" = yes ]; then
		move "$(target_aside "$target" "$stage")" "$here/previous" || swap_failed
		step aside-hidden
	fi
	# every move is on the medium before the journal says committed; a medium gone now leaves it to recovery
	settled || interrupted "$interrupted_sentence"
	journal committed || swap_failed
	step committed

	[ -n "$kept" ] && kept=' Your files stay.'
	case $expected in
	fresh) done_sentence="Installed version $version.$kept" ;;
	"$version" | "tavorin-$version") done_sentence="Reinstalled version $version.$kept" ;;
	*) done_sentence="Updated to version $version.$kept" ;;
	esac
	# committed: the new folder is in; the old one waits for recovery should its medium leave now
	if ! medium_in_place || ! roll_forward "$stage" "$here" || ! settled; then
		write_result "$done_sentence Reconnect the drive to the MPC and start the store to finish."
		drop_lock
		restart_mpc
		exit 1
	fi
	step cleaned
	write_result "$done_sentence Restarting MPC."
	step result-written
	if journal finished; then
		step finished
		clear_stage
	fi
	drop_lock
	restart_mpc
	step restarted
	exit 0
}

main "$@"
