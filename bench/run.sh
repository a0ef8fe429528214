#!/usr/bin/env bash
# Measures what one conversion of the largest tape file (65535 data bytes)
# costs: instructions under callgrind and peak resident memory, each against
# the floor of the job (floor.c: read the file, write 128 + n bytes) and
# against cp of the same file. Exits 1 when a target is missed: at most 1.3
# times the floor in both, and fewer instructions than cp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-bench" >/dev/null
veltrop="$root/build-bench/veltrop"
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
	veltrop) echo "$veltrop s" ;;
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

iv=$(instructions veltrop) if_=$(instructions floor) ic=$(instructions cp)
pv=$(peak veltrop) pf=$(peak floor) pc=$(peak cp)

echo "instructions: veltrop $iv, floor $if_, cp $ic;" \
	"veltrop/floor $(ratio "$iv" "$if_"), veltrop/cp $(ratio "$iv" "$ic")"
echo "peak memory: veltrop $pv KiB, floor $pf KiB, cp $pc KiB;" \
	"veltrop/floor $(ratio "$pv" "$pf"), veltrop/cp $(ratio "$pv" "$pc")"

missed=$(awk -v iv="$iv" -v if_="$if_" -v ic="$ic" -v pv="$pv" -v pf="$pf" 'BEGIN {
	if (iv > 1.3 * if_) print "instructions above 1.3 times the floor"
	if (iv >= ic) print "instructions not below cp"
	if (pv > 1.3 * pf) print "peak memory above 1.3 times the floor"
}')
if [ -n "$missed" ]; then
	echo "target missed: $missed"
	exit 1
fi
echo "target met"
