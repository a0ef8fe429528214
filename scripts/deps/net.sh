#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches what the network-share test runs into a cache kept across runs:
# for its guests, Debian's amd64 kernel, the modules of NFS (client and
# server), SMB and ext4 with all they pull in, and NFS's user space with
# the libraries it needs; for the host, samba's server and its libraries,
# run from there with the host's C library. The packages are unpacked
# there, never installed (samba's would start its daemons):
#
#	$VELTROP_NET_CACHE/current -> VERSION
#	VERSION/vmlinux				booted through its PVH entry
#	VERSION/root/lib/modules/KVER/...	the modules, with modules.dep
#	VERSION/root/{sbin,usr,lib,lib64}/...	the packages' files
#	VERSION/samba/{usr/sbin,usr/bin,lib,usr/lib}/...
#						smbd, pdbedit and their libraries
#
# VERSION is the kernel's version and a digest of the package lists below,
# so that a changed list is fetched afresh.
set -eu
cache=${VELTROP_NET_CACHE:-/var/cache/veltrop/network-shares}
if [ "$(id -u)" -ne 0 ]; then
	echo "net.sh: the network-share test runs as root only; nothing fetched" >&2
	exit 0
fi

# The user space, and every library that it links, down to the C library.
packages="nfs-kernel-server nfs-common rpcbind strace acl attr nfs4-acl-tools
libc6 libtirpc3 libwrap0 libevent-core-2.1-7 libnfsidmap1 libsqlite3-0 libcap2
libblkid1 libuuid1 libmount1 libdevmapper1.02.1 libkeyutils1 libgssapi-krb5-2
libkrb5-3 libk5crypto3 libkrb5support0 libcom-err2 libsystemd0 libselinux1
libpcre2-8-0 libudev1 liblzma5 libzstd1 liblz4-1 libgcrypt20 libgpg-error0
libunwind8 libacl1 libattr1 libnsl2"
# smbd and pdbedit, and the libraries they link that a minimal system may
# lack. Not the C library: the host's runs them.
samba_packages="samba samba-libs samba-common-bin samba-common libldb2 libtalloc2 libtdb1
libtevent0 libwbclient0 libavahi-client3 libavahi-common3 libbsd0 libmd0 libffi8 libgmp10
libgnutls30 libhogweed6 libnettle8 libidn2-0 libunistring2 libp11-kit0 libtasn1-6 libicu72
libjansson4 libldap-2.5-0 libsasl2-2 libsasl2-modules-db libdb5.3 libpopt0 libaudit1
libcap-ng0 libdbus-1-3 libpam0g libarchive13 libxml2 libcups2 libgssapi-krb5-2 libkrb5-3
libk5crypto3 libkrb5support0 libkeyutils1 libcom-err2 libtirpc3 libsystemd0 libgcrypt20
libgpg-error0 liblz4-1 liblzma5 libzstd1 libacl1 libattr1 zlib1g libcap2 libstdc++6"

me=net.sh
. "$(dirname "$0")/kernel.sh"
pkg=$(kernel_package) || exit 1
kver=${pkg#linux-image-}
version=$kver-$(echo "$packages $samba_packages" | md5sum | cut -c 1-8)
if [ -f "$cache/$version/complete" ]; then
	ln -sfn "$version" "$cache/current"
	echo "net.sh: the guests' kernel and user space, and samba, are in $cache/$version"
	exit 0
fi

mkdir -p "$cache"
tmp=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
# apt fetches as its own user where it can write.
chmod 0777 "$tmp"
# shellcheck disable=SC2086
mkdir "$tmp/guest" "$tmp/host"
chmod 0777 "$tmp/guest" "$tmp/host"
(cd "$tmp/guest" && apt-get download -qq "$pkg" $packages) ||
	(apt-get update -qq && cd "$tmp/guest" && apt-get download -qq "$pkg" $packages)
# shellcheck disable=SC2086
(cd "$tmp/host" && apt-get download -qq $samba_packages)
for d in "$tmp"/guest/*.deb; do
	dpkg-deb -x "$d" "$tmp/pkg"
done

out="$tmp/$version"
mkdir -p "$out/root/lib/modules"
kernel_vmlinux "$tmp/pkg/boot/vmlinuz-$kver" "$out/vmlinux" || exit 1

# The modules a guest may load, and what the kernel may ask for meanwhile
# (ciphers, character sets): the network and its disk, NFS, SMB, ext4.
mods="$tmp/pkg/lib/modules/$kver"
dest="$out/root/lib/modules/$kver"
for m in drivers/virtio drivers/block/virtio_blk.ko drivers/net/virtio_net.ko \
    drivers/net/net_failover.ko net/core/failover.ko drivers/char/virtio_console.ko \
    crypto lib arch/x86/crypto fs/ext4 fs/jbd2 fs/mbcache.ko fs/nfs fs/nfs_common \
    fs/lockd fs/nfsd fs/smb fs/netfs fs/fscache fs/nls net/sunrpc net/dns_resolver; do
	[ -e "$mods/kernel/$m" ] || continue
	mkdir -p "$dest/kernel/$(dirname "$m")"
	cp -a "$mods/kernel/$m" "$dest/kernel/$(dirname "$m")/"
done
cp "$mods"/modules.order "$mods"/modules.builtin* "$dest/"
depmod -b "$out/root" "$kver"
for m in nfsd nfsv3 nfsv4 lockd sunrpc cifs ext4 virtio_net virtio_blk; do
	grep -q "/$m.ko:" "$dest/modules.dep" ||
		{ echo "net.sh: the kernel has no module $m" >&2; exit 1; }
done

# The packages' programs and libraries; their documents are of no use.
(cd "$tmp/pkg" && tar --exclude=./boot --exclude=./usr/share --exclude=./lib/modules -cf - .) |
	(cd "$out/root" && tar -xf -)
for b in sbin/rpcbind sbin/rpc.statd sbin/mount.nfs usr/sbin/rpc.nfsd usr/sbin/rpc.mountd \
    usr/sbin/exportfs usr/bin/strace bin/setfacl bin/getfacl usr/bin/setfattr \
    usr/bin/getfattr usr/bin/nfs4_getfacl usr/bin/nfs4_setfacl; do
	[ -x "$out/root/$b" ] || { echo "net.sh: no $b in the packages" >&2; exit 1; }
done

# samba for the host, checked to find every library it links in the cache
# or on the host.
for d in "$tmp"/host/*.deb; do
	dpkg-deb -x "$d" "$out/samba"
done
rm -rf "$out/samba/usr/share/doc" "$out/samba/usr/share/man" "$out/samba/usr/lib/python3"
s=$out/samba
libs=$s/lib/x86_64-linux-gnu:$s/usr/lib/x86_64-linux-gnu:$s/usr/lib/x86_64-linux-gnu/samba
for b in usr/sbin/smbd usr/bin/pdbedit; do
	[ -x "$out/samba/$b" ] || { echo "net.sh: no $b in samba's packages" >&2; exit 1; }
	lack=$(LD_LIBRARY_PATH=$libs ldd "$out/samba/$b" | grep 'not found' | tr '\n' ' ')
	[ -z "$lack" ] || { echo "net.sh: $b lacks libraries: $lack" >&2; exit 1; }
done
cache_keep "$cache" "$version" "$out" "$tmp"
echo "net.sh: the guests' kernel and user space, and samba, are in $cache/$version"
exit 0
