#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs into a scratch prefix and converts the shipped sample with the
# installed program; the paths are GNUInstallDirs', install_manifest.txt
# lists what went in so that removing those files leaves nothing behind,
# and --strip strips the program. The program holds no path of the build
# or source folder, and a dynamically linked build has Debian's hardening
# (as hardening-check sees it, here with readelf): PIE, full RELRO,
# immediate binding, the stack protector and the C library's checked
# functions.
# Usage: install.sh build-dir source-dir
set -eu
build=$1 src=$2
fail() { echo "FAIL: $*"; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
static=$(cache VELTROP_STATIC)
sanitize=$(cache VELTROP_SANITIZE)
type=$(cache CMAKE_BUILD_TYPE)

cmake --install "$build" --prefix "$prefix/plain" >/dev/null
cmake --install "$build" --prefix "$prefix/stripped" --strip >/dev/null
for p in plain stripped; do
	for f in bin/veltrop share/man/man1/veltrop.1; do
		[ -f "$prefix/$p/$f" ] || fail "$f not installed"
	done
	[ -x "$prefix/$p/bin/veltrop" ] || fail "bin/veltrop is not executable"
	sh "$src/samples/make-hello.sh" "$prefix/$p/hello.qav"
	"$prefix/$p/bin/veltrop" "$prefix/$p/hello.qav" >/dev/null 2>&1 ||
		fail "the installed program ($p) did not convert the sample"
	[ "$(head -c 8 "$prefix/$p/hello.qav")" = PLUS3DOS ] || fail "the sample was not converted ($p)"
	[ "$(wc -c <"$prefix/$p/hello.qav")" -eq $((128 + 13)) ] ||
		fail "the converted sample has the wrong length ($p)"
done
command -v readelf >/dev/null || fail "readelf is missing (binutils, which g++ brings)"
readelf -S -W "$prefix/stripped/bin/veltrop" | grep -q '\.symtab' && fail "--strip left the symbol table"
[ "$(wc -c <"$prefix/stripped/bin/veltrop")" -lt "$(wc -c <"$build/veltrop")" ] ||
	fail "--strip made the program no smaller"

# What the README says to remove, removed, leaves only empty folders.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] || fail "no install_manifest.txt"
grep -qx "$prefix/stripped/bin/veltrop" "$manifest" &&
	grep -qx "$prefix/stripped/share/man/man1/veltrop.1" "$manifest" ||
	{ cat "$manifest"; fail "install_manifest.txt does not list what was installed"; }
rm -f "$prefix/stripped/hello.qav"
xargs -d '\n' rm -- <"$manifest"
left=$(find "$prefix/stripped" ! -type d)
[ -z "$left" ] || fail "removing the files in install_manifest.txt left $left"

# No folder of the build in the program: two builds in other folders are
# the same bytes (scripts/release --twice proves it for the artifacts).
# The sanitizers keep the source's path in their reports, and such a build
# is never shipped.
prog=$prefix/plain/bin/veltrop
if [ "$sanitize" != ON ]; then
	for d in "$(cd "$build" && pwd -P)" "$(cd "$src" && pwd -P)"; do
		if LC_ALL=C grep -qaF "$d" "$prog"; then
			fail "the program holds the path $d"
		fi
	done
fi

if [ "$static" = ON ] && [ "$sanitize" != ON ]; then
	readelf -l -W "$prog" | grep -q INTERP && fail "VELTROP_STATIC=ON, but the program is linked dynamically"
	echo "installed, stripped and removed; linked statically, as asked, with no build path in it"
	exit 0
fi
readelf -l -W "$prog" | grep -q INTERP || fail "the program is linked statically, though VELTROP_STATIC is $static"
if [ "$sanitize" = ON ] || [ "$type" = Debug ]; then
	echo "installed, stripped and removed;" \
		"a sanitized or Debug build is not checked for hardening"
	exit 0
fi
header=$(readelf -h -W "$prog") program=$(readelf -l -W "$prog") dynamic=$(readelf -d -W "$prog")
symbols=$(readelf --dyn-syms -W "$prog")
case $header in *'DYN (Position-Independent'*) ;; *) fail "the program is not position-independent" ;; esac
case $program in *GNU_RELRO*) ;; *) fail "the program has no read-only relocations (RELRO)" ;; esac
case $dynamic in *BIND_NOW* | *'Flags: NOW'*) ;; *) fail "the program's symbols are not bound at start-up (-z now)" ;; esac
case $symbols in *__stack_chk_fail*) ;; *) fail "the program has no stack protector" ;; esac
printf '%s\n' "$symbols" | grep -Eq ' __[a-z0-9_]+_chk(@|$)' || fail "the program calls no checked function (_FORTIFY_SOURCE)"
echo "installed, stripped and removed, with no build path in it;" \
	"PIE, full RELRO, bound at start-up, stack protector, fortified"
