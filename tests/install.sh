#!/bin/sh
# Installs into a scratch prefix and converts the shipped sample with the
# installed program.
# Usage: install.sh build-dir source-dir
set -eu
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/veltrop share/man/man1/veltrop.1; do
	[ -f "$prefix/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done
[ -x "$prefix/bin/veltrop" ] || { echo "FAIL: bin/veltrop is not executable"; exit 1; }
sh "$src/samples/make-hello.sh" "$prefix/hello.qav"
"$prefix/bin/veltrop" "$prefix/hello.qav" >/dev/null 2>&1 ||
	{ echo "FAIL: the installed program did not convert the sample"; exit 1; }
[ "$(head -c 8 "$prefix/hello.qav")" = PLUS3DOS ] ||
	{ echo "FAIL: the sample was not converted"; exit 1; }
[ "$(wc -c <"$prefix/hello.qav")" -eq $((128 + 13)) ] ||
	{ echo "FAIL: the converted sample has the wrong length"; exit 1; }
echo "installed and ran"
