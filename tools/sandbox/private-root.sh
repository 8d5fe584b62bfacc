# shellcheck shell=bash
# A root of one's own inside a private mount namespace: a tmpfs at ROOT holding the given empty
# top-level folders, every other top-level folder of the machine's root bound in, and the links
# beside them. Mount points made under it (/nvme, /sdcard, /data) never touch the machine's root.
#   make_private_root ROOT FOLDER...      (then: exec chroot ROOT ...)
make_private_root() {
	local root=$1 entry
	shift
	mount -t tmpfs -o mode=0755 kvo-root "$root" || return 1
	for entry in "$@"; do
		mkdir "$root/$entry" || return 1
	done
	for entry in /*; do
		if [ -e "$root$entry" ] || [ -L "$root$entry" ]; then
			continue
		elif [ -L "$entry" ]; then
			ln -s "$(readlink "$entry")" "$root$entry"
		elif [ -d "$entry" ]; then
			mkdir "$root$entry"
			mount --rbind "$entry" "$root$entry"
		fi
	done
}
