// SPDX-License-Identifier: MIT
// Tapes taken apart, veltrop --extract: tapes of several files built here
// block by block, each file checked against the conversion of a tape of
// that one file; the names; the loaders made to load from disk; what is
// refused before anything is written; and faults, holds, signals and a
// full disk, after each of which the folder is as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

using namespace std::string_literals;

namespace {

// --- Tapes, written out here on their own ------------------------------------

std::string le(unsigned v, int bytes)
{
	std::string s;
	for (int i = 0; i < bytes; i++)
		s += static_cast<char>(v >> (8 * i) & 0xff);
	return s;
}

// A block's flag, payload and checksum.
std::string body(unsigned flag, const std::string &payload)
{
	std::string b(1, static_cast<char>(flag));
	b += payload;
	unsigned char x = 0;
	for (char c : b)
		x ^= static_cast<unsigned char>(c);
	return b + static_cast<char>(x);
}

std::string tap(const std::string &b) { return le(static_cast<unsigned>(b.size()), 2) + b; }

std::string tap_file(const std::string &th, const std::string &data)
{
	return tap(body(0x00, th)) + tap(body(0xff, data));
}

std::string tzx(const std::string &blocks, unsigned major = 1)
{
	return std::string("ZXTape!\x1a") + static_cast<char>(major) + '\x14' + blocks;
}

std::string standard(const std::string &b)
{
	return "\x10" + le(1000, 2) + le(static_cast<unsigned>(b.size()), 2) + b;
}

std::string turbo(const std::string &b)
{
	return "\x11" + le(2168, 2) + le(667, 2) + le(735, 2) + le(855, 2) + le(1710, 2) +
	    le(3223, 2) + "\x08" + le(1000, 2) + le(static_cast<unsigned>(b.size()), 3) + b;
}

std::string pure_data(const std::string &b)
{
	return "\x14" + le(855, 2) + le(1710, 2) + "\x08" + le(0, 2) +
	    le(static_cast<unsigned>(b.size()), 3) + b;
}

const std::string text_block = "\x30\x04text";
const std::string pure_tone = "\x12" + le(2168, 2) + le(100, 2);

std::string bytes(std::size_t n, unsigned seed = 3)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 13 + seed + i / 251);
	return s;
}

// --- BASIC, for the loaders ----------------------------------------------------

const std::string LOAD = "\xef", CODE = "\xaf", SCREEN = "\xaa", DATA = "\xe4",
		  PRINT = "\xf5", CLEAR = "\xfd", RANDOMIZE = "\xf9", USR = "\xc0",
		  MERGE = "\xd5", Q = "\"";

std::string num(unsigned v)
{
	return std::to_string(v) + "\x0e" + std::string("\0\0", 2) + static_cast<char>(v & 0xff) +
	    static_cast<char>(v >> 8) + '\0';
}

std::string line(unsigned number, const std::string &text)
{
	std::size_t n = text.size() + 1;
	return std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff),
		   static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + text + "\x0d";
}

std::string basic_header(const std::string &name, const std::string &program, unsigned run = 10)
{
	unsigned n = static_cast<unsigned>(program.size());
	return tape_header_bytes(0, name, n, run, n);
}

std::string code_header(const std::string &name, const std::string &data, unsigned at = 32768)
{
	return tape_header_bytes(3, name, static_cast<unsigned>(data.size()), at, 32768);
}

// --- What a run says and leaves ------------------------------------------------

std::string pad(const std::string &s, std::size_t n)
{
	return s.size() < n ? s + std::string(n - s.size(), ' ') : s;
}

// The report line of a file made at path from the tape header th.
std::string made(const std::string &path, const std::string &th)
{
	static const char *const types[] = {"BASIC", "Number array", "Character array", "CODE"};
	unsigned type = static_cast<unsigned char>(th[0]);
	std::string t = type < 4 ? types[type] : "type " + std::to_string(type);
	unsigned length = static_cast<unsigned char>(th[11]) |
	    static_cast<unsigned>(static_cast<unsigned char>(th[12])) << 8;
	std::string n = std::to_string(length);
	return pad(path, 12) + "  " + pad(t, 15) + "  " + th.substr(1, 10) + "  " +
	    std::string(5 - std::min<std::size_t>(5, n.size()), ' ') + n +
	    (length == 1 ? " byte\n" : " bytes\n");
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

// What converting a tape of the one file gives, as the program does it: a
// TZX file, whose turbo blocks hold the most data a file can have.
std::string converted(const std::string &th, const std::string &data)
{
	std::string d = scratch_dir();
	write_file(d + "/one.tzx", tzx(turbo(body(0, th)) + turbo(body(0xff, data))));
	run_result r = run_veltrop({"one.tzx"}, {.cwd = d});
	EXPECT_EQ(r.status, 0) << r.err;
	std::string p3 = read_file(d + "/one.tzx");
	remove_tree(d);
	return p3;
}

struct file_made {
	std::string name;
	std::string th;
	std::string data;
};

using Extract = Scratch;

TEST_F(Extract, EachFileAsTheConversionOfItsOwnTape)
{
	const std::string prog = line(10, PRINT + Q + "HI" + Q);
	const std::string bas = basic_header("hello", prog);
	const std::string screen = code_header("screen", bytes(6912), 16384);
	const std::string code = code_header("code", bytes(300, 5), 40000);
	const std::string nums_data = "\x01\x02\x00"s + bytes(10);
	const std::string nums = tape_header_bytes(1, "nums", 13, 0x8100, 0x8034);
	const std::string chars = tape_header_bytes(2, "chars", 7, 0xc100, 0x8000);
	const std::string chars_data("\x01\x04\x00" "abcd", 7);
	const std::string odd = tape_header_bytes(0xa5, "odd", 2, 1, 2);
	const std::string empty = code_header("empty", "");
	const std::string big = code_header("big", bytes(65535, 9));

	const struct {
		const char *name;
		std::string tape;
		std::vector<file_made> files;
	} rows[] = {
		{"one file: the way to convert and keep the tape", tap_file(bas, prog),
			{{"hello", bas, prog}}},
		{"TAP of a program, a screen and code", tap_file(bas, prog) +
			tap_file(screen, bytes(6912)) + tap_file(code, bytes(300, 5)),
			{{"hello", bas, prog}, {"screen", screen, bytes(6912)},
				{"code", code, bytes(300, 5)}}},
		{"TAP of arrays, any type, no data, empty blocks between",
			le(0, 2) + tap_file(nums, nums_data) + le(0, 2) + tap_file(chars, chars_data) +
			    tap_file(odd, "xy") + tap_file(empty, "") + le(0, 2),
			{{"nums", nums, nums_data}, {"chars", chars, chars_data}, {"odd", odd, "xy"},
				{"empty", empty, ""}}},
		{"TZX of standard, turbo and pure-data blocks, information between",
			tzx(text_block + standard(body(0, bas)) + text_block + turbo(body(0xff, prog)) +
			    turbo(body(0, screen)) + pure_data(body(0xff, bytes(6912))) +
			    pure_data(body(0, code)) + standard(body(0xff, bytes(300, 5))) +
			    standard("") + text_block),
			{{"hello", bas, prog}, {"screen", screen, bytes(6912)},
				{"code", code, bytes(300, 5)}}},
		{"TZX of the most data a block holds", tzx(standard(body(0, big)) +
			turbo(body(0xff, bytes(65535, 9))) + standard(body(0, code)) +
			standard(body(0xff, bytes(300, 5)))),
			{{"big", big, bytes(65535, 9)}, {"code", code, bytes(300, 5)}}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		remove_tree(dir);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		write_file(at("t.tap"), r.tape);
		run_result res = run_veltrop({"-x", "t.tap"}, {.cwd = dir});
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(res.err, "");
		std::string out;
		std::vector<std::string> names = {"t.tap"};
		for (const file_made &f : r.files) {
			out += made(f.name, f.th);
			names.push_back(f.name);
			std::string p3 = expected_plus3(f.th, f.data);
			EXPECT_TRUE(read_file(at(f.name)) == p3) << f.name;
			EXPECT_TRUE(converted(f.th, f.data) == p3) << f.name;
		}
		EXPECT_EQ(res.out, out);
		EXPECT_TRUE(read_file(at("t.tap")) == r.tape);
		EXPECT_EQ(sorted(list_dir(dir)), sorted(names));
	}

	// --extract is the same option.
	remove_tree(dir);
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	write_file(at("t.tap"), tap_file(code, bytes(300, 5)));
	run_result res = run_veltrop({"--extract", "t.tap"}, {.cwd = dir});
	EXPECT_EQ(res.status, 0) << res.err;
	EXPECT_EQ(res.out, made("code", code));
	EXPECT_EQ(read_file(at("code")), expected_plus3(code, bytes(300, 5)));
}

TEST_F(Extract, ManyTapesInOneRun)
{
	// Beside each tape, in the folder of its path as given; a name is
	// given once in the run, whichever folder it is in, so that every
	// file can go on one disk.
	ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
	const std::string prog = line(10, PRINT + Q + "HI" + Q);
	const std::string game = basic_header("game", prog);
	const std::string code = code_header("code", "abc");
	write_file(at("a.tap"), tap_file(game, prog) + tap_file(code, "abc"), 0640);
	write_file(at("sub/b.tap"), tap_file(game, prog) + tap_file(code, "abc"), 0604);
	write_file(at("c.tzx"), tzx(standard(body(0, code)) + standard(body(0xff, "abc"))));
	run_result r = run_veltrop({"-x", "a.tap", "sub/b.tap", "c.tzx"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, made("game", game) + made("code", code) + made("sub/game2", game) +
	    made("sub/code2", code) + made("code3", code));
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "c.tzx", "code", "code3", "game",
	    "sub"}));
	EXPECT_EQ(sorted(list_dir(at("sub"))), sorted({"b.tap", "code2", "game2"}));
	for (const char *name : {"code", "sub/code2", "code3"})
		EXPECT_EQ(read_file(at(name)), expected_plus3(code, "abc")) << name;
	EXPECT_EQ(read_file(at("sub/game2")), expected_plus3(game, prog));
#ifndef _WIN32
	// Each file as open to others as its own tape, within the umask.
	mode_t mask = umask(0);
	umask(mask);
	for (const auto &[name, mode] : {std::pair<const char *, unsigned>{"game", 0640},
	     {"code", 0640}, {"sub/game2", 0604}, {"sub/code2", 0604}, {"code3", 0644}}) {
		struct stat st;
		ASSERT_EQ(stat(at(name).c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, mode & ~mask) << name;
	}
#endif

	// A tape given twice is taken apart twice, under other names.
	ASSERT_EQ(mkdir(at("again").c_str(), 0755), 0);
	write_file(at("again/x.tap"), tap_file(code, "abc"));
	r = run_veltrop({"-x", "x.tap", "./x.tap"}, {.cwd = at("again")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, made("code", code) + made("code2", code));
}

TEST_F(Extract, Names)
{
	// Each row a tape of files with these tape names, and the names they
	// get; the tape is t.tap.
	const std::string ctrl = "\x10\x02" "ab\x16\x01\x02" "c\x80" "d";
	const struct {
		const char *name;
		std::vector<std::string> tape_names;
		std::vector<std::string> names;
	} rows[] = {
		{"folded to small letters, cut to eight", {"Manic Miner", "SCREEN$"},
			{"manicmin", "screen"}},
		{"an extension kept, other dots dropped", {"game.bin", "a.b.c", ".hidden"},
			{"game.bin", "ab.c", "hidden"}},
		{"control codes, their values and tokens left out", {ctrl}, {"abcd"}},
		{"blank and empty names: the tape's name and the place", {"          ", "", "$$$"},
			{"t1", "t2", "t3"}},
		{"a Windows device's name is never given", {"con", "LPT1.txt"}, {"t1", "t2"}},
		{"names on one tape the same", {"code", "code", "CODE", "code2"},
			{"code", "code2", "code3", "code22"}},
		{"the tape's own name", {"t.tap", "T.TAP"}, {"t2.tap", "t3.tap"}},
		{"names the run's temporary files may have", {"tmpqavx.1", "tmpqavx.22"},
			{"tmpqavx2.1", "tmpqavx2.22"}},
		{"numbers that need the name cut", {"abcdefgh", "abcdefgh", "abcdefgh"},
			{"abcdefgh", "abcdefg2", "abcdefg3"}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		remove_tree(dir);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		std::string tape, out;
		std::vector<std::string> files = {"t.tap"};
		for (std::size_t i = 0; i < r.tape_names.size(); i++) {
			std::string th = code_header(r.tape_names[i], "x");
			tape += tap_file(th, "x");
			out += made(r.names[i], th);
			files.push_back(r.names[i]);
		}
		write_file(at("t.tap"), tape);
		run_result res = run_veltrop({"-x", "t.tap"}, {.cwd = dir});
		EXPECT_EQ(res.status, 0) << res.err;
		EXPECT_EQ(res.out, out);
		EXPECT_EQ(sorted(list_dir(dir)), sorted(files));
	}
}

TEST_F(Extract, TakenNamesAreNeverReplaced)
{
	// A name taken in its folder, by a file or anything else, is refused,
	// naming it, before anything is written: the folder stays as it was,
	// the tapes before it in the run included.
	const std::string code = code_header("code", "abc");
	const std::string game = code_header("game", "xyz");
	write_file(at("a.tap"), tap_file(game, "xyz"));
	write_file(at("b.tap"), tap_file(game, "xyz") + tap_file(code, "abc"));
	struct {
		const char *name;
		std::vector<std::string> args;
		std::string taken;
		bool folder;
	} rows[] = {
		{"a file", {"b.tap"}, "code", false},
		{"a folder", {"b.tap"}, "code", true},
		{"on the second tape", {"a.tap", "b.tap"}, "code", false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		if (r.folder)
			ASSERT_EQ(mkdir(at(r.taken).c_str(), 0755), 0);
		else
			write_file(at(r.taken), "mine");
		std::vector<std::string> before = sorted(list_dir(dir));
		std::vector<std::string> args = {"-x"};
		args.insert(args.end(), r.args.begin(), r.args.end());
		run_result res = run_veltrop(args, {.cwd = dir});
		EXPECT_EQ(res.status, 1);
		EXPECT_EQ(res.out, "");
		EXPECT_EQ(res.err, "error: ./" + r.taken + " is there already; nothing is ever "
		    "replaced, so b.tap is not taken apart: move that file away first\n");
		EXPECT_EQ(sorted(list_dir(dir)), before);
		if (!r.folder) {
			EXPECT_EQ(read_file(at(r.taken)), "mine");
		}
		remove_tree(at(r.taken));
	}
}

TEST_F(Extract, LoadersLoadFromDisk)
{
	// pasmo --tapbas writes a loader that loads its code by an empty name;
	// on disk it loads the code's file by its name. The code is named for
	// the tape, so it can't keep its name beside it.
	auto pasmo = [](const std::string &name) {
		return line(10, CLEAR + num(39999)) + line(20, "\xf4" + num(23610) + "," + num(255)) +
		    line(30, LOAD + Q + name + Q + CODE) + line(40, RANDOMIZE + USR + num(40000));
	};
	const std::string loader = basic_header("loader", pasmo(""));
	const std::string code = code_header("p.tap", "\x3e\x02\xc9", 40000);
	write_file(at("p.tap"), tap_file(loader, pasmo("")) + tap_file(code, "\x3e\x02\xc9"));
	run_result r = run_veltrop({"-x", "p.tap"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::string named = basic_header("loader", pasmo("p2.tap"));
	EXPECT_EQ(r.out, made("loader", named) + "\tline 30 now loads \"p2.tap\"\n" +
	    made("p2.tap", code));
	EXPECT_EQ(read_file(at("loader")), expected_plus3(named, pasmo("p2.tap")));
	EXPECT_EQ(read_file(at("p2.tap")), expected_plus3(code, "\x3e\x02\xc9"));

	// Every LOAD by an empty name, each given the next file of its kind;
	// a LOAD by a name reads past the file of that name.
	auto many = [](const std::string &a, const std::string &b, const std::string &c) {
		return line(10, LOAD + Q + a + Q + SCREEN) + line(20, LOAD + Q + "skip" + Q + CODE +
		    ":" + LOAD + Q + b + Q + CODE) + line(30, LOAD + Q + c + Q + DATA + "a()");
	};
	const std::string screen = code_header("Screen", bytes(6912), 16384);
	const std::string skip = code_header("skip", "1");
	const std::string main = code_header("main", "2");
	const std::string nums = tape_header_bytes(1, "", 3, 0x8100, 0);
	write_file(at("m.tap"), tap_file(basic_header("Many", many("", "", "")), many("", "", "")) +
	    tap_file(screen, bytes(6912)) + tap_file(skip, "1") + tap_file(main, "2") +
	    tap_file(nums, "\x01\x00\x00"s));
	r = run_veltrop({"-x", "m.tap"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	const std::string many_named = basic_header("Many", many("screen", "main", "m5"));
	EXPECT_EQ(r.out, made("many", many_named) + "\tline 10 now loads \"screen\"\n"
	    "\tline 20 now loads \"main\"\n\tline 30 now loads \"m5\"\n" + made("screen", screen) +
	    made("skip", skip) + made("main", main) + made("m5", nums));
	EXPECT_EQ(read_file(at("many")), expected_plus3(many_named, many("screen", "main", "m5")));

	// A loader that can't be told what it loads is kept as it is, with a
	// warning; the run still succeeds. One with no LOAD "" needs nothing.
	const std::string plain = line(10, PRINT + "1");
	const struct {
		const char *name;
		std::string program;
		std::string rest;
		std::string warning;
	} kept[] = {
		{"a LOAD \"\" with no file after it", line(20, LOAD + Q + Q + CODE), "",
			"line 20 loads CODE by an empty name, and no file is left after it on the "
			"tape"},
		{"a LOAD \"\" CODE whose next file is a program",
			line(20, LOAD + Q + Q + CODE), tap_file(basic_header("p", plain), plain),
			"line 20 loads CODE by an empty name, but the next file on the tape, ./p, is "
			"BASIC"},
		{"a MERGE before it loses the place", line(5, MERGE + Q + Q) +
			line(20, LOAD + Q + Q + CODE), tap_file(code_header("c", "1"), "1"),
			"line 20 loads by an empty name, and line 5 before it reads the tape with "
			"MERGE or VERIFY, so which file it loads can't be told"},
		{"a line cut short", "\x00\x0a\x09\x00\xef"s, "",
			"its line 10, at offset 0, can't be read as BASIC (it runs past the program's "
			"end)"},
		{"no LOAD \"\" at all", plain, tap_file(code_header("c", "1"), "1"), ""},
	};
	for (const auto &k : kept) {
		SCOPED_TRACE(k.name);
		remove_tree(dir);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		const std::string h = basic_header("l", k.program);
		write_file(at("k.tap"), tap_file(h, k.program) + k.rest);
		r = run_veltrop({"-x", "k.tap"}, {.cwd = dir});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, k.warning.empty() ? "" : "warning: ./l is kept as it is, loading "
		    "from the tape: " + k.warning + "\n");
		EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), made("l", h));
		EXPECT_EQ(read_file(at("l")), expected_plus3(h, k.program));
	}
}

TEST_F(Extract, RefusedBeforeAnythingIsWritten)
{
	// What is no plain file is listed, block by block, and nothing is made;
	// a good tape given before it is not taken apart either.
	const std::string code = code_header("code", "abc");
	const std::string good = tap_file(code, "abc");
	std::string bad_sum = tap(body(0xff, "abc"));
	bad_sum[4] ^= 1;
	const std::string header_line = "header: CODE \"code      \", 3 bytes";
	// An inlay picture that takes the tape past the most that is read.
	const std::string too_long = tzx(standard(body(0, code)) + standard(body(0xff, "abc")) +
	    "\x35" + "Picture         " + le(1048577, 4) + bytes(1048577));
	const struct {
		const char *name;
		std::string tape;
		std::string err;
	} rows[] = {
		{"a custom loader's block with no header", good + tap(body(0xff, "xyz")),
			"error: t is a TAP file whose data block at offset 28 has no header before "
			"it, so it can't be taken apart; its blocks:\n"
			"\t       0  " + header_line + "\n"
			"\t      21  data: 3 bytes\n"
			"\t      28  data with no header before it: 3 bytes\n"},
		{"a header with no data", tap(body(0, code)) + good,
			"error: t is a TAP file whose header at offset 0 has no data block after it, "
			"so it can't be taken apart; its blocks:\n"
			"\t       0  " + header_line + ", with no data block after it\n"
			"\t      21  " + header_line + "\n"
			"\t      42  data: 3 bytes\n"},
		{"a failing checksum", tap(body(0, code)) + bad_sum,
			"error: t is a TAP file whose block at offset 21 fails its checksum, so it "
			"can't be taken apart; its blocks:\n"
			"\t       0  " + header_line + ", with no data block after it\n"
			"\t      21  fails its checksum: flag 0xff, 3 bytes\n"},
		{"a block of another flag", good + tap(body(0x42, "xy")),
			"error: t is a TAP file whose block at offset 28 (flag 0x42, 2 bytes) is "
			"neither the header nor the data of a Spectrum file, so it can't be taken "
			"apart; its blocks:\n"
			"\t       0  " + header_line + "\n"
			"\t      21  data: 3 bytes\n"
			"\t      28  neither header nor data: flag 0x42, 2 bytes\n"},
		{"data of another length", tap_file(code, "abcd"),
			"error: t is a TAP file whose header at offset 0 gives 3 bytes of data, but "
			"the data block at offset 21 holds 4, so it can't be taken apart; its "
			"blocks:\n"
			"\t       0  " + header_line + "\n"
			"\t      21  data: 4 bytes, though its header says 3\n"},
		{"a pure tone: a custom loader", tzx(standard(body(0, code)) + pure_tone +
			standard(body(0xff, "abc")) + text_block),
			"error: t is a TZX file with a pure tone block (0x12) at offset 34: a custom "
			"loader or a recording, not plain Spectrum files, so it can't be taken "
			"apart; its blocks:\n"
			"\t      10  standard speed data, " + header_line + "\n"
			"\t      34  pure tone (0x12): no plain data, a custom loader or a recording\n"
			"\t      39  standard speed data, data: 3 bytes\n"
			"\t      49  text description (0x30), passed over\n"},
		{"a direct recording", tzx("\x15" + le(79, 2) + le(0, 2) + "\x08" + le(2, 3) + "ab"),
			"error: t is a TZX file with a direct recording block (0x15) at offset 10: a "
			"custom loader or a recording, not plain Spectrum files, so it can't be "
			"taken apart; its blocks:\n"
			"\t      10  direct recording (0x15): no plain data, a custom loader or a "
			"recording\n"},
		{"no file at all", tzx(text_block + standard("")),
			"error: t is a TZX file holding no Spectrum file, so it can't be taken apart; "
			"its blocks:\n"
			"\t      10  text description (0x30), passed over\n"
			"\t      16  standard speed data, empty, passed over\n"},
		{"a one-byte block", good + tap("\xff"),
			"error: t is a TAP file whose block at offset 28 is too short to hold a flag "
			"and a checksum, so it can't be taken apart; its blocks:\n"
			"\t       0  " + header_line + "\n"
			"\t      21  data: 3 bytes\n"
			"\t      28  one byte, too short to hold a flag and a checksum\n"},
		{"a TZX file of version 2", tzx(standard(body(0, code)), 2),
			"error: t is a TZX file of version 2.20; only version 1 can be read\n"},
		{"a tape cut short", good.substr(0, 25),
			"error: t is a TAP file whose block at offset 21 runs past the end of the "
			"file: it takes 7 bytes, and 4 are left\n"},
		{"a TZX header cut short", "ZXTape!\x1a\x01",
			"error: t is a TZX file whose header is cut short: it takes 10 bytes, and the "
			"file holds 9\n"},
		{"longer than a tape image is read", too_long,
			"error: t is a TZX file of " + std::to_string(too_long.size()) + " bytes; only "
			"tape images of up to 1048576 bytes can be read\n"},
		{"a QAV file", "ZXF1" + code + "abc",
			"error: t is no tape image: only TAP and TZX files can be taken apart\n"},
		{"an empty file", "",
			"error: t is no tape image: only TAP and TZX files can be taken apart\n"},
	};
	write_file(at("good.tap"), good);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(at("t"), r.tape);
		for (bool second : {false, true}) {
			std::vector<std::string> args = {"-x", "t"};
			if (second)
				args = {"-x", "good.tap", "t"};
			run_result res = run_veltrop(args, {.cwd = dir});
			EXPECT_EQ(res.status, 1);
			EXPECT_EQ(res.out, "");
			EXPECT_EQ(res.err, r.err);
			EXPECT_EQ(sorted(list_dir(dir)), sorted({"good.tap", "t"}));
			EXPECT_TRUE(read_file(at("t")) == r.tape);
		}
	}
}

TEST_F(Extract, CommandLine)
{
	// --extract alone is a wrong command line; a tape it can't open, or
	// that is no file, is refused before anything is written.
	const std::string usage = "\nveltrop - qav tape file to Spectrum +3 converter\n"
	    "Usage: veltrop file\n\nBy the veltrop developers; the file is converted in place.\n\n";
	for (const char *option : {"-x", "--extract"}) {
		SCOPED_TRACE(option);
		run_result r = run_veltrop({option}, {.cwd = dir});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, usage);
	}
	// A file named like the option is given by its path, and converted.
	const std::string code = code_header("code", "abc");
	write_file(at("-x"), tap_file(code, "abc"));
	run_result r = run_veltrop({"./-x"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("-x")), expected_plus3(code, "abc"));

	write_file(at("t.tap"), tap_file(code, "abc"));
	ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
#ifdef _WIN32
	const int no_such_file = 2;	// ERROR_FILE_NOT_FOUND
#else
	const int no_such_file = ENOENT;
#endif
	r = run_veltrop({"-x", "t.tap", "missing.tap"}, {.cwd = dir});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, std::string(VELTROP_BIN) + ": can't open missing.tap\n\n" +
	    system_error_text(no_such_file) + "\n");
#ifndef _WIN32
	r = run_veltrop({"-x", "t.tap", "folder"}, {.cwd = dir});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: folder is not a regular file\n");
#endif
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"-x", "folder", "t.tap"}));
}

TEST_F(Extract, Bounds)
{
	// More files than one run makes are refused before anything is
	// written. A file of no data takes 25 bytes of a TAP file, so two
	// tapes hold one file too many.
	std::string tape;
	const std::string unnamed = tape_header_bytes(3, "", 0, 0, 0);
	for (int i = 0; i < 32769; i++)
		tape += tap_file(unnamed, "");
	write_file(at("a.tap"), tape);
	write_file(at("b.tap"), tape.substr(0, 25 * 32768));
	run_result r = run_veltrop({"-x", "a.tap", "b.tap"}, {.cwd = dir, .timeout = 120});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: the tapes hold more than 65536 files, the most one run makes: "
	    "take them apart in several runs\n");
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "b.tap"}));

	// And tapes in more folders than one run works in.
	std::vector<std::string> args = {"-x"};
	const std::string one = tap_file(code_header("c", "1"), "1");
	for (int i = 0; i <= 1000; i++) {
		std::string d = "d" + std::to_string(i);
		ASSERT_EQ(mkdir(at(d).c_str(), 0755), 0);
		write_file(at(d + "/t.tap"), one);
		args.push_back(d + "/t.tap");
	}
	r = run_veltrop(args, {.cwd = dir, .timeout = 120});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: d1000/t.tap lies in one folder too many: one run takes apart "
	    "tapes in at most 1000 folders\n");
	for (int i = 0; i <= 1000; i++)
		ASSERT_EQ(list_dir(at("d" + std::to_string(i))), std::vector<std::string>{"t.tap"});
}

// --- Faults, holds, signals, a full disk ----------------------------------------

// An error as each platform has it: errno, or a Win32 error code.
#ifdef _WIN32
#define ERR(posix, windows) (windows)
#else
#define ERR(posix, windows) (posix)
#endif

// A tape of three files, and what each of them is to be.
struct three_files {
	std::string th[3], data[3];
	std::string tape;
	std::string made(int i) const { return expected_plus3(th[i], data[i]); }
};

three_files three()
{
	three_files t;
	const char *names[] = {"one", "two", "three"};
	for (int i = 0; i < 3; i++) {
		t.data[i] = bytes(700 + 100 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
		t.th[i] = code_header(names[i], t.data[i]);
		t.tape += tap_file(t.th[i], t.data[i]);
	}
	return t;
}

const char *const three_names[] = {"one", "two", "three"};

TEST_F(Extract, FailuresLeaveTheFolderAsItWas)
{
	// Each operation of the file layer fails, at one file or another:
	// one message, status 1, and the folder holds the tape alone again,
	// files already named taken back.
	const three_files t = three();
	const struct {
		const char *op;
		int code;
		unsigned from;
		std::string before;	// the message, before the system's reason
		std::string after;	// and after it
	} faults[] = {
		{"open", ERR(EACCES, ERROR_ACCESS_DENIED), 1,
			std::string(VELTROP_FAULTS_BIN) + ": can't open a.tap\n\n", "\n"},
		{"read", ERR(EIO, ERROR_IO_DEVICE), 1, "error: can't read a.tap: ", "\n"},
		{"lock", ERR(ENOLCK, ERROR_LOCK_VIOLATION), 1, "error: can't lock the folder .: ",
			"\n"},
		{"create", ERR(ENOSPC, ERROR_DISK_FULL), 1, "error: couldn't write temporary file "
			"./tmpqavx.1\ncan't write in the folder .: ", "\n"},
		{"create", ERR(ENOSPC, ERROR_DISK_FULL), 3, "error: couldn't write temporary file "
			"./tmpqavx.3\ncan't write in the folder .: ", "\n"},
		{"write", ERR(ENOSPC, ERROR_DISK_FULL), 1, "error: error in writing file\ncan't "
			"write in the folder .: ", "\n"},
		{"write", ERR(EIO, ERROR_IO_DEVICE), 4, "error: error in writing file\ncan't "
			"write in the folder .: ", "\n"},
		{"rename", ERR(EIO, ERROR_IO_DEVICE), 1, "error: can't give ./one its name: ",
			"\n"},
		{"rename", ERR(EIO, ERROR_IO_DEVICE), 3, "error: can't give ./three its name: ",
			"\n"},
#ifdef _WIN32
		// Each file is flushed as it is written, and stays open, renamed
		// by its handle, until every name is given.
		{"sync", ERROR_IO_DEVICE, 2, "error: can't flush ./tmpqavx.2 to disk: ", "\n"},
		{"folder_sync", ERROR_IO_DEVICE, 1, "error: can't flush the folder . to disk: ",
			"; the files made are removed again\n"},
		{"close", ERROR_IO_DEVICE, 2, "error: can't close ./two: ",
			"; the files made are removed again\n"},
#else
		// All go on the disk at once, and the folder is flushed before
		// the names are given, and after.
		{"mode", EIO, 2, "error: can't set the permissions of ./tmpqavx.2: ", "\n"},
		{"close", EIO, 2, "error: error in writing file\ncan't write in the folder .: ",
			"\n"},
		{"sync", EIO, 1, "error: can't flush the files made in . to disk: ", "\n"},
		{"folder_sync", EIO, 1, "error: can't flush the files made in . to disk: ", "\n"},
		{"folder_sync", EIO, 2, "error: can't flush the folder . to disk: ",
			"; the files made are removed again\n"},
#endif
	};
	for (const auto &f : faults) {
		std::string hook = "VELTROP_FAULT=" + std::string(f.op) + ":" +
		    std::to_string(f.code) + ":" + std::to_string(f.from);
		SCOPED_TRACE(hook);
		write_file(at("a.tap"), t.tape);
		run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir, .env = {hook},
		    .faults = true});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, f.before + system_error_text(f.code) + f.after);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"a.tap"});
		EXPECT_TRUE(read_file(at("a.tap")) == t.tape);
	}
}

TEST_F(Extract, ReportThatCantReachAnyoneIsAFailure)
{
	// Standard output takes no writes: the report is lost, so nothing of
	// the run is kept.
	const three_files t = three();
	write_file(at("a.tap"), t.tape);
	run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir, .stdout_fails = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: can't write to standard output\n");
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"a.tap"});
	EXPECT_TRUE(read_file(at("a.tap")) == t.tape);
}

// The test build held before the first of the renames, which all come
// after every file is written and on the disk, while act runs.
run_result held_at_rename(const std::string &cwd, std::function<void()> act)
{
	return run_veltrop({"-x", "a.tap"}, {.cwd = cwd, .env = {"VELTROP_HOLD=rename"},
	    .faults = true, .steps = {{"held before rename\n", act, "\n"}}});
}

TEST_F(Extract, NameTakenMeanwhileIsLeftAlone)
{
	// Another program makes a file at one of the names between the check
	// and the commit: it stays as it is, and nothing of the run is kept.
	const three_files t = three();
	write_file(at("a.tap"), t.tape);
	run_result r = held_at_rename(dir, [&] {
		ASSERT_TRUE(exists(at("tmpqavx.1")) && exists(at("tmpqavx.3")));
		write_file(at("two"), "theirs");
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "held before rename\nerror: ./two was made by another program while "
	    "the tapes were taken apart; it is left as it is, and nothing of this run is "
	    "kept\n");
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "two"}));
	EXPECT_EQ(read_file(at("two")), "theirs");
}

#ifndef _WIN32
bool have(const char *tool)
{
	return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#endif

TEST_F(Extract, TemporaryFileReplacedMeanwhileIsLeftAlone)
{
	// Another program puts its own file at a temporary name, before the
	// names are checked or in the instant before the rename: it is never
	// kept under the name, nor removed. Found before the names are given,
	// as strace shows, no name is given at all, not even for a moment.
#ifdef _WIN32
	GTEST_SKIP() << "on Windows nobody else may open the run's temporary files";
#else
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const three_files t = three();
	for (const char *op : {"sync", "rename"}) {
		SCOPED_TRACE(op);
		remove_tree(dir);
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
		write_file(at("a.tap"), t.tape);
		std::string held = "held before " + std::string(op) + "\n";
		run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir,
		    .prefix = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o",
			at("trace"), "-e", "trace=rename,renameat,renameat2,link,linkat"},
		    .env = {"VELTROP_HOLD=" + std::string(op)}, .faults = true,
		    .steps = {{held, [&] {
			write_file(at("theirs"), "theirs");
			ASSERT_EQ(rename(at("theirs").c_str(), at("tmpqavx.2").c_str()), 0);
		}, "\n"}}});
		std::string trace = read_file(at("trace"));
		std::remove(at("trace").c_str());
		if (std::strcmp(op, "sync") == 0) {
			EXPECT_EQ(trace.find("tmpqavx"), std::string::npos) << trace;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, held + "error: the temporary file ./tmpqavx.2 was replaced by "
		    "another program; nothing is made\n");
		EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "tmpqavx.2"}));
		EXPECT_EQ(read_file(at("tmpqavx.2")), "theirs");
	}
#endif
}

TEST_F(Extract, LeftoverTemporaryNamesArePassedOver)
{
	// A name another run left (killed, or cut off by a power cut) is never
	// touched; the run takes the next.
	const three_files t = three();
	write_file(at("a.tap"), t.tape);
	write_file(at("tmpqavx.1"), "left");
	write_file(at("tmpqavx.3"), "left");
	run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "one", "three", "tmpqavx.1",
	    "tmpqavx.3", "two"}));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(read_file(at(three_names[i])), t.made(i));
	EXPECT_EQ(read_file(at("tmpqavx.1")), "left");
}

#ifndef _WIN32
// Whether the kernel shows a request for the folder's lock waiting, as
// /proc/locks lists those ("N: -> FLOCK ... maj:min:inode ..."); looked
// for until the run is seen there, or for 30 seconds.
bool lock_waited_for(const std::string &folder)
{
	struct stat st;
	if (stat(folder.c_str(), &st) != 0)
		return false;
	const std::string inode = ":" + std::to_string(st.st_ino) + " ";
	for (int i = 0; i < 3000; i++) {
		std::string locks = read_file("/proc/locks");
		for (std::size_t at = 0; (at = locks.find("-> FLOCK", at)) != std::string::npos; at++) {
			std::size_t end = locks.find('\n', at);
			if (locks.substr(at, end - at).find(inode) != std::string::npos)
				return true;
		}
		usleep(10000);
	}
	return false;
}

TEST_F(Extract, WaitsAloudForTheFolderLockThenChecksTheNames)
{
	// Another run holds the folder's lock: the run says so and waits. The
	// names are looked at again once it has the lock, before anything is
	// written, since the other run may have made one of them.
	const three_files t = three();
	write_file(at("a.tap"), t.tape);
	int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(lock, -1);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	const std::string waiting = "waiting for another conversion in . to finish\n";
	run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir, .steps = {{waiting, [&] {
		// The lock is let go only once the run is seen waiting for it.
		EXPECT_TRUE(lock_waited_for(dir)) << "the run did not wait for the lock";
		write_file(at("three"), "theirs");
		close(lock);
	}, ""}}});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, waiting + "error: ./three is there already; nothing is ever replaced, "
	    "so a.tap is not taken apart: move that file away first\n");
	EXPECT_EQ(sorted(list_dir(dir)), sorted({"a.tap", "three"}));

	// A name taken already is found before the lock is waited for.
	lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	r = run_veltrop({"-x", "a.tap"}, {.cwd = dir, .timeout = 10});
	close(lock);
	EXPECT_EQ(r.signal, 0) << "it waited for the lock";
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: ./three is there already; nothing is ever replaced, so a.tap "
	    "is not taken apart: move that file away first\n");
}

TEST_F(Extract, FoldersAreLockedInOneOrder)
{
	// Runs that take apart tapes in the same folders, given in any order,
	// lock them in the order of the folders' identity: a run waits for a
	// folder only while it holds none that comes after it, so that two
	// runs can never each hold what the other waits for.
	ASSERT_EQ(mkdir(at("p").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(at("q").c_str(), 0755), 0);
	struct stat p, q;
	ASSERT_EQ(stat(at("p").c_str(), &p), 0);
	ASSERT_EQ(stat(at("q").c_str(), &q), 0);
	const std::string first = p.st_ino < q.st_ino ? "p" : "q";
	const std::string last = p.st_ino < q.st_ino ? "q" : "p";
	write_file(at(first + "/f.tap"), tap_file(code_header("f", "1"), "1"));
	write_file(at(last + "/l.tap"), tap_file(code_header("l", "2"), "2"));
	int lock = open(at(first).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_NE(lock, -1);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	const std::string waiting = "waiting for another conversion in " + first + " to finish\n";
	run_result r = run_veltrop({"-x", last + "/l.tap", first + "/f.tap"}, {.cwd = dir,
	    .steps = {{waiting, [&] {
		int other = open(at(last).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "it holds " << last <<
		    " while it waits for " << first;
		close(other);
		close(lock);
	}, ""}}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, waiting);
	EXPECT_EQ(read_file(at(first + "/f")), expected_plus3(code_header("f", "1"), "1"));
	EXPECT_EQ(read_file(at(last + "/l")), expected_plus3(code_header("l", "2"), "2"));
}

TEST_F(Extract, SignalsTakeBackOrFinish)
{
	// Until the first name is given, a signal takes every file of the run
	// back and ends it as the signal would; from then on the run finishes.
	// SIGKILL, like a power cut, leaves temporary files, but never a name
	// holding less than the whole file.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const three_files t = three();
	const struct {
		const char *name;
		hold_point at;
		bool finishes;
	} points[] = {
		{"writing the first file", {"write", {SYS_write}, 1, dir + "/tmpqavx.1"}, false},
		{"writing the last file", {"write", {SYS_write}, 2, dir + "/tmpqavx.3"}, false},
		{"putting them on the disk", {"syncfs", {SYS_syncfs}, 1}, false},
		{"giving the first name", {"renameat2", {SYS_renameat2}, 1}, true},
		{"giving the last name", {"renameat2", {SYS_renameat2}, 3}, true},
		{"syncing the folder", {"fsync", {SYS_fsync}, 2, dir}, true},
	};
	for (const auto &p : points) {
		for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
			SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(sig));
			remove_tree(dir);
			ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
			write_file(at("a.tap"), t.tape);
			hold_point h = p.at;
			h.act = [&](int pid) { ASSERT_EQ(kill(pid, sig), 0); };
			run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = dir, .hold = h});
			std::vector<std::string> left = list_dir(dir);
			if (sig == SIGKILL) {
				EXPECT_EQ(r.signal, SIGKILL);
				for (int i = 0; i < 3; i++) {
					if (exists(at(three_names[i]))) {
						EXPECT_TRUE(read_file(at(three_names[i])) == t.made(i))
						    << three_names[i] << " is not whole";
					}
				}
				continue;
			}
			if (p.finishes) {
				EXPECT_EQ(r.signal, 0);
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(sorted(left), sorted({"a.tap", "one", "three", "two"}));
				for (int i = 0; i < 3; i++)
					EXPECT_TRUE(read_file(at(three_names[i])) == t.made(i));
			} else {
				EXPECT_EQ(r.signal, sig) << r.err;
				EXPECT_EQ(left, std::vector<std::string>{"a.tap"});
			}
		}
	}
}

// The steps that put files on the disk and give them their names, as
// strace sees a run taking a.tap apart in the folder.
std::vector<std::string> disk_steps(const std::string &folder, const std::string &trace_at,
    const std::string &fault = "")
{
	run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = folder, .prefix = {"strace", "-f",
	    "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", trace_at, "-e",
	    "trace=write,close,fsync,syncfs,rename,renameat,renameat2,link,linkat,unlinkat"},
	    .env = {"VELTROP_FAULT=" + fault}, .faults = !fault.empty()});
	EXPECT_EQ(r.status, fault.empty() ? 0 : 1) << r.err;
	std::string trace = read_file(trace_at);
	std::remove(trace_at.c_str());
	std::vector<std::string> steps;
	for (std::size_t i = 0; i < trace.size();) {
		std::size_t end = trace.find('\n', i);
		std::string l = trace.substr(i, end - i);
		i = end == std::string::npos ? trace.size() : end + 1;
		std::size_t call = l.find_first_not_of("0123456789 ");
		if (call == std::string::npos)
			continue;
		l = l.substr(call);
		for (const char *c : {"syncfs(", "fsync(", "renameat2(", "rename(", "renameat(",
			 "link(", "linkat(", "unlinkat("})
			if (l.rfind(c, 0) == 0)
				steps.push_back(l.substr(0, l.find('(')) +
				    (l.find("RENAME_NOREPLACE") != std::string::npos ? " noreplace" : ""));
	}
	return steps;
}

TEST_F(Extract, OnTheDiskBeforeTheNames)
{
	// The order of the steps, as strace sees them: every file written and
	// closed, all of them put on the disk, then each given its name in a
	// step that can't replace a file, then the folder flushed; when a name
	// can't be given, those given already are taken back and the folder
	// flushed again, so that none comes back after a power cut. The
	// kernel's own file systems put all on the disk at once, and the
	// folder is flushed before the names as well; through FUSE (bindfs
	// here) a sync of all reaches no daemon, so each file is synced.
	NEEDS(have("strace"), "strace is missing; scripts/install-deps test installs it, as root");
	const three_files t = three();
	write_file(at("a.tap"), t.tape);
	EXPECT_EQ(disk_steps(dir, at("trace")), (std::vector<std::string>{"syncfs", "fsync",
	    "renameat2 noreplace", "renameat2 noreplace", "renameat2 noreplace", "fsync"}));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(read_file(at(three_names[i])), t.made(i));
	remove_tree(dir);
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	write_file(at("a.tap"), t.tape);
	EXPECT_EQ(disk_steps(dir, at("trace"), "rename:5:3"), (std::vector<std::string>{"syncfs",
	    "fsync", "renameat2 noreplace", "renameat2 noreplace", "unlinkat", "unlinkat",
	    "unlinkat", "fsync"}));
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"a.tap"});

	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("bindfs"), "bindfs is missing; scripts/install-deps race installs it, as root");
	ASSERT_TRUE(mount_view(at("real"), at("view")));
	unmount guard{at("view")};
	write_file(at("view/a.tap"), t.tape);
	// bindfs takes no flags to a rename: a second link, then the first
	// let go.
	EXPECT_EQ(disk_steps(at("view"), at("trace")), (std::vector<std::string>{"fsync", "fsync",
	    "fsync", "renameat2 noreplace", "linkat", "unlinkat", "renameat2 noreplace", "linkat",
	    "unlinkat", "renameat2 noreplace", "linkat", "unlinkat", "fsync"}));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(read_file(at("real/") + three_names[i]), t.made(i));
	EXPECT_EQ(sorted(list_dir(at("real"))), sorted({"a.tap", "one", "two", "three"}));
}

TEST_F(Extract, FullDisk)
{
	// A file system that fills up on the way: the files made so far are
	// taken back, and the space is free again.
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a small tmpfs takes root";
	std::string m = at("small");
	ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
	if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=100k") != 0) {
		const char *ci = std::getenv("CI");
		if (ci != nullptr && std::string(ci) == "true")
			FAIL() << "can't mount a tmpfs: " << std::strerror(errno);
		GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
	}
	std::string tape;
	std::vector<std::string> ths;
	for (int i = 0; i < 3; i++) {
		ths.push_back(code_header("big" + std::to_string(i), bytes(20000)));
		tape += tap_file(ths.back(), bytes(20000));
	}
	write_file(m + "/a.tap", tape);
	run_result r = run_veltrop({"-x", "a.tap"}, {.cwd = m});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: error in writing file\ncan't write in the folder .: " +
	    system_error_text(ENOSPC) + "\n");
	EXPECT_EQ(list_dir(m), std::vector<std::string>{"a.tap"});
	EXPECT_TRUE(read_file(m + "/a.tap") == tape);
	// With the room, the same run makes them all.
	ASSERT_EQ(mount("tmpfs", m.c_str(), "tmpfs", MS_REMOUNT, "size=200k"), 0);
	r = run_veltrop({"-x", "a.tap"}, {.cwd = m});
	EXPECT_EQ(r.status, 0) << r.err;
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(read_file(m + "/big" + std::to_string(i)) ==
		    expected_plus3(ths[static_cast<std::size_t>(i)], bytes(20000)));
	ASSERT_EQ(umount(m.c_str()), 0);
}
#endif

}	// namespace
