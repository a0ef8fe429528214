#!/bin/sh
# SPDX-License-Identifier: MIT
# Brings the Spectrum +3 ROMs that the plus3_rom test boots FUSE with. They
# come in Debian's spectrum-roms package, which is in the non-free section:
# it is fetched with an apt state of its own, so the system's sources and
# package lists stay as they are, and unpacked into a cache folder. The four
# +3 ROM files are pinned by their SHA-256 sums; a cache that already holds
# them is used as it is.
#
#	rom.sh		fill the cache unless it holds the right files
#	rom.sh --dir	print the cache folder
#	rom.sh --check	exit 0 if the cache holds the right files, else 1
#
# The folder is $VELTROP_ROM_DIR if that is set, otherwise
# /var/cache/veltrop/spectrum-roms for root and
# ${XDG_CACHE_HOME:-~/.cache}/veltrop/spectrum-roms for anyone else.
set -eu

if [ -n "${VELTROP_ROM_DIR:-}" ]; then
	dir=$VELTROP_ROM_DIR
elif [ "$(id -u)" -eq 0 ]; then
	dir=/var/cache/veltrop/spectrum-roms
else
	dir=${XDG_CACHE_HOME:-$HOME/.cache}/veltrop/spectrum-roms
fi

sums() {
	cat <<'SUMS'
841d54545c743a7202fb9b068534ed906a08cc657a19955ae20a8de5af8ab185  plus3-0.rom
6d6ccab28f255b01c8cd89ceab9e7b60247f4610471118092f290f6c7768b7e3  plus3-1.rom
c5590212a269117657ce611acbac582e41e9db87dc78db480da2615e413b2da6  plus3-2.rom
8ec5cb9fd7ec24a041800314bb5a2c99be02f7e50745194eb649ed6d9085bd1f  plus3-3.rom
SUMS
}

# Checks the four ROM files in folder $1 against their pinned sums.
good() {
	[ -d "$1" ] && (cd "$1" && sums | sha256sum --check --status --strict -) 2>/dev/null
}

case ${1:-} in
--dir)
	echo "$dir"
	exit 0
	;;
--check)
	good "$dir"
	exit
	;;
'') ;;
*)
	echo "usage: rom.sh [--dir | --check]" >&2
	exit 2
	;;
esac

if good "$dir"; then
	echo "rom.sh: the +3 ROMs are in $dir"
	exit 0
fi

parent=$(dirname "$dir")
mkdir -p "$parent"
# The work folder sits beside the cache, so the finished folder is renamed
# into place whole.
tmp=$(mktemp -d "$parent/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM
mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/deb" "$tmp/roms"

# The non-free section of the archive that the system takes this release's
# main section from.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "rom.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
	awk -v c="$codename" '$2 == c && $3 == "main" { print $1; exit }')
[ -n "$uri" ] || uri=http://deb.debian.org/debian/
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ -f "$keyring" ]; then
	echo "deb [signed-by=$keyring] $uri $codename non-free" >"$tmp/sources.list"
else
	echo "deb $uri $codename non-free" >"$tmp/sources.list"
fi

# Dir::Etc::sourceparts=/dev/null keeps the system's sources.list.d out.
set -- -q -o Dir::Etc::sourcelist="$tmp/sources.list" \
	-o Dir::Etc::sourceparts=/dev/null \
	-o Dir::State::Lists="$tmp/lists" -o Dir::Cache="$tmp/cache" \
	-o APT::Sandbox::User="$(id -un)"
echo "rom.sh: fetching spectrum-roms from $uri $codename non-free"
apt-get "$@" update >"$tmp/update.log" 2>&1 ||
	{ cat "$tmp/update.log" >&2; echo "rom.sh: apt-get update failed" >&2; exit 1; }
(cd "$tmp/deb" && apt-get "$@" download spectrum-roms) >"$tmp/download.log" 2>&1 ||
	{ cat "$tmp/download.log" >&2; echo "rom.sh: apt-get download failed" >&2; exit 1; }
for deb in "$tmp"/deb/spectrum-roms_*.deb; do
	dpkg-deb -x "$deb" "$tmp/x"
done
for n in 0 1 2 3; do
	cp "$tmp/x/usr/share/spectrum-roms/plus3-$n.rom" "$tmp/roms/" || exit 1
done
# The ROMs' terms of distribution go along with them.
cp "$tmp/x/usr/share/doc/spectrum-roms/copyright" "$tmp/roms/" 2>/dev/null || :
if ! good "$tmp/roms"; then
	(cd "$tmp/roms" && sums | sha256sum --check -) >&2 || :
	echo "rom.sh: the fetched +3 ROMs are not the pinned ones" >&2
	exit 1
fi
chmod 755 "$tmp/roms"
rm -rf "$dir"
mv "$tmp/roms" "$dir"
echo "rom.sh: the +3 ROMs are in $dir"
