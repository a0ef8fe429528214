// SPDX-License-Identifier: MIT
// End-to-end runs of the built program on tape files, in scratch folders:
// standard output, standard error, exit status and the bytes left behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "harness.h"

namespace {

const std::string usage_text =
    "\nveltrop - qav tape file to Spectrum +3 converter\n"
    "Usage: veltrop file\n"
    "\nBy the veltrop developers; the file is converted in place.\n\n";

const std::string help_text = usage_text +
    "Options, given alone:\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Taking tapes apart:\n"
    "  veltrop -x TAPE...  (or --extract TAPE...)\n"
    "               makes each file of each TAP or TZX tape a +3 disk file\n"
    "               beside it, a BASIC loader made to load its files from\n"
    "               disk; the tapes stay as they are, and no file is ever\n"
    "               replaced\n"
    "\n"
    "To convert a file named like an option, give its path as ./--help.\n"
    "The manual page, veltrop(1), tells the rest.\n";

// The system's words for a missing file, a missing folder, and a path
// that leads on through a file as if it were a folder.
#ifdef _WIN32
const std::string no_such_file = system_error_text(ERROR_FILE_NOT_FOUND);
const std::string no_such_folder = system_error_text(ERROR_PATH_NOT_FOUND);
const std::string not_a_folder = system_error_text(ERROR_PATH_NOT_FOUND);
#else
const std::string no_such_file = system_error_text(ENOENT);
const std::string no_such_folder = system_error_text(ENOENT);
const std::string not_a_folder = system_error_text(ENOTDIR);
#endif

// A BASIC program: 10 PRINT "HELLO".
const std::string basic_prog = std::string("\x00\x0a\x09\x00\xf5\"HELLO\"\x0d", 13);

std::string pattern(std::size_t n)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 7 + i / 256);
	return s;
}

// One row: the file "f" holds `file` before the run; `after` is what it must
// hold afterwards, or nothing when it must be unchanged.
struct row {
	const char *name;
	std::string file;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
	std::optional<std::string> after;
	std::string file_name = "f";	// where the file lies
};

// A conversion of the tape file of header th and data, with extra bytes
// behind the data and the given bytes before the magic.
row converts(const char *name, const std::string &th, const std::string &data,
    const std::string &before = "", const std::string &behind = "")
{
	std::string p3 = expected_plus3(th, data);
	return {name, before + "ZXF1" + th + data + behind, {"f"}, 0, reports("f", p3),
		display(th) + "reading " + std::to_string(data.size()) + " bytes\n", p3};
}

using TapeRuns = Scratch;

TEST_F(TapeRuns, Table)
{
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string prog = tape_header_bytes(0, "hello", 13, 10, 13);
	const std::string odd = tape_header_bytes(0xff, std::string("a\0b\x01", 4), 3, 1, 2);
	const std::string empty = tape_header_bytes(3, "", 0, 0, 0);
	const std::string big = tape_header_bytes(3, "big", 65535, 32768, 0);
	const std::string cut = tape_header_bytes(3, "cut", 10, 0, 0);
	const std::string bin = VELTROP_BIN;

	const row rows[] = {
		converts("code", code, "HELLO"),
		converts("basic with auto-start", prog, basic_prog),
		converts("white space before the magic", code, "HELLO", " \t\r\n\v\f"),
		// More white space than the read buffer holds is read on past.
		converts("300000 bytes of white space before the magic", code, "HELLO",
		    std::string(300000, '\n')),
		converts("bytes behind the data dropped", code, "HELLO", "",
		    "\x13\x00\x00\x03more tape blocks"),
		converts("any type byte, name bytes as they are", odd, "xyz"),
		converts("empty data block", empty, ""),
		converts("largest data block", big, pattern(65535)),
		{"magic alone", "ZXF1", {"f"}, 1, "\nConverting file: f\n",
			"error: unexpected EOF\n", {}},
		{"tape header cut short", "ZXF1" + code.substr(0, 16), {"f"}, 1,
			"\nConverting file: f\n", "error: unexpected EOF\n", {}},
		{"data cut short", "ZXF1" + cut + "1234", {"f"}, 1,
			reports("f", expected_plus3(cut, std::string(10, ' '))),
			display(cut) + "reading 10 bytes\nerror: unexpected EOF reading data\n", {}},
		// The buffer was moved to drop the white space; what lay behind
		// the file's end there must not stand in for the missing byte.
		{"white space, then data one byte short", "  \n" "ZXF1" + cut + "123456789", {"f"},
			1, reports("f", expected_plus3(cut, std::string(10, ' '))),
			display(cut) + "reading 10 bytes\nerror: unexpected EOF reading data\n", {}},
		{"no argument", "ZXF1" + code + "HELLO", {}, 1, "", usage_text, {}},
		{"two arguments", "ZXF1" + code + "HELLO", {"f", "f"}, 1, "", usage_text, {}},
		{"missing file", "ZXF1" + code + "HELLO", {"missing"}, 1,
			"\nConverting file: missing\n",
			bin + ": can't open missing\n\n" + no_such_file + "\n", {}},
		{"missing folder in the path", "ZXF1" + code + "HELLO", {"none/f"}, 1,
			"\nConverting file: none/f\n",
			bin + ": can't open none/f\n\n" + no_such_folder + "\n", {}},
		{"path through a regular file", "ZXF1" + code + "HELLO", {"f/x"}, 1,
			"\nConverting file: f/x\n",
			bin + ": can't open f/x\n\n" + not_a_folder + "\n", {}},
		{"--help", "ZXF1" + code + "HELLO", {"--help"}, 0, help_text, "", {}},
		{"-h", "ZXF1" + code + "HELLO", {"-h"}, 0, help_text, "", {}},
		{"--version", "ZXF1" + code + "HELLO", {"--version"}, 0,
			"veltrop " VELTROP_VERSION "\n", "", {}},
		{"an option with a file", "ZXF1" + code + "HELLO", {"--help", "f"}, 1, "",
			usage_text, {}},
		{"an option twice", "ZXF1" + code + "HELLO", {"--version", "--version"}, 1, "",
			usage_text, {}},
		{"a file named like an option, by its path", "ZXF1" + code + "HELLO",
			{"./--help"}, 0, reports("./--help", expected_plus3(code, "HELLO")),
			display(code) + "reading 5 bytes\n", expected_plus3(code, "HELLO"), "--help"},
		{"a file named like an option, by its name", "ZXF1" + code + "HELLO",
			{"--version"}, 0, "veltrop " VELTROP_VERSION "\n", "", {}, "--version"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(at(r.file_name), r.file);
		run_result res = run_veltrop(r.args, {.cwd = dir});
		EXPECT_EQ(res.status, r.status);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(read_file(at(r.file_name)), r.after.value_or(r.file));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{r.file_name});
		ASSERT_EQ(std::remove(at(r.file_name).c_str()), 0);
	}
}

TEST_F(TapeRuns, WhiteSpaceUpToTheBufferEnd)
{
	// The run holds source_buffer_size bytes at once. White space before
	// the magic may fill it, end in it with the magic cut at any place, or
	// run on past it once or twice; the test reads on until it has the
	// token's first four bytes. A near miss is still no tape file, and the
	// file, far too long for a headerless one, is refused.
	const std::size_t b = source_buffer_size;
	const std::string th = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string blanks = " \t\r\n\v\f";
	struct {
		std::size_t spaces;
		const char *magic;
	} rows[] = {
		{b - 6, "ZXF1"}, {b - 5, "ZXF1"},
		{b - 4, "ZXF1"},	// the magic ends the buffer
		{b - 3, "ZXF1"}, {b - 2, "ZXF1"}, {b - 1, "ZXF1"},	// cut
		{b, "ZXF1"},		// a buffer of white space, then the magic
		{b + 1, "ZXF1"},
		{2 * b - 4, "ZXF1"}, {2 * b - 2, "ZXF1"}, {2 * b, "ZXF1"},
		{b - 4, "ZXF2"}, {b - 3, "ZXF2"}, {b - 2, "ZXF2"}, {b - 1, "ZXF2"},
		{b - 3, "ZXF "}, {b - 2, "ZX\n1"}, {b - 1, "Z1XF"}, {b, "ZXF"},
		{b + 1, "ZXF\t1"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.spaces << " bytes of white space (buffer "
		    << b << "), then " << r.magic);
		std::string before(r.spaces, ' ');
		for (std::size_t i = 0; i < before.size(); i++)
			before[i] = blanks[i % blanks.size()];
		const std::string file = before + r.magic + th + "HELLO";
		write_file(at("f"), file);
		run_result res = run_veltrop({"f"}, {.cwd = dir});
		if (std::string(r.magic) == "ZXF1") {
			std::string p3 = expected_plus3(th, "HELLO");
			EXPECT_EQ(res.status, 0);
			EXPECT_EQ(res.out, reports("f", p3));
			EXPECT_EQ(res.err, display(th) + "reading 5 bytes\n");
			EXPECT_EQ(read_file(at("f")), p3);
		} else {
			EXPECT_EQ(res.status, 1);
			EXPECT_EQ(res.out, "\nConverting file: f\n");
			EXPECT_EQ(res.err, "f is not a QAV file\nerror: f is " +
			    std::to_string(file.size()) + " bytes long; a Spectrum file holds at "
			    "most 65535\n");
			EXPECT_EQ(read_file(at("f")), file);
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(TapeRuns, ForbiddenSaysWhy)
{
#ifdef _WIN32
	GTEST_SKIP() << "Unix modes; WindowsFiles tests what Windows' ACLs forbid";
#else
	// Root reads anything, unless it gives up the right to pass over modes.
	std::vector<std::string> bound;
	if (geteuid() == 0)
		bound = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	ASSERT_EQ(mkdir(at("shut").c_str(), 0755), 0);
	write_file(at("shut/f"), "ZXF1" + th + "abc");
	write_file(at("f"), "ZXF1" + th + "abc", 0);
	ASSERT_EQ(chmod(at("shut").c_str(), 0), 0);
	const std::string bin = VELTROP_BIN;
	for (const char *path : {"f", "shut/f"}) {
		SCOPED_TRACE(path);
		run_result r = run_veltrop({path}, {.cwd = dir, .prefix = bound});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "\nConverting file: " + std::string(path) + "\n");
		EXPECT_EQ(r.err, bin + ": can't open " + path + "\n\n" +
		    system_error_text(EACCES) + "\n");
	}
	ASSERT_EQ(chmod(at("shut").c_str(), 0755), 0);
	EXPECT_EQ(read_file(at("shut/f")), "ZXF1" + th + "abc");
	ASSERT_EQ(chmod(at("f").c_str(), 0644), 0);
	EXPECT_EQ(read_file(at("f")), "ZXF1" + th + "abc");
	EXPECT_EQ(list_dir(at("shut")), std::vector<std::string>{"f"});
	EXPECT_FALSE(exists(at(tmpname)));
#endif
}

TEST_F(TapeRuns, OneStreamKeepsTheOrder)
{
	const std::string th = tape_header_bytes(3, "screen", 2, 16384, 0);
	write_file(at("f"), "ZXF1" + th + "hi");
	run_result r = run_veltrop({"f"}, {.cwd = dir, .merge = true});
	EXPECT_EQ(r.status, 0);
	std::string p3 = expected_plus3(th, "hi");
	std::string rep = reports("f", p3);
	std::size_t cut = rep.find("PLUS3DOS");
	EXPECT_EQ(r.out, rep.substr(0, cut) + display(th) + rep.substr(cut) + "reading 2 bytes\n");
}

TEST_F(TapeRuns, SourceInAnotherFolder)
{
	// The temporary file belongs in the source's folder: a stale one there is
	// cleared, one in the current folder is none of the run's business.
	ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("sub/f"), "ZXF1" + th + "abc");
	write_file(at("sub/") + tmpname, "stale");
	write_file(at(tmpname), "not ours");
	run_result r = run_veltrop({"sub/f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("sub/f")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(at("sub")), std::vector<std::string>{"f"});
	EXPECT_EQ(read_file(at(tmpname)), "not ours");

	// An absolute path works the same.
	write_file(at("sub/g"), "ZXF1" + th + "abc");
	r = run_veltrop({at("sub/g")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("sub/g")), expected_plus3(th, "abc"));
}

TEST_F(TapeRuns, StaleTemporaryFile)
{
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string good = "ZXF1" + th + "abc";

	// A run that fails before it makes the temporary file leaves a stale one.
	write_file(at("f"), "ZXF1short");
	write_file(at(tmpname), "stale");
	EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 1);
	EXPECT_EQ(read_file(at(tmpname)), "stale");

	// One that gets as far as making it clears it, whether it fails or not.
	write_file(at("f"), "ZXF1" + th + "a");
	EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 1);
	EXPECT_FALSE(exists(at(tmpname)));

	write_file(at(tmpname), "stale");
	write_file(at("f"), good);
	EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 0);
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(TapeRuns, StaleTemporaryFileInMemory)
{
#ifdef _WIN32
	GTEST_SKIP() << "a POSIX file system in memory";
#else
	// A file system in memory has one machine's locks: a dead run's file
	// there is told from a live one's and cleared.
	struct stat st;
	if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode))
		GTEST_SKIP() << "no /dev/shm here";
	struct folder {
		std::string path;
		~folder() { remove_tree(path); }
	} shm{scratch_dir("/dev/shm")};
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(shm.path + "/f", "ZXF1" + th + "abc");
	write_file(shm.path + "/" + tmpname, "stale");
	run_result r = run_veltrop({"f"}, {.cwd = shm.path});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(shm.path + "/f"), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(shm.path), std::vector<std::string>{"f"});
#endif
}

TEST_F(TapeRuns, ModeAndOwnerKept)
{
#ifdef _WIN32
	GTEST_SKIP() << "Unix modes and owners; WindowsFiles.AttributesAndAclKept has "
	    "those of Windows";
#else
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	for (unsigned mode : {0600u, 0640u, 0755u, 0444u, 02750u, 06755u, 04700u}) {
		SCOPED_TRACE(mode);
		// The last round's file may be read-only to its owner.
		ASSERT_TRUE(unlink(at("f").c_str()) == 0 || errno == ENOENT);
		write_file(at("f"), "ZXF1" + th + "abc", mode);
		// Only root may give a file away; anyone else's stays their own.
		// Giving it away clears the set-id bits, so the mode comes after.
		if (geteuid() == 0) {
			ASSERT_EQ(chown(at("f").c_str(), 1234, 5678), 0);
			ASSERT_EQ(chmod(at("f").c_str(), mode), 0);
		}
		struct stat before, after;
		ASSERT_EQ(stat(at("f").c_str(), &before), 0);
		EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 0);
		ASSERT_EQ(stat(at("f").c_str(), &after), 0);
		EXPECT_EQ(after.st_mode, before.st_mode);
		EXPECT_EQ(after.st_uid, before.st_uid);
		EXPECT_EQ(after.st_gid, before.st_gid);
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	}
	NEEDS(geteuid() == 0, "modes kept, but owner and group only as the user's own: "
		    "giving the file to another owner needs root");
#endif
}

TEST_F(TapeRuns, DatedAfter2038)
{
	// Its times need more than 32 bits, so a build that keeps times in 32
	// bits can't examine it; it must convert like any other.
#ifdef _WIN32
	GTEST_SKIP() << "set with the POSIX utimensat; Windows keeps 64-bit times";
#else
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("f"), "ZXF1" + th + "abc");
	const time_t when = 4102444800;	// the first second of 2100
	const struct timespec times[2] = {{when, 0}, {when, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
	struct stat st;
	ASSERT_EQ(stat(at("f").c_str(), &st), 0);
	if (st.st_mtime != when)
		GTEST_SKIP() << "the file system under " << dir << " can't date a file "
		    "after 2038";
	run_result r = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
#endif
}

TEST_F(TapeRuns, ReplacedByRenameNotInPlace)
{
	// A second link to the source keeps the old bytes: the new file was
	// made beside it and renamed over the path, the old one never rewritten.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("f"), "ZXF1" + th + "abc");
	ASSERT_EQ(link(at("f").c_str(), at("old").c_str()), 0);
	EXPECT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 0);
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	EXPECT_EQ(read_file(at("old")), "ZXF1" + th + "abc");
}

TEST_F(TapeRuns, SymlinkedSource)
{
#ifdef _WIN32
	GTEST_SKIP() << "POSIX symbolic links; WindowsFiles.LinkedSource has those of "
	    "Windows";
#else
	// The file a link leads to is converted in its own folder, where the
	// temporary file goes too; the links stay as they are and keep working.
	ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(at("links").c_str(), 0755), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("real/target"), "ZXF1" + th + "abc", 0640);
	ASSERT_EQ(symlink("../real/target", at("links/f").c_str()), 0);
	ASSERT_EQ(symlink("f", at("links/g").c_str()), 0);	// a chain of two
	for (const char *name : {"links/f", "links/g"}) {
		SCOPED_TRACE(name);
		write_file(at("real/target"), "ZXF1" + th + "abc", 0640);
		run_result r = run_veltrop({name}, {.cwd = dir});
		EXPECT_EQ(r.status, 0) << r.err;
		struct stat st;
		ASSERT_EQ(lstat(at("links/f").c_str(), &st), 0);
		EXPECT_TRUE(S_ISLNK(st.st_mode));
		ASSERT_EQ(stat(at("real/target").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0640u);
		EXPECT_EQ(read_file(at(name)), expected_plus3(th, "abc"));
		EXPECT_EQ(list_dir(at("real")), std::vector<std::string>{"target"});
		EXPECT_EQ(list_dir(at("links")).size(), 2u);
	}
#endif
}

#ifndef _WIN32
// A wrapper command (run_options::prefix) that runs the program with root
// as its root folder: chrooted, in a mount namespace of its own into which
// the system's folders that a program may need are bound, and the program
// itself at /.program. Nothing of it is seen outside, and it all goes with
// the run.
std::vector<std::string> in_own_root(const std::string &root)
{
	return {"unshare", "--mount", "--propagation", "private", "sh", "-ec",
		"r=$1 p=$2; shift 2\n"
		"for d in usr lib lib32 lib64 libx32 bin sbin etc proc dev; do\n"
		"  if [ -L /$d ]; then ln -sfn \"$(readlink /$d)\" \"$r/$d\"\n"
		"  elif [ -d /$d ]; then mkdir -p \"$r/$d\"; mount --rbind /$d \"$r/$d\"; fi\n"
		"done\n"
		": >\"$r/.program\"; mount --bind \"$p\" \"$r/.program\"\n"
		"exec chroot \"$r\" /.program \"$@\"", "sh", root};
}
#endif

TEST_F(TapeRuns, FileInTheRoot)
{
#ifdef _WIN32
	GTEST_SKIP() << "POSIX's one root folder";
#else
	// The folder of /f is /, not the empty name. The run has a root of its
	// own, so that no other run in / can hold the temporary name there.
	NEEDS(geteuid() == 0, "a root of its own (a chroot in a mount namespace) takes root");
	const std::string root = at("root");
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	const run_options own_root{.cwd = dir, .prefix = in_own_root(root)};
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string f = root + "/f";
	write_file(f, "ZXF1" + th + "abc");
	run_result r = run_veltrop({"/f"}, own_root);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
	EXPECT_FALSE(exists(root + "/" + tmpname));

	// What holds the temporary name there is named without a second slash.
	ASSERT_EQ(mkdir((root + "/" + tmpname).c_str(), 0700), 0);
	write_file(f, "ZXF1" + th + "abc");
	r = run_veltrop({"/f"}, own_root);
	EXPECT_EQ(r.status, 1);
	ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(r.err.find("error: ")), "error: couldn't write temporary file\n/" +
	    std::string(tmpname) + " is a folder, which is never removed; remove it to convert "
	    "in this folder\n");
	EXPECT_EQ(read_file(f), "ZXF1" + th + "abc");
#endif
}

TEST_F(TapeRuns, AnyFileName)
{
	// Names in any script, and a path longer than Windows' old limit of 260.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	std::string deep;
	for (int i = 0; i < 6; i++) {
		deep += std::string(50, static_cast<char>('a' + i)) + "/";
		ASSERT_EQ(mkdir(at(deep).c_str(), 0755), 0);
	}
	const std::string names[] = {"\xc3\x91" "and\xc3\xba \xf0\x9d\x84\x9e.qav",
		"\xd0\xb8\xd0\xbc\xd1\x8f", "-f", deep + "f"};
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		write_file(at(name), "ZXF1" + th + "abc");
		run_result r = run_veltrop({name}, {.cwd = dir});
		EXPECT_EQ(r.status, 0) << r.err;
		std::string p3 = expected_plus3(th, "abc");
		EXPECT_EQ(r.out, reports(name, p3));
		EXPECT_EQ(read_file(at(name)), p3);
	}
	EXPECT_EQ(list_dir(at(deep)), std::vector<std::string>{"f"});
}

TEST_F(TapeRuns, ClosedStandardStreams)
{
	// With standard error or output closed, the temporary file must not take
	// their place and get the messages written into it.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	for (bool err : {true, false}) {
		SCOPED_TRACE(err ? "stderr" : "stdout");
#ifdef _WIN32
		if (!err && under_wine())
			GTEST_SKIP() << "wine's C library can't reopen a standard stream that "
			    "a program was started without, as Windows' does";
#endif
		write_file(at("f"), "ZXF1" + th + "abc");
		run_options o{.cwd = dir};
		(err ? o.close_stderr : o.close_stdout) = true;
		EXPECT_EQ(run_veltrop({"f"}, o).status, 0);
		EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
	}
}

TEST_F(TapeRuns, StandardOutputFails)
{
	// A report that cannot be written stops the run before it writes a byte.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(at("f"), "ZXF1" + th + "abc");
	run_result r = run_veltrop({"f"}, {.cwd = dir, .stdout_fails = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: can't write to standard output\n");
	EXPECT_EQ(read_file(at("f")), "ZXF1" + th + "abc");
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(TapeRuns, OptionsToAFullDevice)
{
	// The help and the version are the answer asked for: when they can't
	// be written, that is a failure, not a success with nothing said.
	for (const char *option : {"--version", "--help", "-h"}) {
		SCOPED_TRACE(option);
		run_result r = run_veltrop({option}, {.cwd = dir, .stdout_fails = true});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "error: can't write to standard output\n");
	}
}

TEST_F(TapeRuns, StandardErrorFails)
{
#ifdef _WIN32
	GTEST_SKIP() << "a full device, file size limits and a shell to redirect through are POSIX";
#else
	// The messages can't reach anyone: a full device, or a file that
	// reaches its size limit just at the last line before the replacement.
	// The run fails, with nothing to say it on, and the source as it was.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc";
	const std::string err = at("err");
	// What standard error holds up to that last line, "reading 3 bytes".
	const std::size_t before = display(th).size(), filled = 1000;
	struct {
		const char *name;
		std::vector<std::string> prefix;
	} cases[] = {
		{"a full device", {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full"}},
		{"a file size limit at the last line", {"sh", "-c", "exec prlimit --fsize=" +
			std::to_string(filled + before + 4) + " -- \"$0\" \"$@\" 2>>" + err}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(at("f"), old);
		write_file(err, std::string(filled, '.'));
		run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = c.prefix});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(read_file(at("f")), old);
		remove_tree(err);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(TapeRuns, StandardOutputFailsAtAnyLine)
{
#ifdef _WIN32
	GTEST_SKIP() << "strace fails the writes";
#else
	// The converting line is a write of its own, the header's two lines
	// another; whichever fails, the run stops with the file as it was.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc", out = at("out");
	for (int line = 1; line <= 2; line++) {
		SCOPED_TRACE("write " + std::to_string(line));
		write_file(at("f"), old);
		write_file(out, "");
		run_result r = run_veltrop({"f"}, {.cwd = dir, .stdout_file = out,
		    .prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
			"ASAN_OPTIONS=detect_leaks=0", "-P", out, "-e", "trace=write", "-e",
			"inject=write:error=EIO:when=" + std::to_string(line)}});
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: can't write to standard output\n");
		EXPECT_EQ(read_file(at("f")), old);
		remove_tree(out);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
#endif
}

TEST_F(TapeRuns, StandardOutputGoesAway)
{
#ifdef _WIN32
	GTEST_SKIP() << "runs held step by step are POSIX only";
#else
	// The first line is read, then the reader goes away while the run is
	// held: a tape file's just before it is opened, a headerless file's in
	// its dialogue. A terminal whose other side is closed gives EIO, a pipe
	// is broken; either way the report lines can't be written.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string tape = "ZXF1" + th + "abc", headerless(300, 'd');
	for (bool terminal : {true, false}) {
		for (bool is_tape : {true, false}) {
			SCOPED_TRACE(std::string(terminal ? "terminal, " : "pipe, ") +
			    (is_tape ? "tape file" : "headerless file"));
			const std::string &file = is_tape ? tape : headerless;
			write_file(at("f"), file);
			run_options o{.cwd = dir, .terminal_out = terminal};
			if (is_tape) {
				o.env = {"VELTROP_HOLD=open"};
				o.faults = true;
				o.steps = {{"held before open\n", {}, "\n", true}};
			} else {
				o.steps = {{"Default is (3) CODE\n", {}, "3\n", true},
					{"Start address: ", {}, "0\n"}};
			}
			run_result r = run_veltrop({"f"}, o);
			if (!terminal) {
				EXPECT_EQ(r.out, "\nConverting file: f\n");
			}
			// A broken pipe is a failure to write like any other.
			EXPECT_EQ(r.signal, 0);
			EXPECT_EQ(r.status, 1);
			ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")),
			    "error: can't write to standard output\n");
			EXPECT_EQ(read_file(at("f")), file);
			EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		}
	}
#endif
}

} // namespace
