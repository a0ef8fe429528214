#!/bin/sh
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

# The metapackage names the current kernel package.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
	sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
if [ -z "$pkg" ]; then
	apt-get update -qq
	pkg=$(apt-cache depends linux-image-amd64 |
		sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
fi
[ -n "$pkg" ] || { echo "power.sh: can't tell Debian's current kernel package" >&2; exit 1; }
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

# The compressed image is a small unpacker followed by the xz stream of the
# kernel's ELF file.
image="$tmp/pkg/boot/vmlinuz-$version"
offset=$(LC_ALL=C grep -abo "$(printf '\3757zXZ')" "$image" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || { echo "power.sh: no xz stream in $image" >&2; exit 1; }
tail -c +"$((offset + 1))" "$image" | xz -dc --single-stream >"$tmp/vmlinux"
readelf -n "$tmp/vmlinux" | grep -q 'Xen.*0x00000012' ||
	{ echo "power.sh: $image has no PVH entry point" >&2; exit 1; }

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
touch "$out/complete"
rm -rf "${cache:?}/$version"
mv "$out" "$cache/$version"
ln -sfn "$version" "$cache/current"
# Older kernels' files are of no further use.
for d in "$cache"/*; do
	case $d in
	"$cache/current" | "$cache/$version" | "$tmp") ;;
	*) [ -f "$d/complete" ] && rm -rf "$d" ;;
	esac
done
exit 0
