# SPDX-License-Identifier: MIT
# Sourced by the long shell tests. progress TEXT writes TEXT as a line on
# standard output, for ctest's log, and appends it to the file that
# VELTROP_PROGRESS names, if any: scripts/run-tests shows that file's lines
# as they come, while ctest shows a test's output only at its end.
progress() {
	printf '%s\n' "$*"
	if [ -n "${VELTROP_PROGRESS:-}" ]; then
		{ printf '%s\n' "$*" >>"$VELTROP_PROGRESS"; } 2>/dev/null || :
	fi
}
