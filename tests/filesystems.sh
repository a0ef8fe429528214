#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Converts files on every kind of file system a Spectrum user keeps them on,
# each made afresh in an image file here: ext4, xfs and btrfs on a loop
# device, tmpfs, FAT16 and FAT32 (fusefat), exFAT (exfat-fuse), NTFS
# (ntfs-3g), and sshfs talking straight to OpenSSH's sftp server, with no
# ssh daemon or client (both unpacked by scripts/deps/fs.sh into a cache,
# $VELTROP_SSHFS_CACHE, never installed). On each, a tape file
# and a headerless file must convert byte for byte, keeping their mode and
# owner where the file system holds them, and their ACL and extended
# attributes on ext4, xfs and btrfs; a full volume and a read-only mount
# must fail with status 1, the source whole and no temporary file left; and
# the file system's own checker must find it clean afterwards. Every mount,
# FUSE daemon, sftp server and loop device is let go before the image is
# checked, each waited for until it is (bounded; one that is not fails).
#
# Usage: filesystems.sh path/to/veltrop [file system...]
# Needs root; scripts/install-deps fs brings the tools.
set -u
. "$(dirname "$0")/lib.sh"
veltrop=$(realpath "$1")
shift
need_root "making loop devices and mounts"

# name   image  modes  acls: whether the file system holds a file's mode
# and owner, and whether ACLs and user.* attributes are checked there.
table=(
	"ext4    32M   yes    yes"
	"xfs     300M  yes    yes"
	"btrfs   128M  yes    yes"
	"tmpfs   4M    yes    no"
	"fat16   8M    no     no"
	"fat32   40M   no     no"
	"exfat   8M    no     no"
	"ntfs    8M    no     no"
	"sshfs   16M   yes    no"
)
wanted=" $* "

need_tools fs losetup mount umount mountpoint mkfs.ext4 e2fsck mkfs.xfs xfs_repair \
	mkfs.btrfs btrfs mkfs.fat fsck.fat fusefat mkfs.exfat fsck.exfat \
	mount.exfat-fuse mkntfs ntfsfix ntfs-3g fusermount3 setfacl getfacl setfattr getfattr \
	fallocate cmp
[ -c /dev/fuse ] || skip "/dev/fuse is missing: FUSE file systems can't be mounted here"
sshfs_dir=${VELTROP_SSHFS_CACHE:-/var/cache/veltrop/sshfs}/current
sshfs=$sshfs_dir/usr/bin/sshfs
sftp_server=$sshfs_dir/usr/lib/openssh/sftp-server
[ -x "$sshfs" ] && [ -x "$sftp_server" ] ||
	skip "no sshfs or sftp server in $sshfs_dir; scripts/install-deps fs unpacks them, as root"

work=$(work_dir filesystems) || { echo "FAIL: no work folder"; exit 1; }
tempfile='tmpqavconv.$$$'
mounts=()		# mount points in the order they were mounted
declare -A loop_of	# mount point -> loop device under it
declare -A daemon_of	# mount point -> PID of the FUSE daemon serving it
held=			# what could not be let go, for the verdict

# sshfs runs this in place of ssh: the sftp server on the other end of its
# pipes, as root here. Each one started leaves its PID, so that a release
# can wait for it to end: it holds files of the volume it serves until it
# has read the end of its input, after sshfs's mount is gone.
cat >"$work/sftp" <<EOF
#!/bin/sh
echo \$\$ >>"$work/sftp.pids"
exec "$sftp_server" -e 2>>"$work/sftp.log"
EOF
chmod 755 "$work/sftp"

# Unmounts one mount point and lets go of whatever served it, waiting for
# each to be gone: the FUSE daemon (it writes the image out as it exits),
# an sshfs mount's sftp servers, the loop device. Nothing is let go lazily:
# what stays busy is named in held, and the check fails.
release() {
	local mnt=$1 pid dev i
	unmount "$mnt" 60 || held+=" $mnt"
	pid=${daemon_of[$mnt]-}
	if [ -n "$pid" ]; then
		process_ends "$pid" 30 || held+=" the daemon of $mnt (killed)"
		unset "daemon_of[$mnt]"
	fi
	if [ -f "$work/sftp.pids" ] && [ "$mnt" = "$work/sshfs" ]; then
		for pid in $(cat "$work/sftp.pids"); do
			process_ends "$pid" 30 || held+=" the sftp server $pid (killed)"
		done
		rm -f "$work/sftp.pids"
	fi
	dev=${loop_of[$mnt]-}
	if [ -n "$dev" ]; then
		loop_detach "$dev" 60 || held+=" $dev"
		unset "loop_of[$mnt]"
	fi
	for i in "${!mounts[@]}"; do
		[ "${mounts[$i]}" = "$mnt" ] && unset "mounts[$i]"
	done
}

release_all() {
	local i
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		[ -n "${mounts[$i]-}" ] && release "${mounts[$i]}"
	done
	mounts=()
}

cleanup() {
	release_all
	# Nothing is removed while anything is still mounted in the folder.
	if grep -qF " $work/" /proc/mounts; then
		echo "FAIL: still mounted under $work, left in place"
		exit 1
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
passes=0
pass() { echo "ok: $1"; passes=$((passes + 1)); }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# The 128-byte +3DOS header for a file of the given type, data length and
# parameters, worked out here byte by byte.
plus3_header() { # type length param1 param2
	local total=$(($2 + 128)) sum=0 b x
	b=(80 76 85 83 51 68 79 83 26 1 0
		$((total & 255)) $((total >> 8 & 255)) $((total >> 16 & 255)) $((total >> 24))
		"$1" $(($2 & 255)) $(($2 >> 8)) $(($3 & 255)) $(($3 >> 8)) $(($4 & 255)) $(($4 >> 8)))
	while [ ${#b[@]} -lt 127 ]; do b+=(0); done
	for x in "${b[@]}"; do sum=$((sum + x)); done
	b+=($((sum & 255)))
	for x in "${b[@]}"; do printf "\\$(printf %03o "$x")"; done
}
le16() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8)))"; }

fix=$work/fixtures
mkdir -p "$fix"
head -c 65536 /dev/urandom >"$work/random"
# Tape files: CODE at 40000 with data past what btrfs keeps inline, and a
# bigger one for the full volume.
{ printf 'ZXF1\003'; printf '%-10.10s' screen; le16 5000; le16 40000; le16 32768
  head -c 5000 "$work/random"; } >"$fix/tape.src"
{ plus3_header 3 5000 40000 32768; head -c 5000 "$work/random"; } >"$fix/tape.want"
{ printf 'ZXF1\000'; printf '%-10.10s' big; le16 20000; le16 10; le16 20000
  head -c 20000 "$work/random"; } >"$fix/big.src"
# A headerless file, a BASIC program with LINE 10; its first byte is no
# white space or magic, so it is not taken for a tape file.
{ printf '\001'; tail -c 2999 "$work/random"; } >"$fix/plain.src"
{ plus3_header 0 3000 10 3000; cat "$fix/plain.src"; } >"$fix/plain.want"
plain_answers=$'0\n10\n3000\n'

# Runs the program on a file, with the answers on standard input; the exit
# status lands in $status, the messages in $work/err.
run() { # file [answers]
	printf '%s' "${2-}" | "$veltrop" "$1" >"$work/out" 2>"$work/err"
	status=${PIPESTATUS[1]}
}
why() { grep -a -m 1 -o 'error: .*' "$work/err" || tr -d '\0' <"$work/err" | tr '\n' ' ' | tail -c 300; }

make_fs() { # fs image size
	[ "$1" = tmpfs ] && return 0
	truncate -s "$3" "$2" || return 1
	case $1 in
	ext4|sshfs) mkfs.ext4 -q -F -m 0 "$2" ;;
	xfs) mkfs.xfs -q "$2" ;;
	btrfs) mkfs.btrfs -q "$2" ;;
	fat16) mkfs.fat -F 16 -s 1 "$2" ;;
	fat32) mkfs.fat -F 32 -s 1 "$2" ;;
	exfat) mkfs.exfat "$2" ;;
	ntfs) mkntfs -q -F -Q "$2" ;;
	esac
}

# Runs a FUSE daemon in the foreground, as a child of this script, and
# waits for its mount.
fuse_daemon() { # mount point, command...
	local mnt=$1 i
	shift
	"$@" </dev/null >"$mnt.daemon.log" 2>&1 &
	daemon_of[$mnt]=$!
	mounts+=("$mnt")
	for i in $(seq 100); do
		mountpoint -q "$mnt" && return 0
		kill -0 "${daemon_of[$mnt]}" 2>/dev/null || break
		sleep 0.05
	done
	tail -n 3 "$mnt.daemon.log"
	return 1
}

mount_fs() { # fs image mount point [ro]; tmpfs takes $size from run_fs
	local fs=$1 img=$2 mnt=$3 ro=${4-} dev
	case $fs in
	ext4|xfs|btrfs)
		dev=$(losetup --find --show "$img") || return 1
		loop_of[$mnt]=$dev
		mounts+=("$mnt")
		mount -t "$fs" ${ro:+-o ro} "$dev" "$mnt" ;;
	tmpfs)
		# No image here: the table's size is the mount's.
		mounts+=("$mnt")
		mount -t tmpfs -o "size=$size${ro:+,ro}" tmpfs "$mnt" ;;
	fat16|fat32)
		fuse_daemon "$mnt" fusefat -f -o "${ro:-rw+}" "$img" "$mnt" ;;
	exfat)
		# exfat-fuse run by root wants a block device, as a card is.
		dev=$(losetup --find --show "$img") || return 1
		loop_of[$mnt]=$dev
		fuse_daemon "$mnt" mount.exfat-fuse -d ${ro:+-o ro} "$dev" "$mnt" ;;
	ntfs)
		fuse_daemon "$mnt" ntfs-3g -o "no_detach${ro:+,ro}" "$img" "$mnt" ;;
	sshfs)
		# The server side is an ext4 volume of its own, so it can fill
		# and be checked like the rest.
		if ! mountpoint -q "$mnt.server"; then
			mkdir -p "$mnt.server"
			mount_fs ext4 "$img" "$mnt.server" || return 1
		fi
		fuse_daemon "$mnt" "$sshfs" -f -o "ssh_command=$work/sftp" ${ro:+-o ro} \
			"localhost:$mnt.server" "$mnt" ;;
	esac
}

# The kernel's file systems are remounted; a FUSE one is unmounted and
# mounted again read-only.
make_readonly() { # fs image mount point
	case $1 in
	ext4|xfs|btrfs|tmpfs) mount -o remount,ro "$3" ;;
	*) release "$3" && mount_fs "$1" "$2" "$3" ro ;;
	esac
}

check_fs() { # fs image
	case $1 in
	ext4|sshfs) e2fsck -fn "$2" ;;
	xfs) xfs_repair -n -f "$2" ;;
	btrfs) btrfs check "$2" ;;
	fat16|fat32) fsck.fat -n "$2" ;;
	exfat) fsck.exfat -n "$2" ;;
	ntfs) ntfsfix -n "$2" ;;
	esac
}

# Everything the ACL and attribute check compares, in a form to diff.
attributes() { # file
	getfacl -n --absolute-names --omit-header "$1"
	getfattr -d -m - -e hex --absolute-names "$1" | grep -v '^#'
}

# Fills the volume: reservations of what it says is free, halved whenever
# one does not fit (or is not supported), then writes in ever smaller
# blocks until not a byte more fits.
fill() { # mount point
	local size bs n=0
	size=$(df --output=avail -B1 "$1" 2>/dev/null | tail -n 1)
	[[ $size =~ ^[0-9]+$ ]] || size=0
	while [ "$size" -ge 1048576 ]; do
		if fallocate -l "$size" "$1/fill.$n" 2>/dev/null; then
			n=$((n + 1))
		else
			size=$((size / 2))
		fi
	done
	for bs in 1M 64k 4k 512; do
		dd if=/dev/zero of="$1/fill.$bs" bs="$bs" status=none 2>/dev/null
	done
	sync -f "$1/." 2>/dev/null
}

# The conversions that must work on every file system: name, fixture,
# whether it has an ACL and an attribute where they are checked (the other
# shows that the mode is kept without an ACL to carry it), answers on
# standard input.
cases=(
	"tape file|tape|yes|"
	"headerless file|plain|no|$plain_answers"
)

# A run that must fail: status 1, the source as it was, no temporary file.
refused() { # file, what stands in the way
	run "$1"
	[ "$status" -eq 1 ] && pass "$fs: $2 fails with status 1 ($(why))" ||
		fail "$fs: $2 gave status $status: $(why)"
	cmp -s "$fix/big.src" "$1" && pass "$fs: $2 leaves the source whole" ||
		fail "$fs: $2 changed the source"
	[ ! -e "$mnt/$tempfile" ] && pass "$fs: no temporary file on the $2" ||
		fail "$fs: the temporary file is left on the $2"
}

run_fs() { # fs size modes acls
	local fs=$1 size=$2 modes=$3 acls=$4
	local img=$work/$fs.img mnt=$work/$fs c name fixture acl answers f before after log pid
	held=
	mkdir -p "$mnt"
	log=$work/$fs.log
	if ! make_fs "$fs" "$img" "$size" >"$log" 2>&1; then
		fail "$fs: can't make the file system: $(tail -n 3 "$log")"
		return
	fi
	if ! mount_fs "$fs" "$img" "$mnt" >>"$log" 2>&1; then
		fail "$fs: can't mount it: $(tail -n 3 "$log")"
		release_all
		return
	fi

	for c in "${cases[@]}"; do
		IFS='|' read -r -d '' name fixture acl answers <<<"$c"
		[ "$acls" = yes ] || acl=no
		answers=${answers%$'\n'}
		f=$mnt/$fixture.qav
		cp "$fix/$fixture.src" "$f"
		if [ "$modes" = yes ]; then
			chmod 0754 "$f" && chown 1234:2345 "$f" || fail "$fs: can't set up $name's owner"
		fi
		if [ "$acl" = yes ]; then
			setfacl -m u:1234:rw-,g::r-- "$f" &&
				setfattr -n user.veltrop.origin -v "tape collection" "$f" ||
				fail "$fs: can't set up $name's ACL and attribute"
		fi
		before=$(stat -c '%a %u:%g' "$f")
		[ "$acl" = yes ] && attributes "$f" >"$work/attr.before"

		run "$f" "$answers"
		if [ "$status" -eq 0 ]; then pass "$fs: $name converts"
		else fail "$fs: $name does not convert (status $status): $(why)"; fi
		cmp -s "$fix/$fixture.want" "$f" && pass "$fs: $name converts byte for byte" ||
			fail "$fs: $name: $(cmp "$fix/$fixture.want" "$f" 2>&1 | head -n 1)"
		if [ "$modes" = yes ]; then
			after=$(stat -c '%a %u:%g' "$f")
			[ "$after" = "$before" ] && pass "$fs: $name keeps mode and owner $before" ||
				fail "$fs: $name had mode and owner $before, now $after"
		fi
		if [ "$acl" = yes ]; then
			attributes "$f" >"$work/attr.after"
			if cmp -s "$work/attr.before" "$work/attr.after"; then
				pass "$fs: $name keeps its ACL and user.* attribute"
			else
				fail "$fs: $name's ACL or attributes changed: $(diff "$work/attr.before" \
					"$work/attr.after" | tr '\n' ' ')"
			fi
		fi
		[ ! -e "$mnt/$tempfile" ] && pass "$fs: no temporary file after the $name" ||
			fail "$fs: the temporary file is left after the $name"
	done

	# The volume is filled around the sources and a small file, first with
	# no room at all, then with the small file's room: enough to start the
	# temporary file on most file systems, not to finish it. Each case has
	# a source of its own and starts without a temporary file, so that a
	# fault shows where it happens.
	if cp "$fix/big.src" "$mnt/full.qav" && cp "$fix/big.src" "$mnt/nearly.qav" &&
		cp "$fix/big.src" "$mnt/ro.qav" && head -c 8192 /dev/zero >"$mnt/gap"; then
		fill "$mnt"
		refused "$mnt/full.qav" "full volume"
		rm -f "$mnt/gap" "$mnt/$tempfile"
		refused "$mnt/nearly.qav" "nearly full volume"
	else
		fail "$fs: can't set up the full volume"
	fi
	rm -f "$mnt"/fill* "$mnt/$tempfile"

	# Read-only, with room enough, so that only the mount stands in the way.
	if make_readonly "$fs" "$img" "$mnt" >>"$log" 2>&1; then
		refused "$mnt/ro.qav" "read-only mount"
	else
		fail "$fs: can't mount it read-only: $(tail -n 3 "$log")"
	fi

	pid=${daemon_of[$mnt]-}
	release_all
	if [ -n "$held" ] || mountpoint -q "$mnt" || mountpoint -q "$mnt.server" ||
		{ [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } ||
		{ [ -e "$img" ] && [ -n "$(losetup -j "$img")" ]; }; then
		fail "$fs: a mount, daemon or loop device is still held:${held:- $(losetup -j "$img")}"
		return
	else
		pass "$fs: mounts, daemon and loop device released"
	fi
	if [ "$fs" = tmpfs ]; then
		return
	fi
	if check_fs "$fs" "$img" >"$log" 2>&1; then
		pass "$fs: the checker finds it clean"
	else
		fail "$fs: the checker finds faults: $(tail -n 5 "$log" | tr '\n' ' ')"
	fi
}

start=$SECONDS
for row in "${table[@]}"; do
	read -r fs size modes acls <<<"$row"
	[ "$wanted" = "  " ] || [[ "$wanted" == *" $fs "* ]] || continue
	t=$SECONDS
	run_fs "$fs" "$size" "$modes" "$acls"
	progress "filesystems: $fs done in $((SECONDS - t)) s, $failures failures so far"
done
echo "-- all: $((SECONDS - start)) s"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
