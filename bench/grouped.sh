#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Many tapes in one run against one run a tape, on a stand-in for an SD
# card that costs 5 ms for each write and each flush that reaches it:
# slowdisk.c, a FUSE file system of one file, under a loop device with an
# ext4 file system on it (FS=xfs or FS=btrfs for another). N one-file tapes
# (200 unless given) are taken apart three ways: by one run of veltrop -x
# with them all, by a run of veltrop -x for each, and by plain_files.c,
# the same files written plainly in C, each synced and renamed on its own.
# Prints the time a file and the card's writes and flushes a file.
# WAYS="grouped plain" measures only those.
#
# Run by hand, as root (it mounts); needs libfuse3-dev, pkg-config and the
# file system's tools.
# Usage: bench/grouped.sh [N]
set -euo pipefail
n=${1:-200}
fs=${FS:-ext4}
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "grouped.sh mounts a file system: run it as root"; exit 1; }
pkg-config --exists fuse3 || { echo "grouped.sh needs libfuse3-dev and pkg-config: apt-get install libfuse3-dev pkg-config"; exit 1; }
command -v "mkfs.$fs" >/dev/null || { echo "mkfs.$fs is missing"; exit 1; }

cmake -S "$root" -B "$root/build-bench-static" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	-DVELTROP_STATIC=ON >/dev/null
cmake --build "$root/build-bench-static" --target veltrop >/dev/null
veltrop=$root/build-bench-static/veltrop
work=$(mktemp -d)
cc -O2 -Wall -o "$work/slowdisk" "$root/bench/slowdisk.c" $(pkg-config --cflags --libs fuse3)
cc -O2 -Wall -o "$work/plain_files" "$root/bench/plain_files.c"

loop= daemon=
cleanup() {
	umount "$work/card" 2>/dev/null || true
	[ -z "$loop" ] || losetup -d "$loop" 2>/dev/null || true
	fusermount3 -u "$work/fuse" 2>/dev/null || true
	[ -z "$daemon" ] || wait "$daemon" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/fuse" "$work/card"
"$work/slowdisk" "$work/fuse" 256 >"$work/slowdisk.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -e "$work/fuse/disk" ] && break; sleep 0.1; done
loop=$(losetup -f --show "$work/fuse/disk")
case $fs in
ext4) mkfs.ext4 -q -E nodiscard,lazy_itable_init=1,lazy_journal_init=1 "$loop" ;;
xfs) mkfs.xfs -q -K "$loop" ;;
*) "mkfs.$fs" -q "$loop" ;;
esac
mount "$loop" "$work/card"

# N tapes of one CODE file of 500 bytes each, named t1 to tN.
tape() { # number: a TAP file on standard output
	local h x=0 b
	h=$(printf '\003%-10s\364\001\000\200\000\200' "t$1" | od -An -tu1 -v)
	for b in $h; do x=$((x ^ b)); done
	printf '\023\000\000'
	printf '\003%-10s\364\001\000\200\000\200' "t$1"
	printf "\\$(printf %03o "$x")"
	printf '\366\001\377'
	head -c 500 /dev/zero | tr '\0' x
	printf '\377'
}
for way in grouped loop plain; do
	mkdir "$work/card/$way"
	[ $way = plain ] && continue
	for i in $(seq "$n"); do tape "$i" >"$work/card/$way/t$i.tap"; done
done
sync

stat_of() { sed -n "s/^$1 //p" "$work/fuse/stats"; }
measure() { # way, command...
	local way=$1 w0 f0 t0 t1
	shift
	sync
	w0=$(stat_of writes) f0=$(stat_of flushes) t0=$(date +%s%N)
	(cd "$work/card/$way" && "$@") >/dev/null
	t1=$(date +%s%N)
	awk -v n="$n" -v way="$way" -v ns=$((t1 - t0)) -v w=$(($(stat_of writes) - w0)) \
		-v f=$(($(stat_of flushes) - f0)) 'BEGIN {
		printf "%-8s %4d files: %8.2f ms a file, %6.2f writes and %5.2f flushes a file (%.2f s in all)\n",
			way, n, ns / 1e6 / n, w / n, f / n, ns / 1e9 }'
}
for way in ${WAYS:-grouped loop plain}; do
	case $way in
	grouped) measure grouped sh -c "\"$veltrop\" -x *.tap" ;;
	loop) measure loop sh -c "for t in *.tap; do \"$veltrop\" -x \"\$t\" || exit 1; done" ;;
	plain) measure plain "$work/plain_files" "$n" 628 ;;
	esac
	made=$(ls "$work/card/$way" | wc -l)
	[ "$way" = plain ] && made=$((2 * made))
	[ "$made" -eq $((2 * n)) ] || { echo "$way: not every file was made"; exit 1; }
done
