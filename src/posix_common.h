// SPDX-License-Identifier: MIT
// What the POSIX primitives share between their files.
#ifndef VELTROP_POSIX_COMMON_H
#define VELTROP_POSIX_COMMON_H

#include <sys/stat.h>

#include "platform.h"

// The error of the last failure, for pf_error.
extern int posix_errno;

// Notes errno as the last failure's and returns r.
pf_result posix_failed(pf_result r);

// In the test build, whether the operation is to fail now, with errno set.
bool posix_faulty(const char *op);

void posix_info(const struct stat &st, pf_info &info);

// The marks of a POSIX pf_info: its mode, owner and group.
constexpr int mark_mode = 0, mark_uid = 1, mark_gid = 2;

#endif
