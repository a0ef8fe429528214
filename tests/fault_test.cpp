// SPDX-License-Identifier: MIT
// Faults and hostile surroundings. Whatever happens, the source holds either
// its old bytes or exactly the converted ones, with its mode kept, and no
// temporary file is left behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

struct source {
	std::string path, old, converted;
	unsigned mode;
};

source make_source(const std::string &path, std::size_t n, unsigned mode = 0640)
{
	std::string data(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		data[i] = static_cast<char>(i * 13 + path.size());
	std::string th = tape_header_bytes(3, "fault", static_cast<unsigned>(n), 32768, 0);
	source s{path, "ZXF1" + th + data, expected_plus3(th, data), mode};
	write_file(path, s.old, mode);
	return s;
}

std::string folder_of(const std::string &path)
{
	return path.substr(0, path.rfind('/'));
}

// The invariant; returns whether the source was converted.
bool check_source(const source &s, bool temp_may_remain = false)
{
	std::string now = read_file(s.path);
	EXPECT_TRUE(now == s.old || now == s.converted) << s.path << " is garbled";
	struct stat st;
	EXPECT_EQ(stat(s.path.c_str(), &st), 0);
#ifndef _WIN32
	EXPECT_EQ(st.st_mode & 07777, s.mode);
#endif
	if (!temp_may_remain) {
		EXPECT_FALSE(exists(folder_of(s.path) + "/" + tmpname));
	}
	return now == s.converted;
}

using Faults = Scratch;

TEST_F(Faults, NotRegularFiles)
{
#ifdef _WIN32
	GTEST_SKIP() << "FIFOs, Unix sockets and /dev; WindowsFiles.NotRegularFiles "
	    "has the folders, devices and pipes of Windows";
#else
	ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
	ASSERT_EQ(symlink("folder", at("link").c_str()), 0);
	int sock = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	std::string sp = at("sock");
	ASSERT_LT(sp.size(), sizeof sa.sun_path);
	sp.copy(sa.sun_path, sp.size());
	ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);

	for (std::string name : {"folder", "fifo", "link", "sock", "/dev/null", "/dev/zero"}) {
		SCOPED_TRACE(name);
		// A FIFO with no writer would hang a reader; the alarm catches that.
		run_result r = run_veltrop({name}, {.cwd = dir, .timeout = 10});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		// A socket cannot even be opened.
		EXPECT_EQ(r.err, name == "sock"
		    ? std::string(VELTROP_BIN) + ": can't open sock\n\n" +
			system_error_text(ENXIO) + "\n"
		    : "error: " + name + " is not a regular file\n");
	}
	close(sock);
	struct stat st;
	EXPECT_TRUE(stat(at("folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
	EXPECT_TRUE(stat(at("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
	EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
	EXPECT_EQ(list_dir(at("folder")).size(), 0u);
	EXPECT_FALSE(exists(at(tmpname)));
#endif
}

TEST_F(Faults, PathTooLongToResolve)
{
#ifdef _WIN32
	GTEST_SKIP() << "POSIX symbolic links";
#else
	// Two links, each of them short enough, that lead together past the
	// longest path the system names: the file opens, but its folder can't
	// be found.
	std::string half;
	for (int i = 0; i < 12; i++)
		half += std::string(200, 'x') + "/";
	std::filesystem::create_directories(at(half));
	int fd = open(at(half).c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_NE(fd, -1);
	std::string below;
	for (int i = 0; i < 12; i++) {
		below += std::string(200, 'x') + "/";
		ASSERT_EQ(mkdirat(fd, below.c_str(), 0755), 0);
	}
	source s = make_source(at("x"), 10);
	ASSERT_EQ(renameat(AT_FDCWD, at("x").c_str(), fd, (below + "f").c_str()), 0);
	ASSERT_EQ(symlinkat((below + "f").c_str(), fd, "down"), 0);
	close(fd);
	ASSERT_EQ(symlink((half + "down").c_str(), at("l").c_str()), 0);
	ASSERT_EQ(read_file(at("l")), s.old);
	run_result r = run_veltrop({"l"}, {.cwd = dir});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: the path l is too long\n");
	EXPECT_EQ(read_file(at("l")), s.old);
#endif
}

TEST_F(Faults, SourceIsTheTemporaryFile)
{
#ifdef _WIN32
	GTEST_SKIP() << "symbolic links, which wine does not make; "
	    "WindowsFiles.SourceIsTheTemporaryFile has the names and links of Windows";
#else
	ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
	source by_name = make_source(at(tmpname), 10);
	source in_sub = make_source(at("sub/") + tmpname, 11);
	source hard = make_source(at("sub/hard"), 12);
	ASSERT_EQ(unlink(in_sub.path.c_str()), 0);
	ASSERT_EQ(link(hard.path.c_str(), in_sub.path.c_str()), 0);
	ASSERT_EQ(symlink(tmpname, at("soft").c_str()), 0);

	const std::string t = tmpname;
	for (const std::string &arg : {t, "./" + t, std::string("sub/hard"), "sub/" + t,
		 std::string("soft")}) {
		SCOPED_TRACE(arg);
		run_result r = run_veltrop({arg}, {.cwd = dir});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "error: " + arg + " is the temporary file " + tmpname +
		    "; rename it first\n");
		EXPECT_EQ(read_file(by_name.path), by_name.old);
		EXPECT_EQ(read_file(hard.path), hard.old);
		EXPECT_EQ(read_file(in_sub.path), hard.old);
	}
#endif
}

TEST_F(Faults, PlantedAtTheTemporaryName)
{
#ifdef _WIN32
	GTEST_SKIP() << "symbolic links and FIFOs, which wine does not make; "
	    "WindowsFiles.HeldAtTheTemporaryName has what Windows can plant there";
#else
	write_file(at("victim"), "precious");
	struct plant {
		const char *name;
		int (*make)(const std::string &tmp, const std::string &dir);
		bool converts;
	} plants[] = {
		{"link to another file", [](const std::string &t, const std::string &d) {
			return symlink((d + "/victim").c_str(), t.c_str()); }, true},
		{"dangling link", [](const std::string &t, const std::string &d) {
			return symlink((d + "/created").c_str(), t.c_str()); }, true},
		{"fifo", [](const std::string &t, const std::string &) {
			return mkfifo(t.c_str(), 0600); }, true},
		{"folder", [](const std::string &t, const std::string &) {
			return mkdir(t.c_str(), 0700); }, false},
	};
	for (const auto &p : plants) {
		SCOPED_TRACE(p.name);
		source s = make_source(at("f"), 300);
		ASSERT_EQ(p.make(at(tmpname), dir), 0);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .timeout = 10});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(check_source(s, !p.converts), p.converts) << r.err;
		EXPECT_EQ(read_file(at("victim")), "precious");
		EXPECT_FALSE(exists(at("created")));
		if (!p.converts) {
			// The second line says what holds the name, so the user
			// knows what to remove.
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")),
			    "error: couldn't write temporary file\n./" + std::string(tmpname) +
			    " is a folder, which is never removed; remove it to convert in "
			    "this folder\n");
			struct stat st;
			EXPECT_TRUE(stat(at(tmpname).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
			rmdir(at(tmpname).c_str());
		}
	}
#endif
}

TEST_F(Faults, FullDisk)
{
#ifdef _WIN32
	GTEST_SKIP() << "file size limits (RLIMIT_FSIZE) are POSIX; "
	    "FaultHook.EachOperationFails fills the disk on every platform";
#else
	const std::size_t n = 1000;
	for (long long limit : {0LL, 127LL, 128LL, 129LL, 128LL + 500, 128LL + 999}) {
		SCOPED_TRACE(limit);
		source s = make_source(at("f"), n);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .fsize_limit = limit});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: error in writing file\n"
		    "can't write in the folder .: File too large\n");
		EXPECT_FALSE(check_source(s));
	}
	source s = make_source(at("f"), n);
	EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir, .fsize_limit = static_cast<long long>(128 + n)}).status, 0);
	EXPECT_TRUE(check_source(s));
#endif
}

TEST_F(Faults, SourceOnAnotherFileSystem)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs a second file system with POSIX paths";
#else
	// The run's own folder is the scratch folder; the source goes in a
	// folder on any other file system there is.
	struct stat here;
	ASSERT_EQ(stat(dir.c_str(), &here), 0);
	const std::string places[] = {"/dev/shm", std::filesystem::current_path().string(),
		"/tmp", "/var/tmp"};
	std::string place;
	for (const std::string &p : places) {
		struct stat st;
		if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev != here.st_dev) {
			place = p;
			break;
		}
	}
	if (place.empty())
		GTEST_SKIP() << "needs a second file system, but " << dir
		    << ", /dev/shm, the current folder, /tmp and /var/tmp are all on one";

	struct folder {
		std::string path;
		~folder() { remove_tree(path); }
	} other{scratch_dir(place)};
	source s = make_source(other.path + "/f", 500, 0600);
	run_result r = run_veltrop({other.path + "/f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(check_source(s));
	EXPECT_EQ(list_dir(dir).size(), 0u);
#endif
}

TEST_F(Faults, ManyRunsInOneFolder)
{
	for (int round = 0; round < 15; round++) {
		std::vector<source> sources;
		for (int i = 0; i < 8; i++)
			sources.push_back(make_source(at("f" + std::to_string(i)),
			    static_cast<std::size_t>(100 + 977 * i + round)));
		std::vector<run_result> results(sources.size());
		std::vector<std::thread> runs;
		for (std::size_t i = 0; i < sources.size(); i++)
			runs.emplace_back([&, i] {
				results[i] = run_veltrop({"f" + std::to_string(i)}, {.cwd = dir});
			});
		for (auto &t : runs)
			t.join();
		for (std::size_t i = 0; i < sources.size(); i++) {
			SCOPED_TRACE("round " + std::to_string(round) + " file " + std::to_string(i));
			EXPECT_EQ(results[i].status, 0) << results[i].err;
			EXPECT_TRUE(check_source(sources[i]));
		}
	}
}

#ifndef _WIN32
// Runs the program under strace with one fault injected. A sanitized
// build's leak checker cannot work under a tracer, so it is off there.
run_result inject(const std::string &dir, const std::vector<std::string> &how,
    const std::string &input = "")
{
	std::vector<std::string> prefix = {"strace", "-f", "-qq", "-o", "/dev/null",
		"-E", "ASAN_OPTIONS=detect_leaks=0"};
	prefix.insert(prefix.end(), how.begin(), how.end());
	return run_veltrop({"f"}, {.cwd = dir, .input = input, .prefix = prefix});
}
#endif

// The system calls that do a job, by every name they have: a 32-bit x86
// process changes owners with fchown32 and seeks with _llseek.
[[maybe_unused]] std::string calls(const std::string &call)
{
	if (call == "fchown")
		return "fchown,fchown32";
	if (call == "lseek")
		return "lseek,_llseek";
	return call;
}

TEST_F(Faults, InjectedSystemCallFailures)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace injects the faults; FaultHook.EachOperationFails has "
	    "them on every platform";
#else
	const std::string tmp = at(tmpname);
	struct fault {
		std::vector<std::string> how;
		std::string message;
	} faults[] = {
		{{"-P", tmp, "-e", "trace=write", "-e", "inject=write:error=ENOSPC"},
			"error: error in writing file\ncan't write in the folder .: No space left "
			"on device\n"},
		{{"-P", tmp, "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=1"},
			"error: error in writing file\ncan't write in the folder .: No space left "
			"on device\n"},
		{{"-P", tmp, "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=2"},
			"error: error in writing file\ncan't write in the folder .: No space left "
			"on device\n"},
		{{"-P", tmp, "-e", "trace=write", "-e", "inject=write:error=EIO:when=2"},
			"error: error in writing file\ncan't write in the folder .: Input/output "
			"error\n"},
		{{"-e", "trace=fsync", "-e", "inject=fsync:error=EIO"},
			"error: can't flush tmpqavconv.$$$ to disk: Input/output error\n"},
		// The source is read again through a fresh open of its name, whose
		// close is checked like any other.
		{{"-P", "f", "-e", "trace=close", "-e", "inject=close:error=EIO:when=1"},
			"error: can't read f: Input/output error\n"},
		// The temporary file is closed only once it holds the source's
		// name, and the source once it holds the temporary name; either
		// failing puts both back.
		{{"-P", "f", "-e", "trace=close", "-e", "inject=close:error=EIO:when=2"},
			"error: error in writing file\ncan't write in the folder .: Input/output "
			"error\n"},
		{{"-P", tmp, "-e", "trace=close", "-e", "inject=close:error=EIO"},
			"error: can't close f: Input/output error\n"},
		{{"-e", "trace=fchmod", "-e", "inject=fchmod:error=EIO"},
			"error: can't set the permissions of tmpqavconv.$$$: Input/output error\n"},
		{{"-P", "f", "-e", "trace=read", "-e", "inject=read:error=EIO"},
			"error: can't read f: Input/output error\n"},
		{{"-e", "trace=rename,renameat,renameat2", "-e",
			 "inject=rename,renameat,renameat2:error=EXDEV"},
			"error: can't replace f: Invalid cross-device link\n"},
		{{"-e", "trace=rename,renameat,renameat2", "-e",
			 "inject=rename,renameat,renameat2:error=EBUSY"},
			"error: can't replace f: Device or resource busy\n"},
		{{"-e", "trace=flock", "-e", "inject=flock:error=ENOLCK"},
			"error: can't lock the folder .: No locks available\n"},
		{{"-P", tmpname, "-e", "trace=openat", "-e", "inject=openat:error=ENOSPC"},
			"error: couldn't write temporary file\ncan't write in the folder .: No "
			"space left on device\n"},
	};
	for (const auto &f : faults) {
		SCOPED_TRACE(f.how.back());
		source s = make_source(at("f"), 700);
		run_result r = inject(dir, f.how);
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), f.message);
		EXPECT_FALSE(check_source(s));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(Faults, AttributesTheFileSystemDoesNotHold)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace injects the faults, and Unix owners need root; "
	    "FaultHook.EachOperationFails has them on every platform";
#else
	// A file system without owners or modes (FAT through FUSE says ENOSYS,
	// others EOPNOTSUPP) is no reason to fail: the data is what matters
	// there. Any other failure to keep them stops the run: a mode refused
	// (EPERM) on a file system that keeps modes would leave the file
	// readable by fewer, or writable by more, than before. Root, for whom
	// EPERM on the owner means the file would be given to someone else (a
	// root-squashed export makes it nobody's), refuses then.
	const std::string owner = "error: can't set the owner of tmpqavconv.$$$: ";
	struct {
		const char *call, *err;
		bool converts;
		std::string message;
	} cases[] = {
		{"fchmod", "ENOSYS", true, ""},
		{"fchmod", "EOPNOTSUPP", true, ""},
		{"fchmod", "EPERM", false, "error: can't set the permissions of tmpqavconv.$$$: "
			"Operation not permitted\n"},
		{"fchown", "ENOSYS", true, ""},
		{"fchown", "EOPNOTSUPP", true, ""},
		{"fchown", "EPERM", false, owner + "Operation not permitted\nf would be owned by "
			"uid 0 and group 0, not uid 1234 and group 5678 as before; it is left as it "
			"is\n"},
		{"fchown", "EIO", false, owner + "Input/output error\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " " + c.err);
		source s = make_source(at("f"), 300);
		// The owner is set only where it differs, which takes root.
		if (std::string(c.call) == "fchown") {
			if (geteuid() != 0)
				continue;
			ASSERT_EQ(chown(s.path.c_str(), 1234, 5678), 0);
		}
		run_result r = inject(dir, {"-e", "trace=" + calls(c.call), "-e",
			"inject=" + calls(c.call) + ":error=" + c.err});
		EXPECT_EQ(r.status, c.converts ? 0 : 1) << r.err;
		EXPECT_EQ(read_file(s.path), c.converts ? s.converted : s.old);
		if (!c.converts) {
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")), c.message);
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(Faults, FolderSyncFailsAfterTheRename)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace injects the fault; a move on Windows has no folder to flush";
#else
	// The file is in place by then; the run says so and still fails, since
	// the rename may not survive a crash.
	source s = make_source(at("f"), 700);
	run_result r = inject(dir, {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: f is converted, but its folder . "
	    "can't be flushed to disk: Input/output error\n");
	EXPECT_TRUE(check_source(s));
#endif
}

TEST_F(Faults, NothingToDoThereIsNoFailure)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace injects the answers; Windows has no folder locks of this kind";
#else
	// A file system that has no locks for folders (flock says so in more
	// than one way), or nothing to put on the disk for a folder (EINVAL
	// from its sync), leaves the run as safe as it can be there: it
	// converts.
	struct {
		const char *call, *err, *when;
	} answers[] = {
		{"flock", "EOPNOTSUPP", "1+"}, {"flock", "ENOSYS", "1+"}, {"flock", "EINVAL", "1+"},
		{"flock", "EBADF", "1+"}, {"fsync", "EINVAL", "2"},
	};
	for (const auto &a : answers) {
		SCOPED_TRACE(std::string(a.call) + " " + a.err);
		source s = make_source(at("f"), 300);
		run_result r = inject(dir, {"-e", std::string("trace=") + a.call, "-e",
			std::string("inject=") + a.call + ":error=" + a.err + ":when=" + a.when});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(check_source(s));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(Faults, KilledAroundTheRename)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace kills the run at a system call";
#else
	// Killed before the rename the old file stays, and the temporary file
	// with it until the next run in the folder; killed after it, the new.
	source s = make_source(at("f"), 700);
	run_result r = inject(dir, {"-e", "trace=renameat,renameat2,rename", "-e",
		"inject=renameat,renameat2,rename:signal=SIGKILL"});
	EXPECT_EQ(r.signal, SIGKILL);
	EXPECT_FALSE(check_source(s, true));

	source other = make_source(at("g"), 50);
	EXPECT_EQ(run_veltrop({"g"}, {.cwd = dir}).status, 0);
	EXPECT_TRUE(check_source(other));
	EXPECT_FALSE(check_source(s));

	r = inject(dir, {"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGKILL:when=2"});
	EXPECT_EQ(r.signal, SIGKILL);
	EXPECT_TRUE(check_source(s));
#endif
}

} // namespace
