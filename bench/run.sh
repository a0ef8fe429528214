#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what one conversion of the largest tape file (65535 data bytes)
# costs: instructions under callgrind and peak resident memory, each against
# the floor of the job (floor.c: read the file, write 128 + n bytes) and
# against cp of the same file. Both builds are measured: the static one
# (-DVELTROP_STATIC=ON, as the release tarball and the Windows zip have it)
# and the dynamic one (the default, as the Debian package has it). Exits 1
# when the static build misses a target: at most 1.3 times the floor in
# both, and fewer instructions than cp. The dynamic build pays for the
# dynamic loader and Debian's hardening; what it misses of the same
# targets is shown, and does not fail the run.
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
cc -O2 -o "$work/floor" "$root/bench/floor.c"
cc -O2 -o "$work/peak" "$root/bench/peak.c"
cd "$work"

# The largest tape file: CODE of 65535 bytes at 32768.
{
	printf 'ZXF1\003bench     \377\377\000\200\000\000'
	head -c 65535 /dev/zero | tr '\0' 'x'
} >source.qav

command_for() {
	case $1 in
	static | dynamic) echo "$root/build-bench-$1/veltrop s" ;;
	floor) echo "./floor s out" ;;
	cp) echo "cp s out" ;;
	esac
}

instructions() {
	cp source.qav s
	rm -f out
	# shellcheck disable=SC2046
	valgrind --tool=callgrind --callgrind-out-file=cg.out $(command_for "$1") >/dev/null 2>&1
	sed -n 's/^summary: //p' cg.out
}

# Peak resident memory in KiB, the least of five runs.
peak() {
	local best= kb
	for _ in 1 2 3 4 5; do
		cp source.qav s
		rm -f out
		# shellcheck disable=SC2046
		kb=$(./peak $(command_for "$1") 2>/dev/null | tail -n 1)
		if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; fi
	done
	echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

if_=$(instructions floor) ic=$(instructions cp)
pf=$(peak floor) pc=$(peak cp)
missed=
for link in static dynamic; do
	iv=$(instructions $link) pv=$(peak $link)
	echo "$link: instructions: veltrop $iv, floor $if_, cp $ic;" \
		"veltrop/floor $(ratio "$iv" "$if_"), veltrop/cp $(ratio "$iv" "$ic")"
	echo "$link: peak memory: veltrop $pv KiB, floor $pf KiB, cp $pc KiB;" \
		"veltrop/floor $(ratio "$pv" "$pf"), veltrop/cp $(ratio "$pv" "$pc")"
	misses=$(awk -v l="$link" -v iv="$iv" -v if_="$if_" -v ic="$ic" -v pv="$pv" -v pf="$pf" 'BEGIN {
		if (iv > 1.3 * if_) print "instructions above 1.3 times the floor; "
		if (iv >= ic) print "instructions not below cp; "
		if (pv > 1.3 * pf) print "peak memory above 1.3 times the floor; "
	}')
	if [ $link = static ]; then
		missed=${misses:+static: $misses}
	elif [ -n "$misses" ]; then
		echo "dynamic, shown only, not a target: $misses"
	fi
done
if [ -n "$missed" ]; then
	echo "target missed: $missed"
	exit 1
fi
echo "target met"
