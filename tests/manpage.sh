#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual page renders without a single warning and has its sections,
# what a user needs first and no heading twice; its footer names the
# version the program gives; and its disk-image examples work as printed:
# one keeps the files that an image already holds, one takes a BASIC
# program from text through zmakebas's tape image onto an image.
# Usage: manpage.sh path/to/veltrop.1 path/to/veltrop
set -u
page=$1
veltrop=$(realpath "$2") || { echo "FAIL: no program at $2"; exit 1; }
warnings=$(groff -ww -man "$page" 2>&1 >/dev/null) || { echo "FAIL: groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
	echo "FAIL: groff warns:"
	echo "$warnings"
	exit 1
fi
text=$(groff -ww -man -Tutf8 -P-c "$page" 2>/dev/null | sed 's/.\x08//g')
# The sections, in this order: what a user needs comes before the long
# ones on the header, safety and the temporary file.
order=$(printf '%s\n' "$text" | grep -n -x -E 'NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|EXAMPLES|SAFETY|FILES|COPYRIGHT|SEE ALSO' |
	cut -d: -f2 | tr '\n' ,)
want='NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,EXAMPLES,SAFETY,FILES,COPYRIGHT,SEE ALSO,'
[ "$order" = "$want" ] || { echo "FAIL: the sections are $order not $want"; exit 1; }
# Section and subsection headings, each once.
twice=$(printf '%s\n' "$text" | grep -E '^([A-Z]|   [A-Z])' | sort | uniq -d)
[ -z "$twice" ] || { echo "FAIL: headings that stand twice: $twice"; exit 1; }
for word in PLUS3DOS 'tmpqavconv.$$$' 'tail -c +129' cpmcp QAV TAP TZX zmakebas pasmo \
	'veltrop --help | -h' 'veltrop --version' ./--help 'No such file or directory' \
	cpmtools libdsk-utils 'MIT licence'; do
	printf '%s\n' "$text" | grep -qF -- "$word" || { echo "FAIL: the page never mentions $word"; exit 1; }
done

# The footer carries the version that the program gives.
footer=$(sed -n 's/^\.TH [^ ]* [^ ]* [^ ]* "\([^"]*\)".*/\1/p' "$page")
version=$("$veltrop" --version) || { echo "FAIL: $veltrop --version failed"; exit 1; }
[ -n "$footer" ] && [ "$footer" = "$version" ] ||
	{ echo "FAIL: the page's footer says \"$footer\", the program \"$version\""; exit 1; }

# An example's commands: the indented block after the paragraph that
# begins with the words given, however the line is justified.
example() {
	printf '%s\n' "$text" | awk -v s="$1" '
		{ line = $0; gsub(/ +/, " ", line) }
		state == 0 && index(line, s) { state = 1; next }
		state == 1 && /^ *$/ { state = 2; next }
		state == 2 && /^ *$/ { exit }
		state == 2 { sub(/^ +/, ""); print }'
}
example=$(example "Put the result on a +3 disk image")
[ -n "$example" ] || { echo "FAIL: no disk-image example found"; exit 1; }
from_text=$(example "Make a BASIC program into a +3 file")
[ -n "$from_text" ] || { echo "FAIL: no example from a BASIC program in text"; exit 1; }
. "$(dirname "$0")/lib.sh"
need_tools test dskform cpmcp zmakebas
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$(dirname "$page")/samples/make-hello.sh" "$work/hello.qav" &&
	"$veltrop" "$work/hello.qav" >/dev/null 2>&1 || { echo "FAIL: can't convert the sample"; exit 1; }
cd "$work" || exit 1
printf 'PLUS3DOS converted game\n' >game.qav
printf 'a file already on the disk\n' >kept.bin

# Run where there is no image yet, it makes one; run on an image that holds
# a file, it must leave that file there.
for disk in new old; do
	rm -f disk.dsk back.bin back.kept
	if [ $disk = old ]; then
		dskform -format pcw180 disk.dsk >/dev/null 2>&1 &&
			cpmcp -f pcw -T dsk disk.dsk kept.bin 0:kept.bin ||
			{ echo "FAIL: could not make an image holding a file"; exit 1; }
	fi
	sh -e -c "$example" >/dev/null 2>&1 || { echo "FAIL: the example fails on a $disk image"; exit 1; }
	cpmcp -f pcw -T dsk disk.dsk 0:game.bin back.bin 2>/dev/null && cmp -s game.qav back.bin ||
		{ echo "FAIL: the example did not put game.qav on a $disk image"; exit 1; }
	if [ $disk = old ]; then
		cpmcp -f pcw -T dsk disk.dsk 0:kept.bin back.kept 2>/dev/null && cmp -s kept.bin back.kept ||
			{ echo "FAIL: the example erased the file already on the image"; exit 1; }
	fi
done

# From text through zmakebas's tape image to the disk: the program there is
# the shipped sample's, which holds the same line, converted.
mkdir from_text && cd from_text || exit 1
PATH=$(dirname "$veltrop"):$PATH sh -e -c "$from_text" >/dev/null 2>&1 ||
	{ echo "FAIL: the example from a BASIC program in text fails"; exit 1; }
cpmcp -f pcw -T dsk disk.dsk 0:hello back.bin 2>/dev/null && cmp -s ../hello.qav back.bin ||
	{ echo "FAIL: the example from a BASIC program in text did not put it on the image"; exit 1; }
echo "manual page renders cleanly, and its disk-image examples work and keep an image's files"
