#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what one conversion costs, for the largest of each kind of
# source (a tape file of 65535 data bytes, a TAP image of 65533): its
# instructions under callgrind and its peak resident memory, against the
# floor of the same durable job (floor.c, a static C program that reads,
# writes, syncs, reads again, compares and renames, and for a tape image
# checks its checksum too) and against cp. Both builds are measured: the
# static one (-DVELTROP_STATIC=ON, as the release tarball and the Windows
# zip have it) and the dynamic one (the default, as the Debian package
# has it). Exits 1 when the static build misses a target: at most 1.15
# times the floor in instructions and 1.3 times in memory. The dynamic
# build pays for the dynamic loader and Debian's hardening; what it costs
# is shown, and is no target.
#
# Instructions depend on the environment (the C library reads it at
# start-up, the floor as much as veltrop), so every program runs in the
# same one: this shell's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for link in static dynamic; do
	if [ $link = static ]; then on=ON; else on=OFF; fi
	cmake -S "$root" -B "$root/build-bench-$link" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
		-DVELTROP_STATIC=$on >/dev/null
	cmake --build "$root/build-bench-$link" --target veltrop >/dev/null
done
cc -O2 -static -o "$work/floor" "$root/bench/floor.c"
cc -O2 -o "$work/peak" "$root/bench/peak.c"
cd "$work"

# A tape file: CODE of 65535 bytes at 32768; a TAP image of one file,
# CODE of 65533 bytes, the most a TAP block holds beside its flag and sum.
{
	printf 'ZXF1\003bench     \377\377\000\200\000\000'
	head -c 65535 /dev/zero | tr '\0' 'x'
} >source.qav
{
	printf '\023\000\000\003bench     \375\377\000\200\000\000\303'
	printf '\377\377\377'
	head -c 65533 /dev/zero | tr '\0' 'x'
	printf '\207'
} >source.tap

command_for() {
	case $1 in
	static | dynamic) echo "$root/build-bench-$1/veltrop s" ;;
	floor) if [ "$2" = tap ]; then echo "./floor --tape s"; else echo "./floor s"; fi ;;
	cp) echo "cp s out" ;;
	esac
}

instructions() {
	cp "source.$2" s
	rm -f out
	# shellcheck disable=SC2046
	valgrind --tool=callgrind --callgrind-out-file=cg.out $(command_for "$1" "$2") >/dev/null 2>&1 ||
		{ echo "bench: $1 failed on the $2 source" >&2; exit 1; }
	sed -n 's/^summary: //p' cg.out
}

# Peak resident memory in KiB, the least of five runs.
peak() {
	local best= kb
	for _ in 1 2 3 4 5; do
		cp "source.$2" s
		rm -f out
		# shellcheck disable=SC2046
		kb=$(./peak $(command_for "$1" "$2") 2>/dev/null | tail -n 1)
		if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; fi
	done
	echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

missed=
for kind in qav tap; do
	if_=$(instructions floor $kind) ic=$(instructions cp $kind)
	pf=$(peak floor $kind)
	for link in static dynamic; do
		iv=$(instructions $link $kind) pv=$(peak $link $kind)
		echo "$kind, $link: instructions: veltrop $iv, floor $if_, cp $ic;" \
			"veltrop/floor $(ratio "$iv" "$if_"); peak memory: veltrop $pv KiB," \
			"floor $pf KiB, veltrop/floor $(ratio "$pv" "$pf")"
		[ $link = static ] || continue
		misses=$(awk -v iv="$iv" -v if_="$if_" -v pv="$pv" -v pf="$pf" 'BEGIN {
			if (iv > 1.15 * if_) printf "instructions above 1.15 times the floor; "
			if (pv > 1.3 * pf) printf "peak memory above 1.3 times the floor; "
		}')
		[ -z "$misses" ] || missed="$missed $kind: $misses"
	done
done
if [ -n "$missed" ]; then
	echo "target missed:$missed"
	exit 1
fi
echo "target met"
