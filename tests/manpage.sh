#!/bin/sh
# The manual page renders without a single warning and has its sections.
# Usage: manpage.sh path/to/veltrop.1
set -u
page=$1
warnings=$(groff -ww -man "$page" 2>&1 >/dev/null) || { echo "FAIL: groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
	echo "FAIL: groff warns:"
	echo "$warnings"
	exit 1
fi
text=$(groff -ww -man -Tutf8 -P-c "$page" 2>/dev/null | sed 's/.\x08//g')
for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
	printf '%s\n' "$text" | grep -q "^$section\$" || { echo "FAIL: no $section section"; exit 1; }
done
for word in PLUS3DOS 'tmpqavconv.$$$' 'tail -c +129' cpmcp; do
	printf '%s\n' "$text" | grep -qF -- "$word" || { echo "FAIL: the page never mentions $word"; exit 1; }
done
echo "manual page renders cleanly"
