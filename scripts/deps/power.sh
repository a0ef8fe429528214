#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches Debian's amd64 kernel for the power-cut test's guests into a cache
# kept across runs; it is unpacked there, never installed. The cache holds
# the uncompressed kernel (booted through its PVH entry point, which spares
# the guest unpacking itself under emulation) and the modules that the
# guests load, with their modules.dep:
#
#	$VELTROP_POWER_CACHE/current -> VERSION
#	VERSION/vmlinux, VERSION/modules/modules.dep, VERSION/modules/kernel/...
set -eu
cache=${VELTROP_POWER_CACHE:-/var/cache/veltrop/power-cut}
if [ "$(id -u)" -ne 0 ]; then
	echo "power.sh: the power-cut test runs as root only; no kernel fetched" >&2
	exit 0
fi

me=power.sh
. "$(dirname "$0")/kernel.sh"
pkg=$(kernel_package) || exit 1
version=${pkg#linux-image-}
if [ -f "$cache/$version/complete" ]; then
	ln -sfn "$version" "$cache/current"
	exit 0
fi

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
# apt fetches as its own user where it can write.
chmod 0777 "$tmp"
(cd "$tmp" && apt-get download -qq "$pkg") ||
	(apt-get update -qq && cd "$tmp" && apt-get download -qq "$pkg")
dpkg-deb -x "$tmp"/"$pkg"_*.deb "$tmp/pkg"

kernel_vmlinux "$tmp/pkg/boot/vmlinuz-$version" "$tmp/vmlinux" || exit 1

# Only what a guest loads: the virtio disk, the three file systems and the
# checksum and device-mapper modules they pull in.
depmod -b "$tmp/pkg" "$version"
mods="$tmp/pkg/lib/modules/$version"
out="$tmp/$version"
mkdir -p "$out/modules"
for m in drivers/virtio drivers/block/virtio_blk.ko drivers/md crypto lib fs/ext4 fs/jbd2 \
    fs/mbcache.ko fs/xfs fs/btrfs; do
	mkdir -p "$out/modules/kernel/$(dirname "$m")"
	cp -a "$mods/kernel/$m" "$out/modules/kernel/$(dirname "$m")/"
done
cp "$mods/modules.dep" "$out/modules/"
mv "$tmp/vmlinux" "$out/vmlinux"
cache_keep "$cache" "$version" "$out" "$tmp"
exit 0
