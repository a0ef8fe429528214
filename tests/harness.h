// SPDX-License-Identifier: MIT
// Helpers for tests that run the built program in a scratch folder.
#ifndef VELTROP_HARNESS_H
#define VELTROP_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/syscall.h>
#endif

struct run_result {
	int status = -1;	// exit status, or -1 when killed
	int signal = 0;		// the signal that ended it, if any
	std::string out;
	std::string err;
};

// One answer of a dialogue held step by step: once standard error shows
// prompt, act runs (if any) and then answer is typed.
struct dialogue_step {
	std::string prompt;
	std::function<void()> act;
	std::string answer;
	bool close_out = false;		// then the harness stops reading standard output
	bool close_err = false;		// or standard error, closing its end
	bool kill = false;		// or kills the run, as a power cut would, unanswered
};

// A run held at a system call: strace stops the program once it has made
// the when-th call of the set (of those on path, if one is given). Once it
// has stopped, act runs with the program's process id, the harness closes
// its ends of the streams asked for, and the program goes on. POSIX only.
struct hold_point {
	std::string calls;		// as strace names them: "fsync", "renameat,renameat2"
	std::vector<long> numbers;	// their numbers here: SYS_fsync...
	unsigned when = 1;
	std::string path;		// strace's -P
	std::function<void(int pid)> act;
	bool close_out = false;
	bool close_err = false;
};

struct run_options {
	std::string cwd;		// folder to run in; empty for the test's own
	std::string input;		// standard input
	std::string endless;		// then this, again and again, for as long as it is read
	bool terminal_out = false;	// standard output on a pseudo-terminal, not a pipe
	bool terminal_err = false;	// standard error on a pseudo-terminal, not a pipe
	bool merge = false;		// standard error into standard output
	long long fsize_limit = -1;	// RLIMIT_FSIZE with SIGXFSZ ignored
	std::string stdout_file;	// a file for standard output
	bool stdout_fails = false;	// standard output takes no writes
	bool close_stdout = false;
	bool close_stderr = false;
	unsigned timeout = 30;		// seconds before the run is killed
	std::vector<std::string> prefix;	// a wrapper command, such as strace
	std::vector<std::string> env;	// NAME=value, added to the environment
	bool faults = false;		// run veltrop_faults, the build with the fault hook
	std::vector<dialogue_step> steps;	// after input
	hold_point hold;		// none while calls is empty
	bool out_unread = false;	// nobody reads standard output: a closed pipe
	bool err_unread = false;	// nor standard error
};

// Runs the program with the arguments; args[0] is not included.
run_result run_veltrop(const std::vector<std::string> &args, const run_options &opt = {});

// A wrapper command (run_options::prefix) that runs the program as another
// user, by number: uid and gid, and no supplementary groups but these.
std::vector<std::string> as_user(unsigned uid, unsigned gid,
    const std::vector<unsigned> &groups = {});

// Whether CI=true is set: every test must run, and one that would skip
// fails instead.
bool under_ci();

// Skips the test, saying why, where what it needs (a tool, root, a device)
// is missing, unless cond holds; with CI=true it fails instead. why is
// anything that can be streamed into GTEST_SKIP().
#define NEEDS(cond, why)                                                                    \
	if (cond)                                                                           \
		;                                                                           \
	else if (under_ci())                                                                \
		FAIL() << why << " (with CI=true every test must run)";                     \
	else                                                                                \
		GTEST_SKIP() << why

// A fresh, empty folder under the system's temporary folder, or under base.
std::string scratch_dir(const std::string &base = "");

void write_file(const std::string &path, const std::string &bytes, unsigned mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);		// any kind of entry, links unfollowed
std::vector<std::string> list_dir(const std::string &path);

// A 17-byte tape header; the name is padded with spaces to ten bytes.
std::string tape_header_bytes(std::uint8_t type, const std::string &name,
    unsigned length, unsigned param1, unsigned param2);

// What the program must write for a tape header and data: a +3DOS header
// built independently of the program's code, then the data.
std::string expected_plus3(const std::string &tape_header, const std::string &data);

extern const char tmpname[];

// The system's words for an error number (errno on POSIX, a Win32 error
// code on Windows), as the program reports them.
std::string system_error_text(int code);

#ifdef _WIN32
// The POSIX calls that the tests for every platform make, on Windows.
int mkdir(const char *path, unsigned mode);
int link(const char *from, const char *to);

// A path for the wide API, however long.
std::wstring wide_path(const std::string &path);

// Whether the tests run under wine rather than Windows itself.
bool under_wine();
#endif

#ifndef _WIN32
// The call by which the C library looks at a name in a folder, or at an
// open file, as strace names it and by its number here: newfstatat where
// the kernel has it, statx on 32-bit x86, where only statx gives the
// 64-bit times the program is built for.
#ifdef SYS_newfstatat
inline const char look_call[] = "newfstatat";
constexpr long look_call_number = SYS_newfstatat;
#else
inline const char look_call[] = "statx";
constexpr long look_call_number = SYS_statx;
#endif

// Unmounts what is mounted at path when the test ends, however it ends.
struct unmount {
	std::string path;
	~unmount();
};

// Another run's temporary file at path, a part of a file in it, locked as
// a run locks its own (fcntl, the whole file) through the descriptor
// returned, which the program does not inherit; -1 on failure.
int locked_as_another_run(const std::string &path);

// Makes the folders real and view and shows real a second time at view
// through bindfs, which passes no locks down: the two paths share none.
::testing::AssertionResult mount_view(const std::string &real, const std::string &view,
    const std::string &options = "");
#endif

// The report lines of a conversion of the file named name into plus3.
std::string reports(const std::string &name, const std::string &plus3);

// What the program shows for a tape header: the name, the type's values.
std::string display(const std::string &tape_header);

// A stream on a fresh file of its own, for reading and writing bytes as
// they are; the file goes when the stream is closed.
std::FILE *scratch_stream();

// Removes a scratch folder and everything in it.
void remove_tree(const std::string &path);

// A test with a scratch folder of its own, removed afterwards.
struct Scratch : ::testing::Test {
	std::string dir = scratch_dir();
	std::string at(const std::string &name) const { return dir + "/" + name; }
	void TearDown() override { remove_tree(dir); }
};
#endif
