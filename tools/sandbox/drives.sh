# shellcheck shell=bash
# shellcheck disable=SC2154 # work, here, fail and bind_file come from kvo-sandbox.sh
# kvo-sandbox, drive half: sourced by kvo-sandbox.sh, inside the private mount namespace. Each
# description line below is handled when it is read, so a line can only name drives of earlier
# lines. PATH words take "\040" for a space, as the mount table writes it.
#
#   drive PATH [size=MiB] [exfat] [ro] [noexec] [from=DRIVE] [device=tmpfs]
#        a mounted drive at PATH ("/nvme", "/sdcard", "/media/NAME", ...): a bind mount of a fresh
#        folder; a loop-mounted ext4 image of MiB where free space matters; the folder of an
#        earlier DRIVE mounted again; or a tmpfs, whose device is not under /dev/.
#        exfat: an SD card or stick as MPC users format them, an exFAT image (64 MiB unless size=
#        says) on a loop device mounted through FUSE (the kernel here has no exFAT driver): names
#        are case-blind, symbolic links are refused, two folders cannot be swapped in one rename.
#        Its mount table line reads "/dev/loopN PATH fuseblk rw,nosuid,nodev,...". Needs real root,
#        exfatprogs and exfat-fuse.
#   linked PATH TARGET
#        a drive mounted at PATH (under a folder of its own, such as /media/hub/usb) that is then
#        reached only through a symbolic link to TARGET
#   unplug PATH                          the drive at PATH is lazily unmounted
#   medium PATH NAME [size=MiB]
#        the medium NAME (an ext4 image of MiB, 100 unless size= says, made the first time it is
#        named, with a volume UUID of its own) mounted at PATH in place of whatever was there, which
#        is lazily unmounted as a card pulled out; NAME "-" leaves PATH with nothing mounted. Between
#        two of its steps the command swaps media the same way with "$KVO_SANDBOX_MEDIUM PATH NAME",
#        so that every SD card can be a different one at /sdcard. Needs loop devices.
#   plugin DRIVE SLUG [version=V] [uid=HEX] [marker=yes|no|crlf|stray] [json=ok|none|huge|binary|link|folder]
#        an installed plugin: DRIVE/VST2 Plugins/<its folder> with "plugin.json" and a managed
#        marker (uid defaults to the product's, version to 1.0.0)
#   store DRIVE [version=V]              the build's product folder ($KVO_PRODUCT_DIR) copied to
#                                        DRIVE/VST2 Plugins, for a module that runs from a drive;
#                                        with a version, the managed marker of an installed store
#   data [ro]                            /data over a fresh folder, read-only when asked
#   systemd-run [start|fail|hang]        the stand-in bound over /usr/bin/systemd-run; it records
#                                        its calls in $SYSTEMD_RUN_STANDIN_DIR/calls, and the mode
#                                        can be changed later in $SYSTEMD_RUN_STANDIN_DIR/mode
#   restart                              the MPC's restart after a transaction: the transaction
#                                        scripts' fixed "systemctl restart mpc.service" (systemctl
#                                        is always a stand-in here, which restarts nothing without
#                                        this line) leaves a request in $KVO_SANDBOX_RESTART, and
#                                        kvo-host closes the store and loads it again from the same path
#                                        (kvo-host "wait-restart [MS]"; kvohost::waitRestart)
#
# Folders under /media are made on a private tmpfs; the other mount points ("/nvme", "/data",
# ...) are made on the sandbox's own root.

drives_work=$work/drives
media_private=

# Exit status for "cannot run here", which the tests read as a skip.
unavailable() {
	echo "kvo-sandbox: $*" >&2
	exit 77
}

decode_path() {
	printf '%s' "${1//\\040/ }"
}

# A mount point, on the private /media or made where it belongs.
mount_point() {
	if [[ $1 == /media/* ]] && [ -z "$media_private" ]; then
		mount -t tmpfs kvo-media /media
		media_private=1
	fi
	mkdir -p "$1" 2>/dev/null || fail "cannot make the mount point $1 (needs root)"
}

# The folder a drive's files live in, named after its mount point.
backing_folder() {
	local name=${1//\//_}
	mkdir -p "$drives_work/$name"
	echo "$drives_work/$name"
}

sandbox_line_drive() {
	[ $# -ge 1 ] || fail "drive needs a mount point"
	local point size="" from="" device="" exfat="" options=() option
	point=$(decode_path "$1")
	shift
	for option in "$@"; do
		case $option in
		size=*) size=${option#size=} ;;
		from=*) from=$(decode_path "${option#from=}") ;;
		device=tmpfs) device=tmpfs ;;
		exfat) exfat=1 ;;
		ro | noexec) options+=("$option") ;;
		*) fail "unknown drive option $option" ;;
		esac
	done
	mount_point "$point"
	local extra
	extra=$(IFS=,; echo "${options[*]}")
	if [ -n "$exfat" ]; then
		mount_exfat "$point" "${size:-64}" "$extra"
		return
	fi
	if [ -n "$size" ]; then
		local image=$drives_work/${point//\//_}.img
		mkdir -p "$drives_work"
		truncate -s "${size}M" "$image"
		mkfs.ext4 -q -F "$image" || fail "cannot make an ext4 image for $point"
		mount -o "loop${extra:+,$extra}" "$image" "$point" 2>/dev/null || unavailable "no loop devices for $point"
		return
	fi
	if [ "$device" = tmpfs ]; then
		mount -t tmpfs ${extra:+-o "$extra"} kvo-tmpfs "$point"
		return
	fi
	local source
	if [ -n "$from" ]; then
		source=$(backing_folder "$from")
	else
		source=$(backing_folder "$point")
	fi
	mount --bind "$source" "$point"
	[ -z "$extra" ] || mount -o "remount,bind,$extra" "$point"
}

mount_exfat() { # point MiB options
	local image=$drives_work/${1//\//_}.img loop
	command -v mkfs.exfat >/dev/null || unavailable "exFAT drives need mkfs.exfat (exfatprogs)"
	command -v mount.exfat-fuse >/dev/null || unavailable "exFAT drives need mount.exfat-fuse (exfat-fuse)"
	[ -c /dev/fuse ] || unavailable "exFAT drives need /dev/fuse"
	mkdir -p "$drives_work"
	truncate -s "$2M" "$image"
	mkfs.exfat "$image" >/dev/null || fail "cannot make an exFAT image for $1"
	loop=$(losetup --find --show "$image" 2>/dev/null) || unavailable "no loop devices for $1"
	if ! mount.exfat-fuse "$loop" "$1"; then
		losetup -d "$loop"
		fail "cannot mount the exFAT image at $1"
	fi
	# Detached while the FUSE process holds it, the loop device frees itself once that process ends.
	losetup -d "$loop"
	# FUSE passes no noexec to the kernel, so ro and noexec are set on the mount afterwards.
	[ -z "$3" ] || mount -o "remount,bind,$3" "$1"
}

sandbox_line_linked() {
	[ $# -eq 2 ] || fail "linked needs a mount point and a link target"
	local point target parent
	point=$(decode_path "$1")
	target=$(decode_path "$2")
	parent=$(dirname "$point")
	sandbox_line_drive "$1"
	mount -t tmpfs kvo-links "$parent"
	ln -s "$target" "$point"
}

sandbox_line_unplug() {
	umount -l "$(decode_path "$1")"
}

sandbox_line_medium() {
	[ $# -ge 2 ] || fail "medium needs a mount point and a name"
	local point size=100 option status=0
	point=$(decode_path "$1")
	for option in "${@:3}"; do
		case $option in
		size=*) size=${option#size=} ;;
		*) fail "unknown medium option $option" ;;
		esac
	done
	mount_point "$point"
	bash "$here/medium.sh" "$drives_work/media" "$point" "$2" "$size" || status=$?
	[ "$status" != 77 ] || unavailable "no loop devices for $point"
	[ "$status" = 0 ] || fail "cannot mount the medium $2 at $point"
}

# Folder and uid of the products that can be installed.
product_row() {
	case $1 in
	tavorin) echo "KVO - VST - KVO Tavorin|51575456" ;;
	velbo) echo "KVO - VST - KVO Velbo|51575642" ;;
	drovik) echo "KVO - VST - KVO Drovik|51447276" ;;
	pell) echo "KVO - VST - Pell Racks|5157504c" ;;
	ferrow) echo "KVO - VST - KVO Ferrow|51574652" ;;
	*) fail "no installable product $1" ;;
	esac
}

sandbox_line_plugin() {
	[ $# -ge 2 ] || fail "plugin needs a drive and a product"
	local drive row folder uid version=1.0.0 marker=yes json=ok option
	drive=$(decode_path "$1")
	row=$(product_row "$2")
	uid=${row#*|}
	shift 2
	for option in "$@"; do
		case $option in
		version=*) version=${option#version=} ;;
		uid=*) uid=${option#uid=} ;;
		marker=*) marker=${option#marker=} ;;
		json=*) json=${option#json=} ;;
		*) fail "unknown plugin option $option" ;;
		esac
	done
	folder="$drive/VST2 Plugins/${row%|*}"
	mkdir -p "$folder"
	case $json in
	ok) printf '{"uid": "0x%s", "version": "%s"}\n' "$uid" "$version" >"$folder/plugin.json" ;;
	huge) { printf '{"uid": "0x%s", "version": "%s", "pad": "' "$uid" "$version"; head -c 9000 /dev/zero | tr '\0' x; printf '"}'; } >"$folder/plugin.json" ;;
	binary) head -c 512 /dev/urandom >"$folder/plugin.json" ;;
	link)
		printf '{"uid": "0x%s", "version": "%s"}\n' "$uid" "$version" >"$drives_work/outside.json"
		ln -s "$drives_work/outside.json" "$folder/plugin.json"
		;;
	folder) mkdir -p "$folder/plugin.json" ;;
	none) ;;
	*) fail "unknown plugin.json kind $json" ;;
	esac
	case $marker in
	yes) printf '%s\n%s\n' "$uid" "$version" >"$folder/.kvo-managed" ;;
	crlf) printf '%s\r\n%s\r\n' "$uid" "$version" >"$folder/.kvo-managed" ;;
	stray) printf '%s\n%s\n\001\377stray' "$uid" "$version" >"$folder/.kvo-managed" ;;
	no) ;;
	*) fail "unknown marker kind $marker" ;;
	esac
}

sandbox_line_store() {
	[ $# -ge 1 ] || fail "store needs a drive"
	[ -d "${KVO_PRODUCT_DIR:-}" ] || fail "KVO_PRODUCT_DIR names no product folder"
	local plugins version="" option
	for option in "${@:2}"; do
		case $option in
		version=*) version=${option#version=} ;;
		*) fail "unknown store option $option" ;;
		esac
	done
	plugins="$(decode_path "$1")/VST2 Plugins"
	mkdir -p "$plugins"
	cp -r "$KVO_PRODUCT_DIR" "$plugins/"
	# A store the store installed carries its managed marker: its uid, then its version.
	[ -z "$version" ] || printf '51575354\n%s\n' "$version" >"$plugins/${KVO_PRODUCT_DIR##*/}/.kvo-managed"
}

sandbox_line_data() {
	local source
	mkdir -p /data 2>/dev/null || fail "cannot make /data (needs root)"
	source=$(backing_folder /data)
	mount --bind "$source" /data
	[ "${1:-}" != ro ] || mount -o remount,bind,ro /data
}

sandbox_line_systemd-run() {
	local mode=${1:-start}
	case $mode in
	start | fail | hang) ;;
	*) fail "systemd-run is start, fail or hang" ;;
	esac
	export SYSTEMD_RUN_STANDIN_DIR=$work/systemd-run
	mkdir -p "$SYSTEMD_RUN_STANDIN_DIR"
	echo "$mode" >"$SYSTEMD_RUN_STANDIN_DIR/mode"
	bind_file "$here/systemd-run-standin.sh" /usr/bin/systemd-run
}

sandbox_line_restart() {
	[ $# -eq 0 ] || fail "restart takes no options"
	export KVO_SANDBOX_RESTART=$work/restart
	: >"$KVO_SANDBOX_RESTART/restarts"
}

# The command's own swaps of media, named in the same folder as the description's.
printf '#!/bin/sh\nexec /bin/bash %s %s "$@"\n' "$here/medium.sh" "$drives_work/media" >"$work/medium"
chmod 755 "$work/medium"
export KVO_SANDBOX_MEDIUM=$work/medium

# systemctl is always the stand-in, so no test reaches the machine's own service manager; its copy names the
# folder where restarts are asked for.
mkdir -p "$work/restart"
printf '#!/bin/sh\nexec /bin/sh %s %s "$@"\n' "$here/systemctl-standin.sh" "$work/restart" >"$work/systemctl"
chmod 755 "$work/systemctl"
bind_file "$work/systemctl" /usr/bin/systemctl

# Whatever the command left running in this mount namespace (transactions the stand-in started
# detached, a stand-in told to hang) is stopped by its id before the sandbox cleans up. It hands
# on the status it was called with, which cleanup reads as the command's.
drives_sweep() {
	local status=$? entry pid
	for entry in /proc/[0-9]*; do
		pid=${entry#/proc/}
		[ "$pid" = $$ ] && continue
		[[ $entry/ns/mnt -ef /proc/$$/ns/mnt ]] && kill "$pid" 2>/dev/null
	done
	return "$status"
}
trap 'drives_sweep; cleanup' EXIT
