// SPDX-License-Identifier: MIT
// Runs that race other programs and other runs: the source changed while
// the dialogue waits, a program that has it open for writing, two runs
// through views of one folder whose locks are not shared, another holding
// the folder's lock, links, a shared sticky folder, a folder that lets
// nothing be renamed. The file replaced must always be the file that was
// read, and nobody's later writes may go to a file replaced.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

std::string last_line(const std::string &s)
{
	std::size_t end = s.size() && s.back() == '\n' ? s.size() - 1 : s.size();
	std::size_t at = s.rfind('\n', end == 0 ? 0 : end - 1);
	return s.substr(at == std::string::npos ? 0 : at + 1);
}

// Sets a file's times well into the past, so that a change made within
// the same clock tick as its writing still shows.
void backdate(const std::string &path)
{
	struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

using Races = Scratch;

const std::string th_last = tape_header_bytes(3, "last", 4, 0, 0);

TEST_F(Races, SourceChangesWhileTheDialogueWaits)
{
	const std::string old = std::string(500, 'o');
	const std::string fresh = std::string(300, 'n');
	const std::string f = at("f");
	const std::string changed = "error: f changed while it was being converted; it is "
	    "left as it now is\n";
	const std::string gone = "error: f was removed or renamed while it was being "
	    "converted; nothing is put in its place\n";

	// What the user does to the file, and what must then be there.
	struct change {
		const char *name;
		std::function<void()> act;
		std::string message;
		bool present;		// f exists afterwards
		std::string after;	// and holds this
		unsigned mode;
	} changes[] = {
		{"saved anew", [&] {
			write_file(at("new"), fresh, 0644);
			rename(at("new").c_str(), f.c_str());
		}, changed, true, fresh, 0644},
		{"grown", [&] {
			int fd = open(f.c_str(), O_WRONLY | O_APPEND);
			ASSERT_EQ(write(fd, "more", 4), 4);
			close(fd);
		}, changed, true, old + "more", 0644},
		{"cut short", [&] { ASSERT_EQ(truncate(f.c_str(), 100), 0); },
			changed, true, old.substr(0, 100), 0644},
		{"rewritten in place", [&] {
			int fd = open(f.c_str(), O_WRONLY);
			ASSERT_EQ(write(fd, fresh.data(), fresh.size()),
			    static_cast<ssize_t>(fresh.size()));
			close(fd);
		}, changed, true, fresh + old.substr(fresh.size()), 0644},
		{"removed", [&] { ASSERT_EQ(unlink(f.c_str()), 0); }, gone, false, "", 0},
		{"renamed away", [&] { ASSERT_EQ(rename(f.c_str(), at("moved").c_str()), 0); },
			gone, false, "", 0},
		{"mode changed", [&] { ASSERT_EQ(chmod(f.c_str(), 0600), 0); },
			changed, true, old, 0600},
	};
	// Where the dialogue waits: the type, and each type's parameters.
	struct wait_at {
		const char *name;
		std::vector<dialogue_step> steps;
	} waits[] = {
		{"type", {{"Default is (3) CODE\n", {}, "3\n"}, {"Start address: ", {}, "0\n"}}},
		{"start address", {{"Default is (3) CODE\n", {}, "3\n"},
			{"Start address: ", {}, "32768\n"}}},
		{"auto-start line", {{"Default is (3) CODE\n", {}, "0\n"},
			{"AUTO-Line: ", {}, "10\n"}, {"BAS-Length: ", {}, "10\n"}}},
		{"program length", {{"Default is (3) CODE\n", {}, "0\n"},
			{"AUTO-Line: ", {}, "10\n"}, {"BAS-Length: ", {}, "10\n"}}},
	};
	for (const auto &w : waits) {
		for (const auto &c : changes) {
			SCOPED_TRACE(std::string(c.name) + " at the " + w.name + " prompt");
			remove_tree(at("moved"));
			write_file(f, old, 0644);
			backdate(f);
			std::vector<dialogue_step> steps = w.steps;
			std::size_t when = std::string(w.name) == "type" ? 0
			    : std::string(w.name) == "auto-start line" ? 1 : steps.size() - 1;
			steps[when].act = c.act;
			run_result r = run_veltrop({"f"}, {.cwd = dir, .steps = steps});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(last_line(r.err), c.message);
			EXPECT_EQ(exists(f), c.present);
			if (c.present) {
				EXPECT_EQ(read_file(f), c.after);
				struct stat st;
				ASSERT_EQ(stat(f.c_str(), &st), 0);
				EXPECT_EQ(st.st_mode & 07777, c.mode);
			}
			EXPECT_FALSE(exists(at(tmpname)));
			if (exists(at("moved"))) {
				EXPECT_EQ(read_file(at("moved")), old);
			}
		}
	}
}

TEST_F(Races, WritersOfTheSource)
{
	// A program that has the source open for writing (a logger, a download,
	// an emulator keeping its file open) would write on into a file no
	// longer there. Such a source is refused before any question; one that
	// a program opens for writing while the dialogue waits, and still has
	// open when it ends, is refused rather than replaced, and that program
	// is not kept waiting for it. One opened and closed again unchanged
	// meanwhile is the file that was read, and converts.
	const std::string old = std::string(300, 'o');
	const std::string f = at("f");
	write_file(f, old, 0644);
	int probe = open(f.c_str(), O_RDONLY);
	ASSERT_NE(probe, -1);
	bool leases = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
	int why = errno;
	close(probe);
	if (!leases)
		GTEST_SKIP() << "the file system of " << dir << " grants no leases, so writers "
		    "can't be told there: " << std::strerror(why);
	const std::string busy = "error: f is open for writing by another program; try "
	    "again when it is done\n";
	const std::string opened = "error: f was opened for writing by another program "
	    "while it was being converted; it is left as it now is, try again when that "
	    "program is done\n";
	const std::vector<dialogue_step> answers = {{"Default is (3) CODE\n", {}, "3\n"},
		{"Start address: ", {}, "0\n"}};
	const std::string changed = "error: f changed while it was being converted; it is "
	    "left as it now is\n";
	struct {
		const char *name;
		bool before;		// opened before the run, or at the type prompt
		bool keep;		// kept open, to write once the run is over
		std::string writes;	// written, and closed, during the dialogue
		std::string err;	// all of standard error, or its last line; empty: converts
	} cases[] = {
		{"held open before the run", true, true, "", busy},
		{"opened during the dialogue", false, true, "", opened},
		{"opened and closed during the dialogue", false, false, "", ""},
		{"written and closed during the dialogue", false, false, "new", changed},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(f, old, 0644);
		int fd = -1;
		double waited = 0;
		auto open_it = [&] {
			auto t = std::chrono::steady_clock::now();
			fd = open(f.c_str(), O_WRONLY | O_APPEND);
			waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
			ASSERT_NE(fd, -1);
			if (!c.keep) {
				ASSERT_EQ(write(fd, c.writes.data(), c.writes.size()),
				    static_cast<ssize_t>(c.writes.size()));
				close(fd);
				fd = -1;
			}
		};
		std::vector<dialogue_step> steps = answers;
		if (c.before)
			open_it();
		else
			steps[0].act = open_it;
		run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 60, .steps = steps});
		EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
		if (!c.err.empty()) {
			EXPECT_EQ(c.before ? r.err : last_line(r.err), c.err);
		}
		// The kernel holds a writer back for up to the lease-break time
		// (45 s as Debian ships it) until the lease is let go.
		EXPECT_LT(waited, 10.0);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		if (fd != -1) {
			ASSERT_EQ(write(fd, "more", 4), 4);
			close(fd);
		}
		// Its writes, through O_APPEND, land at the end.
		const std::string now = old + c.writes;
		EXPECT_EQ(read_file(f), c.err.empty() ? expected_plus3(tape_header_bytes(3, "", 300,
		    0, 0).replace(1, 10, 10, '\0'), old) : c.keep ? old + "more" : now);
	}

	// Outside the dialogue the lease tells of every writer, whether it
	// writes or not: one that opens and closes the source while it is
	// read, before any question, and one that comes while the file is
	// written, after the answers, when the lease has been taken again.
	// The test build holds the run there.
	struct {
		const char *name;
		const char *hold;
		bool keep;
	} around[] = {
		{"opened and closed while it is read", "read", false},
		{"opened while the new file is written", "write", true},
	};
	for (const auto &c : around) {
		SCOPED_TRACE(c.name);
		write_file(f, old, 0644);
		int fd = -1;
		double waited = 0;
		std::vector<dialogue_step> steps = answers;
		dialogue_step held = {std::string("held before ") + c.hold + "\n", [&] {
			auto t = std::chrono::steady_clock::now();
			fd = open(f.c_str(), O_WRONLY | O_APPEND);
			waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
			ASSERT_NE(fd, -1);
			if (!c.keep) {
				close(fd);
				fd = -1;
			}
		}, "\n"};
		steps.insert(std::string(c.hold) == "read" ? steps.begin() : steps.end(), held);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 60,
			.env = {std::string("VELTROP_HOLD=") + c.hold}, .faults = true, .steps = steps});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(last_line(r.err), opened);
		EXPECT_LT(waited, 10.0);
		if (fd != -1) {
			ASSERT_EQ(write(fd, "more", 4), 4);
			close(fd);
		}
		EXPECT_EQ(read_file(f), c.keep ? old + "more" : old);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(Races, StoppedInTheDialogueHoldsNobodyUp)
{
	// A person who stops the run at a question (Ctrl-Z) stops a process
	// that can't answer a lease's break: no lease may be held while it
	// waits for them, or an editor saving the file in the same terminal
	// hangs for the lease-break time. The writer's change is then found
	// when the run goes on.
	const std::string old = std::string(300, 'o');
	const std::string f = at("f");
	write_file(f, old, 0644);
	int probe = open(f.c_str(), O_RDONLY);
	ASSERT_NE(probe, -1);
	bool leases = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
	close(probe);
	if (!leases)
		GTEST_SKIP() << "the file system of " << dir << " grants no leases";
	double waited = 0;
	run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 120,
		.prefix = {"sh", "-c", "echo $$ >pid; exec \"$0\" \"$@\""}, .steps = {
		{"Default is (3) CODE\n", {}, "3\n"},
		{"Start address: ", [&] {
			// The run is blocked in its read of the answer: stopped
			// there, as a shell stops a job.
			std::string pid = read_file(at("pid"));
			ASSERT_EQ(kill(std::stoi(pid), SIGSTOP), 0);
			auto t = std::chrono::steady_clock::now();
			int fd = open(f.c_str(), O_WRONLY);
			waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
			ASSERT_NE(fd, -1);
			ASSERT_EQ(pwrite(fd, "saved", 5, 0), 5);
			close(fd);
			ASSERT_EQ(kill(std::stoi(pid), SIGCONT), 0);
		}, "0\n"}}});
	EXPECT_LT(waited, 10.0) << "the writer was held up while the run was stopped";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: f changed while it was being converted; it is "
	    "left as it now is\n");
	EXPECT_EQ(read_file(f), "saved" + old.substr(5));
}

TEST_F(Races, WritersOfAnotherUsersFile)
{
	// No lease is had on another user's file, so a writer there can't be
	// told; the run converts as ever.
	NEEDS(geteuid() == 0, "a file of another user, and a run as them, take root");
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("f"), "ZXF1" + th + "abc", 0644);
	int fd = open(at("f").c_str(), O_WRONLY | O_APPEND);
	ASSERT_NE(fd, -1);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = as_user(2002, 2002)});
	close(fd);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
}

TEST_F(Races, WaitsAloudForTheFolderLock)
{
	// Another run, or any program, holding the folder's lock is waited for,
	// and the run says so first. The lock is let go once that is said.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("f"), "ZXF1" + th + "abc");
	int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(lock, -1);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	const std::string waiting = "waiting for another conversion in . to finish\n";
	run_result r = run_veltrop({"f"}, {.cwd = dir,
		.steps = {{waiting, [&] { close(lock); }, ""}}});
	EXPECT_EQ(r.signal, 0) << "it waited without a word";
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, display(th) + waiting + "reading 3 bytes\n");
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
}

// Runs the test build held just before it syncs the temporary file, so
// that another program can act, in act, while the run is between writing
// and renaming.
run_result held_run(const std::string &cwd, const std::string &name, std::function<void()> act)
{
	return run_veltrop({name}, {.cwd = cwd, .env = {"VELTROP_HOLD=sync"}, .faults = true,
	    .steps = {{"held before sync\n", act, "\n"}}});
}

TEST_F(Races, NeverRenamesAFileItDidNotWrite)
{
	// Another program puts its own file at the temporary name while the run
	// syncs: the run must neither rename it over the source nor remove it.
	const std::string th = tape_header_bytes(3, "a", 4, 0, 0);
	write_file(at("f"), "ZXF1" + th + "AAAA");
	run_result r = held_run(dir, "f", [&] {
		write_file(at("other"), "someone else's");
		ASSERT_EQ(rename(at("other").c_str(), at(tmpname).c_str()), 0);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: the temporary file tmpqavconv.$$$ was replaced "
	    "by another program; f is left as it is\n");
	EXPECT_EQ(read_file(at("f")), "ZXF1" + th + "AAAA");
	EXPECT_EQ(read_file(at(tmpname)), "someone else's");

	// Nor when the run then fails on its own and takes back what it made.
	remove_tree(at(tmpname));
	r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=sync",
	    "VELTROP_FAULT=sync:" + std::to_string(EIO)}, .faults = true,
	    .steps = {{"held before sync\n", [&] {
		write_file(at("other"), "someone else's");
		ASSERT_EQ(rename(at("other").c_str(), at(tmpname).c_str()), 0);
	}, "\n"}}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: can't flush tmpqavconv.$$$ to disk: " +
	    system_error_text(EIO) + "\n");
	EXPECT_EQ(read_file(at("f")), "ZXF1" + th + "AAAA");
	EXPECT_EQ(read_file(at(tmpname)), "someone else's");
}

bool have(const char *tool)
{
	return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(Races, TwoViewsOfOneFolder)
{
	// bindfs shows the folder a second time through FUSE, without passing
	// locks down: the two paths share no lock. A run through each, the
	// first held before its sync while the second runs: the second must
	// leave the first's temporary file alone and refuse, and the first
	// must convert its own file with its own bytes.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("bindfs"), "bindfs is missing; scripts/install-deps race installs it, as root");
	ASSERT_TRUE(mount_view(at("real"), at("view")));
	unmount guard{at("view")};

	// Each round has a folder of its own: the view's kernel cache may still
	// show a name as it was a moment ago in the folder below.
	const std::string tha = tape_header_bytes(3, "a", 4, 0, 0);
	const std::string thb = tape_header_bytes(3, "b", 4, 0, 0);
	for (bool first_through_view : {false, true}) {
		SCOPED_TRACE(first_through_view ? "first through the view" : "first direct");
		const std::string sub = first_through_view ? "/r1" : "/r0";
		const std::string real = at("real") + sub, view = at("view") + sub;
		ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
		write_file(real + "/a", "ZXF1" + tha + "AAAA");
		write_file(real + "/b", "ZXF1" + thb + "BBBB");
		std::string first = first_through_view ? view : real;
		std::string second = first_through_view ? real : view;
		run_result rb;
		run_result ra = held_run(first, "a", [&] { rb = run_veltrop({"b"}, {.cwd = second}); });
		EXPECT_EQ(ra.status, 0) << ra.err;
		EXPECT_EQ(read_file(real + "/a"), expected_plus3(tha, "AAAA"));
		EXPECT_EQ(rb.status, 1);
		EXPECT_NE(rb.err.find("error: couldn't write temporary file\n"), std::string::npos)
		    << rb.err;
		EXPECT_EQ(read_file(real + "/b"), "ZXF1" + thb + "BBBB");
		EXPECT_FALSE(exists(real + "/" + tmpname));
	}

	// A temporary file through a view that shares no locks can't be told
	// from a dead run's, so it is left for the user, with word why.
	const std::string real = at("real/r2"), view = at("view/r2");
	ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
	write_file(real + "/a", "ZXF1" + tha + "AAAA");
	write_file(real + "/" + tmpname, "stale");
	run_result r = run_veltrop({"a"}, {.cwd = view});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("through another mount"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(real + "/" + tmpname), "stale");
	// Through the folder itself it is plainly a dead run's, and goes.
	r = run_veltrop({"a"}, {.cwd = real});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(list_dir(real), std::vector<std::string>{"a"});
}

TEST_F(Races, ChangedWhileTheTemporaryFileIsWritten)
{
	// The run held just before it writes the data, and just before it
	// syncs: the temporary file is nobody else's to read meanwhile, and a
	// change to the source then is caught by the check before the rename.
	const std::string th = tape_header_bytes(3, "x", 300, 0, 0);
	const std::string old = "ZXF1" + th + std::string(300, 'o');
	const std::string f = at("f");
	const std::string changed = "error: f changed while it was being converted; it is "
	    "left as it now is\n";
	const std::string gone = "error: f was removed or renamed while it was being "
	    "converted; nothing is put in its place\n";
	auto rewrite = [&](const std::string &bytes) {
		int fd = open(f.c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0),
		    static_cast<ssize_t>(bytes.size()));
		ASSERT_EQ(close(fd), 0);
	};
	auto set_mtime = [&](long sec, long nsec) {
		struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
		ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
	};
	struct change {
		const char *name;
		std::function<void()> act;
		std::string message;
		bool present;
		std::string after;
	} changes[] = {
		{"grown", [&] {
			int fd = open(f.c_str(), O_WRONLY | O_APPEND);
			ASSERT_EQ(write(fd, "m", 1), 1);
			close(fd);
		}, changed, true, old + "m"},
		{"mode changed", [&] { ASSERT_EQ(chmod(f.c_str(), 0600), 0); }, changed, true, old},
		{"rewritten, same size, its mtime put back", [&] {
			rewrite("ZXF1" + th + "n");
			set_mtime(1000000000, 0);
		}, changed, true, "ZXF1" + th + "n" + old.substr(22)},
		{"its mtime moved by nanoseconds only", [&] { set_mtime(1000000000, 500); },
			changed, true, old},
		{"saved anew", [&] {
			write_file(at("new"), old, 0644);
			ASSERT_EQ(rename(at("new").c_str(), f.c_str()), 0);
		}, changed, true, old},
		{"removed", [&] { ASSERT_EQ(unlink(f.c_str()), 0); }, gone, false, ""},
	};
	for (const char *hold : {"write:2", "sync"}) {
		for (const auto &c : changes) {
			SCOPED_TRACE(std::string(c.name) + ", held at " + hold);
			write_file(f, old, 0644);
			backdate(f);
			std::string op = std::string(hold).substr(0, std::string(hold).find(':'));
			run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {std::string("VELTROP_HOLD=") +
			    hold}, .faults = true, .steps = {{"held before " + op + "\n", [&] {
				struct stat st;
				ASSERT_EQ(stat(at(tmpname).c_str(), &st), 0);
				// Until it is complete it is the runner's alone; the
				// source's mode comes only once the data is in.
				EXPECT_EQ(st.st_mode & 07777, op == "write" ? 0600u : 0644u);
				EXPECT_EQ(st.st_size, op == "write" ? 128 : 428);
				c.act();
			}, "\n"}}});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(last_line(r.err), c.message);
			EXPECT_EQ(exists(f), c.present);
			if (c.present) {
				EXPECT_EQ(read_file(f), c.after);
			}
			EXPECT_FALSE(exists(at(tmpname)));
		}
	}
	// Held and let go with nothing changed, the run converts.
	write_file(f, old, 0644);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=sync"},
	    .faults = true, .steps = {{"held before sync\n", {}, "\n"}}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(f), expected_plus3(th, std::string(300, 'o')));
}

#if defined(__x86_64__)
// The bytes as strace pokes them: two hex digits a byte.
std::string hex_of(const std::string &bytes)
{
	std::string hex;
	for (char b : bytes) {
		unsigned char c = static_cast<unsigned char>(b);
		hex += "0123456789abcdef"[c >> 4];
		hex += "0123456789abcdef"[c & 0xf];
	}
	return hex;
}

// The file's status as the kernel hands it to a 64-bit x86 process, which
// is the C library's struct stat there, as strace writes it.
std::string stat_hex(const struct stat &st)
{
	static_assert(sizeof(struct stat) == 144, "the kernel's struct stat on x86-64");
	return hex_of(std::string(reinterpret_cast<const char *>(&st), sizeof st));
}
#endif

TEST_F(Races, EachPartOfTheIdentityCheck)
{
	// No change a program can make leaves a file's ctime as it was, so
	// each part of the check before the rename is proved on its own by
	// strace rewriting what the run's last look at the source returns:
	// the name's device or inode, or the open file's size, mode, owner,
	// group, or a time to the second or to the nanosecond.
#if !defined(__x86_64__)
	GTEST_SKIP() << "the status strace writes is laid out as on x86-64";
#else
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc";
	const std::string f = at("f"), log = at("calls");
	auto traced = [&](const std::vector<std::string> &how) {
		std::vector<std::string> prefix = {"strace", "-f", "-qq", "-E",
			"ASAN_OPTIONS=detect_leaks=0", "-P", "f", "-P", "."};
		prefix.insert(prefix.end(), how.begin(), how.end());
		return run_veltrop({"f"}, {.cwd = dir, .prefix = prefix});
	};

	// Which of the run's looks at the source are its last before the
	// rename: by its name, through the open file, and by the path as
	// given.
	write_file(f, old);
	ASSERT_EQ(traced({"-o", log, "-e", "trace=newfstatat,renameat,renameat2,rename"}).status, 0);
	std::string calls = read_file(log);
	remove_tree(log);
	int n = 0, by_name = 0, by_fd = 0, opened = 0, as_given = 0, first_fd = 0, last_fd = 0,
	    folder_path = 0;
	for (std::size_t at = 0; at < calls.size();) {
		std::size_t end = calls.find('\n', at);
		std::string line = calls.substr(at, end - at);
		at = end == std::string::npos ? calls.size() : end + 1;
		if (line.find("rename") != std::string::npos)
			break;
		if (line.find("newfstatat(") == std::string::npos)
			continue;
		n++;
		bool through_folder = line.find("(AT_FDCWD") == std::string::npos;
		if (line.find(", \"f\", ") != std::string::npos && through_folder) {
			by_name = n;
			// The first look by name through the folder, when the
			// source is opened.
			if (opened == 0)
				opened = n;
		} else if (line.find(", \"f\", ") != std::string::npos) {
			as_given = n;	// the path as the user gave it
			first_fd = last_fd;
		} else if (line.find("(AT_FDCWD, \".\", ") != std::string::npos) {
			folder_path = n;
		} else if (line.find(", \"\", ") != std::string::npos) {
			by_fd = n;
			last_fd = n;
		}
	}
	ASSERT_GT(by_name, 0) << calls;
	ASSERT_GT(by_fd, 0) << calls;
	ASSERT_GT(opened, 0) << calls;
	ASSERT_LT(opened, by_name) << calls;

	ASSERT_GT(as_given, 0) << calls;
	ASSERT_GT(first_fd, 0) << calls;
	ASSERT_LT(first_fd, by_fd) << calls;
	ASSERT_GT(folder_path, 0) << calls;

	// Which look: 0 through the open file, 1 by name in its folder, 2 by
	// name when the source was opened, which a link changed meanwhile
	// would fail, 3 by the path as given, which leads elsewhere once a
	// folder on it is renamed. Look 0 is through the fresh open that reads
	// the source once more; 4 is through the file read first, just before,
	// and 5 by the folder's path, which must still lead to the folder.
	const std::string changed = "error: f changed while it was being converted; it is left "
	    "as it now is\n";
	const std::string moved = "error: f was removed or renamed while it was being "
	    "converted; nothing is put in its place\n";
	struct part {
		const char *name;
		int look;
		void (*alter)(struct stat &);
		std::string message;	// empty: converts
	} parts[] = {
		{"nothing altered", 0, [](struct stat &) {}, ""},
		{"nothing altered, by name", 1, [](struct stat &) {}, ""},
		{"nothing altered, when opened", 2, [](struct stat &) {}, ""},
		{"nothing altered, the path as given", 3, [](struct stat &) {}, ""},
		{"device", 1, [](struct stat &st) { st.st_dev ^= 1; }, changed},
		{"inode", 1, [](struct stat &st) { st.st_ino ^= 1; }, changed},
		{"inode, when opened", 2, [](struct stat &st) { st.st_ino ^= 1; }, changed},
		{"device, the path as given", 3, [](struct stat &st) { st.st_dev ^= 1; }, moved},
		{"inode, the path as given", 3, [](struct stat &st) { st.st_ino ^= 1; }, moved},
		{"size", 0, [](struct stat &st) { st.st_size += 1; }, changed},
		{"mode", 0, [](struct stat &st) { st.st_mode ^= 040; }, changed},
		{"owner", 0, [](struct stat &st) { st.st_uid ^= 1; }, changed},
		{"group", 0, [](struct stat &st) { st.st_gid ^= 1; }, changed},
		{"mtime, a second", 0, [](struct stat &st) { st.st_mtim.tv_sec += 1; }, changed},
		{"mtime, a nanosecond", 0, [](struct stat &st) { st.st_mtim.tv_nsec ^= 1; }, changed},
		{"ctime, a second", 0, [](struct stat &st) { st.st_ctim.tv_sec += 1; }, changed},
		{"ctime, a nanosecond", 0, [](struct stat &st) { st.st_ctim.tv_nsec ^= 1; }, changed},
		{"nothing altered, the file read", 4, [](struct stat &) {}, ""},
		{"size, the file read", 4, [](struct stat &st) { st.st_size += 1; }, changed},
		{"mtime, a nanosecond, the file read", 4,
			[](struct stat &st) { st.st_mtim.tv_nsec ^= 1; }, changed},
		{"nothing altered, the folder's path", 5, [](struct stat &) {}, ""},
		{"device, the folder's path", 5, [](struct stat &st) { st.st_dev ^= 1; }, moved},
		{"inode, the folder's path", 5, [](struct stat &st) { st.st_ino ^= 1; }, moved},
	};
	for (const auto &p : parts) {
		SCOPED_TRACE(p.name);
		write_file(f, old);
		struct stat st;
		ASSERT_EQ(lstat(p.look == 5 ? dir.c_str() : f.c_str(), &st), 0);
		p.alter(st);
		const int looks[] = {by_fd, by_name, opened, as_given, first_fd, folder_path};
		int when = looks[p.look];
		run_result r = traced({"-o", "/dev/null", "-e", "trace=newfstatat", "-e",
			"inject=newfstatat:poke_exit=@arg3=" + stat_hex(st) + ":when=" +
			std::to_string(when)});
		if (p.message.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		} else {
			// Caught by that very look: when opened, before anything is
			// shown but strace's note on the path it follows.
			std::string err = r.err;
			while (err.rfind("strace: ", 0) == 0)
				err.erase(0, err.find('\n') + 1);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(p.look == 2 ? err : last_line(err), p.message);
			EXPECT_EQ(read_file(f), old);
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(Races, FolderOnAShare)
{
	// What the folder's file system is like is judged from the folder: its
	// kind, as statfs tells it, and its own line of the mount table. strace
	// makes the folder here look like an NFS export (or an SMB1 share) by
	// what fstatfs returns, and gives the mount table a line of its making.
	// On a share whose record locks reach every client, a lock held far
	// longer than a live run holds one is given up on, saying how long it
	// was waited for (the naps skipped); a lock that can't be asked about
	// tells nothing there. SMB1 refuses a file with user attributes.
#if !defined(__x86_64__)
	GTEST_SKIP() << "the statfs strace writes is laid out as on x86-64";
#else
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc", tmp = at(tmpname);
	const std::string nfs = "inject=fstatfs:poke_exit=@arg2=" + hex_of(std::string("\x69\x69\0\0\0\0\0\0", 8));
	const std::string smb1 = "inject=fstatfs:poke_exit=@arg2=" + hex_of(std::string("\x42\x4d\x53\xff\0\0\0\0", 8));
	auto traced = [&](const std::vector<std::string> &how) {
		std::vector<std::string> prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
			"ASAN_OPTIONS=detect_leaks=0"};
		prefix.insert(prefix.end(), how.begin(), how.end());
		return run_veltrop({"f"}, {.cwd = dir, .prefix = prefix});
	};
	const std::string held = std::string("error: couldn't write temporary file\n./") + tmpname + " ";
	const std::string other_mount = held + "may be a run's work in progress through another "
	    "mount of this folder, which this file system can't tell; remove it if no conversion "
	    "is running there\n";
	auto refused = [&](const run_result &r, const std::string &message) {
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), message);
		EXPECT_EQ(read_file(at("f")), src);
	};

	{
		SCOPED_TRACE("a lock held past the wait");
		write_file(at("f"), src);
		int fd = locked_as_another_run(tmp);
		ASSERT_NE(fd, -1);
		run_result r = traced({"-e", "trace=fstatfs,clock_nanosleep,nanosleep", "-e", nfs,
			"-e", "inject=clock_nanosleep,nanosleep:retval=0"});
		close(fd);
		refused(r, held + "is still locked after 30 s; the lock may belong to a client "
		    "that died while it converted, which the server keeps until that client restarts "
		    "and tells it so, or until the server's administrator releases it; try again "
		    "after that\n");
		EXPECT_EQ(read_file(tmp), "partial");
	}
	{
		SCOPED_TRACE("a lock that can't be asked about");
		write_file(at("f"), src);
		write_file(tmp, "partial", 0600);
		refused(traced({"-P", dir, "-P", tmp, "-e", "trace=fstatfs,fcntl", "-e", nfs, "-e",
			"inject=fcntl:error=EINVAL"}), other_mount);
		EXPECT_EQ(read_file(tmp), "partial");
		remove_tree(tmp);
	}
	{
		SCOPED_TRACE("SMB1, a file with user attributes");
		write_file(at("f"), src);
		if (setxattr(at("f").c_str(), "user.veltrop", "v", 1, 0) == -1)
			GTEST_SKIP() << "the file system of " << dir << " holds no user attributes: "
				     << std::strerror(errno);
		refused(traced({"-e", "trace=fstatfs", "-e", smb1}), "error: can't keep the extended "
		    "attributes of f: " + system_error_text(EOPNOTSUPP) + "\n");
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		ASSERT_EQ(removexattr(at("f").c_str(), "user.veltrop"), 0);
	}
	{
		// The folder's line is found by its device's number whole: a line
		// of a device whose number only starts the same is another mount.
		SCOPED_TRACE("the folder's own line of the mount table");
		struct stat st;
		ASSERT_EQ(stat(dir.c_str(), &st), 0);
		const std::string dev = std::to_string(major(st.st_dev)) + ":" +
		    std::to_string(minor(st.st_dev));
		const std::string table = "1 1 " + dev + "1 / /elsewhere rw - nfs srv:/a rw,vers=3\n"
		    "2 1 " + dev + " / /here rw - nfs srv:/b rw,vers=3,nolock\n";
		// Which of the run's reads is its read of the table.
		write_file(at("f"), src);
		const std::string log = at("calls");
		traced({"-o", log, "-e", "trace=fstatfs,openat,read", "-e", nfs});
		std::string calls = read_file(log);
		remove_tree(log);
		int reads = 0, which = 0;
		std::string fd;
		for (std::size_t at = 0; at < calls.size() && which == 0;) {
			std::size_t end = calls.find('\n', at);
			std::string line = calls.substr(at, end - at);
			at = end == std::string::npos ? calls.size() : end + 1;
			if (line.find("/proc/self/mountinfo") != std::string::npos)
				fd = line.substr(line.rfind("= ") + 2);
			else if (line.find("read(") != std::string::npos) {
				reads++;
				if (!fd.empty() && line.find("read(" + fd + ",") != std::string::npos)
					which = reads;
			}
		}
		ASSERT_GT(which, 0) << calls;
		write_file(at("f"), src);
		write_file(tmp, "partial", 0600);
		refused(traced({"-e", "trace=fstatfs,read", "-e", nfs, "-e", "inject=read:retval=" +
			std::to_string(table.size()) + ":poke_exit=@arg2=" + hex_of(table) + ":when=" +
			std::to_string(which)}), other_mount);
		EXPECT_EQ(read_file(tmp), "partial");
	}
#endif
}

TEST_F(Races, FolderClosedToTheRunner)
{
	// A folder the runner may search but not read can't be opened; one
	// that loses its search permission while the dialogue waits leaves the
	// source unexamined. Either way the source stays as it was.
	NEEDS(geteuid() == 0, "acting as another user takes root, who may read any folder");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string own = at("own"), f = own + "/f";
	ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
	ASSERT_EQ(chown(own.c_str(), 2001, 2001), 0);
	const std::string data(40, 'd');
	auto as_user = [](const std::vector<std::string> &more) {
		std::vector<std::string> p = {"setpriv", "--reuid=2001", "--regid=2001",
			"--clear-groups"};
		p.insert(p.end(), more.begin(), more.end());
		return p;
	};

	write_file(f, data, 0644);
	ASSERT_EQ(chown(f.c_str(), 2001, 2001), 0);
	ASSERT_EQ(chmod(own.c_str(), 0300), 0);
	run_result r = run_veltrop({"f"}, {.cwd = own, .input = "3\n0\n", .prefix = as_user({})});
	ASSERT_EQ(chmod(own.c_str(), 0755), 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: can't open the folder .: " + system_error_text(EACCES) + "\n");
	EXPECT_EQ(read_file(f), data);

	r = run_veltrop({"f"}, {.cwd = own, .prefix = as_user({}), .steps = {
		{"Default is (3) CODE\n", [&] { ASSERT_EQ(chmod(own.c_str(), 0600), 0); }, "3\n"},
		{"Start address: ", {}, "0\n"}}});
	ASSERT_EQ(chmod(own.c_str(), 0755), 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: can't examine f: " + system_error_text(EACCES) + "\n");
	EXPECT_EQ(read_file(f), data);
	EXPECT_EQ(list_dir(own), std::vector<std::string>{"f"});
}

TEST_F(Races, ChangedBetweenOpeningAndReading)
{
	// The size is taken when the file is opened and the bytes read after;
	// a file that grows or shrinks between the two is not converted, nor
	// asked about.
	const std::string f = at("f"), data(500, 'd');
	struct {
		const char *name;
		std::function<void()> act;
		std::string after;
	} changes[] = {
		{"grown", [&] {
			int fd = open(f.c_str(), O_WRONLY | O_APPEND);
			ASSERT_EQ(write(fd, "more", 4), 4);
			close(fd);
		}, data + "more"},
		{"cut short", [&] { ASSERT_EQ(truncate(f.c_str(), 100), 0); }, data.substr(0, 100)},
	};
	for (const auto &c : changes) {
		SCOPED_TRACE(c.name);
		write_file(f, data);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=read"},
		    .faults = true, .steps = {{"held before read\n", c.act, "\n"},
			{"Default is (3) CODE\n", {}, "3\n"}, {"Start address: ", {}, "0\n"}}});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(last_line(r.err), "error: f changed while it was being converted; it is "
		    "left as it now is\n");
		EXPECT_EQ(r.err.find("What type"), std::string::npos) << r.err;
		EXPECT_EQ(read_file(f), c.after);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}

	// A tape image is judged only whole, as it was when opened: never by
	// the part of it that is left, nor with what was added.
	auto block = [](char flag, const std::string &payload) {
		std::string b = std::string(1, flag) + payload;
		char sum = 0;
		for (char c : b)
			sum = static_cast<char>(sum ^ c);
		b += sum;
		std::size_t n = b.size();
		return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + b;
	};
	const std::string tap = block('\0', tape_header_bytes(3, "t", 40, 0, 0)) +
	    block('\xff', std::string(40, 't'));
	struct {
		const char *name;
		std::function<void()> act;
		std::string after;
	} tape_changes[] = {
		{"a tape image grown", [&] {
			int fd = open(f.c_str(), O_WRONLY | O_APPEND);
			ASSERT_EQ(write(fd, "more", 4), 4);
			close(fd);
		}, tap + "more"},
		{"a tape image cut short", [&] { ASSERT_EQ(truncate(f.c_str(), 30), 0); },
			tap.substr(0, 30)},
	};
	for (const auto &c : tape_changes) {
		SCOPED_TRACE(c.name);
		write_file(f, tap);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=read"},
		    .faults = true, .steps = {{"held before read\n", c.act, "\n"}}});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "held before read\nf is not a QAV file\nerror: f changed while it "
		    "was being converted; it is left as it now is\n");
		EXPECT_EQ(read_file(f), c.after);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(Races, FoundFileSwappedOutAndBack)
{
	// Another run's locked file at the temporary name is swapped for one
	// nobody holds just as the run looks at the name, and back again just
	// before the run removes what it judged: the run removes only the file
	// it judged, by that file's own identity, so the locked one is waited
	// for, never removed. The first moment is strace's stop as the look
	// at the name returns, once the file was found there at the making of
	// the run's own (the fifth look at a name in the folder: the folder,
	// the source and the temporary name as the run begins, the folder
	// once it is locked, then this one); the second is the test build's
	// hold before the removal.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc", tmp = at(tmpname);
	write_file(at("f"), src);
	int fd = locked_as_another_run(tmp);
	ASSERT_NE(fd, -1);
	write_file(at("nobodys"), "nobody's");
	auto swap = [&](const std::string &out_to, const std::string &in_from) {
		ASSERT_EQ(rename(tmp.c_str(), at(out_to).c_str()), 0);
		ASSERT_EQ(rename(at(in_from).c_str(), tmp.c_str()), 0);
	};
	const std::string waiting = std::string("waiting for another conversion's ") + tmpname +
	    " in . to finish\n";
	bool intact = false;
	run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=remove"},
	    .faults = true, .steps = {
		{"held before remove\n", [&] { swap("nobodys", "locked"); }, "\n"},
		{waiting, [&] {
			intact = read_file(tmp) == "partial";
			close(fd);
		}, ""}},
	    .hold = {look_call, {look_call_number}, 5, dir, [&](int) {
		swap("locked", "nobodys");
	    }}});
	EXPECT_TRUE(intact) << "the locked file was not waited for: " << r.err;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(read_file(at("nobodys")), "nobody's");
	std::vector<std::string> names = list_dir(dir);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"f", "nobodys"}));
}

TEST_F(Races, TemporaryNameInUse)
{
	// A file at the temporary name that a live run may be writing is left
	// alone: a locked one is waited for, saying so, and taken for a dead
	// run's once its lock goes; one open for writing is refused, the line
	// after the message saying what holds it. One left by a dead run that
	// can't be removed says why.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc", tmp = at(tmpname);
	const std::string head = std::string("error: couldn't write temporary file\n./") + tmpname +
	    " ";
	{
		SCOPED_TRACE("locked by a run that then ends");
		write_file(at("f"), src);
		int fd = locked_as_another_run(tmp);
		ASSERT_NE(fd, -1);
		const std::string waiting = std::string("waiting for another conversion's ") +
		    tmpname + " in . to finish\n";
		// That run ends as a run does: its file goes to its own name.
		run_result r = run_veltrop({"f"}, {.cwd = dir, .steps = {{waiting, [&] {
			ASSERT_EQ(rename(tmp.c_str(), at("g").c_str()), 0);
			close(fd);
			fd = -1;
		}, ""}}});
		if (fd != -1)
			close(fd);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find(waiting), std::string::npos) << r.err;
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
		EXPECT_EQ(read_file(at("g")), "partial");
		remove_tree(at("g"));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
	{
		// A live run holds its lock for the seconds it writes, syncs and
		// renames; only a lock held far longer is given up on.
		SCOPED_TRACE("locked for six seconds, then let go");
		write_file(at("f"), src);
		int fd = locked_as_another_run(tmp);
		ASSERT_NE(fd, -1);
		const std::string waiting = std::string("waiting for another conversion's ") +
		    tmpname + " in . to finish\n";
		std::thread holder;
		run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 60, .steps = {{waiting, [&] {
			holder = std::thread([&] {
				std::this_thread::sleep_for(std::chrono::seconds(6));
				close(fd);
			});
		}, ""}}});
		if (holder.joinable())
			holder.join();
		else
			close(fd);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
	{
		SCOPED_TRACE("open for writing");
		write_file(at("f"), src);
		write_file(tmp, "partial", 0600);
		int fd = open(tmp.c_str(), O_RDWR);
		ASSERT_NE(fd, -1);
		run_result r = run_veltrop({"f"}, {.cwd = dir});
		close(fd);
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.find("error: ")), head + "is open for writing by "
		    "another program; try again when it is done\n");
		EXPECT_EQ(read_file(at("f")), src);
		EXPECT_EQ(read_file(tmp), "partial");
	}

	write_file(at("f"), src);
	write_file(tmp, "stale", 0600);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"strace", "-f", "-qq", "-o",
		"/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=unlinkat,unlink",
		"-e", "inject=unlinkat,unlink:error=EPERM"}});
	EXPECT_EQ(r.status, 1);
	ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(r.err.find("error: ")), head + "is left by an earlier run and "
	    "can't be removed: " + system_error_text(EPERM) + "\n");
	EXPECT_EQ(read_file(at("f")), src);
	EXPECT_EQ(read_file(tmp), "stale");
}

TEST_F(Races, NameThatWentOrCameBack)
{
	// What holds the temporary name is looked at again whenever it is not
	// what was looked at a moment before: another user's file put there
	// once it was looked at is never taken for the stale file that was
	// there, and a stale file put in the place of the one judged is judged
	// in turn, not given up on. A name another run makes again and again
	// is waited for, as often as that run needs.
	NEEDS(geteuid() == 0, "another user's file takes root");
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc", tmp = at(tmpname);
	auto put = [&](const std::string &bytes, unsigned uid) {
		write_file(at("new"), bytes, 0600);
		ASSERT_EQ(chown(at("new").c_str(), uid, uid), 0);
		ASSERT_EQ(rename(at("new").c_str(), tmp.c_str()), 0);
	};

	// Held once it has looked at the name (its first look is when the
	// source is opened), before it opens what is there.
	write_file(at("f"), src);
	write_file(tmp, "stale", 0600);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .hold = {look_call, {look_call_number}, 2,
		tmpname, [&](int) { put("theirs", 2001); }}});
	EXPECT_EQ(r.status, 1);
	ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), std::string("error: couldn't write "
	    "temporary file\n./") + tmpname + " belongs to another user (uid 2001), whose files "
	    "are never touched; ask them or an administrator to remove it\n");
	EXPECT_EQ(read_file(at("f")), src);
	EXPECT_EQ(read_file(tmp), "theirs");
	remove_tree(tmp);

	// Held as it asks whether the file it opened there is locked.
	write_file(tmp, "stale", 0600);
	r = run_veltrop({"f"}, {.cwd = dir, .hold = {"fcntl", {SYS_fcntl}, 1, tmp,
		[&](int) { put("stale too", 0); }}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});

	// Made by another run as soon as it is free, twice.
	write_file(at("f"), src);
	r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"strace", "-f", "-qq", "-o", "/dev/null",
		"-E", "ASAN_OPTIONS=detect_leaks=0", "-P", tmpname, "-e", "trace=openat", "-e",
		"inject=openat:error=EEXIST:when=1..2"}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Races, TemporaryFileLockedFromTheStart)
{
	// The temporary file carries a record lock from the moment it is made,
	// which runs on other clients of a share see; one that another program
	// locks before this run could is left to it.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc", tmp = at(tmpname);
	write_file(at("f"), src);
	struct flock seen = {};
	int run_pid = 0;
	run_result r = run_veltrop({"f"}, {.cwd = dir, .hold = {"write", {SYS_write}, 1, tmp,
		[&](int pid) {
		run_pid = pid;
		int fd = open(tmp.c_str(), O_RDONLY);
		ASSERT_NE(fd, -1);
		seen.l_type = F_RDLCK;
		seen.l_whence = SEEK_SET;
		ASSERT_EQ(fcntl(fd, F_GETLK, &seen), 0);
		close(fd);
	}}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(seen.l_type, F_WRLCK) << "the temporary file is not locked while it is written";
	EXPECT_EQ(seen.l_pid, run_pid);
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));

	// Locked by another the moment it is made, as its status is taken.
	write_file(at("f"), src);
	int other = -1;
	r = run_veltrop({"f"}, {.cwd = dir, .hold = {look_call, {look_call_number}, 1, tmp,
		[&](int) {
		other = open(tmp.c_str(), O_WRONLY);
		ASSERT_NE(other, -1);
		struct flock lk = {};
		lk.l_type = F_WRLCK;
		lk.l_whence = SEEK_SET;
		ASSERT_EQ(fcntl(other, F_SETLK, &lk), 0);
	}}});
	if (other != -1)
		close(other);
	EXPECT_EQ(r.status, 1);
	ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), std::string("error: couldn't write "
	    "temporary file\n./") + tmpname + " was just locked by another run; try again when "
	    "it is done\n");
	EXPECT_EQ(read_file(at("f")), src);
}

TEST_F(Races, LinkToTheStandardInput)
{
	// /dev/stdin leads to whatever standard input is; the file it leads to
	// is converted and the system's link stays a link.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("game.qav"), "ZXF1" + th + "abc");
	std::string cmd = std::string(VELTROP_BIN) + " /dev/stdin < " + at("game.qav") +
	    " >/dev/null 2>&1";
	EXPECT_EQ(std::system(cmd.c_str()), 0);
	struct stat st;
	ASSERT_EQ(lstat("/dev/stdin", &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(read_file(at("game.qav")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"game.qav"});
}

// Runs a shell command as another user, by number.
run_result run_as(unsigned uid, const std::string &cwd, const std::string &name)
{
	std::string id = std::to_string(uid);
	return run_veltrop({name}, {.cwd = cwd, .prefix = {"setpriv", "--reuid=" + id,
		"--regid=" + id, "--clear-groups"}});
}

TEST_F(Races, SharedStickyFolder)
{
	// In a folder like /tmp, what holds the temporary name and can't be
	// cleared is named, and nobody else's file is touched, not even by root.
	NEEDS(geteuid() == 0, "acting as two users takes root");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string shared = at("shared");
	ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
	ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string src = "ZXF1" + th + "abc";
	const std::string tmp = shared + "/" + tmpname;

	struct {
		const char *name;
		unsigned runner;	// 0 for root
		std::function<void()> plant;
		std::string holder;	// the second line; empty: converts
	} cases[] = {
		{"another user's stale file, root runs", 0, [&] {
			write_file(tmp, "theirs", 0600);
			ASSERT_EQ(chown(tmp.c_str(), 2001, 2001), 0);
		}, "belongs to another user (uid 2001), whose files are never touched; ask "
		   "them or an administrator to remove it\n"},
		{"another user's stale file, a user runs", 2002, [&] {
			write_file(tmp, "theirs", 0600);
			ASSERT_EQ(chown(tmp.c_str(), 2001, 2001), 0);
		}, "belongs to another user (uid 2001), whose files are never touched; ask "
		   "them or an administrator to remove it\n"},
		{"another user's link", 2002, [&] {
			ASSERT_EQ(symlink("/nowhere", tmp.c_str()), 0);
			ASSERT_EQ(lchown(tmp.c_str(), 2001, 2001), 0);
		}, "belongs to another user (uid 2001), whose files are never touched; ask "
		   "them or an administrator to remove it\n"},
		{"a folder", 2002, [&] { ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0); },
			"is a folder, which is never removed; remove it to convert in this "
			"folder\n"},
		{"the user's own stale file", 2002, [&] {
			write_file(tmp, "mine", 0600);
			ASSERT_EQ(chown(tmp.c_str(), 2002, 2002), 0);
		}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		remove_tree(tmp);
		write_file(shared + "/f", src, 0644);
		ASSERT_EQ(chown((shared + "/f").c_str(), c.runner, c.runner), 0);
		c.plant();
		struct stat before;
		ASSERT_EQ(lstat(tmp.c_str(), &before), 0);
		run_result r = c.runner == 0 ? run_veltrop({"f"}, {.cwd = shared})
		    : run_as(c.runner, shared, "f");
		if (c.holder.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(read_file(shared + "/f"), expected_plus3(th, "abc"));
			EXPECT_FALSE(exists(tmp));
			continue;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), std::string("error: couldn't "
		    "write temporary file\n./") + tmpname + " " + c.holder);
		EXPECT_EQ(read_file(shared + "/f"), src);
		struct stat after;
		ASSERT_EQ(lstat(tmp.c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_EQ(after.st_uid, before.st_uid);
	}
	remove_tree(tmp);

	// Root may replace anyone's file there, in anyone's folder.
	ASSERT_EQ(chown(shared.c_str(), 2005, 2005), 0);
	write_file(shared + "/f", src, 0644);
	ASSERT_EQ(chown((shared + "/f").c_str(), 2001, 2001), 0);
	run_result r = run_veltrop({"f"}, {.cwd = shared});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(shared + "/f"), expected_plus3(th, "abc"));
	struct stat st;
	ASSERT_EQ(stat((shared + "/f").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 2001u);
}

TEST_F(Races, FolderThatLetsNothingBeRenamed)
{
	// An append-only or immutable folder would take the temporary file and
	// never let it replace the source or go again; that is found first.
	NEEDS(geteuid() == 0, "an ext4 image on a loop device takes root");
	NEEDS(have("mkfs.ext4") && have("chattr"), "mkfs.ext4 or chattr is missing; scripts/install-deps race installs them, as root");
	const std::string img = at("ext4.img"), mnt = at("mnt");
	ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
	ASSERT_EQ(std::system(("truncate -s 8M " + img + " && mkfs.ext4 -q -F " + img +
	    " && mount -o loop " + img + " " + mnt).c_str()), 0);
	unmount guard{mnt};

	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	for (const char *flag : {"+a", "+i"}) {
		SCOPED_TRACE(flag);
		const std::string folder = mnt + "/d" + (flag[1] == 'a' ? "a" : "i");
		ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
		write_file(folder + "/f", "ZXF1" + th + "abc");
		ASSERT_EQ(std::system(("chattr " + std::string(flag) + " " + folder).c_str()), 0);
		run_result r = run_veltrop({"f"}, {.cwd = folder});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(last_line(r.err), "error: the folder . lets no file be renamed or "
		    "removed, so f can't be replaced there\n");
		EXPECT_EQ(read_file(folder + "/f"), "ZXF1" + th + "abc");
		EXPECT_EQ(list_dir(folder), std::vector<std::string>{"f"});
		ASSERT_EQ(std::system(("chattr -" + std::string(flag + 1) + " " + folder).c_str()), 0);
		// Once the flag is off the same file converts.
		EXPECT_EQ(run_veltrop({"f"}, {.cwd = folder}).status, 0);

		// Made so while the dialogue waits: found before anything is made.
		const std::string old(300, 'h');
		write_file(folder + "/g", old);
		run_result d = run_veltrop({"g"}, {.cwd = folder, .steps = {
			{"Default is (3) CODE\n", [&] {
				ASSERT_EQ(std::system(("chattr " + std::string(flag) + " " + folder).c_str()),
				    0);
			}, "3\n"}, {"Start address: ", {}, "0\n"}}});
		EXPECT_EQ(d.status, 1);
		EXPECT_EQ(last_line(d.err), "error: the folder . lets no file be renamed or "
		    "removed, so g can't be replaced there\n");
		EXPECT_EQ(read_file(folder + "/g"), old);
		ASSERT_EQ(std::system(("chattr -" + std::string(flag + 1) + " " + folder).c_str()), 0);
		EXPECT_EQ(list_dir(folder).size(), 2u);

		// Made so while the run waits for another to let the folder's
		// lock go: found too before anything is made.
		const std::string tape = "ZXF1" + th + "xyz";
		write_file(folder + "/h", tape);
		int lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_NE(lock, -1);
		ASSERT_EQ(flock(lock, LOCK_EX), 0);
		run_result w = run_veltrop({"h"}, {.cwd = folder, .steps = {
			{"waiting for another conversion in . to finish\n", [&] {
				ASSERT_EQ(std::system(("chattr " + std::string(flag) + " " + folder).c_str()),
				    0);
				close(lock);
				lock = -1;
			}, ""}}});
		if (lock != -1)
			close(lock);
		EXPECT_EQ(w.status, 1);
		EXPECT_EQ(last_line(w.err), "error: the folder . lets no file be renamed or "
		    "removed, so h can't be replaced there\n");
		EXPECT_EQ(read_file(folder + "/h"), tape);
		ASSERT_EQ(std::system(("chattr -" + std::string(flag + 1) + " " + folder).c_str()), 0);
		EXPECT_EQ(list_dir(folder).size(), 3u);
	}
}

// Held right before the rename, with every check done: the last call on
// the source is the second reading of it, or, where there is none, its
// closing.
hold_point before_rename(const std::string &source, std::function<void(int)> act)
{
	return {"pread64,close", {SYS_pread64, SYS_close}, 1, source, std::move(act)};
}

// Held once the temporary file is synced.
hold_point after_sync(std::function<void(int)> act)
{
	return {"fsync", {SYS_fsync}, 1, "", std::move(act)};
}

// Puts the bytes at path in one step, as a program that saves a file does:
// a new file renamed over the name.
void put_whole(const std::string &path, const std::string &bytes)
{
	write_file(path + ".new", bytes);
	ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

TEST_F(Races, TheLastMomentBeforeTheRename)
{
	// What another program does between the last check and the rename: a
	// file put at the temporary name is never renamed over the source, nor
	// a source saved anew or removed lost or brought back.
	const std::string old = "ZXF1" + th_last + "abcd";
	const std::string theirs = "someone else's";
	const std::string saved = "saved anew";
	const std::string f = at("f"), tmp = at(tmpname);
	// The writer's open waits for the run, held, to let its lease go: it
	// opens in a thread of its own, and the run goes on once the kernel
	// shows the lease breaking.
	std::thread writer;
	int writer_fd = -1;
	auto open_writer = [&] {
		writer = std::thread([&] { writer_fd = open(f.c_str(), O_WRONLY | O_APPEND); });
		for (int i = 0; i < 1000 && read_file("/proc/locks").find("BREAK") == std::string::npos; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	};
	struct {
		const char *name;
		std::function<void()> act;
		std::string message;
		std::string source;	// f afterwards; empty: none
		std::string at_tmp;	// the temporary name afterwards; empty: none
	} cases[] = {
		{"a file put at the temporary name", [&] { put_whole(tmp, theirs); },
			"error: the temporary file tmpqavconv.$$$ was replaced by another "
			"program; f is left as it is\n", old, theirs},
		{"the source saved anew", [&] { put_whole(f, saved); },
			"error: f changed while it was being converted; it is left as it now "
			"is\n", saved, ""},
		{"both", [&] { put_whole(f, saved); put_whole(tmp, theirs); },
			"error: f changed while it was being converted; it is left as it now "
			"is\n", saved, theirs},
		{"the source removed", [&] { ASSERT_EQ(unlink(f.c_str()), 0); },
			"error: f was removed or renamed while it was being converted; "
			"nothing is put in its place\n", "", ""},
		{"the temporary file removed", [&] { ASSERT_EQ(unlink(tmp.c_str()), 0); },
			"error: the temporary file tmpqavconv.$$$ was replaced by another "
			"program; f is left as it is\n", old, ""},
		// Its writes, made once the run is over, must land in the file
		// that keeps the name.
		{"a writer opens the source", [&] { open_writer(); },
			"error: f was opened for writing by another program while it was being "
			"converted; it is left as it now is, try again when that program is "
			"done\n", old + "more", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(f, old);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .hold = before_rename(f, [&](int) {
			c.act();
		})});
		if (writer.joinable()) {
			writer.join();
			ASSERT_NE(writer_fd, -1);
			ASSERT_EQ(write(writer_fd, "more", 4), 4);
			close(writer_fd);
			writer_fd = -1;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(last_line(r.err), c.message);
		EXPECT_EQ(exists(f), !c.source.empty());
		if (exists(f)) {
			EXPECT_EQ(read_file(f), c.source);
		}
		EXPECT_EQ(exists(tmp), !c.at_tmp.empty());
		if (exists(tmp)) {
			EXPECT_EQ(read_file(tmp), c.at_tmp);
		}
		remove_tree(f);
		remove_tree(tmp);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
	}

	// Removed just before it is read once more: its fresh open finds
	// nothing there, as strace makes it answer.
	write_file(f, old);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"strace", "-f", "-qq", "-o",
		"/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-P", "f", "-e", "trace=openat",
		"-e", "inject=openat:error=ENOENT:when=2"}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: f was removed or renamed while it was being "
	    "converted; nothing is put in its place\n");
	EXPECT_EQ(read_file(f), old);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(Races, SwappedBackOnlyIfStillTheFileItMoved)
{
	// The source saved anew just before the exchange: the run swaps the
	// names back. Should another program change the temporary name once
	// more before that, what is there is not the source's, and it is not
	// put at the source's name: both are left as they are, and said. The
	// first moment is the test build's hold before the exchange, the
	// second just before the swap back's own look at the temporary name:
	// strace stops the run as the eighth look at a name in the folder
	// returns, the look after the exchange (the folder itself, the
	// source's and the temporary name, each twice, the temporary file as
	// it is made and the source after the dialogue come before it).
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string old = "ZXF1" + th_last + "abcd";
	const std::string f = at("f"), tmp = at(tmpname);
	write_file(f, old);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=rename"},
	    .faults = true, .steps = {{"held before rename\n", [&] { put_whole(f, "saved anew"); }, "\n"}},
	    .hold = {look_call, {look_call_number}, 8, dir, [&](int) {
		ASSERT_EQ(rename(tmp.c_str(), at("moved").c_str()), 0);
		put_whole(tmp, "someone else's");
	}}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), "error: another program changed f or ./tmpqavconv.$$$ while it "
	    "was being replaced; both are left as they now are\n");
	EXPECT_EQ(read_file(f), expected_plus3(th_last, "abcd"));
	EXPECT_EQ(read_file(tmp), "someone else's");
	EXPECT_EQ(read_file(at("moved")), "saved anew");
}

TEST_F(Races, SecondRunAtTheLastMoment)
{
	// The first run, through a FUSE view of the folder, is held at its
	// rename; a second run in the folder itself shares no lock with it.
	// The first run's file is still open and locked, so the second must
	// leave it alone, and the first convert its own file.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("bindfs"), "bindfs is missing; scripts/install-deps race installs it, as root");
	ASSERT_TRUE(mount_view(at("real"), at("view")));
	unmount guard{at("view")};
	const std::string tha = tape_header_bytes(3, "a", 4, 0, 0);
	const std::string thb = tape_header_bytes(3, "b", 4, 0, 0);
	write_file(at("real/a"), "ZXF1" + tha + "AAAA");
	write_file(at("real/b"), "ZXF1" + thb + "BBBB");
	run_result rb;
	run_result ra = run_veltrop({"a"}, {.cwd = at("view"), .hold = before_rename(at("view/a"),
		[&](int) {
		rb = run_veltrop({"b"}, {.cwd = at("real")});
	})});
	EXPECT_EQ(ra.status, 0) << ra.err;
	EXPECT_EQ(read_file(at("real/a")), expected_plus3(tha, "AAAA"));
	EXPECT_EQ(rb.status, 1);
	EXPECT_NE(rb.err.find("error: couldn't write temporary file\n"), std::string::npos) << rb.err;
	EXPECT_EQ(read_file(at("real/b")), "ZXF1" + thb + "BBBB");
	EXPECT_FALSE(exists(at("real/") + tmpname));
}

TEST_F(Races, FolderRenamedDuringTheDialogue)
{
	// The path the user gave must still lead to the file read; the folder
	// renamed away, or another put in its place, leaves both as they are.
	const std::string old = std::string(300, 'o');
	const std::string gone = "error: d/f was removed or renamed while it was being "
	    "converted; nothing is put in its place\n";
	struct {
		const char *name;
		std::function<void()> act;
		std::string in_d;	// d/f afterwards; empty: no folder d
	} cases[] = {
		{"renamed", [&] { ASSERT_EQ(rename(at("d").c_str(), at("e").c_str()), 0); }, ""},
		{"replaced", [&] {
			ASSERT_EQ(rename(at("d").c_str(), at("e").c_str()), 0);
			ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
			write_file(at("d/f"), "another f");
		}, "another f"},
		{"replaced by one with a link to it", [&] {
			ASSERT_EQ(rename(at("d").c_str(), at("e").c_str()), 0);
			ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
			ASSERT_EQ(symlink("../e/f", at("d/f").c_str()), 0);
		}, old},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		remove_tree(at("d"));
		remove_tree(at("e"));
		ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
		write_file(at("d/f"), old);
		run_result r = run_veltrop({"d/f"}, {.cwd = dir, .steps = {
			{"Default is (3) CODE\n", c.act, "3\n"}, {"Start address: ", {}, "0\n"}}});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(last_line(r.err), gone);
		EXPECT_EQ(read_file(at("e/f")), old);
		EXPECT_EQ(list_dir(at("e")), std::vector<std::string>{"f"});
		EXPECT_EQ(exists(at("d")), !c.in_d.empty());
		if (!c.in_d.empty()) {
			EXPECT_EQ(read_file(at("d/f")), c.in_d);
			EXPECT_EQ(list_dir(at("d")), std::vector<std::string>{"f"});
		}
	}

	// A file put where the folder was leaves the path leading nowhere.
	remove_tree(at("d"));
	remove_tree(at("e"));
	ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
	write_file(at("d/f"), old);
	run_result r = run_veltrop({"d/f"}, {.cwd = dir, .steps = {
		{"Default is (3) CODE\n", [&] {
			ASSERT_EQ(rename(at("d").c_str(), at("e").c_str()), 0);
			write_file(at("d"), "a file");
		}, "3\n"}, {"Start address: ", {}, "0\n"}}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(last_line(r.err), gone);
	EXPECT_EQ(read_file(at("e/f")), old);
	EXPECT_EQ(read_file(at("d")), "a file");
}

// An ext4 image on a loop device, mounted for the test and released after.
struct ext4_image {
	std::string mnt;
	bool mounted = false;
	ext4_image(const std::string &dir, const std::string &options)
	    : mnt(dir + "/mnt")
	{
		std::string img = dir + "/ext4.img";
		if (mkdir(mnt.c_str(), 0755) == 0 &&
		    std::system(("truncate -s 8M " + img + " && mkfs.ext4 -q -F " + options + " " +
			img + " && mount -o loop " + img + " " + mnt).c_str()) == 0)
			mounted = true;
	}
	~ext4_image()
	{
		if (mounted)
			umount2(mnt.c_str(), MNT_DETACH);
	}
};

TEST_F(Races, RewrittenWithinTheClockTick)
{
	// ext4 with 128-byte inodes keeps whole seconds: a rewrite of the same
	// size within the second that the file was read changes nothing fstat
	// shows. The bytes read once more before the rename do show it, the
	// white space before the magic among them. The run is another user's,
	// who can't take a lease on root's file, which would show the writer.
	NEEDS(geteuid() == 0, "an ext4 image on a loop device takes root");
	NEEDS(have("mkfs.ext4"), "mkfs.ext4 is missing; scripts/install-deps race installs it, as root");
	ext4_image fs(dir, "-I 128");
	ASSERT_TRUE(fs.mounted);
	ASSERT_EQ(chmod(fs.mnt.c_str(), 0777), 0);
	const std::string th = tape_header_bytes(3, "x", 4, 0, 0);
	struct {
		const char *name;
		std::string old, fresh;
	} cases[] = {
		{"data", "  ZXF1" + th + "abcd", "  ZXF1" + th + "abcD"},
		{"white space", "  ZXF1" + th + "abcd", "\t ZXF1" + th + "abcd"},
		{"behind the data", "ZXF1" + th + "abcd" + std::string(100, 'x'),
			"ZXF1" + th + "abcd" + std::string(99, 'x') + "y"},
		{"white space past the copy", std::string(140000, ' ') + "ZXF1" + th + "abcd",
			std::string(139999, ' ') + "\nZXF1" + th + "abcd"},
	};
	const std::string f = fs.mnt + "/f";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The rewrite must fall within the second the file was written in,
		// or the times alone would show it; a run that takes longer than
		// the rest of that second is tried again.
		bool within = false;
		run_result r;
		for (int attempt = 0; attempt < 10 && !within; attempt++) {
			remove_tree(f);
			// Early in a second; the file system's clock may lag a tick
			// behind this one.
			struct timespec now;
			clock_gettime(CLOCK_REALTIME, &now);
			struct timespec wait = {0, (1000000000 - now.tv_nsec + 100000000) % 1000000000};
			nanosleep(&wait, nullptr);
			write_file(f, c.old, 0666);
			struct stat before;
			ASSERT_EQ(stat(f.c_str(), &before), 0);
			r = run_veltrop({"f"}, {.cwd = fs.mnt, .prefix = {"setpriv", "--reuid=2003",
				"--regid=2003", "--clear-groups"}, .hold = after_sync([&](int) {
				int fd = open(f.c_str(), O_WRONLY);
				ASSERT_EQ(pwrite(fd, c.fresh.data(), c.fresh.size(), 0),
				    static_cast<ssize_t>(c.fresh.size()));
				close(fd);
				struct stat after;
				ASSERT_EQ(stat(f.c_str(), &after), 0);
				within = after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
				    after.st_ctim.tv_sec == before.st_ctim.tv_sec;
			})});
		}
		ASSERT_TRUE(within) << "no run fell within one second";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(last_line(r.err), "error: f changed while it was being converted; it "
		    "is left as it now is\n");
		EXPECT_EQ(read_file(f), c.fresh);
		auto names = list_dir(fs.mnt);
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{"f", "lost+found"}));
		remove_tree(f);
	}
}

TEST_F(Races, TemporaryFileThatCantBeRemoved)
{
	// The folder made append-only while the run syncs: the rename fails,
	// and the file left behind is named.
	NEEDS(geteuid() == 0, "an ext4 image on a loop device takes root");
	NEEDS(have("mkfs.ext4") && have("chattr"), "mkfs.ext4 or chattr is missing; scripts/install-deps race installs them, as root");
	ext4_image fs(dir, "");
	ASSERT_TRUE(fs.mounted);
	const std::string folder = fs.mnt + "/d";
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	const std::string old = "ZXF1" + tape_header_bytes(3, "x", 3, 0, 0) + "abc";
	write_file(folder + "/f", old);
	run_result r = run_veltrop({"d/f"}, {.cwd = fs.mnt, .hold = before_rename(folder + "/f",
		[&](int) {
		ASSERT_EQ(std::system(("chattr +a " + folder).c_str()), 0);
	})});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("error: can't replace d/f: Operation not permitted\n"
	    "error: the temporary file d/tmpqavconv.$$$ can't be removed: Operation not "
	    "permitted\n"), std::string::npos) << r.err;
	EXPECT_EQ(read_file(folder + "/f"), old);
	ASSERT_EQ(std::system(("chattr -a " + folder).c_str()), 0);
}

// The two names a rename the process is held at (at its end) was given,
// read from its memory: the call's arguments are in /proc/PID/syscall.
std::pair<std::string, std::string> rename_names(int pid)
{
	std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
	long nr = std::strtol(call.c_str(), nullptr, 10);
	std::vector<unsigned long> args;
	for (std::size_t at = call.find(' '); at != std::string::npos; at = call.find(' ', at + 1))
		args.push_back(std::strtoul(call.c_str() + at + 1, nullptr, 16));
	unsigned long from = 0, to = 0;
	if (nr == SYS_rename && args.size() >= 2) {
		from = args[0];
		to = args[1];
	} else if ((nr == SYS_renameat || nr == SYS_renameat2) && args.size() >= 4) {
		from = args[1];
		to = args[3];
	}
	auto string_at = [&](unsigned long addr) {
		int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
		char buf[256] = {};
		if (fd != -1) {
			ssize_t n = pread(fd, buf, sizeof buf - 1, static_cast<off_t>(addr));
			if (n < 0)
				buf[0] = '\0';
			close(fd);
		}
		return std::string(buf);
	};
	return {string_at(from), string_at(to)};
}

TEST_F(Races, RenameOverAFileInSteps)
{
	// A FUSE daemon may rename over a file in several writes (exfat-fuse
	// deletes the target's entry, then the renamed file's, then writes
	// the new one), and a crash between them leaves neither file. There,
	// while any file is renamed, a whole copy must stand under some name
	// that the rename does not touch: the old file goes to a name of its
	// own first. bindfs under another type name stands in for such a
	// file system; each rename is held at its end and the folder looked at.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	ASSERT_TRUE(mount_view(at("real"), at("view"), "-o subtype=stepwise"));
	unmount guard{at("view")};
	const std::string th = tape_header_bytes(3, "x", 4, 0, 0);
	const std::string old = "ZXF1" + th + "abcd", fresh = expected_plus3(th, "abcd");
	// Each round has a folder of its own: the view's kernel cache may still
	// show a file as it was a moment ago in the folder below.
	for (unsigned when : {1u, 2u}) {
		SCOPED_TRACE("rename " + std::to_string(when));
		const std::string sub = "/r" + std::to_string(when);
		const std::string real = at("real") + sub, view = at("view") + sub;
		ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
		write_file(real + "/f", old);
		std::string from, to;
		std::vector<std::string> copies;	// names untouched by it, holding a whole copy
		run_result r = run_veltrop({"f"}, {.cwd = view, .hold = {
			"rename,renameat,renameat2", {SYS_rename, SYS_renameat, SYS_renameat2}, when, "",
			[&](int pid) {
			std::tie(from, to) = rename_names(pid);
			for (const std::string &name : list_dir(real)) {
				std::string bytes = read_file(real + "/" + name);
				if (name != from && name != to && (bytes == old || bytes == fresh))
					copies.push_back(name);
			}
		}}});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_FALSE(from.empty()) << "no rename held";
		EXPECT_FALSE(copies.empty()) << "renaming " << from << " to " << to
		    << " left no whole copy under another name";
		EXPECT_EQ(read_file(real + "/f"), fresh);
		EXPECT_EQ(list_dir(real), std::vector<std::string>{"f"});
	}

	// What such a step cut short left, the old bytes under their own name,
	// is never removed, nor lost to a later run: it is named.
	const std::string real = at("real/r3"), view = at("view/r3");
	ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
	write_file(real + "/f", old);
	write_file(real + "/tmpqavconv.old", "the old bytes of another file");
	run_result r = run_veltrop({"f"}, {.cwd = view});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: couldn't write temporary file\n"
	    "./tmpqavconv.old holds the old bytes of a file whose conversion was cut short; "
	    "rename it to keep them, or remove it\n");
	EXPECT_EQ(read_file(real + "/f"), old);
	EXPECT_EQ(read_file(real + "/tmpqavconv.old"), "the old bytes of another file");
}

// What a folder below a FUSE mount holds once the daemon is done: a file
// removed while open there goes to a .fuse_hidden name until the daemon
// hears of its closing, which comes after the process that held it ends.
std::vector<std::string> settled_names(const std::string &dir)
{
	std::vector<std::string> names;
	for (int i = 0; i < 200; i++) {
		names = list_dir(dir);
		if (std::none_of(names.begin(), names.end(), [](const std::string &n) {
			return n.rfind(".fuse_hidden", 0) == 0;
		}))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return names;
}

TEST_F(Races, RenamesInStepsThatFail)
{
	// Where a rename over a file goes in steps (bindfs under another type
	// name stands in for such a file system, as above), each step that
	// fails leaves a whole copy under a name that is said: the source's
	// move, the new file's taking its name (the source put back, or, if
	// that fails too, named where its bytes are), the old bytes' removal,
	// the new file's close. What holds the old bytes' name meanwhile is
	// never replaced, even where there are no links; a source of that name
	// is refused, and a file put at the temporary name is never renamed.
	// Where a rename is one step, that name is nobody's business.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	ASSERT_TRUE(mount_view(at("real"), at("view"), "-o subtype=stepwise"));
	unmount guard{at("view")};
	const std::string th = tape_header_bytes(3, "x", 4, 0, 0);
	const std::string old = "ZXF1" + th + "abcd", fresh = expected_plus3(th, "abcd");
	const std::string eio = system_error_text(EIO);
	auto strace = [](const std::vector<std::string> &how) {
		std::vector<std::string> p = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
			"ASAN_OPTIONS=detect_leaks=0"};
		p.insert(p.end(), how.begin(), how.end());
		return p;
	};
	std::string view;
	const std::string old_name = "tmpqavconv.old";
	struct {
		const char *name;
		std::string source;			// its name
		std::vector<std::string> strace;	// how strace injects a failure
		std::vector<std::string> env;		// for the test build, if any
		std::function<void()> act;		// at the test build's hold
		std::string message;			// from the last "error:" on
		bool whole_message;			// or only its start
		std::vector<std::pair<std::string, std::string>> left;	// what is there then
	} rows[] = {
		{"the source's move fails", "f", {"-e", "trace=linkat", "-e",
			"inject=linkat:error=EIO:when=1"}, {}, {},
			"error: can't replace f: " + eio + "\n", true, {{"f", old}}},
		{"the new file's move fails, the source goes back", "f", {"-e", "trace=linkat", "-e",
			"inject=linkat:error=EIO:when=2"}, {}, {},
			"error: can't replace f: " + eio + "\n", true, {{"f", old}}},
		{"the source can't go back either", "f", {"-e", "trace=linkat", "-e",
			"inject=linkat:error=EIO:when=2+"}, {}, {},
			"error: can't replace f: " + eio + "\nits old bytes are left in ./" + old_name +
			", and the converted file in ./" + tmpname + "\n", true,
			{{old_name, old}, {tmpname, fresh}}},
		{"the old bytes can't be removed", "f", {"-P", old_name, "-e", "trace=unlinkat",
			"-e", "inject=unlinkat:error=EIO"}, {}, {},
			"error: f is converted, but its old bytes are left in ./" + old_name +
			", which can't be removed: " + eio + "\n", true, {{"f", fresh}, {old_name, old}}},
		// The kernel refuses a rename that must not replace a file itself,
		// where one is there; a file system without links nor such renames
		// (FAT) leaves the look to the run.
		{"no links, and a file put at the old bytes' name", "f", {"-e",
			"trace=linkat,renameat2", "-e", "inject=linkat:error=EPERM", "-e",
			"inject=renameat2:error=EINVAL"}, {"VELTROP_HOLD=write"},
			[&] { put_whole(view + "/" + old_name, "another's old bytes"); },
			"error: couldn't write temporary file\n./" + old_name + " holds the old bytes "
			"of a file whose conversion was cut short; rename it to keep them, or remove "
			"it\n", true, {{"f", old}, {old_name, "another's old bytes"}}},
		{"the new file's close fails once it has the name", "f", {},
			{"VELTROP_FAULT=close:" + std::to_string(EIO)}, {},
			"error: f is converted, but it can't be closed: " + eio + "\n", true,
			{{"f", fresh}}},
		{"a source named like the old bytes", old_name, {}, {}, {},
			"error: " + old_name + " is the temporary file " + old_name + "; rename it "
			"first\n", true, {{old_name, old}}},
		{"a file put at the temporary name", "f", {}, {"VELTROP_HOLD=sync"},
			[&] { put_whole(view + "/" + tmpname, "someone else's"); },
			"error: the temporary file tmpqavconv.$$$ was replaced by another program; f "
			"is left as it is\n", true, {{"f", old}, {tmpname, "someone else's"}}},
	};
	int round = 0;
	for (const auto &c : rows) {
		SCOPED_TRACE(c.name);
		// A folder of its own, as above.
		const std::string sub = "/s" + std::to_string(round++);
		const std::string real = at("real") + sub;
		view = at("view") + sub;
		ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
		write_file(real + "/" + c.source, old);
		run_options opt = {.cwd = view, .env = c.env, .faults = !c.env.empty()};
		if (!c.strace.empty())
			opt.prefix = strace(c.strace);
		if (c.act)
			opt.steps = {{"held before " + c.env[0].substr(c.env[0].find('=') + 1) + "\n",
				c.act, "\n"}};
		run_result r = run_veltrop({c.source}, opt);
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		std::string said = r.err.substr(r.err.rfind("error:"));
		if (c.whole_message) {
			EXPECT_EQ(said, c.message);
		} else {
			EXPECT_EQ(said.substr(0, c.message.size()), c.message);
		}
		std::vector<std::string> names;
		for (const auto &[name, bytes] : c.left) {
			names.push_back(name);
			EXPECT_EQ(read_file(real + "/" + name), bytes) << name;
		}
		std::sort(names.begin(), names.end());
		auto there = settled_names(real);
		std::sort(there.begin(), there.end());
		if (c.whole_message) {
			EXPECT_EQ(there, names);
		}
	}

	// Where a rename is one step, a file of that name is left alone: bindfs
	// named as itself, which passes a rename on whole.
	ASSERT_TRUE(mount_view(at("real1"), at("view1"), "-o subtype=bindfs"));
	unmount guard1{at("view1")};
	write_file(at("real1/f"), old);
	write_file(at("real1/") + old_name, "another's old bytes");
	run_result r = run_veltrop({"f"}, {.cwd = at("view1")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("real1/f")), fresh);
	EXPECT_EQ(read_file(at("real1/") + old_name), "another's old bytes");
}

TEST_F(Races, SavedAgainOnSshfs)
{
	// sshfs answers a file's status from a cache of its own for some
	// twenty seconds, its inode numbers follow the path, and the file the
	// run opened, or the kernel's pages of it (kept from one open to the
	// next with kernel_cache), may still hold the old bytes: a file saved
	// again on the server while the dialogue waits shows in none of that.
	// Read once more through a fresh open that goes to the server, it
	// does; where that open can't pass the kernel's pages (O_DIRECT
	// refused, as strace makes it), they are let go first. A file not
	// saved again converts, renamed over the source, as sshfs can't
	// exchange names. The server is sftp-server on a pipe: no daemon, no
	// network.
	NEEDS(geteuid() == 0, "mounting sshfs takes root here");
	// sshfs and the sftp server come unpacked, never installed.
	const char *cache = std::getenv("VELTROP_SSHFS_CACHE");
	const std::string dir_of = std::string(cache != nullptr ? cache : "/var/cache/veltrop/sshfs") +
	    "/current";
	const std::string sshfs = dir_of + "/usr/bin/sshfs";
	const std::string server = dir_of + "/usr/lib/openssh/sftp-server";
	NEEDS(access(sshfs.c_str(), X_OK) == 0 && access(server.c_str(), X_OK) == 0,
	    "no sshfs or sftp server in " + dir_of + "; scripts/install-deps fs unpacks them, as root");
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const std::string wrapper = at("sftp");
	write_file(wrapper, "#!/bin/sh\nexec " + server + "\n", 0755);
	const std::string old = std::string(300, 'o'), fresh = std::string(300, 'n');
	std::string real;
	auto rewrite = [&] {
		int fd = open((real + "/f").c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, fresh.data(), fresh.size(), 0),
		    static_cast<ssize_t>(fresh.size()));
		close(fd);
	};
	struct {
		const char *name;
		std::function<void()> save;	// empty: not saved again
		bool direct_refused;
	} saves[] = {
		{"not saved again", {}, false},
		{"a new file renamed over it", [&] {
			write_file(real + "/new", fresh);
			ASSERT_EQ(rename((real + "/new").c_str(), (real + "/f").c_str()), 0);
		}, false},
		{"rewritten in place", rewrite, false},
		{"rewritten in place, O_DIRECT refused", rewrite, true},
	};
	for (const char *options : {"", "-o kernel_cache "}) {
		real = at(std::string("real") + (*options != '\0' ? "-kc" : ""));
		const std::string view = at(std::string("view") + (*options != '\0' ? "-kc" : ""));
		ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
		ASSERT_EQ(std::system((sshfs + " " + options + "-o ssh_command=" + wrapper +
		    " server:" + real + " " + view).c_str()), 0);
		unmount guard{view};
		for (const auto &c : saves) {
			SCOPED_TRACE(std::string(c.name) + (*options != '\0' ? ", kernel_cache" : ""));
			write_file(real + "/f", old);
			std::vector<std::string> prefix;
			if (c.direct_refused)
				prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
					"ASAN_OPTIONS=detect_leaks=0", "-P", "f", "-e", "trace=openat", "-e",
					"inject=openat:error=EINVAL:when=2"};
			run_result r = run_veltrop({"f"}, {.cwd = view, .prefix = prefix, .steps = {
				{"Default is (3) CODE\n", {}, "3\n"}, {"Start address: ", c.save, "0\n"}}});
			if (!c.save) {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(read_file(real + "/f"), expected_plus3(tape_header_bytes(3, "", 300,
				    0, 0).replace(1, 10, 10, '\0'), old));
			} else {
				EXPECT_EQ(r.status, 1) << r.err;
				EXPECT_EQ(last_line(r.err), "error: f changed while it was being converted; "
				    "it is left as it now is\n");
				EXPECT_EQ(read_file(real + "/f"), fresh);
			}
			EXPECT_EQ(settled_names(real), (std::vector<std::string>{"f"}));
		}
	}
}

} // namespace
