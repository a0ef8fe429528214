#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Conversions on network shares, from two clients at once. Three guests
# booted from Debian's own kernel under qemu (TCG): an NFS server (the
# kernel's nfsd, NFSv3 with lockd and statd, and NFSv4.2) exporting ext4
# disks, and two clients that mount its exports and an SMB share of
# Debian's samba on the host (SMB 3.1.1, and SMB1 with unix extensions).
# All of it lives in a network namespace of the test's own: a bridge with
# the host's samba at 10.77.0.1, the server at .10 and the clients at .11
# and .12, and no other address. The namespace is held by a process of the
# test's own and entered with nsenter, so nothing is mounted for it (ip
# netns would mount /run/netns, and needs a root that is a mount point);
# samba runs from its packages unpacked into the cache (scripts/deps/net.sh).
#
# Races between the clients are held open by strace's delay injection in
# the guests; where a step must wait for a run to be held, it looks at the
# run's state in /proc (stopped by the tracer, inside which system call),
# never at a clock. Files are checked as the server holds them: on the NFS
# server's own disk, and in the host's folder that samba shares.
#
# Usage: network_shares.sh VELTROP
# Environment, all optional:
#	VELTROP_NET_CACHE	the cache of the kernel, NFS's user space and
#				samba (see scripts/deps/net.sh)
#	NETWORK_SHARES_KEEP	set to keep the work folder for a look
#	NETWORK_SHARES_ONLY	the scenarios to run, by name, space separated
#				(race turns killed attrs refused frozen orphan
#				smb1-attr); all by default
#	NETWORK_SHARES_ON	the shares that race, turns and killed use
#				(default: v3 v4 smb3 smb1)
# Exits 0 when everything holds, 1 when not, 77 (skipped) without root or
# what it needs (with CI=true, 1).
set -u
. "$(dirname "$0")/../lib.sh"

if [ $# -ne 1 ]; then
	echo "usage: network_shares.sh VELTROP" >&2
	exit 1
fi
need_root "network_shares, with its network namespace, taps and samba,"
here=$(cd "$(dirname "$0")" && pwd)
veltrop=$(realpath "$1")
cache=${VELTROP_NET_CACHE:-/var/cache/veltrop/network-shares}/current
root=$cache/root
kernel=$cache/vmlinux
samba=$cache/samba
samba_libs=$samba/lib/x86_64-linux-gnu:$samba/usr/lib/x86_64-linux-gnu:$samba/usr/lib/x86_64-linux-gnu/samba

die() {
	echo "FAIL: $*"
	exit 1
}
need_tools net qemu-system-x86_64 ip unshare nsenter mkfs.ext4 readelf sha256sum setsid
[ -f "$kernel" ] && [ -x "$samba/usr/sbin/smbd" ] && [ -x "$samba/usr/bin/pdbedit" ] ||
	skip "no kernel or samba in $cache; scripts/install-deps net fetches them, as root"
[ -x "$veltrop" ] || die "$veltrop is missing"
if readelf -d "$veltrop" 2>/dev/null | grep -q NEEDED; then
	die "$veltrop is linked dynamically; the guests get static programs only"
fi
kver=$(ls "$root/lib/modules")

work=$(work_dir veltrop-net /var/tmp) || die "no work folder"
ns_pid=
smbd_pid=

# Releases on every way out what the test holds: the guests, samba, the
# namespace's processes and its holder, then the work folder. Nothing is
# mounted on the host.
cleanup() {
	local f pid
	trap - EXIT INT TERM
	for f in "$work"/g-*/qemu.pid; do
		[ -f "$f" ] || continue
		pid=$(cat "$f" 2>/dev/null) || continue
		# Only a qemu of this run: its command line names the work folder.
		if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$work/"; then
			kill -KILL "$pid" 2>/dev/null
			wait "$pid" 2>/dev/null
		fi
	done
	if [ -n "$smbd_pid" ]; then
		kill -TERM -- "-$smbd_pid" 2>/dev/null
		for _ in 1 2 3 4 5 6 7 8 9 10; do
			kill -0 "$smbd_pid" 2>/dev/null || break
			nap 0.2
		done
		kill -KILL -- "-$smbd_pid" 2>/dev/null
	fi
	if [ -n "$ns_pid" ]; then
		local ns p
		ns=$(readlink "/proc/$ns_pid/ns/net")
		for p in /proc/[0-9]*; do
			[ "${p#/proc/}" != "$ns_pid" ] &&
				[ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] &&
				kill -KILL "${p#/proc/}" 2>/dev/null
		done
		kill -KILL "$ns_pid" 2>/dev/null
		wait "$ns_pid" 2>/dev/null
	fi
	if [ -n "${NETWORK_SHARES_KEEP:-}" ]; then
		echo "network_shares: kept $work"
	else
		rm -rf "$work"
	fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Sleeps without a process: a read that times out on a pipe no one writes.
exec {napfd}<> <(:)
nap() { read -r -t "$1" -u "$napfd" _; }

# A command in the namespace. One in the background is started by nsenter
# itself, which becomes it, so that $! is its PID.
nsx() { nsenter --target "$ns_pid" --net -- "$@"; }

failures=0
fail() {
	echo "FAIL: $scenario: $*"
	failures=$((failures + 1))
}

# The network: a namespace held by a sleeping process, a bridge in it with
# the host's end at 10.77.0.1, and a tap for each guest.
unshare --net sleep 100000 </dev/null >/dev/null 2>&1 &
ns_pid=$!
in_namespace() { [ "$(readlink "/proc/$ns_pid/ns/net")" != "$(readlink /proc/$$/ns/net)" ]; }
wait_for 30 in_namespace || die "can't make a network namespace: unshare --net did not"
nsx ip link set lo up &&
	nsx ip link add vnbr type bridge &&
	nsx ip addr add 10.77.0.1/24 dev vnbr &&
	nsx ip link set vnbr up || die "can't make the namespace's bridge"
for t in vnt0 vnt1 vnt2; do
	nsx ip tuntap add dev "$t" mode tap &&
		nsx ip link set "$t" master vnbr &&
		nsx ip link set "$t" up || die "can't make the tap $t"
done

# A 16-bit little-endian number as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }

# A tape file of the given type and data length, with random data.
tape() { # file, type, length
	{
		printf 'ZXF1'
		# shellcheck disable=SC2059
		printf "\\x0$2$(printf '%-10.10s' "${1##*/}")$(le16 "$3")$(le16 $(($2 == 0 ? 10 : 32768)))$(le16 "$3")"
		head -c "$3" /dev/urandom
	} >"$1"
}

# The seeds: a folder for each scenario and share, with its tape files,
# and what each must become, from veltrop on the host.
seeds=$work/seeds
expected=$work/expected
mkdir -p "$seeds" "$expected" "$work/conv"
seed() { # folder/name, length
	mkdir -p "$seeds/${1%/*}" "$expected/${1%/*}"
	tape "$seeds/$1" 3 "$2"
	cp "$seeds/$1" "$work/conv/x"
	"$veltrop" "$work/conv/x" </dev/null >/dev/null 2>&1 || die "veltrop can't convert $1 on the host"
	cp "$work/conv/x" "$expected/$1"
}
shares=(${NETWORK_SHARES_ON:-v3 v4 smb3 smb1})
for s in "${shares[@]}"; do
	seed "race-$s/x" 20000
	seed "race-$s/y" 30000
	seed "turns-$s/a" 12000
	seed "turns-$s/b" 13000
	for i in 1 2 3 4; do
		seed "rounds-$s/p$i" $((1000 + i * 997))
		seed "rounds-$s/q$i" $((2000 + i * 991))
	done
	seed "killed-$s/k" 9000
	seed "killed-$s/k2" 9500
	seed "attrs-$s/f" 5000
done
seed "attrs-smb1/u" 5100
seed "orphan-v3/o" 7000
seed "orphan-v4/o" 7100
seed "squash/s" 3000
seed "ro/r" 3000
seed "frozen-v3/z" 40000
seed "frozen-v4/z" 41000
seed "frozen-v3/w" 42000
seed "frozen-v4/w" 43000
seed "full/big" 40000

# The NFS server's disks: one for the exports, one small one that the
# server fills up but for a little room.
srv=$work/srv
mkdir -p "$srv/rw" "$srv/squash" "$srv/ro" "$srv/full"
for d in "$seeds"/*; do
	n=${d##*/}
	case $n in
	*-smb3 | *-smb1) ;;
	squash | ro) cp -a "$d/." "$srv/$n/" ;;
	full) ;;
	*) mkdir -p "$srv/rw/$n" && cp -a "$d/." "$srv/rw/$n/" ;;
	esac
done
chmod 0777 "$srv/squash"
chown 1000:1000 "$srv/squash/s"
mkdir -p "$work/full"
cp "$seeds/full/big" "$work/full/"
mkfs.ext4 -q -F -d "$srv" "$work/srv.img" 128M >/dev/null &&
	mkfs.ext4 -q -F -b 1024 -d "$work/full" "$work/full.img" 2M >/dev/null ||
	die "can't make the server's disks"

# The SMB share: a folder of the host's, served by samba as root.
share=$work/share
mkdir -p "$share" "$work/samba"/{private,lock,state,cache,run,ncalrpc}
for d in "$seeds"/*-smb3 "$seeds"/*-smb1; do
	[ ! -d "$d" ] || cp -a "$d" "$share/"
done
cat >"$work/samba/smb.conf" <<EOF
[global]
	server role = standalone server
	interfaces = 10.77.0.1/24
	bind interfaces only = yes
	server min protocol = NT1
	unix extensions = yes
	ea support = yes
	passdb backend = tdbsam:$work/samba/private/passdb.tdb
	private dir = $work/samba/private
	lock directory = $work/samba/lock
	state directory = $work/samba/state
	cache directory = $work/samba/cache
	pid directory = $work/samba/run
	ncalrpc dir = $work/samba/ncalrpc
	log file = $work/samba/log
	log level = 1
	load printers = no
	printcap name = /dev/null
	disable spoolss = yes
	map to guest = never
	smb ports = 445
	rpc start on demand helpers = no
[share]
	path = $share
	read only = no
EOF
printf 'veltrop\nveltrop\n' | LD_LIBRARY_PATH=$samba_libs "$samba/usr/bin/pdbedit" \
	-s "$work/samba/smb.conf" -a -u root -t >"$work/samba/pdbedit.out" 2>&1 ||
	die "can't add samba's user: $(tail -n 3 "$work/samba/pdbedit.out")"
# (Started by nsenter itself, not through nsx, so that $! is smbd's PID.)
nsenter --target "$ns_pid" --net -- setsid env LD_LIBRARY_PATH="$samba_libs" \
	"$samba/usr/sbin/smbd" --foreground \
	--no-process-group -s "$work/samba/smb.conf" </dev/null >"$work/samba/smbd.out" 2>&1 &
smbd_pid=$!

# The guests' initramfs: busybox, veltrop, NFS's user space and the other
# tools with the libraries they need, the modules, and the init script.
initrd=$work/initrd
mkdir -p "$initrd"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,etc,lib,var/lib/nfs,lib/modules}
cp /bin/busybox "$initrd/bin/" && ln -s busybox "$initrd/bin/sh" || die "can't copy busybox"
cp "$veltrop" "$initrd/bin/veltrop" || die "can't copy veltrop"
cp -a "$root/lib/modules/$kver" "$initrd/lib/modules/" || die "can't copy the modules"
declare -A copied=()
# Copies a file of the packages and, for a program, the libraries it needs.
copy_elf() { # path in the packages' tree
	local p=$1 f lib found d
	[ -n "${copied[$p]:-}" ] && return 0
	copied[$p]=1
	mkdir -p "$initrd/$(dirname "$p")"
	cp -L "$root/$p" "$initrd/$p" || return 1
	for lib in $(readelf -d "$root/$p" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		found=
		for d in lib/x86_64-linux-gnu usr/lib/x86_64-linux-gnu; do
			if [ -e "$root/$d/$lib" ]; then
				copy_elf "$d/$lib" || return 1
				found=1
				break
			fi
		done
		[ -n "$found" ] || { echo "FAIL: $lib, needed by $p, is not in the cache" >&2; return 1; }
	done
}
for p in sbin/rpcbind sbin/rpc.statd sbin/sm-notify sbin/mount.nfs usr/sbin/rpc.nfsd \
    usr/sbin/rpc.mountd usr/sbin/exportfs usr/bin/strace bin/setfacl bin/getfacl \
    usr/bin/setfattr usr/bin/getfattr usr/bin/nfs4_getfacl usr/bin/nfs4_setfacl \
    lib64/ld-linux-x86-64.so.2; do
	copy_elf "$p" || die "can't copy $p into the initramfs"
done
ln -s mount.nfs "$initrd/sbin/mount.nfs4"
cat >"$initrd/etc/passwd" <<'EOF'
root:x:0:0:root:/:/bin/sh
_rpc:x:100:65534::/run/rpcbind:/bin/false
statd:x:101:65534::/var/lib/nfs:/bin/false
user:x:1000:1000:user:/tmp:/bin/sh
nobody:x:65534:65534:nobody:/:/bin/false
EOF
cat >"$initrd/etc/group" <<'EOF'
root:x:0:
user:x:1000:
nogroup:x:65534:
EOF
printf '%s\n' 'udp tpi_clts v inet udp - -' 'tcp tpi_cots_ord v inet tcp - -' \
	'local tpi_cots_ord - loopback - - -' >"$initrd/etc/netconfig"
printf '%s\n' 'sunrpc 111/tcp portmapper' 'sunrpc 111/udp portmapper' 'nfs 2049/tcp' \
	'nfs 2049/udp' >"$initrd/etc/services"
printf '%s\n' 'ip 0 IP' 'tcp 6 TCP' 'udp 17 UDP' >"$initrd/etc/protocols"
printf '%s\n' 'rpcbind 100000 portmap sunrpc' 'nfs 100003 nfsprog' 'mountd 100005 mount' \
	'nlockmgr 100021' 'status 100024' >"$initrd/etc/rpc"
printf '%s\n' '127.0.0.1 localhost' '10.77.0.1 host' '10.77.0.10 server' \
	'10.77.0.11 client1' '10.77.0.12 client2' >"$initrd/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$initrd/etc/nsswitch.conf"
opts=rw,sync,no_subtree_check
cat >"$initrd/etc/exports" <<EOF
/srv/rw 10.77.0.0/24($opts,no_root_squash,fsid=1)
/srv/squash 10.77.0.0/24($opts,root_squash,fsid=2)
/srv/ro 10.77.0.0/24(ro,sync,no_subtree_check,no_root_squash,fsid=3)
/srv/full 10.77.0.0/24($opts,no_root_squash,fsid=4)
EOF
cp "$here/guest-init" "$initrd/init" && chmod 755 "$initrd/init" || die "can't copy init"
(cd "$initrd" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$work/initrd.cpio" ||
	die "can't pack the initramfs"

# The guests, by name: their channels' file descriptors and qemu's pid.
declare -A gin=() gout=() gq=()
declare -A gip=([server]=10.77.0.10 [client1]=10.77.0.11 [client2]=10.77.0.12)
declare -A gtap=([server]=vnt0 [client1]=vnt1 [client2]=vnt2)
declare -A grole=([server]=server [client1]=client [client2]=client)

# Starts a guest; boot_wait then waits for it to be ready.
boot() { # name
	local g=$1 d=$work/g-$1 disks=()
	mkdir -p "$d"
	rm -f "$d/ctl.in" "$d/ctl.out"
	mkfifo "$d/ctl.in" "$d/ctl.out" || return 1
	[ "$g" = server ] && disks=(
		-drive "file=$work/srv.img,format=raw,if=virtio,cache=writeback"
		-drive "file=$work/full.img,format=raw,if=virtio,cache=writeback")
	nsenter --target "$ns_pid" --net -- qemu-system-x86_64 -nographic -nodefaults -no-reboot -accel tcg -m 384 -smp 1 \
		-pidfile "$d/qemu.pid" -kernel "$kernel" -initrd "$work/initrd.cpio" \
		-append "console=ttyS0 quiet panic=-1 vnet.role=${grole[$g]} vnet.ip=${gip[$g]} vnet.name=$g" \
		-chardev "file,id=con,path=$d/console" -serial chardev:con \
		-device virtio-serial-pci -chardev "pipe,id=ctl,path=$d/ctl" \
		-device virtserialport,chardev=ctl,name=ctl \
		-netdev "tap,id=net,ifname=${gtap[$g]},script=no,downscript=no" \
		-device "virtio-net-pci,romfile=,netdev=net,mac=52:54:00:77:00:${gip[$g]##*.}" \
		"${disks[@]}" </dev/null >"$d/qemu.out" 2>&1 &
	gq[$g]=$!
	local i o
	exec {i}<>"$d/ctl.in" {o}<>"$d/ctl.out"
	gin[$g]=$i
	gout[$g]=$o
}
boot_wait() { # name
	local g=$1 line
	while IFS= read -r -t 180 -u "${gout[$g]}" line; do
		[ "$line" = "@@ready" ] && return 0
	done
	echo "FAIL: the guest $g did not start: $(tr -d '\r' <"$work/g-$g/console" | tail -n 5)"
	return 1
}
# Ends a guest at once, as a power cut would.
kill_guest() { # name
	local g=$1
	kill -KILL "${gq[$g]}" 2>/dev/null
	wait "${gq[$g]}" 2>/dev/null
	exec {gin[$g]}>&- {gout[$g]}<&-
	rm -f "$work/g-$g/qemu.pid"
}

# Runs one line of shell on a guest; its output lands in out, its status
# in rc. A guest that does not answer within the limit fails the test.
g() { # name, command[, seconds]
	local line
	printf '%s\n' "$2" >&"${gin[$1]}"
	out=
	while IFS= read -r -t "${3:-120}" -u "${gout[$1]}" line; do
		if [[ $line == "@@rc "* ]]; then
			rc=${line#@@rc }
			return 0
		fi
		out+=$line$'\n'
	done
	die "the guest $1 did not answer \"$2\": $(tr -d '\r' <"$work/g-$1/console" | tail -n 5)"
}
# The same, and the command must succeed.
gok() { # name, command[, seconds]
	g "$@"
	[ "$rc" = 0 ] || die "on $1, \"$2\" failed ($rc): $out"
}

# Mounts every share on a client: /mnt/v3, /mnt/v4 (NFSv4.2), the root-
# squashed, read-only and small exports over NFSv3, /mnt/smb3, /mnt/smb1.
mount_all() { # client
	local c=$1 nfs="mount.nfs server:/srv" cifs="mount -t cifs //10.77.0.1/share"
	local auth=username=root,password=veltrop,ip=10.77.0.1
	gok "$c" "mkdir -p /mnt/v3 /mnt/v4 /mnt/squash /mnt/ro /mnt/full /mnt/smb3 /mnt/smb1"
	gok "$c" "$nfs/rw /mnt/v3 -o vers=3,proto=tcp,hard" 60
	gok "$c" "$nfs/rw /mnt/v4 -o vers=4.2,hard" 60
	gok "$c" "$nfs/squash /mnt/squash -o vers=3,proto=tcp,hard" 60
	gok "$c" "$nfs/ro /mnt/ro -o vers=3,proto=tcp,hard" 60
	gok "$c" "$nfs/full /mnt/full -o vers=3,proto=tcp,hard" 60
	gok "$c" "$cifs /mnt/smb3 -o vers=3.1.1,$auth" 60
	gok "$c" "$cifs /mnt/smb1 -o vers=1.0,$auth" 60
}
# Where a scenario's folder of a share is on a client, and on its server.
declare -A mnt=([v3]=/mnt/v3 [v4]=/mnt/v4 [smb3]=/mnt/smb3 [smb1]=/mnt/smb1)
# The bytes of a file as its server holds them.
server_sum() { # share, folder/name
	case $1 in
	v3 | v4 | nfs)
		g server "sha256sum < '/srv/rw/$2'"
		echo "${out%% *}"
		;;
	squash | ro | full)
		g server "sha256sum < '/srv/$2'"
		echo "${out%% *}"
		;;
	*) sha256sum <"$share/$2" | cut -d ' ' -f 1 ;;
	esac
}
sum_of() { sha256sum <"$1" | cut -d ' ' -f 1; }
# Whether the server holds a file of that name.
server_has() { # share, folder/name
	case $1 in
	v3 | v4 | nfs) g server "test -e '/srv/rw/$2'" ;;
	squash | ro | full) g server "test -e '/srv/$2'" ;;
	*) [ -e "$share/$2" ] && rc=0 || rc=1 ;;
	esac
	[ "$rc" = 0 ]
}
# Checks that the server holds exactly the converted file, or the seed.
expect_new() { # share, folder/name
	local s
	s=$(server_sum "$1" "$2")
	[ "$s" = "$(sum_of "$expected/$2")" ] && return 0
	if [ "$s" = "$(sum_of "$seeds/$2")" ]; then
		fail "$2 on $1 holds its old bytes"
	else
		local other
		other=$(cd "$expected" && for f in */*; do [ "$(sum_of "$f")" = "$s" ] && echo "$f"; done)
		if [ -n "$other" ]; then
			fail "$2 on $1 holds the conversion of $other"
		else
			fail "$2 on $1 holds neither its old bytes nor its conversion"
		fi
	fi
	return 1
}
expect_old() { # share, folder/name
	[ "$(server_sum "$1" "$2")" = "$(sum_of "$seeds/$2")" ] && return 0
	fail "$2 on $1 does not hold its old bytes"
	return 1
}
expect_no_temp() { # share, folder
	if server_has "$1" "$2/tmpqavconv.\$\$\$"; then
		fail "a temporary file is left in $2 on $1"
		return 1
	fi
}

# A held run: veltrop under strace, which delays the named system calls by
# the given seconds on entry. It runs in the background on the guest as
# job NAME; held waits until the run is stopped inside one of the calls.
strace_run() { # client, job, seconds, calls, folder, file
	gok "$1" "bg $2 'cd $5 && exec strace -o /tmp/$2.strace -e trace=$4 -e inject=$4:delay_enter=$(($3 * 1000000)) veltrop $6 </dev/null'"
}
# The system call numbers on x86-64 that a held run may wait in.
declare -A nr=([fsync]=74 [rename]=82 [renameat]=264 [renameat2]=316 [write]=1 [close]=3)
held() { # client, job, calls (comma separated)
	local c x nums=()
	IFS=, read -r -a c <<<"$3"
	for x in "${c[@]}"; do nums+=("${nr[$x]}"); done
	g "$1" "held_in $2 ${nums[*]}" 90
	if [ "$rc" != 0 ]; then
		g "$1" "fg $2"
		fail "the run $2 on $1 ended before it was held: $(brief "$out")"
		return 1
	fi
	held_pid=${out%%$'\n'*}
}

scenario=boot
progress "network_shares: booting the NFS server and two clients; samba is at 10.77.0.1"
t0=$SECONDS
boot server && boot client1 && boot client2 || die "can't start qemu"
boot_wait server && boot_wait client1 && boot_wait client2 || die "the guests did not start"
mount_all client1
mount_all client2
progress "network_shares: all up in $((SECONDS - t0)) s"

only=" ${NETWORK_SHARES_ONLY:-} "
want() { [ "$only" = "  " ] || [[ $only == *" $1 "* ]]; }
# Locks are taken at once, with no grace period to wait out.
g server "echo Y >/proc/fs/nfsd/v4_end_grace"

# The status and standard error of a job run with bg on a guest.
job() { # client, job
	g "$1" "fg $2" 90
	jrc=$rc
	jout=$out
}
# A run's output but for the lines of every conversion, on one line.
brief() {
	echo "$1" | grep -v '^\(reading\|PLUS3DOS\|Converting\|CODE\|Length\|Start\|$\)' |
		head -n 4 | tr '\n' ' '
}
# Checks one run's end: the status wanted, and for 0 the new bytes. On
# SMB1, whose locks other clients do not see, a run may refuse instead
# where it can't tell another's temporary file from a dead run's.
ended() { # share, folder/name, status, output, wanted status
	if [ "$1" = smb1 ] && [ "$3" = 1 ] && [ "$5" = 0 ] && [[ $4 == *"can't tell"* ]]; then
		expect_old "$1" "$2"
		return
	fi
	if [ "$3" != "$5" ]; then
		fail "veltrop $2 on $1 exited with $3, not $5: $(brief "$4")"
	fi
	if [ "$3" = 0 ]; then
		expect_new "$1" "$2"
	else
		expect_old "$1" "$2"
	fi
}
calls=rename,renameat,renameat2

# 1. A run held just before its rename on client 1 while client 2 converts
# another file in the same folder, itself held in its sync: on every share
# both must end converted, each file with its own new bytes.
scenario=race
if want race; then
	for s in "${shares[@]}"; do
		strace_run client1 "r1-$s" 8 "$calls" "${mnt[$s]}/race-$s" x
	done
	declare -A second=()
	for s in "${shares[@]}"; do
		held client1 "r1-$s" "$calls" || continue
		strace_run client2 "r2-$s" 12 fsync "${mnt[$s]}/race-$s" y
		second[$s]=1
	done
	for s in "${shares[@]}"; do
		job client1 "r1-$s"
		ended "$s" race-$s/x "$jrc" "$jout" 0
		[ -n "${second[$s]:-}" ] || continue
		job client2 "r2-$s"
		ended "$s" race-$s/y "$jrc" "$jout" 0
		expect_no_temp "$s" race-$s
	done
	progress "network_shares: race: a run held before its rename, another in its sync, on ${shares[*]}"
fi

# 2. Runs that take turns across clients: a run on client 2 finds client
# 1's temporary file locked, says that it waits, and both convert; then
# rounds of two runs started at once in one folder, all of which convert.
scenario=turns
if want turns; then
	for s in "${shares[@]}"; do
		strace_run client1 "t1-$s" 10 fsync "${mnt[$s]}/turns-$s" a
	done
	for s in "${shares[@]}"; do
		held client1 "t1-$s" fsync
	done
	for s in "${shares[@]}"; do
		gok client2 "bg t2-$s 'cd ${mnt[$s]}/turns-$s && veltrop b </dev/null'"
	done
	for s in "${shares[@]}"; do
		job client1 "t1-$s"
		ended "$s" turns-$s/a "$jrc" "$jout" 0
		job client2 "t2-$s"
		ended "$s" turns-$s/b "$jrc" "$jout" 0
		[[ $jout == *waiting* ]] || [[ $jout == *"can't tell"* && $s = smb1 ]] ||
			fail "the run on client 2 did not say that it waits on $s"
		expect_no_temp "$s" turns-$s
	done
	for s in "${shares[@]}"; do
		for i in 1 2 3 4; do
			gok client1 "bg p$i-$s 'cd ${mnt[$s]}/rounds-$s && veltrop p$i </dev/null'"
			gok client2 "bg q$i-$s 'cd ${mnt[$s]}/rounds-$s && veltrop q$i </dev/null'"
			job client1 "p$i-$s"
			ended "$s" rounds-$s/p$i "$jrc" "$jout" 0
			job client2 "q$i-$s"
			ended "$s" rounds-$s/q$i "$jrc" "$jout" 0
		done
		expect_no_temp "$s" rounds-$s
	done
	progress "network_shares: turns: runs waited for across clients, and 4 rounds of two at once, on ${shares[*]}"
fi

# 3. A run killed while it holds its temporary file: the other client
# clears the file and converts, and so does the same client.
scenario=killed
if want killed; then
	for s in "${shares[@]}"; do
		for f in k k2; do
			strace_run client1 "k-$s" 60 fsync "${mnt[$s]}/killed-$s" $f
			held client1 "k-$s" fsync || continue
			gok client1 "kill -KILL $held_pid; fg k-$s; true"
			server_has "$s" "killed-$s/tmpqavconv.\$\$\$" ||
				fail "the killed run left no temporary file on $s"
			c=client2
			[ $f = k2 ] && c=client1
			g $c "cd ${mnt[$s]}/killed-$s && veltrop $f </dev/null"
			ended "$s" killed-$s/$f "$rc" "$out" 0
			# SMB1 can't tell a dead run's file: it stays, and is refused.
			[ $s = smb1 ] && break
			expect_no_temp "$s" killed-$s
		done
	done
	progress "network_shares: killed: a killed run's temporary file cleared by the other client and by its own, on ${shares[*]} (refused on SMB1)"
fi

# 7. What each share keeps of the file besides its bytes, as its server
# holds it: NFSv3 the owner, mode and POSIX ACL; NFSv4.2 the ACL and
# extended attributes. The SMB shares' are shown, for the manual.
scenario=attrs
if want attrs; then
	gok server "cd /srv/rw/attrs-v3 && chown 1000:1000 f && chmod 0640 f && setfacl -m u:2001:r-- f"
	gok server "cd /srv/rw/attrs-v4 && chown 1000:1000 f && chmod 0640 f && setfacl -m u:2001:r--,g:2002:rw- f && setfattr -n user.note -v 'tape from 1984' f"
	declare -A before=()
	for s in v3 v4; do
		gok server "cd /srv/rw/attrs-$s && stat -c '%u:%g %a' f && getfacl -c f && getfattr -d f"
		before[$s]=$out
	done
	# No user attribute on SMB1, whose client has been seen to crash in
	# setting one.
	for s in smb3 smb1; do
		(cd "$share/attrs-$s" && chown 1000:1000 f && chmod 0640 f && setfacl -m u:2001:r-- f &&
			{ [ $s = smb1 ] || setfattr -n user.note -v 'tape from 1984' f; }) ||
			die "can't set the SMB seeds' attributes"
		before[$s]=$(cd "$share/attrs-$s" && stat -c '%u:%g %a' f && getfacl -c f 2>/dev/null &&
			getfattr -d f 2>/dev/null)
	done
	for s in v3 v4 smb3 smb1; do
		g client1 "cd ${mnt[$s]}/attrs-$s && veltrop f </dev/null"
		ended "$s" attrs-$s/f "$rc" "$out" 0
	done
	for s in v3 v4; do
		gok server "cd /srv/rw/attrs-$s && stat -c '%u:%g %a' f && getfacl -c f && getfattr -d f"
		[ "$out" = "${before[$s]}" ] ||
			fail "the file's owner, mode, ACL or attributes changed on $s: from ${before[$s]} to $out"
	done
	for s in smb3 smb1; do
		after=$(cd "$share/attrs-$s" && stat -c '%u:%g %a' f && getfacl -c f 2>/dev/null &&
			getfattr -d f 2>/dev/null)
		if [ "$after" = "${before[$s]}" ]; then
			progress "network_shares: attrs: $s keeps owner, mode, ACL and attributes"
		else
			progress "network_shares: attrs: $s turned $(echo "${before[$s]}" | tr '\n' ' ')"
			echo "	into $(echo "$after" | tr '\n' ' ')"
		fi
	done
	progress "network_shares: attrs: owner, mode and ACL on v3, ACL and attributes on v4.2"
fi

# 5, 6, 7. The server that can't take the file: a root-squashed export,
# a read-only one and a full one. Nothing changes there, and the message
# gives the reason.
scenario=refused
if want refused; then
	g client1 "cd /mnt/squash && veltrop s </dev/null"
	ended squash squash/s "$rc" "$out" 1
	gok server "stat -c %u:%g /srv/squash/s"
	[ "$out" = $'1000:1000\n' ] || fail "the root-squashed export's file is owned by $out"
	g client1 "cd /mnt/ro && veltrop r </dev/null"
	ended ro ro/r "$rc" "$out" 1
	# The reason, as the server gives it: the export is read-only.
	[[ $out == *"Read-only file system"* || $out == *"can't write in the folder"*"Permission denied"* ]] ||
		fail "no reason given on the read-only export: $(brief "$out")"
	g client1 "cd /mnt/full && veltrop big </dev/null"
	ended full full/big "$rc" "$out" 1
	[[ $out == *"No space left on device"* ]] || fail "no reason given on the full export: $(brief "$out")"
	expect_no_temp full full
	progress "network_shares: refused: a root-squashed, a read-only and a full export left as they were"
fi

# 7. A server frozen, and one rebooted, while runs wait on it in their
# sync: the runs go on when it is back, and convert.
scenario=frozen
if want frozen; then
	for s in v3 v4; do
		strace_run client1 "z-$s" 2 fsync "${mnt[$s]}/frozen-$s" z
	done
	for s in v3 v4; do held client1 "z-$s" fsync; done
	kill -STOP "${gq[server]}"
	for s in v3 v4; do gok client1 "held_in -w z-$s 74" 90; done
	kill -CONT "${gq[server]}"
	for s in v3 v4; do
		job client1 "z-$s"
		ended "$s" frozen-$s/z "$jrc" "$jout" 0
		expect_no_temp "$s" frozen-$s
	done
	progress "network_shares: frozen: runs in their sync while the server was stopped converted when it went on"
	for s in v3 v4; do
		strace_run client2 "w-$s" 2 fsync "${mnt[$s]}/frozen-$s" w
	done
	for s in v3 v4; do held client2 "w-$s" fsync; done
	kill_guest server
	for s in v3 v4; do gok client2 "held_in -w w-$s 74" 90; done
	boot server && boot_wait server || die "the server did not start again"
	for s in v3 v4; do
		job client2 "w-$s"
		ended "$s" frozen-$s/w "$jrc" "$jout" 0
		expect_no_temp "$s" frozen-$s
	done
	progress "network_shares: frozen: runs in their sync while the server rebooted converted when it was back"
fi

# 4. A client killed while its run holds the temporary file. On NFSv4 the
# server lets the lock go when the client's lease ends, and a run on the
# other client waits for that and converts. On NFSv3 the lock stays until
# that client tells the server it restarted: the run says so and what
# clears it, and once the lock is cleared on the server, converts.
scenario=orphan
if want orphan; then
	for s in v3 v4; do
		strace_run client1 "o-$s" 60 fsync "${mnt[$s]}/orphan-$s" o
	done
	for s in v3 v4; do held client1 "o-$s" fsync; done
	kill_guest client1
	for s in v3 v4; do
		gok client2 "bg o-$s 'cd ${mnt[$s]}/orphan-$s && veltrop o </dev/null'"
	done
	job client2 o-v4
	ended v4 orphan-v4/o "$jrc" "$jout" 0
	expect_no_temp v4 orphan-v4
	job client2 o-v3
	ended v3 orphan-v3/o "$jrc" "$jout" 1
	[[ $jout == *"client that"* ]] ||
		fail "the run did not say that the lock may be a dead client's: $(brief "$jout")"
	gok server "echo /srv/rw >/proc/fs/nfsd/unlock_filesystem"
	g client2 "cd /mnt/v3/orphan-v3 && veltrop o </dev/null"
	ended v3 orphan-v3/o "$rc" "$out" 0
	expect_no_temp v3 orphan-v3
	progress "network_shares: orphan: a dead client's lock waited out on v4, named and cleared on v3"
fi

# A user attribute on SMB1: its client has crashed in setting one, so the
# file is refused, and left as it was. Last, for a client that crashed
# would take the rest with it.
scenario=smb1-attr
if want smb1-attr; then
	setfattr -n user.note -v 'tape from 1984' "$share/attrs-smb1/u" || die "can't set a user attribute"
	g client2 "cd /mnt/smb1/attrs-smb1 && veltrop u </dev/null"
	ended smb1 attrs-smb1/u "$rc" "$out" 1
	[[ $out == *"extended attributes"* ]] || fail "no reason given for the user attribute: $(brief "$out")"
	expect_no_temp smb1 attrs-smb1
	progress "network_shares: smb1-attr: a file with a user attribute refused on SMB1, no attribute set"
fi

progress "network_shares: done in $((SECONDS - t0)) s with $failures failures"
[ "$failures" -eq 0 ]
