// SPDX-License-Identifier: MIT
// Headerless sources: the console dialogue driven through a pipe, and what
// the console is shown when standard output or error is a terminal.

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string menu =
    "What type should it be ?:\n\t0=BASIC\n\t1=Number Array\n"
    "\t2=Chr. Array\n\t3=CODE\nDefault is (3) CODE\n";
const std::string invalid = "Invalid type, using type 3\n";
const std::string converting = "\nConverting file: f\n";

std::string bytes(std::size_t n, unsigned seed = 1)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 31 + seed);
	return s;
}

// A header built for a headerless file: its name is ten zero bytes.
std::string built(std::uint8_t type, std::size_t length, unsigned p1, unsigned p2)
{
	std::string th = tape_header_bytes(type, "", static_cast<unsigned>(length), p1, p2);
	th.replace(1, 10, std::string(10, '\0'));
	return th;
}

struct row {
	std::string name;
	std::string file;
	std::string input;
	int status;
	std::string out;
	std::string err;
	std::optional<std::string> after;	// nothing: unchanged
	std::string endless;			// input without end, after input
};

// The dialogue up to the type's section heading.
std::string asked(std::uint8_t type, std::size_t size, const std::string &note = "")
{
	std::string s = "f is not a QAV file\n" + menu + note +
	    "Making header for file: f with length = " + std::to_string(size) + "\n";
	if (type == 0)
		s += "BASIC file:\n";
	if (type == 3)
		s += "CODE file:\n";
	return s;
}

// The prompts of a type's whole dialogue; each has no line end.
std::string prompts(std::uint8_t type)
{
	return type == 0 ? "AUTO-Line: BAS-Length: " : type == 3 ? "Start address: " : "";
}

// A conversion whose answers build the header th.
row converts(const std::string &name, const std::string &file, const std::string &input,
    const std::string &th, const std::string &note = "")
{
	std::string p3 = expected_plus3(th, file);
	std::size_t len = file.size();
	return {name, file, input, 0, reports("f", p3),
		asked(static_cast<std::uint8_t>(th[0]), len, note) +
		    prompts(static_cast<std::uint8_t>(th[0])) + display(th) + "reading " +
		    std::to_string(len) + " bytes\n", p3};
}

// A dialogue on a file of size bytes that ends after the prompts shown
// with the error, the file untouched.
row stops(const std::string &name, const std::string &input, std::uint8_t type,
    const std::string &shown, const std::string &error, std::size_t size = 20)
{
	std::string f = bytes(size);
	return {name, f, input, 1, converting, asked(type, f.size()) + shown + "\nerror: " +
		error + "\n", {}};
}

// One that ends at the prompt for field, whose answer is no number.
row no_answer(const std::string &name, const std::string &input, std::uint8_t type,
    const std::string &shown, const std::string &field)
{
	return stops(name, input, type, shown, "no number given for " + field);
}

// One that ends at the type, whose answer can't be read.
row type_refused(const std::string &name, const std::string &input, const std::string &error)
{
	std::string f = bytes(20);
	return {name, f, input, 1, converting, "f is not a QAV file\n" + menu + "error: " +
		error + "\n", {}};
}

// One that ends at a program length outside the file.
row length_refused(const std::string &name, std::size_t size, const std::string &length)
{
	return stops(name, "0\n10\n" + length + "\n", 0, "AUTO-Line: BAS-Length: ",
	    "BAS-Length " + length + " is not within 0 to " + std::to_string(size) +
	    ", the length of the file", size);
}

TEST(Headerless, Dialogue)
{
	const std::string b100 = bytes(100), c300 = bytes(300, 7);
	std::vector<row> rows = {
		converts("basic", b100, "0\n10\n100\n", built(0, 100, 10, 100)),
		converts("answers on one line", b100, "0 10 100", built(0, 100, 10, 100)),
		converts("code", c300, "3\n32768\n", built(3, 300, 32768, 0)),
		converts("start address keeps its low 16 bits", c300, "3\n-1\n",
		    built(3, 300, 65535, 0)),
		converts("start address 65536 wraps", c300, "3\n65536\n", built(3, 300, 0, 0)),
		converts("program length 0", b100, "0\n1\n0\n", built(0, 100, 1, 0)),
		converts("program length one short of the file", b100, "0\n1\n99\n",
		    built(0, 100, 1, 99)),
		converts("type 7 is CODE", c300, "7\n16384\n", built(3, 300, 16384, 0), invalid),
		converts("type -1 is CODE", c300, "-1\n16384\n", built(3, 300, 16384, 0), invalid),
		converts("no number for the type is CODE, its line dropped", c300,
		    "x 0\n16384\n", built(3, 300, 16384, 0)),
		converts("type with an exponent is no number", c300, "1e3\n16384\n",
		    built(3, 300, 16384, 0)),
		converts("type in hexadecimal is no number", c300, "0x0 5\n16384\n",
		    built(3, 300, 16384, 0)),
		converts("CRLF line ends", b100, "0\r\n10\r\n100\r\n", built(0, 100, 10, 100)),
		converts("blanks first, plus signs", c300, "  \t+3\n   +16384\n",
		    built(3, 300, 16384, 0)),
		converts("last answer without a line end", c300, "3\n16384",
		    built(3, 300, 16384, 0)),
		converts("answers on one line, blank lines between", b100, "0 \n\n 10\t100",
		    built(0, 100, 10, 100)),
		converts("answer and blanks at the length limit", c300,
		    "3" + std::string(4096, '\n') + std::string(4095, '0') + "5\n",
		    built(3, 300, 5, 0)),
		converts("dropped line at the length limit", c300,
		    "x " + std::string(4095, 'y') + "\n5\n", built(3, 300, 5, 0)),
		// Standard input carries bytes as they are: in Windows' text mode
		// a 0x1A would end it.
		converts("a 0x1A answer is a byte like any other", c300, "\x1a" "3\n5\n",
		    built(3, 300, 5, 0)),
		converts("number array", b100, "1\n", built(1, 100, 0x8100, 0)),
		converts("character array", b100, "2\n", built(2, 100, 0xc100, 0)),
		converts("empty file", "", "3\n0\n", built(3, 0, 0, 0)),
		converts("largest file", bytes(65535), "3\n0\n", built(3, 65535, 0, 0)),
		converts("three characters of the magic", "ZXF\n" + bytes(40), "3\n5\n",
		    built(3, 44, 5, 0)),
		converts("magic wrong in its last character", "ZXF2" + bytes(40), "3\n5\n",
		    built(3, 44, 5, 0)),
		converts("white space first, kept in the data", " \n\tdata", "3\n5\n",
		    built(3, 7, 5, 0)),
		converts("signature without a checksum is just data",
		    "PLUS3DOS" + std::string(120, '\0'), "3\n5\n", built(3, 128, 5, 0)),
		no_answer("auto-start not a number", "0\nx\n5\n", 0, "AUTO-Line: ", "AUTO-Line"),
		no_answer("program length missing", "0\n10\n", 0, "AUTO-Line: BAS-Length: ",
		    "BAS-Length"),
		no_answer("program length out of range", "0\n10\n2147483648\n", 0,
		    "AUTO-Line: BAS-Length: ", "BAS-Length"),
		no_answer("auto-start ten times the smallest", "0\n-21474836480\n5\n", 0,
		    "AUTO-Line: ", "AUTO-Line"),
		no_answer("start address 2^63", "3\n9223372036854775808\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address 2^64", "3\n18446744073709551616\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address 2^64 plus 16383", "3\n18446744073709567999\n", 3,
		    "Start address: ", "Start address"),
		no_answer("start address missing", "3\n", 3, "Start address: ", "Start address"),
		no_answer("no answers at all", "", 3, "Start address: ", "Start address"),
		no_answer("start address a bare sign", "3\n-\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address in hexadecimal", "3\n0x8000\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address a fraction", "3\n16384.5\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address with an exponent", "3\n1e3\n", 3, "Start address: ",
		    "Start address"),
		no_answer("start address with letters behind", "3\n12abc\n", 3,
		    "Start address: ", "Start address"),
		no_answer("auto-start line with a sign behind", "0\n10-\n5\n", 0, "AUTO-Line: ",
		    "AUTO-Line"),
		no_answer("program length with a zero byte behind", std::string("0\n10\n5\0\n", 8),
		    0, "AUTO-Line: BAS-Length: ", "BAS-Length"),
		length_refused("program length past the file", 500, "600"),
		length_refused("program length one past the file", 100, "101"),
		length_refused("program length 70000, not cut to 4464", 100, "70000"),
		length_refused("program length 70000 for a file of 5000, not cut to 4464", 5000,
		    "70000"),
		length_refused("program length 65535 for a shorter file", 100, "65535"),
		length_refused("program length -1, not 65535", 100, "-1"),
		length_refused("program length for an empty file", 0, "1"),
		stops("start address too long", "3\n" + std::string(4097, '1') + "\n", 3,
		    "Start address: ", "the answer for Start address is too long"),
		stops("blanks before the auto-start line too long",
		    "0\n" + std::string(4096, ' ') + "1\n5\n", 0, "AUTO-Line: ",
		    "the answer for AUTO-Line is too long"),
		type_refused("type too long", std::string(5000, '\0'),
		    "the answer for the type is too long"),
		type_refused("dropped line too long", "x " + std::string(4096, 'y') + "\n3\n5\n",
		    "the line holding the answer for the type is too long"),
	};
	// The auto-start line: any answer above 32768, negatives included, is
	// 32768, the value that means "no auto-start".
	for (long long line : {0LL, 10LL, 32767LL, 32768LL, 32769LL, 40000LL, 65535LL,
		 2147483647LL, -5LL, -1LL, -2147483648LL}) {
		unsigned stored = line >= 0 && line <= 32768 ? static_cast<unsigned>(line) : 32768;
		rows.push_back(converts("auto-start " + std::to_string(line), b100,
		    "0\n" + std::to_string(line) + "\n100\n", built(0, 100, stored, 100)));
	}
	std::string converted = expected_plus3(built(3, 20, 0, 0), bytes(20));
	rows.push_back({"already converted", converted, "3\n0\n", 1, converting,
		"error: f already has a +3DOS header\n", {}});
	// A byte of "PLUS3DOS" or of the 0x1A behind it off, the checksum
	// made to match: just data.
	for (std::size_t at = 0; at < 9; at++) {
		std::string near = converted;
		near[at] = static_cast<char>(near[at] ^ 0x20);
		unsigned sum = 0;
		for (std::size_t i = 0; i < 127; i++)
			sum += static_cast<unsigned char>(near[i]);
		near[127] = static_cast<char>(sum & 0xff);
		rows.push_back(converts("converted but for byte " + std::to_string(at), near,
		    "3\n0\n", built(3, near.size(), 0, 0)));
	}

	std::string dir = scratch_dir();
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(dir + "/f", r.file);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = r.input});
		EXPECT_EQ(res.status, r.status);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(read_file(dir + "/f"), r.after.value_or(r.file));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
	remove_tree(dir);
}

TEST(Headerless, EndlessInputEnds)
{
	// Input that never ends, and never ends a line, must still end the run,
	// and soon: the answer, its blanks or the line dropped are cut off at
	// their limit, and the file is left as it was.
	const std::string zeros(4096, '\0'), digits(4096, '7'), blanks(4096, ' '),
	    lines(4096, '\n'), letters(4096, 'y');
	const std::string too_long = "the answer for the type is too long";
	auto endless = [](row r, const std::string &forever) {
		r.endless = forever;
		return r;
	};
	const std::vector<row> rows = {
		endless(type_refused("zero bytes for the type", "", too_long), zeros),
		endless(type_refused("digits for the type", "", too_long), digits),
		endless(type_refused("blank lines for the type", "", too_long), lines),
		endless(type_refused("letters after a type that is no number", "x ",
		    "the line holding the answer for the type is too long"), letters),
		// Zero bytes are no white space: "x" and they are one token.
		endless(type_refused("zero bytes behind a type that is no number", "x", too_long),
		    zeros),
		endless(stops("digits for the start address", "3\n", 3, "Start address: ",
		    "the answer for Start address is too long"), digits),
		endless(stops("blanks for the start address", "3", 3, "Start address: ",
		    "the answer for Start address is too long"), blanks),
		endless(stops("zero bytes for the auto-start line", "0\n", 0, "AUTO-Line: ",
		    "the answer for AUTO-Line is too long"), zeros),
		endless(stops("digits for the program length", "0\n10 ", 0,
		    "AUTO-Line: BAS-Length: ", "the answer for BAS-Length is too long"), digits),
	};

	std::string dir = scratch_dir();
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(dir + "/f", r.file);
		run_result res = run_veltrop({"f"},
		    {.cwd = dir, .input = r.input, .endless = r.endless, .timeout = 10});
		EXPECT_EQ(res.signal, 0) << "the run did not end by itself";
		EXPECT_EQ(res.status, r.status);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(read_file(dir + "/f"), r.file);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}

#ifndef _WIN32
	// Standard input a device that never ends rather than a pipe.
	write_file(dir + "/f", bytes(20));
	run_result res = run_veltrop({"f"}, {.cwd = dir, .timeout = 10,
	    .prefix = {"sh", "-c", "exec \"$0\" \"$@\" </dev/zero"}});
	EXPECT_EQ(res.signal, 0) << "the run did not end by itself";
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "f is not a QAV file\n" + menu + "error: " + too_long + "\n");
	EXPECT_EQ(read_file(dir + "/f"), bytes(20));
#endif
	remove_tree(dir);
}

TEST(Headerless, TooLongForATapeHeader)
{
	// Refused before anything is asked or written: the source stays whole
	// and a stale temporary file is left alone.
	std::string dir = scratch_dir();
	for (std::size_t size : {65536u, 70000u, 1u << 20}) {
		SCOPED_TRACE(size);
		std::string file = bytes(size);
		write_file(dir + "/f", file);
		write_file(dir + "/" + tmpname, "stale");
		run_result r = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, converting);
		EXPECT_EQ(r.err, "f is not a QAV file\nerror: f is " + std::to_string(size) +
		    " bytes long; a Spectrum file holds at most 65535\n");
		EXPECT_EQ(read_file(dir + "/f"), file);
		EXPECT_EQ(read_file(dir + "/" + tmpname), "stale");
	}
	remove_tree(dir);
}

using BeyondThirtyTwoBits = Scratch;

TEST_F(BeyondThirtyTwoBits, SparseFileOfFiveGigabytes)
{
	// Its size needs more than 32 bits, so a build that measures files in
	// 32 bits can't even open it; it must be refused for its length.
	const std::string f = at("f");
	write_file(f, "");
	const long long size = 5LL << 30;
	std::error_code ec;
	std::filesystem::resize_file(f, static_cast<std::uintmax_t>(size), ec);
	if (ec)
		GTEST_SKIP() << "the file system under " << dir << " can't hold a sparse "
		    "file of 5 GiB: " << ec.message();
	auto before = std::filesystem::last_write_time(f);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, converting);
	EXPECT_EQ(r.err, "f is not a QAV file\nerror: f is " + std::to_string(size) +
	    " bytes long; a Spectrum file holds at most 65535\n");
	EXPECT_EQ(std::filesystem::file_size(f), static_cast<std::uintmax_t>(size));
	EXPECT_EQ(std::filesystem::last_write_time(f), before);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST(Headerless, ConvertedOnceOnly)
{
	// A second run by mistake must not bury the first header in the data,
	// for a tape file as for a headerless one.
	std::string dir = scratch_dir();
	std::string th = tape_header_bytes(0, "prog", 5, 10, 5);
	write_file(dir + "/f", "ZXF1" + th + "12345");
	ASSERT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 0);
	std::string once = read_file(dir + "/f");
	EXPECT_EQ(once, expected_plus3(th, "12345"));
	run_result r = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: f already has a +3DOS header\n");
	EXPECT_EQ(read_file(dir + "/f"), once);
	remove_tree(dir);
}

using Console = Scratch;

// What a terminal shows for the display of th, its name shown as given.
[[maybe_unused]] std::string display_shown(const std::string &th, const std::string &name)
{
	return name + display(th).substr(10);
}

TEST_F(Console, EscapedOnATerminalOnly)
{
#ifdef _WIN32
	GTEST_SKIP() << "a pseudo-terminal comes from openpty, which Windows lacks; the "
	    "escaping itself is tested in Shown.EscapedOnATerminal";
#else
	// A name or path goes to a terminal escaped, one line kept one line; to
	// a pipe it goes byte for byte. Standard output and error are judged
	// each on its own.
	const std::string hostile = "\x1b[2J\x1b]0;x\a", hostile_shown = "\\x1b[2J\\x1b]0;x\\x07";
	const std::string umlauts = "Gr\xc3\xbc\xc3\x9f" "e";
	std::string zeros_shown;
	for (int i = 0; i < 10; i++)
		zeros_shown += "\\x00";
	const std::string tape = tape_header_bytes(3, hostile, 2, 16384, 0);
	const std::string plain = tape_header_bytes(3, "plain", 2, 16384, 0);
	const std::string utf8 = tape_header_bytes(3, umlauts, 2, 16384, 0);
	const std::string headerless = built(3, 20, 5, 0);
	const std::string p3 = expected_plus3(tape, "hi"), plain_p3 = expected_plus3(plain, "hi"),
	    utf8_p3 = expected_plus3(utf8, "hi"), headerless_p3 = expected_plus3(headerless, bytes(20));
	const std::string bin = VELTROP_BIN;

	// The dialogue for a headerless file of 20 bytes, its path as shown.
	auto dialogue = [&](const std::string &path, const std::string &name) {
		return path + " is not a QAV file\n" + menu + "Making header for file: " + path +
		    " with length = 20\nCODE file:\nStart address: " +
		    display_shown(headerless, name) + "reading 20 bytes\n";
	};
	struct {
		const char *name;
		std::string path, file;
		bool out_tty, err_tty;
		std::string out, err, after;	// no after: the file is missing
	} rows[] = {
		{"tape name, standard error a terminal", "f", "ZXF1" + tape + "hi", false, true,
			reports("f", p3), display_shown(tape, hostile_shown) +
			"reading 2 bytes\n", p3},
		{"tape name, standard error a pipe", "f", "ZXF1" + tape + "hi", true, false,
			reports("f", p3), display(tape) + "reading 2 bytes\n", p3},
		{"UTF-8 name as it is", "f", "ZXF1" + utf8 + "hi", true, true,
			reports("f", utf8_p3), display(utf8) + "reading 2 bytes\n", utf8_p3},
		{"a headerless file's name of zero bytes", "f", bytes(20), false, true,
			reports("f", headerless_p3), dialogue("f", zeros_shown), headerless_p3},
		{"path on standard output, a terminal", "a\x1b[31mb", "ZXF1" + plain + "hi", true,
			false, reports("a\\x1b[31mb", plain_p3), display(plain) + "reading 2 bytes\n",
			plain_p3},
		{"path on standard output, a pipe", "a\x1b[31mb", "ZXF1" + plain + "hi", false, true,
			reports("a\x1b[31mb", plain_p3), display(plain) + "reading 2 bytes\n", plain_p3},
		{"path in messages, standard error a terminal", "n\a\n", bytes(20), false, true,
			reports("n\a\n", headerless_p3), dialogue("n\\x07\\x0a", zeros_shown),
			headerless_p3},
		{"path in messages, standard error a pipe", "n\a\n", bytes(20), true, false,
			reports("n\\x07\\x0a", headerless_p3),
			dialogue("n\a\n", std::string(10, '\0')), headerless_p3},
		{"path of a missing file, both terminals", "m\x1b]0;t\a", "", true, true,
			"\nConverting file: m\\x1b]0;t\\x07\n", bin + ": can't open m\\x1b]0;t\\x07\n\n" +
			system_error_text(ENOENT) + "\n",
			""},
		{"UTF-8 path as it is", "t\xc3\xabst", "ZXF1" + plain + "hi", true, true,
			reports("t\xc3\xabst", plain_p3), display(plain) + "reading 2 bytes\n", plain_p3},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		bool create = !r.after.empty();
		if (create)
			write_file(at(r.path), r.file);
		run_result res = run_veltrop({r.path}, {.cwd = dir, .input = "3\n5\n",
		    .terminal_out = r.out_tty, .terminal_err = r.err_tty});
		EXPECT_EQ(res.status, create ? 0 : 1);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
		if (create) {
			EXPECT_EQ(read_file(at(r.path)), r.after);
			remove_tree(at(r.path));
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
	}
#endif
}

TEST_F(Console, EscapedAcrossCodePointBoundaries)
{
#ifdef _WIN32
	GTEST_SKIP() << "a pseudo-terminal comes from openpty, which Windows lacks";
#else
	// Each row is a piece of a folder's name and what a terminal is shown
	// for it, in the places beside the source's path where a name reaches
	// standard error: the folder in a message, the line about what holds
	// the temporary name, the line said before waiting for the folder's
	// lock, and the program's own name.
	struct {
		const char *name;
		std::string bytes, shown;
	} rows[] = {
		{"U+0080, first C1 control", "\xc2\x80", "\\xc2\\x80"},
		{"U+009F, last C1 control", "\xc2\x9f", "\\xc2\\x9f"},
		{"U+00A0 passes", "\xc2\xa0", "\xc2\xa0"},
		{"U+061B passes", "\xd8\x9b", "\xd8\x9b"},
		{"U+061C, Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
		{"U+07FF passes", "\xdf\xbf", "\xdf\xbf"},
		{"U+0800 passes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
		{"U+200E, left-to-right mark", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
		{"U+200F, right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
		{"U+2010 passes", "\xe2\x80\x90", "\xe2\x80\x90"},
		{"U+202A, first embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
		{"U+202E, right-to-left override", "\xe2\x80\xae", "\\xe2\\x80\\xae"},
		{"U+202F passes", "\xe2\x80\xaf", "\xe2\x80\xaf"},
		{"U+205F passes", "\xe2\x81\x9f", "\xe2\x81\x9f"},
		{"U+2060, word joiner", "\xe2\x81\xa0", "\\xe2\\x81\\xa0"},
		{"U+2066, isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
		{"U+206F, last of the block", "\xe2\x81\xaf", "\\xe2\\x81\\xaf"},
		{"U+2070 passes", "\xe2\x81\xb0", "\xe2\x81\xb0"},
		{"U+FFFD passes", "\xef\xbf\xbd", "\xef\xbf\xbd"},
		{"U+FFFE, noncharacter", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
		{"U+FFFF, noncharacter", "\xef\xbf\xbf", "\\xef\\xbf\\xbf"},
		{"U+10000 passes", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
		{"U+D7FF passes", "\xed\x9f\xbf", "\xed\x9f\xbf"},
		{"U+DFFF, last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
		{"U+E000 passes", "\xee\x80\x80", "\xee\x80\x80"},
		{"U+E0000, first tag", "\xf3\xa0\x80\x80", "\\xf3\\xa0\\x80\\x80"},
		{"U+E0041, tag A", "\xf3\xa0\x81\x81", "\\xf3\\xa0\\x81\\x81"},
		{"U+E007F, cancel tag", "\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},
		{"C3 C3, a lead byte where a continuation belongs", "\xc3\xc3",
			"\\xc3\\xc3"},
		{"cut off before a letter", "\xe2\x82" "a", "\\xe2\\x82" "a"},
		{"cut off at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
		{"overlong two bytes", "\xc1\xbf", "\\xc1\\xbf"},
		{"overlong three bytes, U+07FF", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
		{"overlong four bytes, U+FFFF", "\xf0\x8f\xbf\xbf",
			"\\xf0\\x8f\\xbf\\xbf"},
		{"overlong four bytes, U+0800", "\xf0\x80\xa0\x80",
			"\\xf0\\x80\\xa0\\x80"},
		{"escape and bell", "\x1b]0;t\a", "\\x1b]0;t\\x07"},
	};
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string name = "d" + row.bytes, shown = "d" + row.shown;
		ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0);
		write_file(at(name + "/f"), "ZXF1" + th + "abc");
		for (bool terminal : {true, false}) {
			SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
			const std::string &want = terminal ? shown : name;
			run_result r = run_veltrop({name + "/f"}, {.cwd = dir, .terminal_err = terminal,
			    .env = {"VELTROP_FAULT=lock:" + std::to_string(ENOLCK)}, .faults = true});
			EXPECT_EQ(r.status, 1);
			ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
			EXPECT_EQ(r.err.substr(r.err.find("error: ")), "error: can't lock the folder " +
			    want + ": " +
			    system_error_text(ENOLCK) + "\n");

			ASSERT_EQ(mkdir(at(name + "/" + tmpname).c_str(), 0700), 0);
			r = run_veltrop({name + "/f"}, {.cwd = dir, .terminal_err = terminal});
			EXPECT_EQ(r.status, 1);
			ASSERT_NE(r.err.find("error: "), std::string::npos) << r.err;
			EXPECT_EQ(r.err.substr(r.err.find("error: ")),
			    "error: couldn't write temporary file\n" + want + "/" + tmpname +
			    " is a folder, which is never removed; remove it to convert in this "
			    "folder\n");
			ASSERT_EQ(rmdir(at(name + "/" + tmpname).c_str()), 0);

			// The line said before waiting for the folder's lock.
			int lock = open(at(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			ASSERT_NE(lock, -1);
			ASSERT_EQ(flock(lock, LOCK_EX), 0);
			const std::string waiting = "waiting for another conversion in " + want +
			    " to finish\n";
			// Let go at the line's start, so that a line shown wrong
			// fails at once rather than waits.
			r = run_veltrop({name + "/f"}, {.cwd = dir, .terminal_err = terminal,
			    .steps = {{"waiting for another conversion in ", [&] {
				close(lock);
				lock = -1;
			}, ""}}});
			if (lock != -1)
				close(lock);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_NE(r.err.find(waiting), std::string::npos) << r.err;
			write_file(at(name + "/f"), "ZXF1" + th + "abc");

			// The program's name as it was started, which exec -a sets.
			r = run_veltrop({"missing"}, {.cwd = dir, .terminal_err = terminal,
			    .prefix = {"bash", "-c", "exec -a \"$VELTROP_ARGV0\" \"$0\" \"$@\""},
			    .env = {"VELTROP_ARGV0=" + name}});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, want + ": can't open missing\n\n" +
			    system_error_text(ENOENT) + "\n");
		}
		EXPECT_EQ(read_file(at(name + "/f")), "ZXF1" + th + "abc");
		remove_tree(at(name));
	}
#endif
}

} // namespace
