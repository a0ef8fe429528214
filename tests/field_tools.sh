#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks converted files against real Spectrum tools: tape files made by
# zmakebas and pasmo, read back by tzxlist and file, compared with pasmo's
# own +3DOS output, and carried through a +3 disk image with cpmtools; and
# the TAP and TZX files of zmakebas, pasmo and tapeconv converted as they are.
# Usage: field_tools.sh path/to/veltrop
set -u
veltrop=$(realpath "$1")
. "$(dirname "$0")/lib.sh"
need_tools test zmakebas pasmo tzxlist tapeconv file dskform cpmcp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
pass() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
same() { # name, expected, actual
	if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
hex() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

# A TAP file holds blocks of a 2-byte length, a flag, the bytes and a
# checksum. The QAV form is the magic, the 17 header bytes without flag and
# checksum, and the data block's bytes likewise.
tap_header() { tail -c +4 "$1" | head -c 17; }
tap_data() {
	local n
	n=$(od -An -tu2 -j 21 -N 2 "$1" | tr -d ' ')
	tail -c +25 "$1" | head -c $((n - 2))
}
tap_to_qav() { { printf 'ZXF1'; tap_header "$1"; tap_data "$1"; } >"$2"; }

# tzxlist's "Raw header: 00 | name | 18 00 | 0a 00 | 18 00" without the name.
tzx_header() {
	tzxlist "$1" | sed -n 's/^ *Raw header: //p' | head -n 1 |
		awk -F' [|] ' '{ print $1 " " $3 " " $4 " " $5 }'
}

convert() { # tap file, qav name: converts and checks the run itself
	tap_to_qav "$1" "$2"
	if "$veltrop" "$2" >"$2.out" 2>"$2.err"; then
		pass "$2 converted"
	else
		fail "$2 did not convert: $(cat "$2.err")"
	fi
}

cat >prog.bas <<'BAS'
10 REM veltrop test
20 LET a=42
30 PRINT "A is ";a
40 GO TO 30
BAS
zmakebas -a 20 -n program -o prog.tap prog.bas || fail "zmakebas"
convert prog.tap prog.qav

cat >code.asm <<'ASM'
	org 40000
start:	ld hl, 16384
	ld (hl), 255
	ld b, 10
loop:	djnz loop
	ret
	defb "veltrop", 0
ASM
pasmo --tap code.asm code.tap || fail "pasmo --tap"
pasmo --plus3dos code.asm code.p3 || fail "pasmo --plus3dos"
convert code.tap code.qav

for f in prog code; do
	# The +3 BASIC header is the tape header's type, length and parameters.
	same "$f: +3 BASIC header is tzxlist's tape header" "$(tzx_header $f.tap)" \
		"$(hex $f.qav 15 7)"
	same "$f: data is the tape's data block" "$(tap_data $f.tap | od -An -v -tx1)" \
		"$(tail -c +129 $f.qav | od -An -v -tx1)"
done
same "BASIC auto-start line in the +3 header" "14 00" "$(hex prog.qav 18 2)"
same "file names the BASIC result" "prog.qav: Spectrum +3 data - BASIC program" \
	"$(file prog.qav)"
same "file names the CODE result" "code.qav: Spectrum +3 data - memory block" \
	"$(file code.qav)"

# pasmo writes its own param2; everything else must agree.
for field in "signature 0 8" "total length 11 4" "type 15 1" "length 16 2" \
	"load address 18 2"; do
	set -- $field
	name="${*:1:$#-2}" off=${*: -2:1} len=${*: -1}
	same "CODE agrees with pasmo --plus3dos: $name" "$(hex code.p3 "$off" "$len")" \
		"$(hex code.qav "$off" "$len")"
done
same "load address is 40000" "40 9c" "$(hex code.qav 18 2)"
# pasmo pads its file to whole 128-byte records; the header's length counts.
n=$(od -An -tu2 -j 16 -N 2 code.p3 | tr -d ' ')
cmp -s <(tail -c +129 code.p3 | head -c "$n") <(tail -c +129 code.qav) &&
	pass "CODE data agrees with pasmo --plus3dos" || fail "CODE data differs from pasmo's"

# The tape images themselves, converted as they are, give what the QAV
# files made from them give. pasmo names its tapes after their files, which
# the +3 header does not carry.
pasmo --tzx code.asm code.pasmo.tzx || fail "pasmo --tzx"
for f in prog code; do
	tapeconv $f.tap $f.tzx >/dev/null || fail "tapeconv $f.tap"
done
for img in prog.tap code.tap prog.tzx code.tzx code.pasmo.tzx; do
	f=${img%%.*}
	cp $img as-is.$img
	if "$veltrop" as-is.$img >as-is.$img.out 2>as-is.$img.err </dev/null; then
		pass "$img converted as it is"
	else
		fail "$img did not convert: $(cat as-is.$img.err)"
	fi
	cmp -s as-is.$img $f.qav && pass "$img gives what its QAV file gives" ||
		fail "$img converted differs from $f.qav"
	same "$img: +3 BASIC header is tzxlist's tape header" "$(tzx_header $img)" \
		"$(hex as-is.$img 15 7)"
	grep -q 'is not a QAV file' as-is.$img.err && fail "$img: the dialogue was started"
done

# A tape of several files is refused, the files listed as tzxlist lists
# them, and left as it was.
cat prog.tap code.tap >both.tap
tapeconv both.tap both.tzx >/dev/null || fail "tapeconv both.tap"
for img in both.tap both.tzx; do
	cp $img kept.$img
	"$veltrop" $img >$img.out 2>$img.err </dev/null
	same "$img of two files refused" 1 $?
	cmp -s $img kept.$img && pass "$img left as it was" || fail "$img changed"
	listed=$(tzxlist $img | sed -n 's/^  [A-Za-z ]*: "\(.\{10\}\)".*/\1/p' | paste -sd '|' -)
	same "$img: tzxlist finds the two files" "program   |code.tap  " "$listed"
	same "$img: the files listed are tzxlist's" "$listed" \
		"$(sed -n 's/^\t.\{15\}  \(.\{10\}\)  .*/\1/p' $img.err | paste -sd '|' -)"
done

# An empty block behind the file, which tzxlist reads and tapeconv keeps as
# a TZX block of no data, is passed over.
{ cat prog.tap; printf '\0\0'; } >empty.tap
tapeconv empty.tap empty.tzx >/dev/null || fail "tapeconv empty.tap"
for img in empty.tap empty.tzx; do
	[ "$(tzxlist $img | grep -c 'Block length: 0 bytes')" = 1 ] ||
		fail "$img: tzxlist lists no empty block"
	cp $img as-is.$img
	if "$veltrop" as-is.$img >as-is.$img.out 2>as-is.$img.err </dev/null; then
		pass "$img with an empty block converted"
	else
		fail "$img with an empty block did not convert: $(cat as-is.$img.err)"
	fi
	cmp -s as-is.$img prog.qav && pass "$img gives what prog.qav gives" ||
		fail "$img converted differs from prog.qav"
done

# Cut short by a byte, a tape image that tzxlist finds too little data in
# is refused as damaged, at the block that is cut, and left as it was; the
# dialogue is not started.
for img in prog.tap prog.tzx code.pasmo.tzx; do
	head -c -1 $img >cut.$img
	cp cut.$img kept.cut.$img
	tzxlist cut.$img >/dev/null 2>&1 && fail "tzxlist reads cut.$img whole"
	"$veltrop" cut.$img >cut.$img.out 2>cut.$img.err </dev/null
	same "cut.$img refused" 1 $?
	grep -q '^error: cut\.'"$img"' is a T[AZ][PX] file whose block at offset [0-9]* runs past the end of the file: it takes [0-9]* bytes, and [0-9]* are left$' \
		cut.$img.err && pass "cut.$img refused as damaged" ||
		fail "cut.$img not refused as damaged: $(cat cut.$img.err)"
	cmp -s cut.$img kept.cut.$img && pass "cut.$img left as it was" || fail "cut.$img changed"
done

# Onto a +3 disk image and back, byte for byte.
dskform -format pcw180 disk.dsk >/dev/null 2>&1 || fail "dskform"
for f in prog code; do
	cpmcp -f pcw -T dsk disk.dsk $f.qav 0:$f.p3 || fail "cpmcp onto the disk: $f"
	cpmcp -f pcw -T dsk disk.dsk 0:$f.p3 back.$f || fail "cpmcp off the disk: $f"
	cmp -s $f.qav back.$f && pass "$f back from the disk image byte for byte" ||
		fail "$f changed on the disk image"
done

if [ "$failures" -ne 0 ]; then
	echo "$failures checks failed"
	exit 1
fi
echo "all field checks passed"
