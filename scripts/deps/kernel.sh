# SPDX-License-Identifier: MIT
# What the fetch scripts share, sourced by power.sh, net.sh and fs.sh (its
# cache_keep alone): Debian's current amd64 kernel package, its
# uncompressed image for qemu's PVH entry point, and a cache of fetched
# files, one folder a version. Each function says what went wrong on
# standard error, naming $me, and returns 1.

# The name of the package that linux-image-amd64 stands for now.
kernel_package() {
	kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
	if [ -z "$kernel_pkg" ]; then
		apt-get update -qq >&2
		kernel_pkg=$(apt-cache depends linux-image-amd64 |
			sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
	fi
	[ -n "$kernel_pkg" ] && echo "$kernel_pkg" ||
		{ echo "$me: can't tell Debian's current kernel package" >&2; return 1; }
}

# Unpacks the kernel's ELF file from a compressed image, which is a small
# unpacker followed by the xz stream of that file, and checks that it has
# the PVH entry point qemu boots it through.
kernel_vmlinux() { # IMAGE OUT
	offset=$(LC_ALL=C grep -abo "$(printf '\3757zXZ')" "$1" | head -n 1 | cut -d: -f1)
	[ -n "$offset" ] || { echo "$me: no xz stream in $1" >&2; return 1; }
	tail -c +"$((offset + 1))" "$1" | xz -dc --single-stream >"$2"
	readelf -n "$2" | grep -q 'Xen.*0x00000012' ||
		{ echo "$me: $1 has no PVH entry point" >&2; return 1; }
}

# Puts the folder OUT, completely fetched, into CACHE as VERSION, makes it
# the current one, and removes the older complete ones (never the
# unfinished fetch TMP).
cache_keep() { # CACHE VERSION OUT TMP
	touch "$3/complete"
	rm -rf "${1:?}/$2"
	mv "$3" "$1/$2"
	ln -sfn "$2" "$1/current"
	for d in "$1"/*; do
		case $d in
		"$1/current" | "$1/$2" | "$4") ;;
		*) [ -f "$d/complete" ] && rm -rf "$d" ;;
		esac
	done
	return 0
}
