#!/bin/sh
# SPDX-License-Identifier: MIT
# Unpacks sshfs and OpenSSH's sftp server into a cache kept across runs,
# never installed: the file-system test mounts a folder through sshfs
# talking straight to the sftp server, with no ssh daemon or client.
#
#	$VELTROP_SSHFS_CACHE/current -> VERSION
#	VERSION/usr/bin/sshfs, VERSION/usr/lib/openssh/sftp-server
#
# VERSION is the two packages' versions. The programs need only libraries
# that fs.list installs (fuse3's, GLib's) and the C library.
set -eu
cache=${VELTROP_SSHFS_CACHE:-/var/cache/veltrop/sshfs}
if [ "$(id -u)" -ne 0 ]; then
	echo "fs.sh: the file-system test runs as root only; sshfs not fetched"
	exit 0
fi
me=fs.sh
. "$(dirname "$0")/kernel.sh"
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
v1=$(candidate sshfs)
[ -n "$v1" ] && [ "$v1" != "(none)" ] || { apt-get update -qq; v1=$(candidate sshfs); }
v2=$(candidate openssh-sftp-server)
[ -n "$v1" ] && [ -n "$v2" ] && [ "$v1" != "(none)" ] && [ "$v2" != "(none)" ] ||
	{ echo "fs.sh: apt knows no sshfs or openssh-sftp-server" >&2; exit 1; }
version=$(echo "sshfs-$v1-sftp-$v2" | tr ':~' '..')
if [ -f "$cache/$version/complete" ]; then
	ln -sfn "$version" "$cache/current"
	echo "fs.sh: sshfs and the sftp server are in $cache/$version"
	exit 0
fi

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
# apt fetches as its own user where it can write.
chmod 0777 "$tmp"
(cd "$tmp" && apt-get download -qq sshfs openssh-sftp-server) ||
	(apt-get update -qq && cd "$tmp" && apt-get download -qq sshfs openssh-sftp-server)
out=$tmp/$version
mkdir -p "$out"
for d in "$tmp"/*.deb; do
	dpkg-deb -x "$d" "$out"
done
rm -rf "$out/usr/share"
for b in usr/bin/sshfs usr/lib/openssh/sftp-server; do
	[ -x "$out/$b" ] || { echo "fs.sh: no $b in the packages" >&2; exit 1; }
done
if ldd "$out/usr/bin/sshfs" | grep -q 'not found'; then
	echo "fs.sh: sshfs lacks libraries: $(ldd "$out/usr/bin/sshfs" | grep 'not found' | tr '\n' ' ')" >&2
	exit 1
fi
cache_keep "$cache" "$version" "$out" "$tmp"
echo "fs.sh: sshfs and the sftp server are in $cache/$version"
