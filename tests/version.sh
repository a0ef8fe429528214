#!/bin/sh
# SPDX-License-Identifier: MIT
# One version everywhere: CMake's project version is what --version says,
# what the manual page's footer names, NEWS's newest entry and the Debian
# package's, and the README's install section names its files; and the
# manual's date is the day NEWS gives that release.
# Usage: version.sh path/to/source/tree VERSION path/to/veltrop
set -u
top=$1 version=$2 veltrop=$3
fail() { echo "FAIL: $*"; exit 1; }

said=$("$veltrop" --version) || fail "$veltrop --version failed"
[ "$said" = "veltrop $version" ] || fail "--version says \"$said\", CMake's version is $version"

# .TH VELTROP 1 DATE "veltrop VERSION" ...
th=$(grep -m 1 '^\.TH ' "$top/veltrop.1")
page_date=$(printf '%s\n' "$th" | awk '{ print $4 }')
footer=$(printf '%s\n' "$th" | sed -n 's/^\.TH [^ ]* [^ ]* [^ ]* "\([^"]*\)".*/\1/p')
[ "$footer" = "veltrop $version" ] || fail "the manual's footer says \"$footer\", CMake's version is $version"

# NEWS: the first line that names a release, "veltrop VERSION, DATE".
news=$(grep -m 1 -E '^veltrop [0-9][^ ]*, [0-9]{4}-[0-9]{2}-[0-9]{2}$' "$top/NEWS") ||
	fail "NEWS names no release"
[ "${news%,*}" = "veltrop $version" ] || fail "NEWS's newest release is \"$news\", CMake's version is $version"
[ "${news#*, }" = "$page_date" ] || fail "NEWS dates $version ${news#*, }, the manual $page_date"

# debian/changelog: "veltrop (VERSION) ..." first, its date on its first
# " -- " line.
deb=$(sed -n '1s/^veltrop (\([^)]*\)).*/\1/p' "$top/debian/changelog")
[ "$deb" = "$version" ] || fail "debian/changelog's newest version is \"$deb\", CMake's is $version"
deb_date=$(sed -n 's/^ -- .*>  //p' "$top/debian/changelog" | head -n 1)
deb_day=$(date -u -d "$deb_date" +%Y-%m-%d 2>/dev/null) || fail "debian/changelog's date \"$deb_date\" is not a date"
[ "$deb_day" = "$page_date" ] || fail "debian/changelog dates $version $deb_day, the manual $page_date"
# The README's install section names this version's files.
for f in "veltrop_${version}_amd64.deb" "veltrop-$version-windows-x86_64.zip" \
	"veltrop-$version-linux-x86_64.tar.gz"; do
	grep -qF "$f" "$top/README.md" || fail "README.md never names $f"
done
echo "version $version in CMake, --version, the manual, NEWS, debian/changelog and the README, dated $page_date"
