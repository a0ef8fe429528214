#!/bin/sh
# SPDX-License-Identifier: MIT
# Every tracked source file carries the licence's SPDX line at its head;
# and scripts/add-licence, which adds it, puts it in each kind of file's
# own comment form and place, leaves data alone and adds it only once.
# Usage: licence.sh path/to/source/tree
set -u
top=$1
skip() {
	if [ "${CI:-}" = true ]; then
		echo "FAIL: $*"
		exit 1
	fi
	echo "SKIP: $*"
	exit 77
}
command -v git >/dev/null || skip "git is missing (apt-get install git)"
git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
	skip "$top is not a git checkout, so its tracked files are not known"

out=$("$top/scripts/add-licence" --check 2>&1) ||
	{ echo "FAIL: files without the licence line:"; echo "$out"; exit 1; }

# The script in a small tree of one file of each kind.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src" "$work/win" "$work/samples"
cp "$top/scripts/add-licence" "$work/scripts/"
cd "$work" || exit 1
printf '#!/bin/sh\necho hi\n' >scripts/tool
printf 'int f();\n' >src/a.h
printf '.TH X 1\n' >x.1
printf '<?xml version="1.0"?>\n<a/>\n' >win/x.manifest.in
printf 'project(x)\n' >CMakeLists.txt
printf '# a list\ncmake\n' >scripts/group.list
printf 'ZXF1 data\n' >samples/data.qav
printf '// SPDX-License-Identifier: MIT\nint g();\n' >src/b.h
chmod 755 scripts/tool
git init -q . && git add . || { echo "FAIL: can't make a scratch repository"; exit 1; }
cp -p src/b.h b.before

scripts/add-licence --check >/dev/null 2>&1 && { echo "FAIL: --check passes on files without the line"; exit 1; }
scripts/add-licence >/dev/null || { echo "FAIL: scripts/add-licence failed"; exit 1; }
# file, what it must hold after
while read -r f want; do
	got=$(cat "$f")
	[ "$got" = "$(printf "$want")" ] || { echo "FAIL: $f holds:"; echo "$got"; exit 1; }
done <<'ROWS'
scripts/tool #!/bin/sh\n# SPDX-License-Identifier: MIT\necho hi
src/a.h // SPDX-License-Identifier: MIT\nint f();
x.1 .\\" SPDX-License-Identifier: MIT\n.TH X 1
win/x.manifest.in <?xml version="1.0"?>\n<!-- SPDX-License-Identifier: MIT -->\n<a/>
CMakeLists.txt # SPDX-License-Identifier: MIT\nproject(x)
scripts/group.list # a list\ncmake
samples/data.qav ZXF1 data
src/b.h // SPDX-License-Identifier: MIT\nint g();
ROWS
[ -x scripts/tool ] || { echo "FAIL: scripts/tool lost its mode"; exit 1; }
scripts/add-licence --check >/dev/null 2>&1 || { echo "FAIL: --check fails once the lines are in"; exit 1; }
[ -z "$(scripts/add-licence)" ] || { echo "FAIL: a second run added the line again"; exit 1; }
cmp -s b.before src/b.h || { echo "FAIL: a file that had the line was changed"; exit 1; }
echo "every tracked source file has the licence line, and add-licence adds it where it belongs"
