#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes hello.qav beside this script, or to the path given: a QAV tape
# file holding the BASIC program
#	10 PRINT "HELLO"
# saved as "hello" with LINE 10. The bytes, in order: the magic, the tape
# header (type 0, name, length 13, auto-start 10, program length 13), and
# the tokenised line (number, length, PRINT, the string, ENTER).
# Usage: make-hello.sh [path]
set -eu
out=${1:-$(dirname "$0")/hello.qav}
printf 'ZXF1\000hello     \015\000\012\000\015\000' >"$out"
printf '\000\012\011\000\365"HELLO"\015' >>"$out"
