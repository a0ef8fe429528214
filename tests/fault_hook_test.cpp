// SPDX-License-Identifier: MIT
// Faults on every platform, through the fault hook of the tests' build of
// the program, veltrop_faults: each operation of the file layer made to
// fail with a system error. A failure before the rename leaves the source
// as it was; one the file system gives for something it does not hold is
// no reason to stop; no run leaves its temporary file behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "harness.h"

namespace {

// An error as each platform has it: errno, or a Win32 error code.
#ifdef _WIN32
#define ERR(posix, windows) (windows)
#else
#define ERR(posix, windows) (posix)
#endif

struct fault {
	const char *op;
	int code;
	unsigned from;		// the first call that fails
	bool converts;		// the run goes on and converts the file
	std::string message;	// the end of standard error, before the reason
	bool reason;		// the system's words for the error follow
	bool replaced = false;	// failing, the file is converted all the same
};

std::string hook(const fault &f)
{
	std::string s = "VELTROP_FAULT=" + std::string(f.op) + ":" + std::to_string(f.code);
	return f.from > 1 ? s + ":" + std::to_string(f.from) : s;
}

const std::string th = tape_header_bytes(3, "hook", 700, 32768, 0);
const std::string data(700, '\x1a');

using FaultHook = Scratch;

TEST_F(FaultHook, EachOperationFails)
{
	const std::string t = tmpname;
	const fault faults[] = {
		{"open", ERR(EACCES, ERROR_ACCESS_DENIED), 1, false,
			std::string(VELTROP_FAULTS_BIN) + ": can't open f\n\n", true},
		{"read", ERR(EIO, ERROR_IO_DEVICE), 1, false, "error: can't read f: ", true},
		{"lock", ERR(ENOLCK, ERROR_LOCK_VIOLATION), 1, false,
			"error: can't lock the folder .: ", true},
		{"create", ERR(ENOSPC, ERROR_DISK_FULL), 1, false,
			"error: couldn't write temporary file\ncan't write in the folder .: ", true},
		{"write", ERR(ENOSPC, ERROR_DISK_FULL), 1, false,
			"error: error in writing file\ncan't write in the folder .: ", true},
		{"write", ERR(EIO, ERROR_IO_DEVICE), 2, false,
			"error: error in writing file\ncan't write in the folder .: ", true},
		{"owner", ERR(EIO, ERROR_IO_DEVICE), 1, false,
			"error: can't set the owner of " + t + ": ", true},
		{"attrs", ERR(EIO, ERROR_IO_DEVICE), 1, false,
			"error: can't keep the extended attributes of f: ", true},
		{"mode", ERR(EIO, ERROR_IO_DEVICE), 1, false,
			"error: can't set the permissions of " + t + ": ", true},
		{"sync", ERR(EIO, ERROR_IO_DEVICE), 1, false,
			"error: can't flush " + t + " to disk: ", true},
#ifdef _WIN32
		// The temporary file is renamed by its handle, and closed only
		// then: there is no way back once it holds the source's name.
		{"close", ERROR_IO_DEVICE, 1, false, "error: f is converted, but it can't be "
			"closed: ", true, true},
#else
		// Closed once it holds the source's name, with the old file still
		// at the temporary name: both go back.
		{"close", EIO, 1, false,
			"error: error in writing file\ncan't write in the folder .: ", true},
#endif
		{"rename", ERR(EXDEV, ERROR_NOT_SAME_DEVICE), 1, false, "error: can't replace f: ",
			true},
		{"rename", ERR(EBUSY, ERROR_SHARING_VIOLATION), 1, false,
			"error: can't replace f: ", true},
		// A mode refused where modes are kept would change who may use
		// the file.
		{"mode", ERR(EPERM, ERROR_PRIVILEGE_NOT_HELD), 1, ERR(false, true),
			ERR("error: can't set the permissions of " + t + ": ", ""), ERR(true, false)},
		// A file system without owners, modes or ACLs is no reason to
		// fail: the data is what matters there.
		{"owner", ERR(ENOSYS, ERROR_INVALID_FUNCTION), 1, true, "", false},
		{"owner", ERR(EOPNOTSUPP, ERROR_NOT_SUPPORTED), 1, true, "", false},
		{"owner", ERR(EPERM, ERROR_PRIVILEGE_NOT_HELD), 1, true, "", false},
		{"mode", ERR(ENOSYS, ERROR_INVALID_FUNCTION), 1, true, "", false},
		{"mode", ERR(EOPNOTSUPP, ERROR_NOT_SUPPORTED), 1, true, "", false},
		{"attrs", ERR(EOPNOTSUPP, ERROR_NOT_SUPPORTED), 1, true, "", false},
	};
	const std::string old = "ZXF1" + th + data, converted = expected_plus3(th, data);
	for (const auto &f : faults) {
		SCOPED_TRACE(hook(f));
		write_file(at("f"), old);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {hook(f)}, .faults = true});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, f.converts ? 0 : 1) << r.err;
		EXPECT_EQ(read_file(at("f")), f.converts || f.replaced ? converted : old);
		if (!f.converts) {
			std::string want = f.message +
			    (f.reason ? system_error_text(f.code) + "\n" : "");
			ASSERT_GE(r.err.size(), want.size()) << r.err;
			EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(FaultHook, FolderSyncFailsAfterTheRename)
{
	// The file is in place by then; the run says so and still fails, since
	// the rename may not survive a crash. (Windows flushes the renamed file
	// itself as it renames it, and tells how that went at this point.)
	ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
	write_file(at("sub/f"), "ZXF1" + th + data);
	fault f = {"folder_sync", ERR(EIO, ERROR_IO_DEVICE), 1, false, "", true};
	run_result r = run_veltrop({"sub/f"}, {.cwd = dir, .env = {hook(f)}, .faults = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: sub/f is converted, but its "
	    "folder sub can't be flushed to disk: " + system_error_text(f.code) + "\n");
	EXPECT_EQ(read_file(at("sub/f")), expected_plus3(th, data));
	EXPECT_EQ(list_dir(at("sub")), std::vector<std::string>{"f"});
}

TEST_F(FaultHook, ShippedProgramHasNone)
{
	// The program users get ignores the variable altogether.
	write_file(at("f"), "ZXF1" + th + data);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_FAULT=write:" +
		std::to_string(ERR(EIO, ERROR_IO_DEVICE))}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, data));
}

} // namespace
