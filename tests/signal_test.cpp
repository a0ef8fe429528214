// SPDX-License-Identifier: MIT
// Runs ended from outside while the temporary file exists: by a signal, or
// by a reader of standard output or error that goes away. Each run is held
// at a system call (strace stops it there) while the test acts, so that
// nothing depends on how fast the machine is.

#include <gtest/gtest.h>

#include <fcntl.h>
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
// The temporary file just made, as its status is taken; and the source
// read once more, at its first such read. Each the first call of its kind
// on its file, which no stop strace makes to look at a call can be taken
// for.
hold_point at_create(const std::string &dir)
{
	return {look_call, {look_call_number}, 1, dir + "/" + tmpname};
}
hold_point at_reading_again(const std::string &dir)
{
	return {"pread64", {SYS_pread64}, 1, dir + "/f"};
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
	} points[] = {{"creating", at_create(dir), false, true},
		{"writing", at_write(dir), false, true}, {"syncing", at_sync, false, true},
		{"reading the source again", at_reading_again(dir), false, true},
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

	// Taken at the run's next step, before that step can fail on its own:
	// the test build fails the owner's, the first after the write.
	write_file(at("f"), old);
	hold_point h = at_write(dir);
	h.act = [&](int pid) { ASSERT_EQ(kill(pid, SIGTERM), 0); };
	run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_FAULT=owner:" +
		std::to_string(EIO)}, .faults = true, .hold = h});
	EXPECT_EQ(r.signal, SIGTERM) << r.err;
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Signals, StoppedAndContinuedGoesOn)
{
	// A stop from the terminal (Ctrl-Z, or a background job's read or
	// write) stops the run where it is, its temporary file made, and it
	// goes on when continued: a stop is no end. The test build holds the
	// run as it writes; it runs in a process group of its own, which the
	// kernel lets such signals stop.
	for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
		SCOPED_TRACE(sig);
		write_file(at("f"), old);
		bool stopped = false;
		run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"perl", "-e",
			"setpgrp(0, 0) or die; open(my $f, '>', 'pid') or die; print $f $$; close $f; "
			"exec { $ARGV[0] } @ARGV or die", "--"}, .env = {"VELTROP_HOLD=write"},
			.faults = true, .steps = {{"held before write\n", [&] {
			int pid = std::stoi(read_file(at("pid")));
			ASSERT_EQ(kill(pid, sig), 0);
			const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
			for (int i = 0; i < 1000 && !stopped; i++) {
				std::string line = read_file(stat);
				std::size_t paren = line.rfind(')');
				stopped = paren != std::string::npos && line.compare(paren, 4, ") T ") == 0;
				if (!stopped)
					usleep(10000);
			}
			ASSERT_EQ(kill(pid, SIGCONT), 0);
		}, "\n"}}});
		EXPECT_TRUE(stopped) << "the run did not stop";
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abcdef"));
		remove_tree(at("pid"));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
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

TEST_F(Signals, BlockedByTheStarterStaysBlocked)
{
	// A signal the starter blocked stays blocked: the run goes on to the
	// end, and it is the starter's to take once it unblocks it. The test
	// build holds the run as it writes its temporary file; perl, which
	// Debian always has, starts it with SIGTERM blocked.
	write_file(at("f"), old);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 20,
		.prefix = {"perl", "-MPOSIX", "-e", "sigprocmask(SIG_BLOCK, "
		"POSIX::SigSet->new(SIGTERM)) or die; open(my $f, '>', 'pid') or die; print $f $$; "
		"close $f; exec { $ARGV[0] } @ARGV or die", "--"}, .env = {"VELTROP_HOLD=write"},
		.faults = true,
		.steps = {{"held before write\n", [&] {
			ASSERT_EQ(kill(std::stoi(read_file(at("pid"))), SIGTERM), 0);
		}, "\n"}}});
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abcdef"));
	remove_tree(at("pid"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Signals, ComeAtOnceWhileNothingIsTheRunsOwn)
{
	// While the run waits for another run's locked temporary file it has
	// no file of its own: a signal then ends it at once, leaving the other
	// run's file as it is.
	write_file(at("f"), old);
	const std::string tmp = at(tmpname);
	int fd = locked_as_another_run(tmp);
	ASSERT_NE(fd, -1);
	const std::string waiting = std::string("waiting for another conversion's ") + tmpname +
	    " in . to finish\n";
	run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 60,
		.prefix = {"sh", "-c", "echo $$ >pid; exec \"$0\" \"$@\""}, .steps = {{waiting, [&] {
			ASSERT_EQ(kill(std::stoi(read_file(at("pid"))), SIGINT), 0);
		}, ""}}});
	close(fd);
	EXPECT_EQ(r.signal, SIGINT) << r.err;
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_EQ(read_file(tmp), "partial");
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
