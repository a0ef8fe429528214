// SPDX-License-Identifier: MIT
// What the Windows primitives share between their files.
#ifndef VELTROP_WINDOWS_COMMON_H
#define VELTROP_WINDOWS_COMMON_H

#include <windows.h>

#include <cstddef>

#include "platform.h"

// The longest path the wide API takes, in UTF-16 units.
constexpr DWORD wpath_max = 32768;

// The error of the last failure, for pf_error.
extern DWORD win_error;

// Notes the system's last error as the last failure's and returns r.
pf_result win_failed(pf_result r);

// In the test build, whether the operation is to fail now, with the
// system's last error set.
bool win_faulty(const char *op);

// UTF-16 to UTF-8 and back, a lone surrogate kept (see platform.h); false
// when it does not fit or is not such a name.
bool win_narrow(const wchar_t *s, std::size_t len, char *out, std::size_t n);
bool win_widen(const char *s, wchar_t *out, std::size_t n);

// Whether the file's owner is someone other than this user, and who; a
// file system without owners has none.
bool win_others_file(HANDLE h, pf_owner &who);

bool win_info(HANDLE h, pf_info &info);

// The marks of a Windows pf_info: its attributes first.
constexpr int mark_attributes = 0;

#endif
