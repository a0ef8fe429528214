#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real power cut. Guests booted from Debian's own kernel under qemu (TCG)
# convert seeded files on ext4, xfs and btrfs disks while the host kills
# them at a random moment, and their page cache dies with them. After each
# cut the host checks the file system and every file: it holds its old
# bytes or exactly the new ones, and is never missing, empty or a mix; and
# a file whose conversion the guest had reported holds the new bytes.
#
# A second layer logs every write of a few conversions on each file system
# (qemu's blklogwrites) and checks the disk as it was after each of them,
# replayed from the log (replay_log.cpp): every point at which a cut could
# have fallen, not only the random ones. Each image is judged by verdict.cpp:
# its checker run on the image file, and every file's bytes.
#
# The same run converts with two programs broken on purpose (broken.cpp):
# one renames a temporary file that it never synced, one rewrites the file
# in place. The test fails unless both layers catch both, which shows that
# the guests really lose what was not synced and that cuts land mid-write.
#
# Usage: power_cut.sh VELTROP NOSYNC INPLACE REPLAY_LOG VERDICT
# Environment, all optional:
#	POWER_CUT_SECONDS	how long to start cut rounds (default 180); a
#				broken converter not caught by then gets up
#				to half as long again
#	POWER_CUT_GUESTS	guests at once (default: a core each but one,
#				at least two)
#	VELTROP_POWER_CACHE	the kernel's cache (see scripts/deps/power.sh)
#	POWER_CUT_KEEP		set to keep the work folder for a look
# Exits 0 when everything holds, 1 when not, 77 (skipped) without root or
# what it needs (with CI=true, 1).
set -u
set -m # each round is a process group of its own, to be killed as one
. "$(dirname "$0")/../lib.sh"

if [ $# -ne 5 ]; then
	echo "usage: power_cut.sh VELTROP NOSYNC INPLACE REPLAY_LOG VERDICT" >&2
	exit 1
fi
need_root "power_cut, with its loop devices and mounts,"
here=$(cd "$(dirname "$0")" && pwd)
declare -A program=([veltrop]=$(realpath "$1") [nosync]=$(realpath "$2")
	[inplace]=$(realpath "$3"))
replay=$(realpath "$4")
verdict=$(realpath "$5")
cache=${VELTROP_POWER_CACHE:-/var/cache/veltrop/power-cut}/current
kernel=$cache/vmlinux
seconds=${POWER_CUT_SECONDS:-180}
cores=$(nproc)
guests=${POWER_CUT_GUESTS:-$((cores > 3 ? cores - 1 : 2))}
filesystems=(ext4 xfs btrfs)
converters=(veltrop nosync inplace)

die() {
	echo "FAIL: $*"
	exit 1
}
need_tools power qemu-system-x86_64 losetup mount umount mountpoint mkfs.ext4 e2fsck mkfs.xfs \
	xfs_repair mkfs.btrfs btrfs btrfstune readelf cmp
[ -f "$kernel" ] || skip "no kernel in $cache; scripts/install-deps power fetches it, as root"
[ -x "$replay" ] && [ -x "$verdict" ] || die "$replay or $verdict is missing"
# The guest has no C library: all it runs must be linked statically.
for f in /bin/busybox "${program[@]}"; do
	[ -x "$f" ] || die "$f is missing"
	if readelf -d "$f" 2>/dev/null | grep -q NEEDED; then
		die "$f is linked dynamically; the guest runs static programs only"
	fi
done

# The images live in memory if it takes O_DIRECT, which qemu's directsync
# cache mode needs, and on the disk if not.
work=
for dir in /dev/shm /var/tmp; do
	work=$(work_dir power_cut "$dir") || continue
	dd if=/dev/zero of="$work/probe" bs=4096 count=1 oflag=direct status=none 2>/dev/null &&
		break
	rm -rf "$work"
	work=
done
[ -n "$work" ] || die "no folder for the images takes O_DIRECT"

declare -A running=() # the rounds' process groups: leader's pid -> round

# Releases on every way out what the rounds hold: their processes and qemu,
# the mounts and loop devices under the work folder, then the folder.
cleanup() {
	local pid f m l
	trap - EXIT INT TERM
	for pid in "${!running[@]}"; do
		kill -TERM -- "-$pid" 2>/dev/null
	done
	for pid in "${!running[@]}"; do
		wait "$pid" 2>/dev/null
	done
	for f in "$work"/r*/qemu.pid; do
		[ -f "$f" ] || continue
		pid=$(cat "$f")
		# Only a qemu of this run: its command line names the work folder.
		if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$work/"; then
			kill -KILL "$pid" 2>/dev/null
		fi
	done
	while read -r m; do
		unmount "$m" 30
	done < <(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r)
	while read -r l; do
		loop_detach "$l" 30
	done < <(losetup -nl -O NAME,BACK-FILE | awk -v w="$work/" 'index($2, w) == 1 { print $1 }')
	if grep -qF " $work/" /proc/mounts; then
		echo "FAIL: still mounted under $work, left in place"
	elif [ -n "${POWER_CUT_KEEP:-}" ]; then
		echo "power_cut: kept $work"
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

# Lets go of an image mounted from a loop device: unmounts it, makes btrfs
# forget the device, and detaches the device once nothing holds it.
release() { # mount point, device, file system
	unmount "$1" 60 || return 1
	[ "$3" = btrfs ] && btrfs device scan --forget "$2" 2>/dev/null
	loop_detach "$2" 60
}

# The guest's mount options. One-second commits put a rename on the disk
# soon after it is made, while data that no one synced stays behind. ext4
# is kept from starting to write a file's data when the file is renamed
# over another (auto_da_alloc), a rescue of programs that forget to sync,
# which xfs does not have and on which no program should count.
guest_opts() {
	case $1 in
	ext4) echo commit=1,noauto_da_alloc ;;
	btrfs) echo commit=1 ;;
	xfs) echo defaults ;;
	esac
}

# The host's mount options: copies of one xfs image share its UUID.
host_opts() { # file system, rw or ro
	case $1 in
	xfs) echo "nouuid,$2" ;;
	*) echo "$2" ;;
	esac
}

# A 16-bit little-endian number as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }

# The seeded files: tape files (BASIC, CODE) and headerless files of every
# type with the answers they need, from one byte to the largest, in an order
# that mixes them. A line: name, kind, data length, answers.
seed_table="
t-basic-1	tape0	1	-
h-code-1	code	1	3\n32768\n
t-code-64k	tape3	65535	-
h-basic-600	basic	600	0\n10\n600\n
t-basic-4k	tape0	4096	-
h-num-5k	num	5000	1\n
h-chr-300	chr	300	2\n
t-code-30k	tape3	30000	-
h-code-64k	code	65535	3\n0\n
t-basic-511	tape0	511	-
h-basic-40k	basic	40000	0\n9999\n39000\n
t-code-8k	tape3	8193	-
h-code-16k	code	16384	3\n16384\n
t-basic-50k	tape0	50000	-
h-num-2	num	2	1\n
t-code-128	tape3	128	-
h-chr-20k	chr	20000	2\n
t-basic-12k	tape0	12345	-
h-code-4k	code	4097	3\n65535\n
t-code-60k	tape3	60000	-
h-basic-1k	basic	1024	0\n0\n1024\n
t-code-2k	tape3	2047	-
h-code-45k	code	45000	3\n24576\n
t-basic-33k	tape0	33333	-
"
nfiles=0

# Writes the seeds, the guest's list of them (name and answers), and the
# new bytes each must end up with.
make_seeds() {
	local name kind size answers t conv
	mkdir -p "$work/seeds" "$work/expected" "$work/check"
	: >"$work/manifest"
	while read -r name kind size answers; do
		[ -n "$name" ] || continue
		case $kind in
		tape*)
			t=${kind#tape}
			{
				printf 'ZXF1'
				# shellcheck disable=SC2059
				printf "\\x0$t$(printf '%-10.10s' "$name")$(le16 "$size")$(le16 $((t == 0 ? 10 : 32768)))$(le16 "$size")"
				head -c "$size" /dev/urandom
			} >"$work/seeds/$name"
			;;
		*)
			# A first byte of 0xff starts neither tape magic nor +3DOS header.
			{ printf '\xff'; head -c $((size - 1)) /dev/urandom; } >"$work/seeds/$name"
			;;
		esac || return 1
		echo "$name $answers" >>"$work/manifest"
		nfiles=$((nfiles + 1))
	done <<<"$seed_table"

	# veltrop's own output on the host gives the new bytes; each broken
	# converter must write exactly those when nothing cuts it short.
	for conv in "${converters[@]}"; do
		while read -r name answers; do
			cp "$work/seeds/$name" "$work/check/$name" || return 1
			if [ "$answers" = - ]; then
				"${program[$conv]}" "$work/check/$name" </dev/null >/dev/null 2>&1
			else
				# shellcheck disable=SC2059
				printf "$answers" | "${program[$conv]}" "$work/check/$name" >/dev/null 2>&1
			fi || die "$conv failed to convert $name on the host"
			if [ "$conv" = veltrop ]; then
				cmp -s "$work/seeds/$name" "$work/check/$name" &&
					die "veltrop left $name as it was"
				cp "$work/check/$name" "$work/expected/$name" || return 1
			else
				cmp -s "$work/check/$name" "$work/expected/$name" ||
					die "$conv writes other bytes than veltrop for $name"
			fi
		done <"$work/manifest"
	done
}

# Prints the modules that one needs, dependencies first, from modules.dep.
declare -A listed
module_order() {
	local m=$1 deps i
	[ -n "${listed[$m]:-}" ] && return 0
	listed[$m]=1
	deps=$(grep -m 1 "^$m:" "$cache/modules/modules.dep") ||
		{ echo "FAIL: module $m is not in the kernel's cache" >&2; return 1; }
	read -r -a deps <<<"${deps#*:}"
	# modules.dep names first what is loaded last.
	for ((i = ${#deps[@]} - 1; i >= 0; i--)); do
		module_order "${deps[i]}" || return 1
	done
	echo "$m"
}

# The guest's initramfs for one file system: busybox, the three converters,
# the init script, the list of seeds and the modules to load, in order.
make_initrd() { # file system
	local fs=$1 root=$work/initrd-$1 a m
	mkdir -p "$root"/{bin,dev,proc,sys,mnt,modules} || return 1
	cp /bin/busybox "$root/bin/" || return 1
	for a in sh mount insmod cat sleep printf poweroff; do
		ln -s busybox "$root/bin/$a" || return 1
	done
	for a in "${converters[@]}"; do
		cp "${program[$a]}" "$root/bin/$a" || return 1
	done
	cp "$here/guest-init" "$root/init" && chmod 755 "$root/init" &&
		cp "$work/manifest" "$root/seeds" || return 1
	listed=()
	{
		module_order kernel/crypto/crc32c_generic.ko &&
			module_order kernel/drivers/virtio/virtio_pci.ko &&
			module_order kernel/drivers/block/virtio_blk.ko &&
			module_order "kernel/fs/$fs/$fs.ko"
	} >"$work/order.$fs" || return 1
	while read -r m; do
		cp "$cache/modules/$m" "$root/modules/" || return 1
		basename "$m" >>"$root/modules/order"
	done <"$work/order.$fs"
	# Uncompressed: the guest would take longer to unpack it than to read it.
	(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$work/initrd.$fs"
}

# A fresh image of one file system with the seeds in its folder files.
make_image() { # file system
	local fs=$1 img=$work/$1.img dev mnt=$work/mnt-$1 rc
	case $fs in
	ext4)
		truncate -s 64M "$img" &&
			mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$img"
		;;
	xfs)
		truncate -s 320M "$img" && mkfs.xfs -q -f "$img"
		;;
	btrfs)
		truncate -s 128M "$img" && mkfs.btrfs -q -f "$img" >/dev/null
		;;
	esac || return 1
	mkdir -p "$mnt"
	dev=$(loop_attach "$img") || return 1
	mount -t "$fs" "$dev" "$mnt" || { loop_detach "$dev"; return 1; }
	mkdir "$mnt/files" && cp "$work"/seeds/* "$mnt/files/" && sync -f "$mnt/files"
	rc=$?
	release "$mnt" "$dev" "$fs" && rmdir "$mnt" && [ $rc -eq 0 ]
}

# Checks a disk image as the next boot would find it: mounts it to replay
# the journal or log and lets it go, has verdict run the file system's
# checker on the image file, and has it look at every seeded file on a
# read-only mount. It counts the files in new, old, bad (missing, empty or
# neither old nor new) and lost (named in the file REPORTED as converted,
# yet old), adds a line to detail for each bad or lost one, and lists the
# new ones in the file NEWLIST. Returns 1, with the reason in why, when the
# image cannot be checked or is damaged.
check_image() { # image, file system, mount point, reported, newlist
	local img=$1 fs=$2 mnt=$3 dev counts
	new=0 old=0 bad=0 lost=0 why=''
	: >"$5"
	dev=$(loop_attach "$img") || { why="no loop device"; return 1; }
	if ! mount -t "$fs" -o "$(host_opts "$fs" rw)" "$dev" "$mnt" >"$mnt.log" 2>&1; then
		why="the host cannot mount the image: $(head -c 300 "$mnt.log")"
		loop_detach "$dev"
		return 1
	fi
	release "$mnt" "$dev" "$fs" >"$mnt.log" 2>&1 ||
		{ why="can't let the image go: $(head -c 300 "$mnt.log")"; return 1; }
	why=$("$verdict" clean "$fs" "$img" "$mnt.log") || { why=${why:-verdict failed}; return 1; }
	dev=$(loop_attach "$img") || { why="no loop device"; return 1; }
	if ! mount -t "$fs" -o "$(host_opts "$fs" ro)" "$dev" "$mnt" >"$mnt.log" 2>&1; then
		why="the host cannot mount the image read-only: $(head -c 300 "$mnt.log")"
		loop_detach "$dev"
		return 1
	fi
	counts=$("$verdict" files "$work/manifest" "$work/seeds" "$work/expected" "$mnt/files" "$4" "$5")
	local rc=$?
	release "$mnt" "$dev" "$fs" >"$mnt.log" 2>&1 ||
		{ why="can't let the image go: $(head -c 300 "$mnt.log")"; return 1; }
	[ $rc -eq 0 ] || { why="no verdict on the files"; return 1; }
	read -r new old bad lost <<<"${counts%%$'\n'*}"
	[[ $counts == *$'\n'* ]] && detail+="${counts#*$'\n'}"$'\n'
	return 0
}

# The files a logged guest converts; then it powers off.
logged_files=4

# One round, run as a process group of its own: it boots a guest on a copy
# of the image and kills it DELAY seconds after it began to convert, or,
# for an uncut round, once it has converted everything; then it checks the
# image. A logged round's guest converts the first few files on a disk
# whose every write is logged, and the image is checked as it was after
# each write, replayed from the log onto the first image: at every point
# no file may be bad or stop being new once it was, and at the end each
# file reported converted must be new. The verdict goes to the round's file
# "result":
#	fs conv cut reported new old bad lost duration boot check
# cut being the delay, "uncut" or "log/STATES" (the points checked), bad
# and lost counted as by check_image (for a log: bad at any point, lost at
# the end), then the seconds from the first conversion to the cut, those
# before it and those of the checks; then a line for each bad or lost
# file. A failure of the setup writes "error WHAT" instead.
round() { # id, file system, converter, delay, "uncut" or "logged"
	local d=$work/r$1 fs=$2 conv=$3 delay=$4
	local img=$d/disk.img q cfd line buf='' launched=$EPOCHREALTIME start end times
	local reported=0 detail='' new old bad lost why cut=$4 disk cmdline
	result() { echo "$*" >"$d/result"; }
	console_tail() { tr -d '\r' <"$d/console" | tail -n 3 | tr '\n' ' '; }
	mkdir -p "$d/mnt"

	cp --sparse=always "$work/$fs.img" "$img" || { result error copying the image; return; }
	if [ "$fs" = btrfs ]; then
		# A fresh fsid, so that the host can mount copies side by side.
		btrfstune -f -m "$img" >/dev/null 2>&1 || { result error btrfstune -m failed; return; }
	fi
	cmdline="console=ttyS0 quiet panic=-1 power_cut.fs=$fs power_cut.opts=$(guest_opts "$fs") power_cut.conv=$conv"
	if [ "$delay" = logged ]; then
		if ! cp --sparse=always "$img" "$d/first.img" || ! : >"$d/writes.log"; then
			result error copying the image
			return
		fi
		# blklogwrites logs each write before it completes; a write-through
		# disk, as directsync gives.
		disk=(-blockdev "driver=file,node-name=image,filename=$img,cache.direct=on"
			-blockdev "driver=file,node-name=log,filename=$d/writes.log"
			-blockdev "driver=blklogwrites,node-name=disk,file=image,log=log,log-super-update-interval=1"
			-device "virtio-blk-pci,drive=disk,write-cache=off")
		cmdline+=" power_cut.count=$logged_files"
	else
		# directsync: the guest's writes are in the image before they
		# complete, so a killed qemu holds none of them back. The disk
		# takes a hundred requests a second, as a spinning one would: an
		# emulated guest spends most of its time computing, and on a faster
		# disk few cuts would fall while a write is under way.
		disk=(-drive "file=$img,format=raw,if=virtio,cache=directsync,throttling.iops-total=100")
	fi
	: >"$d/console"
	# (The microvm machine boots faster, but its guests hang when a busy
	# host spoils the calibration of the only clock they have.)
	qemu-system-x86_64 -nographic -nodefaults -serial stdio -no-reboot \
		-accel tcg -m 256 -smp 1 -pidfile "$d/qemu.pid" \
		-kernel "$kernel" -initrd "$work/initrd.$fs" -append "$cmdline" "${disk[@]}" \
		</dev/null >"$d/console" 2>&1 &
	q=$!

	# Follows the console with no process per look.
	exec {cfd}<"$d/console"
	wait_line() { # text, seconds
		local limit=$(($2 * 50))
		while :; do
			if IFS= read -r -u "$cfd" line; then
				line=$buf$line
				buf=
				[[ $line == *"power-cut: error"* ]] && return 2
				[[ $line == *"power-cut: $1"* ]] && return 0
			else
				buf+=$line
				kill -0 "$q" 2>/dev/null || return 2
				((limit-- > 0)) || return 1
				nap 0.02
			fi
		done
	}
	if ! wait_line ready 60; then
		kill -KILL "$q" 2>/dev/null
		wait "$q" 2>/dev/null
		result error the guest did not start: "$(console_tail)"
		return
	fi
	start=$EPOCHREALTIME
	case $delay in
	uncut | logged)
		if ! wait_line "all converted" 300; then
			kill -KILL "$q" 2>/dev/null
			wait "$q" 2>/dev/null
			result error the guest did not convert everything: "$(console_tail)"
			return
		fi
		;;
	*) nap "$delay" ;;
	esac
	end=$EPOCHREALTIME
	if [ "$delay" = logged ]; then
		# It powers off by itself, once its last write is in the log.
		local i
		for ((i = 0; i < 1500; i++)); do
			kill -0 "$q" 2>/dev/null || break
			nap 0.02
		done
	fi
	kill -KILL "$q" 2>/dev/null
	wait "$q" 2>/dev/null
	exec {cfd}<&-
	tr -d '\r' <"$d/console" >"$d/console.txt"
	if grep -q "power-cut: error" "$d/console.txt"; then
		result error in the guest: "$(grep -m 1 "power-cut: error" "$d/console.txt")"
		return
	fi
	reported=$(grep -c "^power-cut: converted " "$d/console.txt")

	if [ "$delay" != logged ]; then
		check_image "$img" "$fs" "$d/mnt" "$d/console.txt" "$d/new" ||
			{ result error "$why"; return; }
	else
		# The image after each write in the log, from the first one.
		local writes=() states=0 bads=0 went_back prev=$d/prev e first_bad='' said
		"$replay" "$d/writes.log" >"$d/entries" ||
			{ result error the log of writes cannot be read; return; }
		mapfile -t writes < <(awk '$2 ~ /^(write|discard)/ { print $1 }' "$d/entries")
		[ ${#writes[@]} -gt 0 ] || { result error the log holds no writes; return; }
		mv "$d/first.img" "$img"
		: >"$prev"
		e=0
		for i in -1 "${writes[@]}"; do
			# Point -1: the disk before any write.
			if [ "$i" -ge 0 ]; then
				"$replay" "$d/writes.log" "$img" "$e" $((i + 1)) ||
					{ result error replaying the log; return; }
				e=$((i + 1))
			fi
			cp --sparse=always "$img" "$d/point.img" || { result error copying the image; return; }
			# The end must show every reported file new; before it, no
			# conversion had returned for certain.
			said=/dev/null
			[ "$i" = "${writes[-1]}" ] && said=$d/console.txt
			detail=''
			check_image "$d/point.img" "$fs" "$d/mnt" "$said" "$d/new" ||
				{ result error "after write $i of the log: $why"; return; }
			went_back=$(grep -vxFf "$d/new" "$prev")
			if [ "$bad" -gt 0 ] || [ -n "$went_back" ]; then
				bads=$((bads + 1))
				[ -n "$went_back" ] &&
					detail+="$(echo "$went_back" | tr '\n' ' ')was new and is no longer"$'\n'
				[ -z "$first_bad" ] && first_bad="at entry $i of the log, whose last write is ${writes[-1]}: $detail"
			fi
			mv "$d/new" "$prev"
			states=$((states + 1))
		done
		bad=$bads
		# The last point's detail names the lost files, if any.
		[ "$lost" -gt 0 ] && first_bad+="at the end of the log: $detail"
		detail=$first_bad
		cut=log/$states
		rm -f "$d/point.img"
	fi
	times=$(awk -v l="$launched" -v a="$start" -v b="$end" -v c="$EPOCHREALTIME" \
		'BEGIN { printf "%.2f %.2f %.2f", b - a, a - l, c - b }')
	printf '%s %s %s %d %d %d %d %d %s\n%s' "$fs" "$conv" "$cut" "$reported" "$new" "$old" \
		"$bad" "$lost" "$times" "$detail" >"$d/result"
	rm -f "$img"
}

progress "power_cut: $guests guests at once on $cores cores, cut rounds started for $seconds s"
t0=$SECONDS
make_seeds || die "can't write the seeds"
for fs in "${filesystems[@]}"; do
	make_initrd "$fs" || die "can't make the $fs guest's initramfs"
	make_image "$fs" || die "can't make the $fs image"
done

# The bookkeeping of the rounds, all in this process, by "fs.conv".
declare -A window=() rounds=() caught=() midway=() points=() replay_caught=()
failures=0
ids=0
collected=0
shown_at=$SECONDS
launch() { # file system, converter, delay
	ids=$((ids + 1))
	round "$ids" "$1" "$2" "$3" >"$work/round-$ids.log" 2>&1 &
	running[$!]=$ids
}

when() { # cut
	case $1 in
	uncut) echo "killed after converting everything" ;;
	log/*) echo "replayed from its log of writes" ;;
	*) echo "cut $1 s into its conversions" ;;
	esac
}

# Reads the verdict of a finished round and counts it.
collect() { # pid
	local id=${running[$1]} r fs conv cut reported new old bad lost took boot check
	unset "running[$1]"
	r=$work/r$id/result
	if [ ! -s "$r" ]; then
		echo "FAIL: round $id ended without a verdict: $(tail -n 3 "$work/round-$id.log" | tr '\n' ' ')"
		failures=$((failures + 1))
		return
	fi
	read -r fs conv cut reported new old bad lost took boot check <"$r"
	if [ "$fs" = error ]; then
		echo "FAIL: round $id: $(head -n 1 "$r")"
		failures=$((failures + 1))
		return
	fi
	local table=caught
	case $cut in
	log/*)
		points[$fs.$conv]=${cut#log/}
		table=replay_caught
		;;
	*)
		rounds[$fs.$conv]=$((${rounds[$fs.$conv]:-0} + 1))
		[ "$cut" = uncut ] && window[$fs.$conv]=$took
		# A cut after some conversions had returned and before all had.
		[ "$reported" -gt 0 ] && [ "$reported" -lt "$nfiles" ] &&
			midway[$fs.$conv]=$((${midway[$fs.$conv]:-0} + 1))
		;;
	esac
	local -n count=$table
	if [ $((bad + lost)) -gt 0 ]; then
		if [ "$conv" = veltrop ]; then
			echo "FAIL: veltrop on $fs, $(when "$cut"):"
			tail -n +2 "$r" | sed 's/^/	/'
			failures=$((failures + 1))
		else
			count[$fs.$conv]=$((${count[$fs.$conv]:-0} + 1))
			if [ "${count[$fs.$conv]}" -eq 1 ]; then
				echo "caught $conv on $fs, $(when "$cut"):"
				tail -n +2 "$r" | head -n 3 | sed 's/^/	/'
			fi
		fi
	fi
	echo "$id $fs $conv cut=$cut reported=$reported new=$new old=$old bad=$bad lost=$lost" \
		"boot=$boot check=$check" >>"$work/rounds.log"
	# A line for whoever watches, every ten seconds or so.
	collected=$((collected + 1))
	if [ $((SECONDS - shown_at)) -ge 10 ]; then
		shown_at=$SECONDS
		progress "power_cut: $((SECONDS - t0)) s, $collected rounds done, $failures failed"
	fi
}

wait_one() {
	local pid
	wait -n -p pid "${!running[@]}"
	collect "$pid"
}
wait_slot() {
	while [ ${#running[@]} -ge "$guests" ]; do wait_one; done
	return 0
}

# First an uncut round and a logged one of every pairing. The uncut ones
# measure how long the conversions take; cuts then fall anywhere in that
# time and a little after.
for fs in "${filesystems[@]}"; do
	for conv in "${converters[@]}"; do
		wait_slot
		launch "$fs" "$conv" uncut
	done
done
for fs in "${filesystems[@]}"; do
	for conv in "${converters[@]}"; do
		wait_slot
		launch "$fs" "$conv" logged
	done
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done
times=
for fs in "${filesystems[@]}"; do
	for conv in "${converters[@]}"; do
		[ -n "${window[$fs.$conv]:-}" ] || die "no uncut round of $conv on $fs"
		[ -n "${points[$fs.$conv]:-}" ] || die "no logged round of $conv on $fs"
		times+=" $conv on $fs ${window[$fs.$conv]} s;"
	done
done
progress "power_cut: uncut and logged rounds done after $((SECONDS - t0)) s; uncut ones converted in$times"

cut_delay() { # file system, converter: seconds, to the millisecond
	awk -v w="${window[$1.$2]}" -v r="$(((RANDOM << 15 | RANDOM) % 1000000))" \
		'BEGIN { printf "%.3f", w * 1.2 * r / 1000000 }'
}

# A lap gives each file system four rounds of veltrop and one of each
# broken converter, the file systems taking turns.
lap=()
for i in 1 2 3 4 5 6; do
	for fs in "${filesystems[@]}"; do
		case $i in
		5) lap+=("$fs nosync") ;;
		6) lap+=("$fs inplace") ;;
		*) lap+=("$fs veltrop") ;;
		esac
	done
done
deadline=$((SECONDS + seconds))
n=0
while wait_slot && [ $SECONDS -lt $deadline ]; do
	read -r fs conv <<<"${lap[n % ${#lap[@]}]}"
	n=$((n + 1))
	launch "$fs" "$conv" "$(cut_delay "$fs" "$conv")"
done

# The broken converters that must be caught: the unsynced rename on every
# file system, the rewrite in place where a cut inside the rewrite leaves
# a mix (in about a quarter of the rounds). On btrfs, which writes the new
# data elsewhere and switches to it at once, the rewrite is no hazard.
must_catch=("ext4 nosync" "xfs nosync" "btrfs nosync" "ext4 inplace" "xfs inplace")
uncaught() { # the table of catches: caught or replay_caught
	local fc fs conv
	# shellcheck disable=SC2178
	local -n count=$1
	for fc in "${must_catch[@]}"; do
		read -r fs conv <<<"$fc"
		[ -n "${count[$fs.$conv]:-}" ] || echo "$fc"
	done
}
# More rounds for the ones not caught yet, for a while.
overtime=$((SECONDS + seconds / 2))
while wait_slot && [ $SECONDS -lt $overtime ]; do
	mapfile -t todo < <(uncaught caught)
	[ ${#todo[@]} -gt 0 ] || break
	read -r fs conv <<<"${todo[RANDOM % ${#todo[@]}]}"
	launch "$fs" "$conv" "$(cut_delay "$fs" "$conv")"
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

echo "power_cut: after $((SECONDS - t0)) s, rounds (cut midway; broken converters caught)" \
	"and points replayed from the logs (caught):"
total=0
for fs in "${filesystems[@]}"; do
	line="	$fs:"
	for conv in "${converters[@]}"; do
		line+=" $conv ${rounds[$fs.$conv]:-0} (${midway[$fs.$conv]:-0}"
		[ "$conv" = veltrop ] || line+="; ${caught[$fs.$conv]:-0}"
		line+=")"
		total=$((total + ${rounds[$fs.$conv]:-0}))
	done
	line+="; replayed:"
	for conv in "${converters[@]}"; do
		line+=" $conv ${points[$fs.$conv]:-0}"
		[ "$conv" = veltrop ] || line+=" (${replay_caught[$fs.$conv]:-0})"
	done
	echo "$line"
	# Cuts that all fell before the first conversion or after the last
	# would prove nothing.
	[ "${midway[$fs.veltrop]:-0}" -gt 0 ] || {
		echo "FAIL: no cut on $fs fell between veltrop's first and last conversion"
		failures=$((failures + 1))
	}
done
while read -r fs conv; do
	echo "FAIL: the cuts did not catch $conv on $fs; the guests may not be losing unsynced data"
	failures=$((failures + 1))
done < <(uncaught caught)
while read -r fs conv; do
	echo "FAIL: the replayed logs did not catch $conv on $fs"
	failures=$((failures + 1))
done < <(uncaught replay_caught)
if [ $failures -eq 0 ]; then
	echo "power_cut: all $total rounds held"
	exit 0
fi
echo "power_cut: $failures failures in $total rounds"
exit 1
