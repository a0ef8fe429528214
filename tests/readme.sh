#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's two commands stand where .ci/fresh-machine finds them, the
# test command shows progress and skip reasons through scripts/run-tests,
# and the try command, run in a copy of the tree whose shipped sample was
# converted already, still converts, showing the checksum as the program
# reports it. The disk-image example works as it stands.
# Usage: readme.sh path/to/source/tree path/to/veltrop
set -u
top=$1
veltrop=$(realpath "$2")

# The first indented line under a heading, as .ci/fresh-machine takes it.
readme_command() {
	awk -v h="## $1" '$0 == h { on = 1; next }
		on && /^## / { on = 0 } on && /^    [^ ]/ { sub(/^    /, ""); print; on = 0 }' "$top/README.md"
}
try_cmd=$(readme_command "Build and try it")
test_cmd=$(readme_command "Build and run every test")
[ -n "$try_cmd" ] || { echo "FAIL: no command under \"Build and try it\""; exit 1; }
[ -n "$test_cmd" ] || { echo "FAIL: no command under \"Build and run every test\""; exit 1; }
case $test_cmd in
*scripts/run-tests*) ;;
*) echo "FAIL: the test command does not run the suite through scripts/run-tests: $test_cmd"; exit 1 ;;
esac

. "$(dirname "$0")/lib.sh"
need_tools test dskform cpmcp zmakebas
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/tmp"
# The tree without its builds, as a clone has it.
(cd "$top" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -C "$work/tree" -xf - ||
	{ echo "FAIL: can't copy the tree"; exit 1; }
"$veltrop" "$work/tree/samples/hello.qav" >/dev/null 2>&1 ||
	{ echo "FAIL: can't convert the copy's sample"; exit 1; }

(cd "$work/tree" && TMPDIR=$work/tmp bash -c "$try_cmd") >"$work/out" 2>&1 ||
	{ cat "$work/out"; echo "FAIL: the try command fails once the sample was converted"; exit 1; }
grep -q '>PLUS3DOS' "$work/out" || { cat "$work/out"; echo "FAIL: no +3DOS header shown"; exit 1; }
said=$(sed -n 's/^PLUS3DOS checksum byte = \([0-9]*\)$/\1/p' "$work/out")
# od's line of offset 112: its last byte is offset 127.
shown=$(awk '$1 ~ /^0*112$/ { sub(/ *>.*/, ""); print $NF }' "$work/out")
[ -n "$said" ] && [ "$said" = "$shown" ] ||
	{ cat "$work/out"; echo "FAIL: the checksum is reported as $said and shown as $shown"; exit 1; }

# The disk-image example: the first indented block under its heading, run
# as it stands, puts the program on an image, as the sample holds it.
disk_cmds=$(awk '$0 == "## Putting it on a +3 disk image" { on = 1; next }
	on && /^## / { exit } on && /^    / { sub(/^    /, ""); print; block = 1; next }
	block { exit }' "$top/README.md")
[ -n "$disk_cmds" ] || { echo "FAIL: no example under \"Putting it on a +3 disk image\""; exit 1; }
mkdir "$work/disk" && sh "$top/samples/make-hello.sh" "$work/hello.qav" &&
	"$veltrop" "$work/hello.qav" >/dev/null 2>&1 || { echo "FAIL: can't convert the sample"; exit 1; }
(cd "$work/disk" && PATH=$(dirname "$veltrop"):$PATH sh -e -c "$disk_cmds") >"$work/out" 2>&1 ||
	{ cat "$work/out"; echo "FAIL: the disk-image example fails"; exit 1; }
cpmcp -f pcw -T dsk "$work/disk/disk.dsk" 0:hello "$work/back" 2>/dev/null &&
	cmp -s "$work/hello.qav" "$work/back" ||
	{ echo "FAIL: the disk-image example did not put the program on the image"; exit 1; }
echo "the README's commands are found, the try command converts afresh (checksum $said)," \
	"and the disk-image example works"
