#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What taking one tape apart costs: instructions under callgrind for
# veltrop --extract, linked statically and built for release, on a 64 KB
# tape of two files, against the floor of the same durable job written
# plainly in C and linked statically too (extract_floor.c: read the tape,
# write each file, sync it, rename it without replacing a file, sync the
# folder). Exits 1 when veltrop takes more than 1.15 times the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$root/build-bench-static" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	-DVELTROP_STATIC=ON >/dev/null
cmake --build "$root/build-bench-static" --target veltrop >/dev/null
cc -O2 -static -o "$work/floor" "$root/bench/extract_floor.c"
cd "$work"

# Two CODE files of 32760 bytes, each a header block and a data block.
block() { # flag, then the payload on standard input: a TAP block
	local t x=$1 b n
	t=$(mktemp)
	{ printf "\\$(printf %03o "$1")"; cat; } >"$t"
	for b in $(od -An -tu1 -v -j 1 "$t"); do x=$((x ^ b)); done
	n=$(($(stat -c %s "$t") + 1))
	printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8)))"
	cat "$t"
	printf "\\$(printf %03o "$x")"
	rm -f "$t"
}
file() { # name, length, byte
	{ printf '\003'; printf '%-10s' "$1"; printf '\370\177\000\200\000\200'; } | block 0
	head -c "$2" /dev/zero | tr '\0' "$3" | block 255
}
{ file first 32760 a; file second 32760 b; } >tape.tap

instructions() { # folder, command...
	local d=$1
	shift
	rm -rf "$d" && mkdir "$d" && cp tape.tap "$d/"
	(cd "$d" && valgrind --tool=callgrind --callgrind-out-file=../cg.out "$@" >/dev/null 2>&1)
	sed -n 's/^summary: //p' cg.out
}
iv=$(instructions v "$root/build-bench-static/veltrop" -x tape.tap)
cmp -s v/first <(instructions f ../floor tape.tap >/dev/null; cat f/first) ||
	{ echo "veltrop and the floor made different files"; exit 1; }
if_=$(instructions f ../floor tape.tap)
ratio=$(awk -v a="$iv" -v b="$if_" 'BEGIN { printf "%.2f", a / b }')
echo "instructions: veltrop --extract $iv, floor $if_; veltrop/floor $ratio"
if awk -v a="$iv" -v b="$if_" 'BEGIN { exit !(a > 1.15 * b) }'; then
	echo "target missed: above 1.15 times the floor"
	exit 1
fi
echo "target met"
