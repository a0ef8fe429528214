#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Loads converted files into the machine they are for: FUSE emulates a +3
# with the +3 ROMs, boots from a fresh +3 disk image that holds the files,
# and its Loader runs the BASIC program named DISK. That program is either
# the file under test or a small driver that loads it (LOAD ... CODE, LOAD
# ... DATA); it reports on the emulated printer what arrived and ends with
# an OUT to port 255, where a debugger breakpoint stops the emulator. A run
# that does not get there by a deadline in emulated frames reports the
# BASIC error number and line instead.
#
# Every case runs with the good file and then with copies whose header the
# test has spoilt (checksum, type, length, parameters); each spoilt copy
# must make its case fail in the way given, or the test fails.
#
# Usage: plus3_rom.sh path/to/veltrop path/to/source/tree
set -u
veltrop=$(realpath "$1")
top=$(realpath "$2")
romsh=$top/scripts/deps/rom.sh

. "$top/tests/lib.sh"

# What this needs; a test installs nothing, so without it the test skips,
# naming what to install (with CI=true, it fails).
missing() {
	local t
	for t in fuse-sdl zmakebas pasmo dskform cpmcp; do
		command -v "$t" >/dev/null || echo "$t"
	done
	sh "$romsh" --check || echo "the +3 ROMs in $(sh "$romsh" --dir)"
}
lack=$(missing | paste -sd, -)
[ -z "$lack" ] || skip "missing $lack; scripts/install-deps rom brings them, as root" \
	"(sh scripts/deps/rom.sh fetches the ROMs alone, for any user)"
roms=$(sh "$romsh" --dir)

work=$(mktemp -d)
fuse_pid=
cleanup() {
	if [ -n "$fuse_pid" ]; then
		kill -KILL "$fuse_pid" 2>/dev/null
		wait "$fuse_pid" 2>/dev/null
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work" || exit 1
mkdir home files

failures=0
pass() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

u8() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N 2 "$1" | tr -d ' '; }
put8() { printf '%b' "\\0$(printf %03o "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
put16() { put8 "$1" "$2" $(($3 & 255)) && put8 "$1" $(($2 + 1)) $(($3 >> 8)); }
bytesum() { od -An -tu1 -v | tr -s ' \n' '\n' | awk 'NF { s += $1 } END { print s + 0 }'; }

# A TAP file's first block is the tape header (2-byte length, flag, 17
# bytes, checksum), its second the data; a QAV file is the magic, the 17
# header bytes and the data.
tap_data() {
	local n
	n=$(u16 "$1" 21)
	tail -c +25 "$1" | head -c $((n - 2))
}
tap_to_qav() { { printf 'ZXF1'; tail -c +4 "$1" | head -c 17; tap_data "$1"; } >"$2"; }

# Converts file $1 in place, with the dialogue's answers $2 on stdin.
convert() {
	if printf '%b' "${2:-}" | "$veltrop" "$1" >"$1.out" 2>"$1.err"; then
		return 0
	fi
	fail "veltrop did not convert $(basename "$1"): $(tr '\n' ' ' <"$1.err")"
	return 1
}

# A BASIC listing $2 with auto-start line $3 made into a tape file $1.tap
# by zmakebas, and then into a +3 file $1 through a QAV file.
basic_tap() {
	printf '%s\n' "$2" >"$1.bas"
	zmakebas -a "$3" -n "$(basename "$1")" -o "$1.tap" "$1.bas" || { fail "zmakebas $1"; return 1; }
}
basic_file() {
	basic_tap "$@" && tap_to_qav "$1.tap" "$1" && convert "$1"
}

# A routine at $2 that gives USR the 16-bit sum of every byte of its own
# block, so a right answer needs all the bytes at the right address. The
# last byte is not zero, so a block one byte short gives another sum.
sum_routine() {
	cat >"$1" <<ASM
	org $2
start:	ld hl, start
	ld de, finish - start
	ld bc, 0
next:	ld a, (hl)
	add a, c
	ld c, a
	jr nc, nocarry
	inc b
nocarry: inc hl
	dec de
	ld a, d
	or e
	jr nz, next
	ret
	defb "veltrop", 0xa5
finish:
ASM
}

# BASIC can tell how much of a program arrived: VARS - PROG is the program's
# length, E_LINE - PROG the program and its variables plus their end marker.
lengths='"prog ";PEEK 23627+256*PEEK 23628-PEEK 23635-256*PEEK 23636;" ";PEEK 23641+256*PEEK 23642-PEEK 23635-256*PEEK 23636'
# Line 10 must not run: the program starts at line 20 by itself.
self_report="10 LPRINT \"line 10 ran\"
20 LPRINT $lengths"
ends='OUT 255,0'
f=$work/files
# What each case's program prints when its file arrived whole.
declare -A expect

# 1. A BASIC program from zmakebas, through a QAV file, with auto-start.
basic_file "$f/bas" "$self_report
30 $ends" 20
# The tape header's length and program length (no variables: the same).
bas_len=$(u16 "$f/bas.tap" 14) bas_prog=$(u16 "$f/bas.tap" 18)
expect[bas]="prog $bas_prog $((bas_len + 1))"

# 2. A CODE block from pasmo, through a QAV file.
sum_routine code.asm 40000
pasmo --tap code.asm code.tap || fail "pasmo --tap"
tap_to_qav code.tap "$f/code"
convert "$f/code"
pasmo --bin code.asm code.bin || fail "pasmo --bin"
expect[code]="code $(($(bytesum <code.bin) % 65536))"

# 2b. The tape images themselves, converted as they are: a BASIC program
# in zmakebas's TAP file and the CODE block of pasmo's TZX file.
basic_tap "$f/tapbas" "$self_report
30 $ends" 20
cp "$f/tapbas.tap" "$f/tapbas"
convert "$f/tapbas"
tapbas_len=$(u16 "$f/tapbas.tap" 14)
expect[tapbas]="prog $(u16 "$f/tapbas.tap" 18) $((tapbas_len + 1))"
sum_routine tzxcode.asm 45000
pasmo --tzx tzxcode.asm "$f/tzxcode" || fail "pasmo --tzx"
convert "$f/tzxcode"
pasmo --bin tzxcode.asm tzxcode.bin || fail "pasmo --bin tzxcode"
expect[tzxcode]="code $(($(bytesum <tzxcode.bin) % 65536))"

# 3. Headerless sources through the dialogue. A BASIC body with one
# variable after the program (x = 42), so the length and the program's
# length differ: type 0, auto-start 20, program length.
basic_tap raw "$self_report
30 LPRINT \"x \";x
40 $ends" 20
tap_data raw.tap >"$f/rawbas"
rawbas_prog=$(stat -c %s "$f/rawbas")
printf '\x78\x00\x00\x2a\x00\x00' >>"$f/rawbas"
convert "$f/rawbas" "0\n20\n$rawbas_prog\n"
expect[rawbas]="prog $rawbas_prog $((rawbas_prog + 7)) / x 42"

# CODE bytes for 50000, type 3.
sum_routine rawcode.asm 50000
pasmo --bin rawcode.asm "$f/rawcode" || fail "pasmo --bin rawcode"
expect[rawcode]="code $(($(bytesum <"$f/rawcode") % 65536))"
convert "$f/rawcode" "3\n50000\n"

# A 2 by 3 number array, type 1: the number of dimensions, each dimension,
# then five bytes a number. Each element is its printed form and its bytes.
# 0.1 is a full floating-point number, so its last byte counts.
nums_table='1	00 00 01 00 00
-2	00 ff fe ff 00
300	00 00 2c 01 00
0.5	80 00 00 00 00
65535	00 00 ff ff 00
0.1	7d 4c cc cc cd'
{
	printf '\x02\x02\x00\x03\x00'
	cut -f 2 <<<"$nums_table" | tr ' ' '\n' | while read -r b; do printf '%b' "\\x$b"; done
} >"$f/nums"
expect[nums]=$(cut -f 1 <<<"$nums_table" | paste -sd ' ' -)
convert "$f/nums" "1\n"

# A 2 by 4 character array, type 2.
printf '\x02\x02\x00\x04\x00ABCDwxyz' >"$f/chars"
expect[chars]="ABCD|wxyz|"
convert "$f/chars" "2\n"

# The drivers for what is not a program of its own, by the name the file
# has on the disk. Memory at a CODE address first holds LD BC,0 : RET and
# zeros, so a block that does not arrive there gives 0.
code_driver() { # name, address, length
	basic_file "$f/drv-$1" "10 CLEAR 32767
20 FOR i=$2 TO $2+$3: POKE i,0: NEXT i: POKE $2,1: POKE $2+3,201
30 LOAD \"$1\" CODE
40 LPRINT \"code \";USR $2
50 $ends" 10
}
code_driver code 40000 "$(stat -c %s code.bin)"
code_driver rawcode 50000 "$(stat -c %s "$f/rawcode")"
code_driver tzxcode 45000 "$(stat -c %s tzxcode.bin)"
basic_file "$f/drv-nums" "10 LOAD \"nums\" DATA a()
20 LPRINT a(1,1);\" \";a(1,2);\" \";a(1,3);\" \";a(2,1);\" \";a(2,2);\" \";a(2,3)
30 $ends" 10
basic_file "$f/drv-chars" "10 LOAD \"chars\" DATA a\$()
20 LPRINT a\$(1);\"|\";a\$(2);\"|\"
30 $ends" 10

# 4. Tapes of several files taken apart by veltrop --extract, whose loaders
# load by an empty name, LOAD "" CODE, which a +3 refuses from disk ("F
# Invalid file name"): the loader must come out loading its code by the
# name the code's file has on the disk.
mkdir tapes
extract() { # tape: takes it apart in tapes/
	(cd tapes && "$veltrop" --extract "$1" >"$1.out" 2>"$1.err") && return 0
	fail "veltrop --extract $1: $(tr '\n' ' ' <"tapes/$1.err")"
	return 1
}
# The user's own: SAVE "myprog" LINE 10, then SAVE "mycode" CODE 40000,N,
# one after the other on one tape, as a +3 in tape mode saves them and an
# emulator writes them out. The program prints what its code gives.
printf '%s\n' '10 CLEAR 39999' '20 LOAD "" CODE' '30 LPRINT "code ";USR 40000' "40 $ends" >myprog.bas
zmakebas -a 10 -n myprog -o myprog.tap myprog.bas || fail "zmakebas myprog"
sum_routine mycode.asm 40000
pasmo --tap mycode.asm mycode || fail "pasmo --tap mycode"
pasmo --bin mycode.asm mycode.bin || fail "pasmo --bin mycode"
cat myprog.tap mycode >tapes/user.tap
extract user.tap && cp tapes/myprog "$f/drv-mycode" && cp tapes/mycode "$f/mycode"
expect[mycode]="code $(($(bytesum <mycode.bin) % 65536))"
# pasmo --tapbas: its own loader, CLEAR, LOAD "" CODE and RANDOMIZE USR.
# The code stops the machine itself, and only when all of it arrived: it
# adds up its bytes and returns to BASIC, which runs on to the deadline,
# if they are not those it was made of.
cat >tapbas.asm <<'ASM'
	org 40000
start:	ld hl, data
	ld b, finish - data
	xor a
next:	add a, (hl)
	inc hl
	djnz next
	cp ('v' + 'e' + 'l' + 't' + 'r' + 'o' + 'p' + 1 + 2 + 3 + 0a5h) and 0ffh
	ret nz
	out (255), a
	ret
data:	defb "veltrop", 1, 2, 3, 0a5h
finish:
	end 40000
ASM
(cd tapes && pasmo --tapbas ../tapbas.asm game.tap) || fail "pasmo --tapbas"
# The code is named for the tape, game.tap, which its file can't be beside it.
extract game.tap && cp tapes/loader "$f/drv-game2.tap" && cp tapes/game2.tap "$f/game2.tap"
expect[game2.tap]=""
# The same loaders left as they were: a tape of the loader alone, converted.
unchanged() { # tape, its loader's converted copy
	local n
	n=$(($(u16 "tapes/$1" 0) + 2))
	n=$((n + $(u16 "tapes/$1" "$n") + 2))
	head -c "$n" "tapes/$1" >"$2" && convert "$2"
}
unchanged user.tap "$work/myprog-unchanged"
unchanged game.tap "$work/loader-unchanged"

# Boots a +3 with disk image $1; sets outcome to "ran: PRINTED" when the
# program got to its OUT, "stopped: ERR_NR N at line PPC: PRINTED" at the
# deadline (ERR_NR is the BASIC report's number less one, PPC the line that
# ran last), or why FUSE gave no verdict.
deadline_frames=1000
run_limit=30
boot() {
	local disk=$1 lp=$work/printer.txt log=$work/fuse.log rc i printed
	rm -f "$lp"
	# FUSE takes the ROMs from its working folder under their own names; a
	# ROM named on the command line would turn auto-load off.
	(
		cd "$roms" &&
			exec env -u XDG_CONFIG_HOME HOME="$work/home" \
				SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
				fuse-sdl --machine plus3 --no-sound --no-confirm-actions \
				--no-autosave-settings --auto-load --speed 10000 \
				--plus3disk "$disk" --printer --textfile "$lp" \
				--debugger-command "break port write 255
commands 1
exit 0
end
break time 0 if spectrum:frames > $deadline_frames
commands 2
print [23610]
print [23621]+256*[23622]
exit 3
end"
	) </dev/null >"$log" 2>&1 &
	fuse_pid=$!
	for ((i = 0; i < run_limit * 10; i++)); do
		kill -0 "$fuse_pid" 2>/dev/null || break
		sleep 0.1
	done
	if kill -0 "$fuse_pid" 2>/dev/null; then
		kill -KILL "$fuse_pid"
		wait "$fuse_pid" 2>/dev/null
		fuse_pid=
		outcome="hung: no verdict within $run_limit s"
		return
	fi
	wait "$fuse_pid"
	rc=$?
	fuse_pid=
	printed=$( { tr -d '\r' <"$lp" | paste -sd '/' - | sed 's|/| / |g'; } 2>/dev/null)
	case $rc in
	0) outcome="ran: $printed" ;;
	3)
		local v
		mapfile -t v < <(grep -E '^(0x[0-9a-fA-F]+|[0-9]+)$' "$log" | tail -n 2)
		outcome="stopped: ERR_NR $((v[0])) at line $((v[1])): $printed"
		;;
	*) outcome="FUSE failed with status $rc: $(tail -n 3 "$log" | tr '\n' ' ')" ;;
	esac
}

# A fresh disk image with DISK and, for a driven case, the file under test.
disk_with() { # disk file, file under test's name on the disk or "", file
	rm -f "$work/disk.dsk"
	dskform -format pcw180 "$work/disk.dsk" >/dev/null 2>&1 || { fail "dskform"; return 1; }
	cpmcp -f pcw -T dsk "$work/disk.dsk" "$1" 0:disk || { fail "cpmcp DISK"; return 1; }
	if [ -n "$2" ]; then
		cpmcp -f pcw -T dsk "$work/disk.dsk" "$3" "0:$2" || { fail "cpmcp $2"; return 1; }
	fi
}

# Spoils a copy of a converted file: $3 is checksum, type=N, short (the
# length one less) or swap (the two parameters); all but the first put the
# checksum right again.
spoil() {
	cp "$1" "$2" || return 1
	local s a b
	case $3 in
	checksum) put8 "$2" 127 $((($(u8 "$2" 127) + 1) % 256)) ;;
	type=*) put8 "$2" 15 "${3#type=}" ;;
	short) put16 "$2" 16 $(($(u16 "$2" 16) - 1)) ;;
	swap)
		a=$(u16 "$2" 18) b=$(u16 "$2" 20)
		put16 "$2" 18 "$b" && put16 "$2" 20 "$a"
		;;
	esac
	if [ "$3" != checksum ]; then
		s=$(head -c 127 "$2" | bytesum)
		put8 "$2" 127 $((s % 256))
	fi
}

# ERR_NR 29 is the +3's report "b Wrong file type"; PPC 65534 means that
# no program line ran (the Loader went on to the tape).
wrong_type='^stopped: ERR_NR 29 at line [0-9]+: '
not_run='^stopped: ERR_NR [0-9]+ at line 65534: $'

# Case, whether it is DISK itself or loaded by its driver, and each spoilt
# header with the outcome it must give instead:
# norun (the Loader does not run it), wrongtype, or differs (it runs to its
# end and reports something else).
cases="bas	self	checksum:norun type=3:norun short:differs swap:norun
rawbas	self	checksum:norun type=3:norun short:differs swap:norun
code	driven	checksum:wrongtype type=0:wrongtype short:differs swap:differs
rawcode	driven	checksum:wrongtype type=0:wrongtype short:differs swap:differs
tapbas	self	short:differs
tzxcode	driven	short:differs
nums	driven	checksum:wrongtype type=2:wrongtype short:differs
chars	driven	checksum:wrongtype type=1:wrongtype short:differs
mycode	driven	checksum:wrongtype short:differs
game2.tap	driven	checksum:wrongtype"

run_case() { # case, self or driven, file to load: sets outcome
	if [ "$2" = self ]; then
		disk_with "$3" "" || { outcome="no disk"; return; }
	else
		disk_with "$f/drv-$1" "$1" "$3" || { outcome="no disk"; return; }
	fi
	boot "$work/disk.dsk"
}

while IFS=$'\t' read -r -u 3 name how teeth; do
	good="ran: ${expect[$name]}"
	run_case "$name" "$how" "$f/$name"
	if [ "$outcome" = "$good" ]; then
		pass "$name: the +3 loads it: $outcome"
	else
		fail "$name: expected '$good', got '$outcome'"
	fi
	for tooth in $teeth; do
		edit=${tooth%%:*} must=${tooth#*:}
		spoil "$f/$name" "$work/spoilt" "$edit" || { fail "$name $edit: no copy"; continue; }
		run_case "$name" "$how" "$work/spoilt"
		case $must in
		norun) [[ $outcome =~ $not_run ]] ;;
		wrongtype) [[ $outcome =~ $wrong_type ]] ;;
		differs) [[ $outcome = ran:* && $outcome != "$good" ]] ;;
		esac && ok=1 || ok=0
		if [ "$outcome" = "$good" ]; then
			fail "$name $edit: the spoilt header went unnoticed: $outcome"
		elif [ "$ok" -eq 1 ]; then
			pass "$name $edit: $must: $outcome"
		else
			fail "$name $edit: expected $must, got '$outcome'"
		fi
	done
done 3<<<"$cases"

# The loaders as the tapes had them stop at their LOAD "" CODE: ERR_NR 14
# is the report "F Invalid file name".
invalid_name='^stopped: ERR_NR 14 at line (20|30): $'
for c in "mycode myprog-unchanged" "game2.tap loader-unchanged"; do
	set -- $c
	disk_with "$work/$2" "$1" "$f/$1" || continue
	boot "$work/disk.dsk"
	if [[ $outcome =~ $invalid_name ]]; then
		pass "$1: the tape's own loader, unchanged, stops on the +3: $outcome"
	else
		fail "$1: the tape's own loader, unchanged, must stop with F Invalid file name, got '$outcome'"
	fi
done

if [ "$failures" -ne 0 ]; then
	echo "$failures checks failed"
	exit 1
fi
echo "all +3 ROM checks passed"
