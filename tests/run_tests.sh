#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/run-tests on a small CTest project of its own: a test's progress
# line is shown while the test still runs (the test waits until it has
# been seen, so a line shown only at the end fails it by timing out), and
# each skipped test's reason is shown at the end, for GoogleTest's skips
# and the shell tests' alike; ctest's status comes back. A run that leaves
# nothing behind says so; one whose test passes but leaves a process and
# (as root) a mount fails, naming both.
# Usage: run_tests.sh path/to/source/tree
set -u
top=$1
work=$(mktemp -d)
leftover() {
	if [ -s "$work/left.pid" ]; then
		kill -KILL "$(cat "$work/left.pid")" 2>/dev/null
	fi
	if [ -s "$work/left.mnt" ]; then
		umount "$(cat "$work/left.mnt")" 2>/dev/null
	fi
	rm -f "$work/left.pid" "$work/left.mnt"
}
trap 'leftover; rm -rf --one-file-system "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(probe NONE)
enable_testing()
add_test(NAME held COMMAND sh "$work/held.sh" "$work/seen")
set_tests_properties(held PROPERTIES TIMEOUT 120)
add_test(NAME shell_skip COMMAND sh -c "echo working; echo 'SKIP: needs a <tool> & root'; exit 77")
set_tests_properties(shell_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest_skip COMMAND cat "$work/gtest.out")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED \\\\]")
add_test(NAME passes COMMAND true)
EOF
# It goes on only once its progress line has been seen.
cat >"$work/held.sh" <<'EOF'
. "$(dirname "$0")/lib.sh"
progress "held: step 1"
i=0
while [ ! -e "$1" ]; do
	i=$((i + 1))
	[ $i -le 1000 ] || { echo "its progress line was not shown in time"; exit 1; }
	sleep 0.1
done
EOF
cp "$top/tests/lib.sh" "$work/lib.sh"
cat >"$work/gtest.out" <<'EOF'
[ RUN      ] Suite.Case
/src/x_test.cpp:12: Skipped
a reason "quoted"
on two lines

[  SKIPPED ] Suite.Case (0 ms)
EOF
cmake -S "$work/project" -B "$work/build" >/dev/null || { echo "FAIL: can't configure the probe"; exit 1; }

# Reads run-tests' output as it comes, letting the held test go on once
# its line is there.
status=$( { TMPDIR=$work bash "$top/scripts/run-tests" --test-dir "$work/build" -j4; echo "status $?"; } 2>&1 |
	while IFS= read -r line; do
		printf '%s\n' "$line" >>"$work/out"
		[ "$line" != "held: step 1" ] || : >"$work/seen"
		case $line in "status "*) echo "${line#status }" ;; esac
	done)
fail() { cat "$work/out"; echo "FAIL: $*"; exit 1; }
[ "$status" = 0 ] || fail "run-tests gave status $status for a passing suite"
grep -q 'held \.*   Passed' "$work/out" || fail "the held test did not pass"
grep -qxF "	shell_skip: needs a <tool> & root" "$work/out" || fail "no reason for shell_skip"
grep -qxF "	gtest_skip: a reason \"quoted\" on two lines" "$work/out" || fail "no reason for gtest_skip"
grep -q 'passes:' "$work/out" && fail "a test that ran is listed as skipped"
grep -q '^run-tests: the run left no process, mount' "$work/out" ||
	fail "run-tests did not say that the run left nothing behind"

# A failure's status comes back.
sed -i 's/COMMAND true/COMMAND false/' "$work/project/CMakeLists.txt"
: >"$work/seen"
cmake -S "$work/project" -B "$work/build" >/dev/null || fail "can't configure the probe again"
TMPDIR=$work bash "$top/scripts/run-tests" --test-dir "$work/build" -j4 >/dev/null 2>&1 &&
	fail "run-tests gave status 0 for a failing suite"

# A passing test that leaves a process of its own, and as root a mount in
# its TMPDIR: the run fails, naming them.
cat >"$work/leaves.sh" <<EOF
setsid sleep 600 </dev/null >/dev/null 2>&1 &
echo \$! >"$work/left.pid"
if [ "\$(id -u)" -eq 0 ]; then
	mkdir "\$TMPDIR/left" && mount -t tmpfs -o size=1m probe "\$TMPDIR/left" &&
		echo "\$TMPDIR/left" >"$work/left.mnt"
fi
exit 0
EOF
cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(probe NONE)
enable_testing()
add_test(NAME leaves COMMAND sh "$work/leaves.sh")
EOF
cmake -S "$work/project" -B "$work/build" >/dev/null || fail "can't configure the probe again"
TMPDIR=$work VELTROP_LEFT_WAIT=2 bash "$top/scripts/run-tests" --test-dir "$work/build" >"$work/out" 2>&1
status=$?
[ -s "$work/left.pid" ] || fail "the probe left no process to find"
pid=$(cat "$work/left.pid")
[ "$status" -ne 0 ] || { leftover; fail "run-tests gave status 0 for a run that left a process"; }
grep -q "leaves \.*   Passed" "$work/out" || { leftover; fail "the probe test did not pass"; }
grep -q "^	process $pid (sleep)" "$work/out" || { leftover; fail "run-tests did not name the process left"; }
if [ "$(id -u)" -eq 0 ]; then
	[ -s "$work/left.mnt" ] || { leftover; fail "the probe could not mount"; }
	grep -qF "	mount $(cat "$work/left.mnt") (tmpfs probe)" "$work/out" ||
		{ leftover; fail "run-tests did not name the mount left"; }
fi
leftover
echo "run-tests shows progress as it comes and why tests were skipped, and fails a run" \
	"that leaves a process or a mount behind"
