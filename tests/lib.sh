# SPDX-License-Identifier: MIT
# Sourced by the shell tests (sh or bash): what their drivers share.
#
#	progress TEXT		a line for ctest's log and for scripts/run-tests,
#				which shows it as it comes
#	skip REASON		this test can't run here: exit 77, saying why;
#				where CI=true every test must run, so it fails
#	need_root WHAT		skips unless run by root
#	need_tools GROUP TOOL...	skips unless every tool is on the path,
#				naming scripts/install-deps GROUP
#	wait_for SECONDS COMMAND...	runs COMMAND every tenth of a second
#				until it succeeds; status 1 if it never does
#	work_dir NAME [PARENT]	makes and prints a new folder NAME.XXXXXX in
#				PARENT (TMPDIR by default), with the name of
#				the run of scripts/run-tests in it
#	users_of PATH		the processes with PATH, or a file under it,
#				open or as their folder, for a message
#	unmount MOUNT [SECONDS]	unmounts, trying again while it is busy; never
#				lazily: one still busy fails, naming who holds it
#	loop_attach IMAGE	attaches a loop device and prints its name
#	loop_detach DEVICE [SECONDS]	waits until nothing holds the device,
#				detaches it and waits until it is gone
#	process_ends PID [SECONDS]	waits for a child to end, then kills it;
#				status 1 if it had to be killed
#
# The helpers that fail say why on standard output (ctest's log) and return
# 1; the limits are generous, for a loaded machine, and never part of what
# a test checks.

progress() {
	printf '%s\n' "$*"
	if [ -n "${VELTROP_PROGRESS:-}" ]; then
		{ printf '%s\n' "$*" >>"$VELTROP_PROGRESS"; } 2>/dev/null || :
	fi
}

skip() {
	if [ "${CI:-}" = true ]; then
		echo "FAIL: $* (with CI=true every test must run)"
		exit 1
	fi
	echo "SKIP: $*"
	exit 77
}

need_root() {
	[ "$(id -u)" -eq 0 ] || skip "$1 needs root"
}

need_tools() {
	_group=$1
	shift
	_lack=
	for _t in "$@"; do
		command -v "$_t" >/dev/null 2>&1 || _lack="$_lack $_t"
	done
	[ -z "$_lack" ] || skip "missing:$_lack; scripts/install-deps $_group installs it, as root"
}

wait_for() {
	_limit=$(($1 * 10))
	shift
	_i=0
	until "$@"; do
		_i=$((_i + 1))
		[ "$_i" -le "$_limit" ] || return 1
		sleep 0.1
	done
	return 0
}

work_dir() {
	mktemp -d "${2:-${TMPDIR:-/tmp}}/$1.${VELTROP_RUN:+$VELTROP_RUN.}XXXXXX"
}

users_of() {
	_out=
	for _p in $(find /proc/[0-9]*/cwd /proc/[0-9]*/root /proc/[0-9]*/fd -maxdepth 1 \
		\( -lname "$1" -o -lname "$1/*" \) -printf '%p\n' 2>/dev/null |
		sed 's|^/proc/\([0-9]*\)/.*|\1|' | sort -un); do
		_out="$_out $_p ($(cat "/proc/$_p/comm" 2>/dev/null))"
	done
	echo "${_out:- no process}"
}

_unmounted() {
	umount "$1" 2>/dev/null || ! mountpoint -q "$1"
}

unmount() {
	mountpoint -q "$1" || return 0
	wait_for "${2:-30}" _unmounted "$1" && return 0
	echo "FAIL: $1 is still busy after ${2:-30} s; held by$(users_of "$1")"
	return 1
}

loop_attach() {
	# Another attach may take the free device found first: try again.
	for _i in 1 2 3 4 5 6 7 8 9 10; do
		losetup --find --show "$1" 2>/dev/null && return 0
		sleep "0.$_i"
	done
	echo "FAIL: no loop device for $1"
	return 1
}

# A loop device that nothing holds: no file system or device on top of it
# (holders), not mounted, not open in any process.
_loop_free() {
	[ -z "$(ls -A "/sys/block/${1#/dev/}/holders" 2>/dev/null)" ] &&
		! grep -q "^$1 " /proc/mounts && [ "$(users_of "$1")" = " no process" ]
}

_loop_gone() {
	[ ! -e "/sys/block/${1#/dev/}/loop/backing_file" ]
}

loop_detach() {
	if ! wait_for "${2:-30}" _loop_free "$1"; then
		echo "FAIL: $1 is still held after ${2:-30} s, by$(users_of "$1")" \
			"$(ls -A "/sys/block/${1#/dev/}/holders" 2>/dev/null)"
		return 1
	fi
	losetup -d "$1" 2>/dev/null
	wait_for "${2:-30}" _loop_gone "$1" && return 0
	echo "FAIL: $1 is still attached $((${2:-30} * 2)) s on"
	return 1
}

# A child that ended but is not waited for yet is a zombie.
_ended() {
	! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

process_ends() {
	if wait_for "${2:-30}" _ended "$1"; then
		wait "$1" 2>/dev/null
		return 0
	fi
	kill -KILL "$1" 2>/dev/null
	wait "$1" 2>/dev/null
	return 1
}
