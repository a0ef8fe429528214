// SPDX-License-Identifier: MIT
// BASIC loaders rewritten to load from disk: programs written out here line
// by line, each empty name checked against the file it gets, every refusal
// with its reason; and the loaders that pasmo and zmakebas write, as bytes
// kept here and, where the tools are installed, made afresh.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "basic_loader.h"
#include "disk_name.h"
#include "harness.h"

namespace {

// Keywords and the other bytes that programs here are written with.
const std::string LOAD = "\xef", CODE = "\xaf", SCREEN = "\xaa", DATA = "\xe4", REM = "\xea",
		  THEN = "\xcb", MERGE = "\xd5", VERIFY = "\xd6", PRINT = "\xf5", AT = "\xac",
		  IF = "\xfa", PEEK = "\xbe", CLEAR = "\xfd", RANDOMIZE = "\xf9", USR = "\xc0",
		  BORDER = "\xe7", INK = "\xd9", LET = "\xf1", Q = "\"", E = "\x0d";

// A number as a program holds it: its digits, 0x0e, then five bytes, here
// those given or else the small-integer form.
std::string num(unsigned v, const std::string &five = "")
{
	// Taken by default, the small-integer form is 00 00, low byte, high byte, 00. So num(40000) is
	// the digits 40000, 0x0e, then 00 00 40 9c 00, since 40000 is 0x9c40. Only a given string
	// replaces it, which lets a row plant quotes or 0x0d among the five bytes.
	std::string form = five;
	// The two leading zeros need the explicit count of 2, since a string built from the pointer
	// alone would stop at the first of them. The shift puts v's high byte after its low one, so v
	// must fit in 16 bits.
	if (form.empty())
		form = std::string("\0\0", 2) + static_cast<char>(v & 0xff) +
		    static_cast<char>(v >> 8) + '\0';
	return std::to_string(v) + "\x0e" + form;
}

// A line: its number high byte first, its length low byte first, the text
// and the 0x0d that ends it.
std::string line(unsigned number, const std::string &text)
{
	// The length counts the text and the 0x0d but not the four bytes before them. LOAD "" is three
	// bytes, so its length is 4 and the whole line takes 8; with CODE after it the line takes 9.
	// The offsets expected in the tests below follow from these sums.
	std::size_t n = text.size() + 1;
	return std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff),
		   static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} +
	    text + E;
}

// A line as it is, its length field given.
std::string raw_line(unsigned number, unsigned length, const std::string &bytes)
{
	// Nothing is added or checked here: the length may disagree with the bytes, and a closing 0x0d
	// is there only if the caller puts it in. The malformed rows depend on both.
	return std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff),
		   static_cast<char>(length & 0xff), static_cast<char>(length >> 8)} +
	    bytes;
}

// A file on the tape in short form, which files_of turns into a loader_file. The tape name is what
// a LOAD by name is matched against, while the name is the one that goes between the empty quotes.
// The tests give the two different values where a mix-up would otherwise go unseen.
struct file {
	std::uint8_t type;
	std::string tape_name;
	std::string name;
};

std::vector<loader_file> files_of(const std::vector<file> &fs)
{
	// The order of the list is the tape order, and an index into it is what the results report as
	// the file.
	std::vector<loader_file> v;
	for (const file &f : fs) {
		// Zeroing the whole entry matters for the name: the copy below stops one short of the
		// array's size, so the last byte stays 0 and the name is ended however long it was.
		loader_file l{};
		l.type = f.type;
		// Tape names are ten characters padded with spaces and have no terminator, so the copy is
		// resized first. "game" gets six spaces; a name over ten would be cut to ten.
		std::string t = f.tape_name;
		t.resize(10, ' ');
		t.copy(reinterpret_cast<char *>(l.tape_name), 10);
		f.name.copy(l.name.data(), l.name.size() - 1);
		v.push_back(l);
	}
	return v;
}

// The header for a program of the given size with its variables behind it: length covers both,
// program covers the lines alone, so the difference is the variables. The line is the one the
// program starts at, and it must come through a rewrite unchanged.
tape_header basic_header(std::size_t length, std::size_t program, unsigned line = 10)
{
	std::string h = tape_header_bytes(0, "loader", static_cast<unsigned>(length), line,
	    static_cast<unsigned>(program));
	tape_header t;
	h.copy(reinterpret_cast<char *>(t.data()), t.size());
	return t;
}

// The header's two-byte fields hold the low byte first, unlike a BASIC line's number. Bytes 47 00
// give 0x47, or 71.
unsigned le16(const std::uint8_t *p)
{
	return p[0] + 256u * p[1];
}

// Everything one call leaves behind, so that a test can check the result and the buffers together.
// The data and the changes are filled in only when the status is loader_rewritten; on a refusal
// they stay empty and untouched is what counts.
struct outcome {
	loader_result r;
	std::string data;		// the new data, on loader_rewritten
	tape_header header;
	std::vector<loader_change> changes;
	bool untouched;			// out and the header as they were
};

// Output buffers are filled with this before a call, so a byte that has changed shows that
// something was written there.
const std::uint8_t filler = 0xa5;

// Calls rewrite_loader on the program with its variables behind it and checks what must hold for
// every success, so the tables need to list only what differs from row to row.
outcome rewrite(const std::string &program, const std::string &vars, const std::vector<file> &fs,
    std::size_t out_room = 65535, std::size_t changes_room = 64)
{
	std::string data = program + vars;
	tape_header h = basic_header(data.size(), program.size());
	std::vector<loader_file> lf = files_of(fs);
	// The buffer is one byte larger than the default room of 65535. A write just past the room
	// therefore lands inside the vector, where the filler checks find it. The changes get one
	// spare entry for the same reason.
	std::vector<std::uint8_t> out(65536, filler);
	std::vector<loader_change> changes(changes_room + 1);
	outcome o;
	o.header.fill(filler);
	o.r = rewrite_loader(h, reinterpret_cast<const std::uint8_t *>(data.data()), data.size(),
	    lf.data(), lf.size(), out.data(), out_room, o.header, changes.data(), changes_room);
	// The whole buffer is looked at, not only the room that was offered. A successful rewrite
	// makes this false, so it means something only to tests that expect a refusal.
	o.untouched = true;
	for (std::uint8_t b : o.header)
		o.untouched = o.untouched && b == filler;
	for (std::uint8_t b : out)
		o.untouched = o.untouched && b == filler;
	// The length and the number of changes are used to cut the buffers only after success, since
	// on a refusal they need not describe anything in them; loader_too_long, for one, reports a
	// length of 65536 with nothing written.
	if (o.r.status == loader_rewritten) {
		EXPECT_LE(o.r.changes, changes_room);
		o.data.assign(reinterpret_cast<const char *>(out.data()), o.r.length);
		o.changes.assign(changes.begin(), changes.begin() + static_cast<long>(o.r.changes));
		// Past the new data nothing is written.
		for (std::size_t i = o.r.length; i < out.size(); i++)
			EXPECT_EQ(out[i], filler) << i;
		// The new header: the data's length and the program's, the rest as
		// it was.
		EXPECT_EQ(le16(&o.header[th_length]), o.r.length);
		// The program's own length grows by as much as the data's, because names go into the lines
		// and the variables only move along behind them. If it were left alone, the last bytes of
		// the program would count as variables.
		EXPECT_EQ(le16(&o.header[th_param2]), o.r.program);
		for (std::size_t i = 0; i < th_length; i++)
			EXPECT_EQ(o.header[i], h[i]) << i;
		// Line numbers don't change when names are put in, so the start line still holds.
		EXPECT_EQ(le16(&o.header[th_param1]), le16(&h[th_param1]));
	}
	return o;
}

// Files of each kind, in the order that the programs below load them.
const file prog_file{0, "game", "game"}, code_file{3, "code", "code.bin"},
    screen_file{3, "screen", "screen.scr"}, nums_file{1, "nums", "nums"},
    text_file{2, "text", "text"};

}	// namespace

// Each row a program whose every empty name is given the file after it:
// the new data must be the program written with the names in, its lines'
// lengths counted here, and the variables kept behind it.
TEST(BasicLoader, Rewritten)
{
	// The lines have one entry for each name given, so a line with three such LOADs appears three
	// times, and a LOAD by name has no entry. The first is above 0 where a LOAD by name has used
	// up files: LOAD "b"CODE passes a and the program b, takes the CODE file b at index 2, and
	// leaves index 3 for the LOAD "" after it. The wanted program is built with line(), so a
	// length field not raised by the name's size fails the comparison.
	const struct {
		const char *what;
		std::string program, vars;
		std::vector<file> files;
		std::string want;
		std::vector<unsigned> lines;	// of the LOADs given names
		std::size_t first = 0;		// the first file they load
	} cases[] = {
		{"a program", line(10, LOAD + Q + Q), "", {prog_file}, line(10, LOAD + Q + "game" + Q),
		    {10}},
		{"CODE", line(10, LOAD + Q + Q + CODE), "", {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE), {10}},
		{"CODE at an address", line(10, LOAD + Q + Q + CODE + num(40000)), "", {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE + num(40000)), {10}},
		{"CODE at an address and length",
		    line(10, LOAD + Q + Q + CODE + num(40000) + "," + num(21)), "", {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE + num(40000) + "," + num(21)), {10}},
		{"SCREEN$", line(10, LOAD + Q + Q + SCREEN), "", {screen_file},
		    line(10, LOAD + Q + "screen.scr" + Q + SCREEN), {10}},
		{"a number array", line(10, LOAD + Q + Q + DATA + "a()"), "", {nums_file},
		    line(10, LOAD + Q + "nums" + Q + DATA + "a()"), {10}},
		{"a character array", line(10, LOAD + Q + Q + DATA + "a$()"), "", {text_file},
		    line(10, LOAD + Q + "text" + Q + DATA + "a$()"), {10}},
		{"spaces and capitals in the array's name",
		    line(10, LOAD + " " + Q + Q + " " + DATA + " Z $ ( ) "), "", {text_file},
		    line(10, LOAD + " " + Q + "text" + Q + " " + DATA + " Z $ ( ) "), {10}},
		{"spaces around the name", line(10, LOAD + "  " + Q + Q + "  " + CODE), "",
		    {code_file}, line(10, LOAD + "  " + Q + "code.bin" + Q + "  " + CODE), {10}},
		{"after THEN",
		    line(10, IF + PEEK + num(23681) + "=" + num(0) + THEN + LOAD + Q + Q + CODE), "",
		    {code_file},
		    line(10, IF + PEEK + num(23681) + "=" + num(0) + THEN + LOAD + Q + "code.bin" + Q +
			CODE),
		    {10}},
		{"after other statements",
		    line(10, BORDER + num(0) + ":" + INK + num(7) + ":" + LOAD + Q + Q + CODE), "",
		    {code_file},
		    line(10, BORDER + num(0) + ":" + INK + num(7) + ":" + LOAD + Q + "code.bin" + Q +
			CODE),
		    {10}},
		{"PRINT AT ...;: LOAD \"\"CODE",
		    line(30, PRINT + AT + num(0) + "," + num(0) + ";:" + LOAD + Q + Q + CODE), "",
		    {code_file},
		    line(30, PRINT + AT + num(0) + "," + num(0) + ";:" + LOAD + Q + "code.bin" + Q +
			CODE),
		    {30}},
		{"several on one line",
		    line(10, LOAD + Q + Q + SCREEN + ":" + LOAD + Q + Q + CODE + ":" + LOAD + Q + Q),
		    "", {screen_file, code_file, prog_file},
		    line(10, LOAD + Q + "screen.scr" + Q + SCREEN + ":" + LOAD + Q + "code.bin" + Q +
			CODE + ":" + LOAD + Q + "game" + Q),
		    {10, 10, 10}},
		{"over several lines, the variables kept",
		    line(10, LOAD + Q + Q + SCREEN) + line(20, CLEAR + num(24999)) +
			line(30, LOAD + Q + Q + CODE),
		    std::string("\x61\x01\x00\x00\x05\x00\xef\x22\x22\x0d", 10),
		    {screen_file, code_file},
		    line(10, LOAD + Q + "screen.scr" + Q + SCREEN) + line(20, CLEAR + num(24999)) +
			line(30, LOAD + Q + "code.bin" + Q + CODE),
		    {10, 30}},
		{"files left over", line(10, LOAD + Q + Q + CODE), "", {code_file, prog_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE), {10}},
		{"numbers whose forms hold quotes, 0x0d, colons and LOAD",
		    line(10, CLEAR + num(8706, "\x22\x0d\x3a\xef\x22") + ":" + LOAD + Q + Q + CODE +
			num(1, "\x0d\x22\x22\xef\x3a")),
		    "", {code_file},
		    line(10, CLEAR + num(8706, "\x22\x0d\x3a\xef\x22") + ":" + LOAD + Q + "code.bin" +
			Q + CODE + num(1, "\x0d\x22\x22\xef\x3a")),
		    {10}},
		{"colour codes whose values are a colon, a quote and LOAD",
		    line(10, PRINT + "\x10\x3a" + "1;\x11\x22;\x12\xef" + ":" + LOAD +
			"\x13\x01" + Q + Q + "\x16\x3a\x22" + "\x17\x22\x3a" + "\x15\x22" + CODE),
		    "", {code_file},
		    line(10, PRINT + "\x10\x3a" + "1;\x11\x22;\x12\xef" + ":" + LOAD +
			"\x13\x01" + Q + "code.bin" + Q + "\x16\x3a\x22" + "\x17\x22\x3a" + "\x15\x22" +
			CODE),
		    {10}},
		{"colour codes in a string",
		    line(10, PRINT + Q + "\x10\x02" + "hi\x11\x05" + Q + ":" + LOAD + Q + Q + CODE),
		    "", {code_file},
		    line(10, PRINT + Q + "\x10\x02" + "hi\x11\x05" + Q + ":" + LOAD + Q + "code.bin" +
			Q + CODE),
		    {10}},
		{"strings holding quotes, colons and LOAD",
		    line(10, PRINT + Q + "a" + Q + Q + ":" + LOAD + Q + Q + Q + Q + Q + ":" + LOAD +
			Q + Q + CODE),
		    "", {code_file},
		    line(10, PRINT + Q + "a" + Q + Q + ":" + LOAD + Q + Q + Q + Q + Q + ":" + LOAD +
			Q + "code.bin" + Q + CODE),
		    {10}},
		{"after REM, no code",
		    line(10, REM + LOAD + Q + Q + ":" + LOAD + Q + Q) + line(20, LOAD + Q + Q + CODE),
		    "", {code_file},
		    line(10, REM + LOAD + Q + Q + ":" + LOAD + Q + Q) +
			line(20, LOAD + Q + "code.bin" + Q + CODE),
		    {20}},
		{"REM after a statement",
		    line(10, LOAD + Q + Q + CODE + ":" + REM + ":" + LOAD + Q + Q), "", {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE + ":" + REM + ":" + LOAD + Q + Q), {10}},
		{"bytes after an early 0x0d, never run",
		    line(10, RANDOMIZE + USR + num(23760) + E + ":" + LOAD + Q + Q + CODE) +
			line(20, LOAD + Q + Q),
		    "", {prog_file},
		    line(10, RANDOMIZE + USR + num(23760) + E + ":" + LOAD + Q + Q + CODE) +
			line(20, LOAD + Q + "game" + Q),
		    {20}},
		{"LOAD in the middle of a statement is no statement",
		    line(10, PRINT + LOAD + Q + Q + ":" + LOAD + Q + Q + CODE), "", {code_file},
		    line(10, PRINT + LOAD + Q + Q + ":" + LOAD + Q + "code.bin" + Q + CODE), {10}},
		{"a string not closed ends the line's code",
		    line(10, PRINT + Q + "a:" + LOAD + Q + Q) + line(20, LOAD + Q + Q + CODE), "",
		    {code_file},
		    line(10, PRINT + Q + "a:" + LOAD + Q + Q) +
			line(20, LOAD + Q + "code.bin" + Q + CODE),
		    {20}},
		{"a LOAD by name reads on to its file",
		    line(10, LOAD + Q + "scr" + Q + SCREEN + ":" + LOAD + Q + Q + CODE), "",
		    {{3, "scr", "scr"}, code_file},
		    line(10, LOAD + Q + "scr" + Q + SCREEN + ":" + LOAD + Q + "code.bin" + Q + CODE),
		    {10}, 1},
		{"a LOAD by name passes files of other names and kinds",
		    line(10, LOAD + Q + "b" + Q + CODE + ":" + LOAD + Q + Q + CODE), "",
		    {{3, "a", "a"}, {0, "b", "b0"}, {3, "b", "b"}, {3, "c", "c"}},
		    line(10, LOAD + Q + "b" + Q + CODE + ":" + LOAD + Q + "c" + Q + CODE), {10}, 3},
		{"a LOAD by a name holding a quote",
		    line(10, LOAD + Q + "a" + Q + Q + "b" + Q + CODE + ":" + LOAD + Q + Q + CODE), "",
		    {{3, "a\"b", "ab"}, code_file},
		    line(10, LOAD + Q + "a" + Q + Q + "b" + Q + CODE + ":" + LOAD + Q + "code.bin" + Q +
			CODE),
		    {10}, 1},
		{"a LOAD by a name of ten",
		    line(10, LOAD + Q + "abcdefghij" + Q + ":" + LOAD + Q + Q + CODE), "",
		    {{0, "abcdefghij", "abcdefgh"}, code_file},
		    line(10, LOAD + Q + "abcdefghij" + Q + ":" + LOAD + Q + "code.bin" + Q + CODE),
		    {10}, 1},
		{"a LOAD by a name not on the tape, with no LOAD \"\" after it",
		    line(10, LOAD + Q + Q + CODE + ":" + LOAD + Q + "side b" + Q + CODE), "",
		    {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE + ":" + LOAD + Q + "side b" + Q + CODE),
		    {10}},
		{"MERGE and VERIFY after the last LOAD \"\"",
		    line(10, LOAD + Q + Q + CODE) + line(9999, VERIFY + Q + Q + ":" + MERGE + Q + Q),
		    "", {code_file},
		    line(10, LOAD + Q + "code.bin" + Q + CODE) +
			line(9999, VERIFY + Q + Q + ":" + MERGE + Q + Q),
		    {10}},
		{"line numbers of the high byte",
		    line(0x1234, LOAD + Q + Q + CODE), "", {code_file},
		    line(0x1234, LOAD + Q + "code.bin" + Q + CODE), {0x1234}},
	};
	// Several rows turn on where a statement begins. In PRINT "a"":LOAD """":LOAD ""CODE the
	// doubled quotes stand for a quote inside the string, so the first colon and LOAD are text;
	// the string closes at the fifth quote of the run, and only the colon after that starts a new
	// statement. Likewise a colon or quote that is a colour code's value, or one of a number's
	// five bytes, neither ends a statement nor opens a string.
	for (const auto &c : cases) {
		// The program and the variables go in separately so that the header can mark the border
		// between them. One row's variables hold ef 22 22, the same bytes as LOAD "", and they
		// must come back as they were because they lie past the program's end.
		outcome o = rewrite(c.program, c.vars, c.files);
		// This stops the test at the first row refused, because the checks after it index the
		// changes. The count is asserted below for the same reason.
		ASSERT_EQ(o.r.status, loader_rewritten) << c.what;
		EXPECT_EQ(o.data, c.want + c.vars) << c.what;
		EXPECT_EQ(o.r.program, c.want.size()) << c.what;
		ASSERT_EQ(o.changes.size(), c.lines.size()) << c.what;
		// The changes come in program order, and each takes the next file on the tape, so the i-th
		// change has file first + i.
		for (std::size_t i = 0; i < c.lines.size(); i++) {
			EXPECT_EQ(o.changes[i].line, c.lines[i]) << c.what;
			// The files in tape order; the name goes before the closing
			// quote, in the line named.
			EXPECT_EQ(o.changes[i].file, c.first + i) << c.what;
			EXPECT_EQ(c.program[o.changes[i].at], '"') << c.what;
			// With a quote just before it as well, the string found is an empty one and not the
			// end of a longer name.
			EXPECT_EQ(c.program[o.changes[i].at - 1], '"') << c.what;
			// The casts keep bytes of 0x80 and above from being taken as negative where char is
			// signed. For 0x1234 the bytes 12 and 34 give 0x1200 + 0x34.
			EXPECT_EQ((static_cast<unsigned char>(c.program[o.changes[i].line_at]) << 8) +
			    static_cast<unsigned char>(c.program[o.changes[i].line_at + 1]), c.lines[i])
			    << c.what;
		}
	}
}

// The offset of the line numbered n in a well-formed program.
std::size_t offset_of(const std::string &program, unsigned n)
{
	for (std::size_t at = 0; at + 4 <= program.size();) {
		unsigned number = static_cast<unsigned char>(program[at]) * 256u +
		    static_cast<unsigned char>(program[at + 1]);
		// The first line with the number wins, so the rows give each of their lines a number of
		// its own.
		if (number == n)
			return at;
		at += 4 + static_cast<unsigned char>(program[at + 2]) +
		    256u * static_cast<unsigned char>(program[at + 3]);
	}
	// No row should come here; if one did, the comparison with the reported offset would fail
	// instead of passing on a wrong place.
	return std::string::npos;
}

// Each row a program kept as it is, and why.
TEST(BasicLoader, KeptWithItsReason)
{
	// A second CODE file, for the row where a LOAD names a file already used. The tape has moved
	// past "code" by then, so the search from "other" onwards must not find it.
	const file other_code{3, "other", "other"};
	const struct {
		const char *what;
		std::string program;
		std::vector<file> files;
		loader_status status;
		unsigned line;
		std::uint8_t wanted, found;	// no_file, wrong_kind, lost
		std::size_t index;		// wrong_kind: the file's
		loader_lost_why lost;		// lost
		unsigned lost_line;
	} cases[] = {
		{"no LOAD at all", line(10, PRINT + Q + "hi" + Q), {code_file}, loader_no_load},
		{"only LOADs by name", line(10, LOAD + Q + "code" + Q + CODE), {code_file},
		    loader_no_load},
		{"no line at all", "", {code_file}, loader_no_load},
		{"CODE where a program follows", line(10, CLEAR + num(9)) + line(20, LOAD + Q + Q + CODE),
		    {prog_file}, loader_wrong_kind, 20, 3, 0},
		{"a program where CODE follows", line(10, LOAD + Q + Q), {code_file}, loader_wrong_kind,
		    10, 0, 3},
		{"a number array where a character array follows", line(10, LOAD + Q + Q + DATA + "a()"),
		    {text_file}, loader_wrong_kind, 10, 1, 2},
		{"a character array where a number array follows",
		    line(10, LOAD + Q + Q + DATA + "a$()"), {nums_file}, loader_wrong_kind, 10, 2, 1},
		{"SCREEN$ where an array follows", line(10, LOAD + Q + Q + SCREEN), {nums_file},
		    loader_wrong_kind, 10, 3, 1},
		{"the second of two, the first right",
		    line(10, LOAD + Q + Q + CODE + ":" + LOAD + Q + Q + CODE), {code_file, prog_file},
		    loader_wrong_kind, 10, 3, 0, 1},
		{"no file left", line(10, LOAD + Q + Q + CODE) + line(20, LOAD + Q + Q + CODE),
		    {code_file}, loader_no_file, 20, 3},
		{"no file at all", line(10, LOAD + Q + Q), {}, loader_no_file, 10, 0},
		{"a LOAD by a variable", line(10, LOAD + "n$" + CODE + ":" + LOAD + Q + Q + CODE),
		    {code_file}, loader_lost, 10, 3, 0, 0, loader_lost_expression, 10},
		{"a LOAD by an expression",
		    line(10, LOAD + Q + Q + "+" + Q + "x" + Q + CODE) + line(20, LOAD + Q + Q + CODE),
		    {code_file, code_file}, loader_lost, 20, 3, 0, 0, loader_lost_expression, 10},
		{"a LOAD by a name sliced",
		    line(10, LOAD + Q + "ab" + Q + "(" + num(1) + ")" + CODE + ":" + LOAD + Q + Q),
		    {prog_file}, loader_lost, 10, 0, 0, 0, loader_lost_expression, 10},
		{"a LOAD by a name not closed", line(10, LOAD + Q + "ab") + line(20, LOAD + Q + Q + CODE),
		    {code_file}, loader_lost, 20, 3, 0, 0, loader_lost_expression, 10},
		{"a LOAD with nothing after it", line(10, LOAD) + line(20, LOAD + Q + Q), {prog_file},
		    loader_lost, 20, 0, 0, 0, loader_lost_expression, 10},
		{"a LOAD by a name not on the tape",
		    line(10, LOAD + Q + "nothere" + Q + CODE + ":" + LOAD + Q + Q + CODE), {code_file},
		    loader_lost, 10, 3, 0, 0, loader_lost_not_found, 10},
		{"a LOAD by a name that only begins the file's",
		    line(10, LOAD + Q + "cod" + Q + CODE + ":" + LOAD + Q + Q + CODE), {code_file},
		    loader_lost, 10, 3, 0, 0, loader_lost_not_found, 10},
		{"a LOAD by a name of another kind",
		    line(10, LOAD + Q + "code" + Q + ":" + LOAD + Q + Q + CODE), {code_file},
		    loader_lost, 10, 3, 0, 0, loader_lost_not_found, 10},
		{"a LOAD by the name of a file already passed",
		    line(10, LOAD + Q + Q + CODE) + line(20, LOAD + Q + "code" + Q + CODE + ":" + LOAD +
			Q + Q + CODE),
		    {code_file, other_code}, loader_lost, 20, 3, 0, 0, loader_lost_not_found, 20},
		{"a LOAD by a name longer than ten",
		    line(10, LOAD + Q + "abcdefghijk" + Q + ":" + LOAD + Q + Q + CODE),
		    {{0, "abcdefghij", "a"}, code_file}, loader_lost, 10, 3, 0, 0,
		    loader_lost_not_found, 10},
		{"a LOAD DATA without an array",
		    line(10, LOAD + Q + Q + DATA) + line(20, LOAD + Q + Q + CODE), {nums_file, code_file},
		    loader_lost, 20, 3, 0, 0, loader_lost_odd_load, 10},
		{"a LOAD DATA without brackets",
		    line(10, LOAD + Q + Q + DATA + "a" + ":" + LOAD + Q + Q + CODE), {nums_file, code_file},
		    loader_lost, 10, 3, 0, 0, loader_lost_odd_load, 10},
		{"MERGE", line(10, MERGE + Q + Q + ":" + LOAD + Q + Q + CODE), {prog_file, code_file},
		    loader_lost, 10, 3, 0, 0, loader_lost_merge, 10},
		{"VERIFY", line(5, VERIFY + Q + Q + CODE) + line(10, LOAD + Q + Q + CODE),
		    {code_file, code_file}, loader_lost, 10, 3, 0, 0, loader_lost_merge, 5},
		{"the first place lost is named",
		    line(10, LOAD + "a$" + ":" + MERGE + Q + Q) + line(20, LOAD + Q + Q),
		    {prog_file}, loader_lost, 20, 0, 0, 0, loader_lost_expression, 10},
	};
	for (const auto &c : cases) {
		// Some of these programs have a first LOAD "" that could be given its file, as where two
		// LOADs share one file. The output must still be untouched, for a rewrite is done in full
		// or not at all.
		outcome o = rewrite(c.program, "", c.files);
		EXPECT_EQ(o.r.status, c.status) << c.what;
		EXPECT_TRUE(o.untouched) << c.what;
		// With no LOAD "" there is no line to name, so the remaining fields are not looked at.
		if (c.status == loader_no_load)
			continue;
		EXPECT_EQ(o.r.line, c.line) << c.what;
		// The offset is that of the line's first byte, its number, and not of the LOAD within it.
		EXPECT_EQ(o.r.at, offset_of(c.program, c.line)) << c.what;
		EXPECT_EQ(o.r.wanted, c.wanted) << c.what;
		// What was found and at which index is checked only here, as the other refusals concern no
		// particular file. In the row with two CODE loads the first takes file 0, so the mismatch
		// is with file 1.
		if (c.status == loader_wrong_kind) {
			EXPECT_EQ(o.r.found, c.found) << c.what;
			EXPECT_EQ(o.r.file, c.index) << c.what;
		}
		if (c.status == loader_lost) {
			EXPECT_EQ(o.r.lost, c.lost) << c.what;
			EXPECT_EQ(o.r.lost_line, c.lost_line) << c.what;
		}
	}
}

// Each row a program whose lines can't all be read as BASIC: kept as it
// is, the line and what is wrong with it named.
TEST(BasicLoader, Malformed)
{
	// The offsets come from the lines before: 8 after a plain LOAD "", 9 after one with CODE. A
	// line cut within its number has none to give, so 0 is expected; cut after its number, 20 is.
	// A value may not reach into the closing 0x0d: the code 0x16 takes two, so 16 01 0d is one
	// short although a byte does follow.
	const struct {
		const char *what;
		std::string program;
		unsigned line;
		std::size_t at;
		loader_bad bad;
	} cases[] = {
		{"a line cut before its length", line(10, LOAD + Q + Q) + std::string("\x00\x14\x05", 3), 20, 8,
		    loader_line_cut},
		{"a line cut in its number", line(10, LOAD + Q + Q) + std::string(1, '\0'), 0, 8,
		    loader_line_cut},
		{"a line running past the end",
		    line(10, LOAD + Q + Q) + raw_line(20, 6, LOAD + Q + Q + E), 20, 8, loader_past_end},
		{"a line running one past the end",
		    line(10, LOAD + Q + Q) + raw_line(20, 5, LOAD + Q + Q + E), 20, 8, loader_past_end},
		{"a line of length 0", raw_line(10, 0, "") + line(20, LOAD + Q + Q), 10, 0,
		    loader_no_enter},
		{"a line not ending in 0x0d", raw_line(10, 4, LOAD + Q + Q + ":"), 10, 0,
		    loader_no_enter},
		{"a later line not ending in 0x0d",
		    line(10, LOAD + Q + Q) + raw_line(20, 3, LOAD + Q + Q), 20, 8, loader_no_enter},
		{"a number cut by the line's end",
		    line(10, LOAD + Q + Q + CODE + ":" + CLEAR + std::string("1\x0e\x00\x00", 4)), 10, 0,
		    loader_value_cut},
		{"a colour code whose value would be the line's end",
		    line(10, LOAD + Q + Q + CODE + ":" + PRINT + "\x10"), 10, 0, loader_value_cut},
		{"AT with one value before the line's end",
		    line(10, PRINT + "\x16\x01") + line(20, LOAD + Q + Q), 10, 0, loader_value_cut},
		{"a number cut by a later line's end",
		    line(10, LOAD + Q + Q + CODE) + line(20, PRINT + "1\x0e\x01\x02\x03\x04"), 20, 9,
		    loader_value_cut},
	};
	for (const auto &c : cases) {
		// The files come in an order that doesn't suit every row: a plain LOAD "" asks for a
		// program and would meet CODE first. The row must still be reported as malformed, so a
		// broken line anywhere outranks a mismatch of files.
		outcome o = rewrite(c.program, "", {code_file, prog_file});
		EXPECT_EQ(o.r.status, loader_malformed) << c.what;
		EXPECT_TRUE(o.untouched) << c.what;
		EXPECT_EQ(o.r.line, c.line) << c.what;
		EXPECT_EQ(o.r.at, c.at) << c.what;
		EXPECT_EQ(o.r.bad, c.bad) << c.what;
	}
}

// The header must be a BASIC program's of these bytes; the room given and
// the names must do.
TEST(BasicLoader, HeaderRoomAndNames)
{
	// Small on purpose, 9 bytes: the sizes below then fit in one byte, and the table can spoil a
	// header by changing only a field's low byte.
	std::string program = line(10, LOAD + Q + Q + CODE);
	std::vector<loader_file> lf = files_of({code_file});
	std::vector<std::uint8_t> out(65535, filler);
	std::vector<loader_change> changes(4);
	const auto *data = reinterpret_cast<const std::uint8_t *>(program.data());
	tape_header out_header{};

	// The good header, with the program filling all the data and no variables. Each row below
	// copies it and changes one byte, so a refusal can only come from that byte.
	tape_header h = basic_header(program.size(), program.size());
	// The last row has a program of 10 bytes in data of 9, which would put the start of the
	// variables past the end of the data.
	const struct {
		const char *what;
		std::size_t offset;
		std::uint8_t value;
	} headers[] = {
		{"CODE", th_type, 3},
		{"a number array", th_type, 1},
		{"a length one short", th_length, static_cast<std::uint8_t>(program.size() - 1)},
		{"a length one over", th_length, static_cast<std::uint8_t>(program.size() + 1)},
		{"a program longer than the data", th_param2,
		    static_cast<std::uint8_t>(program.size() + 1)},
	};
	for (const auto &c : headers) {
		tape_header bad = h;
		bad[c.offset] = c.value;
		loader_result r = rewrite_loader(bad, data, program.size(), lf.data(), lf.size(),
		    out.data(), out.size(), out_header, changes.data(), changes.size());
		EXPECT_EQ(r.status, loader_not_basic) << c.what;
	}
	// The length is the data's whatever it says.
	loader_result r = rewrite_loader(h, data, program.size() - 1, lf.data(), lf.size(),
	    out.data(), out.size(), out_header, changes.data(), changes.size());
	// Here the header is the good one, saying 9, and the caller passes 8. The two must agree,
	// whichever of them is off.
	EXPECT_EQ(r.status, loader_not_basic);

	// Room for exactly the new data, or one byte less.
	std::size_t need = program.size() + 8;
	// The eight bytes more are "code.bin", so the new program is 17 bytes. Room equal to the need
	// must be enough, which catches a comparison that is one too strict.
	r = rewrite_loader(h, data, program.size(), lf.data(), lf.size(), out.data(), need,
	    out_header, changes.data(), changes.size());
	EXPECT_EQ(r.status, loader_rewritten);
	EXPECT_EQ(r.length, need);
	// The call before succeeded and wrote to the buffer, so it is filled again; otherwise the
	// checks of the first byte below would see that program and not the filler.
	std::fill(out.begin(), out.end(), filler);
	r = rewrite_loader(h, data, program.size(), lf.data(), lf.size(), out.data(), need - 1,
	    out_header, changes.data(), changes.size());
	EXPECT_EQ(r.status, loader_no_room);
	EXPECT_EQ(out[0], filler);
	// The data would fit this time, but there is no room to record the one change. That is refused
	// as well, rather than names being put in without a record of them.
	r = rewrite_loader(h, data, program.size(), lf.data(), lf.size(), out.data(), out.size(),
	    out_header, changes.data(), 0);
	EXPECT_EQ(r.status, loader_no_room);

	// A name that could break the line: no name at all, capitals, a quote.
	for (const char *name : {"", "Code", "a\"b", "a.b.c", "con"}) {
		// The tape name and kind are right in each, so only the disk name can be the cause.
		// Besides those listed above there are a name with two dots and con, which Windows keeps
		// for a device.
		std::vector<loader_file> bad = files_of({{3, "code", name}});
		r = rewrite_loader(h, data, program.size(), bad.data(), bad.size(), out.data(),
		    out.size(), out_header, changes.data(), changes.size());
		EXPECT_EQ(r.status, loader_bad_name) << name;
		EXPECT_EQ(r.file, 0u) << name;
	}
	// Every call since the buffer was refilled has been a refusal, so this covers all of them.
	EXPECT_EQ(out[0], filler);
}

// 65535 bytes at most: a program that the names push one past is kept.
TEST(BasicLoader, TooLong)
{
	// One line of a REM, filled so that the whole is n bytes.
	auto program = [](std::size_t n) {
		// The closing line takes 9 bytes. The REM line takes 6 besides its filling: four of number
		// and length, the keyword and the 0x0d. Filling it with n - 9 - 6 characters makes the
		// whole exactly n bytes, so n must be at least 15.
		std::string l = line(20, LOAD + Q + Q + CODE);
		return line(10, REM + std::string(n - l.size() - 6, 'x')) + l;
	};
	// The name "code.bin" adds 8, so 65527 bytes become 65535, the most a two-byte length can
	// hold.
	std::string fits = program(65535 - 8);
	outcome o = rewrite(fits, "", {code_file});
	ASSERT_EQ(o.r.status, loader_rewritten);
	EXPECT_EQ(o.r.length, 65535u);
	// One byte more gives 65536. The status must be loader_too_long and not loader_no_room,
	// although the room of 65535 is too small as well.
	std::string over = program(65535 - 7);
	o = rewrite(over, "", {code_file});
	EXPECT_EQ(o.r.status, loader_too_long);
	// The length reported is the one the new data would have had, here a value that the header's
	// field could not hold.
	EXPECT_EQ(o.r.length, 65536u);
	EXPECT_TRUE(o.untouched);
	// The variables count too.
	o = rewrite(program(65000), std::string(528, 'v'), {code_file});
	// The sum is 65000 + 528 + 8 = 65536. The program alone would fit with its name, so it is the
	// variables that take it over.
	EXPECT_EQ(o.r.status, loader_too_long);
}

namespace {

// The payloads of a TAP file's blocks, flag and checksum left off.
std::vector<std::string> tap_blocks(const std::string &tap)
{
	// A block on the tape is a two-byte length, low byte first, then a flag, the payload and a
	// checksum. The length counts the flag and checksum, so a header block says 19 for its 17
	// bytes.
	std::vector<std::string> v;
	for (std::size_t at = 0; at + 2 <= tap.size();) {
		std::size_t n = static_cast<unsigned char>(tap[at]) +
		    256u * static_cast<unsigned char>(tap[at + 1]);
		// Skips the length and the flag, and leaves off the checksum. The length must be at least
		// 2, as it is even for an empty payload; checksums are not verified.
		v.push_back(tap.substr(at + 3, n - 2));
		at += 2 + n;
	}
	return v;
}

// For blocks that hold a whole header, which on these tapes are the first of each pair.
tape_header header_of(const std::string &block)
{
	tape_header h;
	block.copy(reinterpret_cast<char *>(h.data()), h.size());
	return h;
}

// A rewrite of a whole tape, with the loader's old header and data kept beside the result so that
// the checks can compare before and after.
struct tape_rewrite {
	outcome o;
	tape_header header;	// the program's, as it was
	std::string data;	// as it was
};

// The first file of a TAP file taken as the loader of the rest, each of
// which gets its disk name as the extraction gives it.
tape_rewrite rewrite_tape(const std::string &tap, const char *path)
{
	std::vector<std::string> blocks = tap_blocks(tap);
	tape_rewrite t;
	// The loader must be the first pair of blocks, header then data; at() throws if the tape
	// doesn't have both.
	t.header = header_of(blocks.at(0));
	t.data = blocks.at(1);
	std::vector<disk_name> given;
	std::vector<loader_file> files;
	// Steps over header and data pairs, reading only the headers. A lone block at the end is left
	// out by the i + 1 test.
	for (std::size_t i = 0; i + 1 < blocks.size(); i += 2) {
		loader_file f{};
		tape_header h = header_of(blocks[i]);
		f.type = h[th_type];
		std::copy(h.begin() + th_name, h.begin() + th_name + th_name_len, f.tape_name);
		// The names given so far go in with each call, so that a new one can be kept apart from
		// them. Files are numbered from 1, the loader being the first.
		disk_name_result r = make_disk_name(f.tape_name, path, i / 2 + 1, given.data(),
		    given.size(), f.name);
		EXPECT_EQ(r.status, disk_name_made);
		given.push_back(f.name);
		// The loader's own name joins those given, for it will be on the disk too, but the loader
		// is not among the files it loads. Index 0 of the files is therefore the second file on
		// the tape.
		if (i > 0)
			files.push_back(f);
	}
	std::vector<std::uint8_t> out(65535);
	// One entry for each file is enough, since each LOAD that is given a name takes a file of its
	// own.
	std::vector<loader_change> changes(files.size());
	t.o.r = rewrite_loader(t.header, reinterpret_cast<const std::uint8_t *>(t.data.data()),
	    t.data.size(), files.data(), files.size(), out.data(), out.size(), t.o.header,
	    changes.data(), changes.size());
	if (t.o.r.status == loader_rewritten) {
		t.o.data.assign(reinterpret_cast<const char *>(out.data()), t.o.r.length);
		t.o.changes.assign(changes.begin(), changes.begin() + static_cast<long>(t.o.r.changes));
	}
	return t;
}

// What `pasmo --tapbas p.asm p.tap` (Debian 12's pasmo 0.5.3) writes for
//	org 40000 / ld a,2 / ret / end 40000
// a loader "loader" and the code, named for the tape file, "p.tap".
const std::string pasmo_tap(
	"\x13\x00\x00\x00\x6c\x6f\x61\x64\x65\x72\x20\x20\x20\x20\x47\x00"
	"\x0a\x00\x47\x00\x1b\x49\x00\xff\x00\x0a\x0d\x00\xfd\x33\x39\x39"
	"\x39\x39\x0e\x00\x00\x3f\x9c\x00\x0d\x00\x14\x17\x00\xf4\x32\x33"
	"\x36\x31\x30\x0e\x00\x00\x3a\x5c\x00\x2c\x32\x35\x35\x0e\x00\x00"
	"\xff\x00\x00\x0d\x00\x1e\x05\x00\xef\x22\x22\xaf\x0d\x00\x28\x0e"
	"\x00\xf9\xc0\x34\x30\x30\x30\x30\x0e\x00\x00\x40\x9c\x00\x0d\x7f"
	"\x13\x00\x00\x03\x70\x2e\x74\x61\x70\x20\x20\x20\x20\x20\x03\x00"
	"\x40\x9c\x00\x80\x47\x05\x00\xff\x3e\x02\xc9\x0a",
	124);

// What `zmakebas -a 10 -n loader -o l.tap l.bas` (Debian 12's zmakebas
// 1.2) writes for l.bas, zmakebas_text below; and for the same text with
// the names put in, zmakebas_named_text.
const char zmakebas_text[] =
	"10 BORDER 0: PAPER 0: INK 7: CLEAR 24999\n"
	"20 LOAD \"\"SCREEN$\n"
	"30 PRINT AT 0,0;: LOAD \"\"CODE\n"
	"40 LOAD \"\"CODE 40000: LOAD \"\"CODE 50000,21\n"
	"50 IF PEEK 23681=0 THEN LOAD \"\"DATA a()\n"
	"60 LOAD \"\"DATA b$(): REM LOAD \"\"\n"
	"70 RANDOMIZE USR 25000\n";
// Must differ from zmakebas_text only in the names between the quotes. The names are those the
// files of zmakebas_files end up with on disk, and the quotes after REM stay empty.
const char zmakebas_named_text[] =
	"10 BORDER 0: PAPER 0: INK 7: CLEAR 24999\n"
	"20 LOAD \"screen\"SCREEN$\n"
	"30 PRINT AT 0,0;: LOAD \"code1\"CODE\n"
	"40 LOAD \"code2\"CODE 40000: LOAD \"code3\"CODE 50000,21\n"
	"50 IF PEEK 23681=0 THEN LOAD \"nums\"DATA a()\n"
	"60 LOAD \"text.chr\"DATA b$(): REM LOAD \"\"\n"
	"70 RANDOMIZE USR 25000\n";
// The count is given because the bytes hold zeros, at which a string built from the pointer alone
// would end. After REM the tool leaves LOAD as the letters 4c 4f 41 44 instead of the keyword
// byte, so this checks a remark of another form than the one in the table above.
const std::string zmakebas_tap(
	"\x13\x00\x00\x00\x6c\x6f\x61\x64\x65\x72\x20\x20\x20\x20\xc8\x00"
	"\x0a\x00\xc8\x00\x1b\xca\x00\xff\x00\x0a\x28\x00\xe7\x30\x0e\x00"
	"\x00\x00\x00\x00\x3a\xda\x30\x0e\x00\x00\x00\x00\x00\x3a\xd9\x37"
	"\x0e\x00\x00\x07\x00\x00\x3a\xfd\x32\x34\x39\x39\x39\x0e\x00\x00"
	"\xa7\x61\x00\x0d\x00\x14\x05\x00\xef\x22\x22\xaa\x0d\x00\x1e\x18"
	"\x00\xf5\xac\x30\x0e\x00\x00\x00\x00\x00\x2c\x30\x0e\x00\x00\x00"
	"\x00\x00\x3b\x3a\xef\x22\x22\xaf\x0d\x00\x28\x29\x00\xef\x22\x22"
	"\xaf\x34\x30\x30\x30\x30\x0e\x00\x00\x40\x9c\x00\x3a\xef\x22\x22"
	"\xaf\x35\x30\x30\x30\x30\x0e\x00\x00\x50\xc3\x00\x2c\x32\x31\x0e"
	"\x00\x00\x15\x00\x00\x0d\x00\x32\x1e\x00\xfa\xbe\x32\x33\x36\x38"
	"\x31\x0e\x00\x00\x81\x5c\x00\x3d\x30\x0e\x00\x00\x00\x00\x00\xcb"
	"\xef\x22\x22\xe4\x61\x28\x29\x0d\x00\x3c\x12\x00\xef\x22\x22\xe4"
	"\x62\x24\x28\x29\x3a\xea\x4c\x4f\x41\x44\x20\x22\x22\x0d\x00\x46"
	"\x0e\x00\xf9\xc0\x32\x35\x30\x30\x30\x0e\x00\x00\xa8\x61\x00\x0d"
	"\x2e",
	225);
const std::string zmakebas_named_tap(
	"\x13\x00\x00\x00\x6c\x6f\x61\x64\x65\x72\x20\x20\x20\x20\xe9\x00"
	"\x0a\x00\xe9\x00\x1b\xeb\x00\xff\x00\x0a\x28\x00\xe7\x30\x0e\x00"
	"\x00\x00\x00\x00\x3a\xda\x30\x0e\x00\x00\x00\x00\x00\x3a\xd9\x37"
	"\x0e\x00\x00\x07\x00\x00\x3a\xfd\x32\x34\x39\x39\x39\x0e\x00\x00"
	"\xa7\x61\x00\x0d\x00\x14\x0b\x00\xef\x22\x73\x63\x72\x65\x65\x6e"
	"\x22\xaa\x0d\x00\x1e\x1d\x00\xf5\xac\x30\x0e\x00\x00\x00\x00\x00"
	"\x2c\x30\x0e\x00\x00\x00\x00\x00\x3b\x3a\xef\x22\x63\x6f\x64\x65"
	"\x31\x22\xaf\x0d\x00\x28\x33\x00\xef\x22\x63\x6f\x64\x65\x32\x22"
	"\xaf\x34\x30\x30\x30\x30\x0e\x00\x00\x40\x9c\x00\x3a\xef\x22\x63"
	"\x6f\x64\x65\x33\x22\xaf\x35\x30\x30\x30\x30\x0e\x00\x00\x50\xc3"
	"\x00\x2c\x32\x31\x0e\x00\x00\x15\x00\x00\x0d\x00\x32\x22\x00\xfa"
	"\xbe\x32\x33\x36\x38\x31\x0e\x00\x00\x81\x5c\x00\x3d\x30\x0e\x00"
	"\x00\x00\x00\x00\xcb\xef\x22\x6e\x75\x6d\x73\x22\xe4\x61\x28\x29"
	"\x0d\x00\x3c\x1a\x00\xef\x22\x74\x65\x78\x74\x2e\x63\x68\x72\x22"
	"\xe4\x62\x24\x28\x29\x3a\xea\x4c\x4f\x41\x44\x20\x22\x22\x0d\x00"
	"\x46\x0e\x00\xf9\xc0\x32\x35\x30\x30\x30\x0e\x00\x00\xa8\x61\x00"
	"\x0d\x75",
	258);

// The files that zmakebas's loader loads, on a tape after it, each a
// header and an empty data block: the header alone is what counts.
std::string tap_block(char flag, const std::string &payload)
{
	// The checksum is the exclusive or of the flag and the payload. It is added before the size is
	// taken, because the block's length counts it: an empty payload with flag ff gives 02 00 ff
	// ff.
	std::string b = flag + payload;
	char x = 0;
	for (char c : b)
		x = static_cast<char>(x ^ c);
	b += x;
	std::size_t n = b.size();
	return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + b;
}

std::string tap_file(std::uint8_t type, const std::string &name)
{
	// The header says a length of 0, in keeping with the empty block behind it. The flag is 00 for
	// a header and ff for data.
	return tap_block('\0', tape_header_bytes(type, name, 0, 0, 0)) + tap_block('\xff', "");
}

// The order and kinds must follow the LOADs in zmakebas_text: one SCREEN$, three CODE, a number
// array, a character array. Changing either side alone would turn the expected rewrite into a
// refusal.
const std::string zmakebas_files = tap_file(3, "screen") + tap_file(3, "code1") +
    tap_file(3, "code2") + tap_file(3, "code3") + tap_file(1, "nums") + tap_file(2, "text.chr");

// The loader of pasmo_tap, written out: CLEAR 39999, POKE 23610,255,
// LOAD "" CODE, RANDOMIZE USR 40000.
std::string pasmo_program(const std::string &name)
{
	// With an empty name the quotes touch and this is the program as pasmo writes it, 17 + 27 + 9
	// + 18 = 71 bytes, the 0x47 in the header of pasmo_tap. With a name it is the program wanted
	// after the rewrite.
	return line(10, CLEAR + num(39999)) + line(20, "\xf4" + num(23610) + "," + num(255)) +
	    line(30, LOAD + Q + name + Q + CODE) + line(40, RANDOMIZE + USR + num(40000));
}

// Shared by the kept bytes and a tape made afresh. It returns nothing because an ASSERT that fails
// leaves by a plain return.
void check_pasmo(const tape_rewrite &t)
{
	ASSERT_EQ(t.o.r.status, loader_rewritten);
	// The code file is named for the tape, so it can't keep its name
	// beside it.
	EXPECT_EQ(t.data, pasmo_program(""));
	// The new name is six characters, so the lengths below go from 71 to 77.
	EXPECT_EQ(t.o.data, pasmo_program("p2.tap"));
	ASSERT_EQ(t.o.changes.size(), 1u);
	EXPECT_EQ(t.o.changes[0].line, 30u);
	EXPECT_EQ(le16(&t.o.header[th_length]), t.data.size() + 6);
	EXPECT_EQ(le16(&t.o.header[th_param2]), t.data.size() + 6);
	EXPECT_EQ(le16(&t.o.header[th_param1]), 10u);
}

// The tape with the names in is passed as an argument so that a fresh tape is compared with
// another fresh one, and the kept bytes with kept bytes.
void check_zmakebas(const tape_rewrite &t, const std::string &named_tap)
{
	ASSERT_EQ(t.o.r.status, loader_rewritten);
	std::vector<std::string> named = tap_blocks(named_tap);
	// zmakebas's own program with the names in, byte for byte, and its
	// header too.
	EXPECT_EQ(t.o.data, named.at(1));
	// The comparison takes in the type, name, start line and both lengths, so a field wrongly
	// changed shows up here.
	EXPECT_EQ(std::string(t.o.header.begin(), t.o.header.end()), named.at(0));
	ASSERT_EQ(t.o.changes.size(), 6u);
	const unsigned lines[] = {20, 30, 40, 40, 50, 60};
	for (std::size_t i = 0; i < 6; i++) {
		EXPECT_EQ(t.o.changes[i].line, lines[i]);
		EXPECT_EQ(t.o.changes[i].file, i);
	}
}


}	// namespace

TEST(BasicLoader, PasmoTapbas)
{
	// The path isn't opened by rewrite_tape; it only goes to make_disk_name. Its last part has to
	// be p.tap, the name the code has on this tape, for p2.tap to be the expected result.
	check_pasmo(rewrite_tape(pasmo_tap, "/tapes/p.tap"));
}

TEST(BasicLoader, Zmakebas)
{
	// The kept tape holds only the loader, so the files it loads are joined on behind, as they
	// would follow on one tape.
	check_zmakebas(rewrite_tape(zmakebas_tap + zmakebas_files, "/tapes/l.tap"),
	    zmakebas_named_tap);
}

#ifndef _WIN32
namespace {

// A tool of the field, or a skip saying what to install; under CI=true a
// missing tool fails.
bool have(const std::string &tool)
{
	// The shell's own lookup is used, with its output thrown away so that only the exit status
	// counts. The name goes into the command unquoted and must be a plain word.
	if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0)
		return true;
	const char *ci = std::getenv("CI");
	// Only the exact value true counts. The failure is recorded and false still returned, so the
	// caller leaves its test early either way and never runs the missing tool.
	if (ci != nullptr && std::string(ci) == "true")
		ADD_FAILURE() << tool << " is not installed; install Debian's " << tool;
	return false;
}

}	// namespace

// The same with the tools installed here now.
struct BasicLoaderNow : Scratch {};

TEST_F(BasicLoaderNow, PasmoTapbas)
{
	if (!have("pasmo"))
		GTEST_SKIP() << "pasmo is missing: install Debian's pasmo (scripts/install-deps)";
	// The same source as the one given above pasmo_tap. The address and code have to stay as they
	// are, because check_pasmo has 39999 and 40000 written into the program it expects.
	write_file(at("p.asm"), "\torg 40000\n\tld a,2\n\tret\n\tend 40000\n");
	// Run from inside the directory so that the output is given as plain p.tap, the name pasmo
	// then puts on the code block. The quotes keep a directory name with spaces in one piece.
	ASSERT_EQ(std::system(("cd '" + dir + "' && pasmo --tapbas p.asm p.tap").c_str()), 0);
	check_pasmo(rewrite_tape(read_file(at("p.tap")), (dir + "/p.tap").c_str()));
}

TEST_F(BasicLoaderNow, Zmakebas)
{
	if (!have("zmakebas"))
		GTEST_SKIP() << "zmakebas is missing: install Debian's zmakebas (scripts/install-deps)";
	// Both texts go through the same installed tool, so a difference between the two tapes comes
	// from the names alone and not from the tool's way of writing a program.
	write_file(at("l.bas"), zmakebas_text);
	write_file(at("named.bas"), zmakebas_named_text);
	std::string cd = "cd '" + dir + "' && ";
	// The options set the start line to 10 and the tape name to loader. Both runs need the same
	// ones, since the headers are compared whole.
	ASSERT_EQ(std::system((cd + "zmakebas -a 10 -n loader -o l.tap l.bas").c_str()), 0);
	ASSERT_EQ(std::system((cd + "zmakebas -a 10 -n loader -o named.tap named.bas").c_str()), 0);
	// The tool writes only the loader, so the made-up files are joined on here too. The path ends
	// in l.tap, as in the test with kept bytes, so that the disk names are made under the same
	// conditions.
	check_zmakebas(rewrite_tape(read_file(at("l.tap")) + zmakebas_files,
			   (dir + "/l.tap").c_str()),
	    read_file(at("named.tap")));
}
#endif
