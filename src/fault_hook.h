// SPDX-License-Identifier: MIT
// A test build's way to make one operation of the file layer fail, so that
// the same fault tests run on every platform. Only veltrop_faults, built
// for the tests with VELTROP_FAULTS, has it; in veltrop it is a constant.
//
//	VELTROP_FAULT=op:code[:n]
//
// makes the operation op (open, read, create, write, owner, mode, attrs,
// sync, close, rename, lock, folder_sync, remove: the removal of a name
// that must still lead to a given file) fail with the system's error
// number code, an errno value on POSIX and a Win32 error code on Windows,
// from its n-th call on (the first when n is not given).
//
//	VELTROP_HOLD=op[:n]
//
// holds the run just before the n-th call of op (the first when n is not
// given): it writes "held before op\n" to standard error and waits for a
// line on standard input, so that a test can act while the run is there.
#ifndef VELTROP_FAULT_HOOK_H
#define VELTROP_FAULT_HOOK_H

#ifdef VELTROP_FAULTS
// The error the operation is to fail with now, or 0.
int fl_fault(const char *op);
#else
constexpr int fl_fault(const char *)
{
	return 0;
}
#endif

#endif
