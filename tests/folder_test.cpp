// SPDX-License-Identifier: MIT
// Folders that can't take the conversion: no write access, a read-only
// mount, a sticky folder's rule, a full file system. What can be known at
// the start is refused before any question, and every refusal gives the
// system's reason and the folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Unmounts what a test mounted, whatever happens to the test.
struct mounted {
	std::string path;
	~mounted()
	{
		if (!path.empty())
			umount2(path.c_str(), MNT_DETACH);
	}
};

using Folders = Scratch;

// A sanitized build's LeakSanitizer can't look into a process whose real
// and effective users differ: it is not dumpable, nor can it read its own
// environment to be told not to look. Its complaint at the end is not the
// program's, and goes; any other report of the sanitizers stays.
std::string without_leak_check_failure(const std::string &err)
{
	std::size_t at = err.find("LeakSanitizer has encountered a fatal error.");
	if (at == std::string::npos)
		return err;
	at = err.rfind('\n', at);
	return at == std::string::npos ? "" : err.substr(0, at + 1);
}

TEST_F(Folders, RefusedBeforeAnyQuestion)
{
	// The source is headerless, so a run that did not refuse at once would
	// ask for its type; the answers are there for it.
	NEEDS(geteuid() == 0, "files of other users, runs as them and mounts take root");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string old(300, 'p');
	const std::string temp = "error: couldn't write temporary file\ncan't write in the "
	    "folder .: ";
	mounted ro;
	struct {
		const char *name;
		std::function<void(const std::string &folder)> make;	// with f in it
		unsigned runner;	// 0 for root
		std::string err;	// all of standard error; empty: converts
		std::string cwd;	// where the run goes, if not the folder
		std::vector<std::string> prefix = {};	// how it runs, if not as the runner
	} rows[] = {
		{"a folder the user may not write", [](const std::string &d) {
			ASSERT_EQ(chown((d + "/f").c_str(), 2002, 2002), 0);
			ASSERT_EQ(chmod(d.c_str(), 0755), 0);
		}, 2002, temp + "Permission denied\n", ""},
		// The access asked about is the effective user's, who makes the
		// files, whatever user the process really is.
		{"a folder the effective user may not write, the real one root",
			[](const std::string &d) {
			ASSERT_EQ(chown((d + "/f").c_str(), 2002, 2002), 0);
			ASSERT_EQ(chmod(d.c_str(), 0755), 0);
		}, 0, temp + "Permission denied\n", "", {"setpriv", "--ruid=0", "--euid=2002",
			"--rgid=0", "--egid=2002", "--clear-groups"}},
		{"a read-only mount", [&](const std::string &d) {
			const std::string view = d + ".ro";
			ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
			ASSERT_EQ(mount(d.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0)
			    << std::strerror(errno);
			ro.path = view;
			ASSERT_EQ(mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
			    nullptr), 0) << std::strerror(errno);
		}, 0, temp + "Read-only file system\n", "ro"},
		{"a sticky folder, another user's file", [](const std::string &d) {
			ASSERT_EQ(chown((d + "/f").c_str(), 2001, 2001), 0);
			ASSERT_EQ(chmod(d.c_str(), 01777), 0);
		}, 2002, "error: can't replace f: Operation not permitted\nthe folder . is "
		   "sticky, and f belongs to another user: only they, the folder's owner or "
		   "root may replace it\n", ""},
		{"a sticky folder of the user's own, another user's file", [](const std::string &d) {
			ASSERT_EQ(chown((d + "/f").c_str(), 2001, 2001), 0);
			ASSERT_EQ(chown(d.c_str(), 2002, 2002), 0);
			ASSERT_EQ(chmod(d.c_str(), 01777), 0);
		}, 2002, "", ""},
		{"a sticky folder, another user's file, root", [](const std::string &d) {
			ASSERT_EQ(chown((d + "/f").c_str(), 2001, 2001), 0);
			ASSERT_EQ(chmod(d.c_str(), 01777), 0);
		}, 0, "", ""},
	};
	int n = 0;
	for (const auto &c : rows) {
		SCOPED_TRACE(c.name);
		const std::string folder = at("d" + std::to_string(n++));
		ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
		write_file(folder + "/f", old, 0644);
		c.make(folder);
		const std::string cwd = c.cwd.empty() ? folder : folder + "." + c.cwd;
		run_options opt = {.cwd = cwd, .input = "3\n0\n"};
		if (c.runner != 0)
			opt.prefix = as_user(c.runner, c.runner);
		if (!c.prefix.empty())
			opt.prefix = c.prefix;
		run_result r = run_veltrop({"f"}, opt);
		EXPECT_EQ(list_dir(folder), std::vector<std::string>{"f"});
		if (c.err.empty()) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_NE(read_file(folder + "/f"), old);
			continue;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(without_leak_check_failure(r.err), c.err);
		EXPECT_EQ(read_file(folder + "/f"), old);
	}
}

TEST_F(Folders, FullFileSystemSaysWhy)
{
	// A tmpfs with no room left for the data, and one with no inode left
	// for the temporary file: the documented line, then the reason.
	NEEDS(geteuid() == 0, "mounting a small tmpfs takes root");
	const std::string th = tape_header_bytes(3, "full", 20000, 0, 0);
	const std::string old = "ZXF1" + th + std::string(20000, 'z');
	struct {
		const char *name, *options;
		bool fill;		// fill what room is left
		std::string err;	// the end of standard error
	} rows[] = {
		{"no room for the data", "size=64k", true, "error: error in writing file\n"
			"can't write in the folder .: No space left on device\n"},
		{"no inode for the temporary file", "nr_inodes=2", false, "error: couldn't write "
			"temporary file\ncan't write in the folder .: No space left on device\n"},
	};
	int n = 0;
	for (const auto &c : rows) {
		SCOPED_TRACE(c.name);
		const std::string mnt = at("m" + std::to_string(n++));
		ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
		ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, c.options), 0) << std::strerror(errno);
		mounted guard{mnt};
		write_file(mnt + "/f", old);
		if (c.fill) {
			int fd = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
			ASSERT_NE(fd, -1);
			std::string block(4096, 'f');
			while (write(fd, block.data(), block.size()) > 0)
				;
			close(fd);
		}
		run_result r = run_veltrop({"f"}, {.cwd = mnt});
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
		EXPECT_EQ(read_file(mnt + "/f"), old);
		EXPECT_FALSE(exists(mnt + "/" + tmpname));
	}
}

} // namespace
