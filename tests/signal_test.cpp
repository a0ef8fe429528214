// SPDX-License-Identifier: MIT
// Runs ended from outside while the temporary file exists: by a signal, or
// by a reader of standard output or error that goes away. Each run is held
// at a system call (strace stops it there) while the test acts, so that
// nothing depends on how fast the machine is.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "harness.h"

namespace {

bool have(const char *tool)
{
	return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

using Signals = Scratch;

const std::string th = tape_header_bytes(3, "sig", 6, 32768, 0);
const std::string old = "ZXF1" + th + "abcdef";

// Where a run can be held with its temporary file made: writing the
// header to it (strace names the file by its full path), syncing it,
// renaming it.
hold_point at_write(const std::string &dir)
{
	return {"write", {SYS_write}, 1, dir + "/" + tmpname};
}
const hold_point at_sync = {"fsync", {SYS_fsync}, 1};
const hold_point at_rename = {"rename,renameat,renameat2",
	{SYS_rename, SYS_renameat, SYS_renameat2}, 1};
// The folder's sync, once the names are exchanged.
hold_point at_folder_sync(const std::string &dir)
{
	return {"fsync", {SYS_fsync}, 1, dir};
}

// Every signal whose default action ends a process, sent from outside;
// those that dump a core, with no core written (prlimit is util-linux's).
const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS,
	SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
	SIGPROF, SIGPWR, SIGSYS};
const std::vector<std::string> no_core = {"prlimit", "--core=0", "--"};

std::vector<int> all_ending_signals()
{
	std::vector<int> v(std::begin(ending_signals), std::end(ending_signals));
	for (int sig : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX})
		v.push_back(sig);
	return v;
}

TEST_F(Signals, TemporaryFileGoesAndTheSignalEndsTheRun)
{
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	NEEDS(have("prlimit"), "prlimit is missing; it comes with util-linux");
	// Once the rename has begun it is finished, and so is the run: a
	// signal that comes then is too late to take anything back, and the
	// run ends as a conversion, its folder synced.
	struct {
		const char *name;
		hold_point at;
		bool converts;
		bool temp_then;		// the temporary file is there when the signal comes
	} points[] = {{"writing", at_write(dir), false, true}, {"syncing", at_sync, false, true},
		{"renaming", at_rename, true, true},
		{"syncing the folder", at_folder_sync(dir), true, false}};
	for (const auto &p : points) {
		for (int sig : all_ending_signals()) {
			SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(sig));
			write_file(at("f"), old);
			hold_point h = p.at;
			h.act = [&](int pid) {
				ASSERT_EQ(exists(at(tmpname)), p.temp_then);
				ASSERT_EQ(kill(pid, sig), 0);
			};
			run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = no_core, .hold = h});
			if (p.converts) {
				EXPECT_EQ(r.signal, 0);
				EXPECT_EQ(r.status, 0) << r.err;
			} else {
				EXPECT_EQ(r.signal, sig) << r.err;
			}
			EXPECT_EQ(read_file(at("f")), p.converts ? expected_plus3(th, "abcdef") : old);
			EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		}
	}
}

// Whether the process has the signal pending, as /proc shows it.
bool pending(int pid, int sig)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	for (const char *field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
		std::size_t at = status.find(field);
		if (at != std::string::npos &&
		    (std::stoull(status.substr(at + std::strlen(field)), nullptr, 16) >> (sig - 1) & 1) != 0)
			return true;
	}
	return false;
}

TEST_F(Signals, AnAlarmSetBeforeTheRun)
{
	// An alarm set by whoever started the run, before it began, ends it
	// as any other signal would: the run is held once its temporary file
	// is synced until the alarm has come, then let go.
	NEEDS(have("strace") && have("perl"), "strace or perl is missing; scripts/install-deps "
	    "test installs strace, as root");
	write_file(at("f"), old);
	hold_point h = at_sync;
	bool came = false;
	h.act = [&](int pid) {
		for (int i = 0; i < 200 && !(came = pending(pid, SIGALRM)); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	};
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"perl", "-e",
		"alarm 1; exec @ARGV or die"}, .hold = h});
	ASSERT_TRUE(came) << "the alarm never came";
	EXPECT_EQ(r.signal, SIGALRM) << r.err;
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Signals, FileSizeLimitIsAFailedWrite)
{
	// A file-size limit reached while the temporary file is written fails
	// that write, as a full disk does, rather than ending the run by
	// SIGXFSZ whose default it is.
	NEEDS(have("prlimit"), "prlimit is missing; it comes with util-linux");
	write_file(at("f"), old);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"prlimit", "--fsize=100",
		"--"}});
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: error in writing file\ncan't "
	    "write in the folder .: " + system_error_text(EFBIG) + "\n");
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Signals, SomeoneElsesFileAtTheTemporaryNameStays)
{
	// The name no longer leads to the run's own file: what is there now
	// belongs to another program and is left alone.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	write_file(at("f"), old);
	hold_point h = at_sync;
	h.act = [&](int pid) {
		write_file(at("other"), "someone else's");
		ASSERT_EQ(rename(at("other").c_str(), at(tmpname).c_str()), 0);
		ASSERT_EQ(kill(pid, SIGTERM), 0);
	};
	run_result r = run_veltrop({"f"}, {.cwd = dir, .hold = h});
	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_EQ(read_file(at(tmpname)), "someone else's");
}

TEST_F(Signals, IgnoredByTheStarterStaysIgnored)
{
	// nohup, or a shell's background job, starts the run with the signal
	// ignored: it must go on to the end as it would have.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	for (int sig : {SIGHUP, SIGINT}) {
		SCOPED_TRACE(sig);
		write_file(at("f"), old);
		hold_point h = at_sync;
		h.act = [&](int pid) { ASSERT_EQ(kill(pid, sig), 0); };
		std::string trap = std::string("trap '' ") + (sig == SIGHUP ? "HUP" : "INT") +
		    "; exec \"$0\" \"$@\"";
		run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"sh", "-c", trap},
			.hold = h});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abcdef"));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(Signals, ReaderGoesAway)
{
	// A closed pipe is a write failure like any other: status 1, a message
	// where one can still be written, and the source as it was.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string headerless = std::string(300, 'h');
	const std::vector<dialogue_step> dialogue = {
		{"Default is (3) CODE\n", {}, "3\n"}, {"Start address: ", {}, "0\n"}};
	struct {
		const char *name;
		std::string file;
		run_options opt;
		std::string err;	// the last line on standard error, if read
	} cases[] = {
		{"standard output, from the start", old, {.out_unread = true},
			"error: can't write to standard output\n"},
		{"standard output, after its first line", headerless,
			{.steps = {{"Default is (3) CODE\n", {}, "3\n", true},
				{"Start address: ", {}, "0\n"}}},
			"error: can't write to standard output\n"},
		{"standard error, from the start", old, {.err_unread = true}, ""},
		{"standard error, during the dialogue", headerless,
			{.steps = {{"Default is (3) CODE\n", {}, "3\n"},
				{"Start address: ", {}, "0\n", false, true}}}, ""},
		// Held by the test build before its first write to the file.
		{"standard error, once the temporary file is made", old,
			{.env = {"VELTROP_HOLD=write"}, .faults = true,
				.steps = {{"held before write\n", {}, "\n", false, true}}}, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(at("f"), c.file);
		c.opt.cwd = dir;
		run_result r = run_veltrop({"f"}, c.opt);
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		if (!c.err.empty()) {
			ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")), c.err);
		}
		EXPECT_EQ(read_file(at("f")), c.file);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

} // namespace
