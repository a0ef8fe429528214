// SPDX-License-Identifier: MIT
// Tape images as sources: TAP and TZX files built here, block by block, run
// through the program. One file converts as a QAV file of the same header
// and data would; what can't be converted is refused without a question;
// what is no whole tape image gets the dialogue as any headerless file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "tape_image.h"

using namespace std::string_literals;

namespace {

// The tape formats, written out here on their own.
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

std::string header_body(const std::string &th) { return body(0x00, th); }
std::string data_body(const std::string &data) { return body(0xff, data); }

std::string tap(const std::string &b) { return le(static_cast<unsigned>(b.size()), 2) + b; }

std::string tap_file(const std::string &th, const std::string &data)
{
	return tap(header_body(th)) + tap(data_body(data));
}

std::string tzx(const std::string &blocks, unsigned major = 1, unsigned minor = 20)
{
	return std::string("ZXTape!\x1a") + static_cast<char>(major) +
	    static_cast<char>(minor) + blocks;
}

// The three kinds of data block: standard speed (a pause, then the
// length), turbo (timings, used bits, a pause, then a 3-byte length) and
// pure data (the same without the pilot and sync timings).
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

std::string tzx_file(const std::string &th, const std::string &data)
{
	return standard(header_body(th)) + standard(data_body(data));
}

// Every kind of information block, each with a body of its own size.
const std::string info_blocks = std::string("\x20") + le(500, 2) +	// pause
    "\x21\x05group" +					// group start
    "\x22" +						// group end
    "\x30\x04text" +					// text
    "\x31\x02\x03msg" +					// message
    "\x32" + le(9, 2) + "\x01\x00\x06veltro"s +	// archive info
    "\x33\x01\x00\x01\x00"s +				// hardware
    "\x35" + "POKEs           " + le(3, 4) + "abc" +	// custom info
    "\x5a" + "XTape!\x1a\x01\x14";			// glue

std::string bytes(std::size_t n, unsigned seed = 3)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 13 + seed + i / 251);
	return s;
}

const std::string basic_prog = std::string("\x00\x0a\x05\x00\xf5\"HI\"\x0d", 9);

struct one_file {
	const char *name;
	std::string image;
	std::string th;
	std::string data;
};

using TapeImages = Scratch;

TEST_F(TapeImages, OneFileConvertsAsQav)
{
	const std::string prog = tape_header_bytes(0, "hello", 9, 10, 9);
	const std::string noline = tape_header_bytes(0, "run", 9, 0x80ff, 9);
	const std::string nums = tape_header_bytes(1, "nums", 11, 0x8100, 0x8034);
	const std::string chars = tape_header_bytes(2, "chars", 7, 0xc100, 0x8000);
	const std::string code = tape_header_bytes(3, "screen", 6912, 16384, 32768);
	const std::string odd = tape_header_bytes(0xa5, std::string("\x1b[2J\0\xff", 6), 4, 1, 2);
	const std::string empty = tape_header_bytes(3, "empty", 0, 0, 0);
	const std::string tap_max = tape_header_bytes(3, "tapmax", 65533, 32768, 0);
	const std::string tzx_max = tape_header_bytes(3, "tzxmax", 65535, 0, 0);
	const std::string numbers = std::string("\x01\x02\x00", 3) + bytes(8);
	const std::string screen = bytes(6912);
	const std::string letters("\x01\x04\x00" "abcd", 7);

	const one_file rows[] = {
		{"TAP BASIC", tap_file(prog, basic_prog), prog, basic_prog},
		{"TAP BASIC without auto-start", tap_file(noline, basic_prog), noline, basic_prog},
		{"TAP number array", tap_file(nums, numbers), nums, numbers},
		{"TAP character array", tap_file(chars, letters), chars, letters},
		{"TAP CODE", tap_file(code, screen), code, screen},
		{"TAP any type byte, name bytes as they are", tap_file(odd, "wxyz"), odd, "wxyz"},
		{"TAP no data", tap_file(empty, ""), empty, ""},
		{"TAP of the most data a block holds", tap_file(tap_max, bytes(65533)),
			tap_max, bytes(65533)},
		{"TZX standard", tzx(tzx_file(code, screen)), code, screen},
		{"TZX turbo", tzx(turbo(header_body(prog)) + turbo(data_body(basic_prog))),
			prog, basic_prog},
		{"TZX pure data", tzx(pure_data(header_body(chars)) +
			pure_data(data_body(letters))), chars, letters},
		{"TZX header standard, data turbo",
			tzx(standard(header_body(code)) + turbo(data_body(screen))), code, screen},
		{"TZX information blocks before, between and after",
			tzx(info_blocks + standard(header_body(nums)) + info_blocks +
			    pure_data(data_body(numbers)) + info_blocks), nums, numbers},
		{"TZX minor version 0", tzx(tzx_file(empty, ""), 1, 0), empty, ""},
		{"TZX turbo block of the most data", tzx(standard(header_body(tzx_max)) +
			turbo(data_body(bytes(65535)))), tzx_max, bytes(65535)},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(at("f"), r.image);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		std::string p3 = expected_plus3(r.th, r.data);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.out, reports("f", p3));
		EXPECT_EQ(res.err, display(r.th) + "reading " + std::to_string(r.data.size()) +
		    " bytes\n");
		EXPECT_EQ(read_file(at("f")), p3);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

// A line of the listing of several files: the type, the name as it is
// shown and the length, in columns.
std::string listed(const std::string &type, const std::string &name,
    unsigned length)
{
	std::string n = std::to_string(length);
	return "\t" + type + std::string(15 - type.size(), ' ') + "  " + name + "  " +
	    std::string(5 - n.size(), ' ') + n + (length == 1 ? " byte" : " bytes") + "\n";
}

struct refusal {
	const char *name;
	std::string image;
	std::string error;	// behind "error: f is a "
};

TEST_F(TapeImages, Refused)
{
	const std::string prog = tape_header_bytes(0, "loader", 9, 10, 9);
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string nums = tape_header_bytes(1, "n", 3, 0x8100, 0);
	const std::string chars = tape_header_bytes(2, "c", 1, 0xc100, 0);
	const std::string odd = tape_header_bytes(200, "x", 0, 0, 0);
	const std::string pair = tap_file(code, "HELLO");	// 21 + 9 bytes
	const std::string tzx_pair = tzx_file(code, "HELLO");	// 24 + 12 bytes
	std::string bad_header = tap(header_body(code));
	bad_header[8] ^= 1;
	std::string bad_data = tap(data_body("HELLO"));
	bad_data[3] ^= 0x40;
	std::string bad_sum = tap(data_body("HELLO"));
	bad_sum.back() ^= 1;

	// A TZX file with each kind of block that is no plain data, behind a
	// whole file: a well-formed body for each, by the format's layout.
	struct other { unsigned id; const char *what; std::string body; };
	const other others[] = {
		{0x12, "pure tone", le(2168, 2) + le(3223, 2)},
		{0x13, "pulse sequence", "\x02" + le(667, 2) + le(735, 2)},
		{0x15, "direct recording", le(79, 2) + le(0, 2) + "\x08" + le(2, 3) + "\xf0\x0f"},
		{0x16, "C64 ROM data", le(3, 4) + "abc"},
		{0x17, "C64 turbo data", le(0, 4)},
		{0x18, "CSW recording", le(10, 4) + bytes(10)},
		{0x19, "generalized data", le(4, 4) + bytes(4)},
		{0x23, "jump", le(1, 2)},
		{0x24, "loop start", le(3, 2)},
		{0x25, "loop end", ""},
		{0x26, "call sequence", le(2, 2) + le(1, 2) + le(0xffff, 2)},
		{0x27, "return from sequence", ""},
		{0x28, "select", le(7, 2) + "\x01" + le(1, 2) + "\x03" "abc"},
		{0x2a, "stop the tape in 48K mode", le(0, 4)},
		{0x2b, "set signal level", le(1, 4) + "\x01"},
		{0x34, "emulation info", bytes(8)},
		{0x40, "snapshot", std::string(1, '\0') + le(3, 3) + "xyz"},
		{0x4b, "unknown", le(2, 4) + "ab"},
		{0xff, "unknown", le(0, 4)},
	};

	std::vector<refusal> rows = {
		{"TAP of several files", tap_file(prog, basic_prog) + pair + tap_file(nums, "abc") +
			tap_file(chars, "z") + tap_file(odd, ""),
			"TAP file holding 5 files; only a tape of one file can be converted:\n" +
			    listed("BASIC", "loader    ", 9) +
			    listed("CODE", "screen    ", 5) +
			    listed("Number array", "n         ", 3) +
			    listed("Character array", "c         ", 1) +
			    listed("type 200", "x         ", 0)},
		{"TZX of two files, information blocks between",
			tzx(info_blocks + tzx_file(prog, basic_prog) + info_blocks +
			    standard(header_body(code)) + turbo(data_body("HELLO"))),
			"TZX file holding 2 files; only a tape of one file can be converted:\n" +
			    listed("BASIC", "loader    ", 9) +
			    listed("CODE", "screen    ", 5)},
		{"header checksum fails", bad_header + tap(data_body("HELLO")),
			"TAP file whose block at offset 0 fails its checksum\n"},
		{"data byte changed", tap(header_body(code)) + bad_data,
			"TAP file whose block at offset 21 fails its checksum\n"},
		{"checksum byte changed", tap(header_body(code)) + bad_sum,
			"TAP file whose block at offset 21 fails its checksum\n"},
		{"checksum of a second file fails", pair + tap(header_body(code)) + bad_data,
			"TAP file whose block at offset 51 fails its checksum\n"},
		{"TZX turbo checksum fails", tzx(standard(header_body(code)) +
			turbo(bad_data.substr(2))),
			"TZX file whose block at offset 34 fails its checksum\n"},
		{"data block longer than its header says", tap_file(code, "HELLO!"),
			"TAP file whose header at offset 0 gives 5 bytes of data, but the data "
			"block at offset 21 holds 6\n"},
		{"data block shorter than its header says", tap_file(code, "HELL"),
			"TAP file whose header at offset 0 gives 5 bytes of data, but the data "
			"block at offset 21 holds 4\n"},
		{"TZX data block of another length", tzx(info_blocks + tzx_file(code, "")),
			"TZX file whose header at offset " + std::to_string(10 + info_blocks.size()) +
			    " gives 5 bytes of data, but the data block at offset " +
			    std::to_string(34 + info_blocks.size()) + " holds 0\n"},
		{"header alone", tap(header_body(code)),
			"TAP file whose header at offset 0 has no data block after it\n"},
		{"header at the end", pair + tap(header_body(code)),
			"TAP file whose header at offset 30 has no data block after it\n"},
		{"header after a header", tap(header_body(prog)) + pair,
			"TAP file whose header at offset 0 has no data block after it\n"},
		{"TZX header with information blocks after it",
			tzx(standard(header_body(code)) + info_blocks),
			"TZX file whose header at offset 10 has no data block after it\n"},
		{"data alone", tap(data_body("HELLO")),
			"TAP file whose data block at offset 0 has no header before it\n"},
		{"data after a whole file", pair + tap(data_body("HELLO")),
			"TAP file whose data block at offset 30 has no header before it\n"},
		{"TZX data alone", tzx(turbo(data_body(bytes(300)))),
			"TZX file whose data block at offset 10 has no header before it\n"},
		{"a flag of a custom loader", tap(body(0x42, "HELLO")),
			"TAP file whose block at offset 0 (flag 0x42, 5 bytes) is neither the "
			"header nor the data of a Spectrum file\n"},
		{"a header's flag on 18 bytes", pair + tap(body(0x00, code + "!")),
			"TAP file whose block at offset 30 (flag 0x00, 18 bytes) is neither the "
			"header nor the data of a Spectrum file\n"},
		{"TZX data block of one byte", tzx(tzx_pair + standard("\xff")),
			"TZX file whose block at offset 46 is too short to hold a flag and a "
			"checksum\n"},
		{"TZX data block of no bytes", tzx(pure_data("")),
			"TZX file whose block at offset 10 is too short to hold a flag and a "
			"checksum\n"},
		{"TZX without blocks", tzx(""), "TZX file holding no Spectrum file\n"},
		{"TZX of information blocks only", tzx(info_blocks),
			"TZX file holding no Spectrum file\n"},
		{"TZX major version 2", tzx(tzx_pair, 2, 0),
			"TZX file of version 2.00; only version 1 can be read\n"},
		{"TZX major version 0, whatever follows", tzx("\x10", 0, 9),
			"TZX file of version 0.09; only version 1 can be read\n"},
	};
	for (const auto &o : others) {
		std::string block = static_cast<char>(o.id) + o.body;
		char hex[8];
		std::snprintf(hex, sizeof hex, "0x%02x", o.id);
		rows.push_back({o.what, tzx(tzx_pair + info_blocks + block),
			std::string("TZX file with a ") + o.what + " block (" + hex + ") at offset " +
			    std::to_string(10 + tzx_pair.size() + info_blocks.size()) +
			    ": a custom loader or a recording, not plain Spectrum files\n"});
	}
	// The first such block is named, wherever it lies.
	rows.push_back({"the first of two", tzx("\x12" + le(1, 4) + tzx_pair + "\x25"),
		"TZX file with a pure tone block (0x12) at offset 10: a custom loader or a "
		"recording, not plain Spectrum files\n"});

	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(at("f"), r.image);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		EXPECT_EQ(res.status, 1);
		EXPECT_EQ(res.out, "\nConverting file: f\n");
		EXPECT_EQ(res.err, "error: f is a " + r.error);
		EXPECT_EQ(read_file(at("f")), r.image);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(TapeImages, ListedNamesEscapedOnATerminal)
{
#ifdef _WIN32
	GTEST_SKIP() << "a pseudo-terminal comes from openpty, which Windows lacks; the "
	    "escaping itself is tested in Shown.EscapedOnATerminal";
#else
	const std::string a = tape_header_bytes(3, std::string("\x1b]0;x\x07\0\xe9", 8), 1, 0, 0);
	const std::string b = tape_header_bytes(0, "caf\xc3\xa9", 0, 0, 0);
	const std::string image = tap_file(a, "1") + tap_file(b, "");
	write_file(at("f"), image);
	run_result res = run_veltrop({"f"}, {.cwd = dir, .terminal_err = true});
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "error: f is a TAP file holding 2 files; only a tape of one file "
	    "can be converted:\n" +
	    listed("CODE", "\\x1b]0;x\\x07\\x00\\xe9  ", 1) +
	    listed("BASIC", "caf\xc3\xa9     ", 0));
	EXPECT_EQ(read_file(at("f")), image);
#endif
}

// What the dialogue shows and writes for a headerless file taken as CODE
// at address 0.
void headerless(const std::string &dir, const std::string &file)
{
	write_file(dir + "/f", file);
	run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	std::string th = tape_header_bytes(3, "", static_cast<unsigned>(file.size()), 0, 0);
	th.replace(1, 10, std::string(10, '\0'));
	std::string p3 = expected_plus3(th, file);
	std::string n = std::to_string(file.size());
	EXPECT_EQ(res.status, 0);
	EXPECT_EQ(res.out, reports("f", p3));
	EXPECT_EQ(res.err, "f is not a QAV file\nWhat type should it be ?:\n\t0=BASIC\n"
	    "\t1=Number Array\n\t2=Chr. Array\n\t3=CODE\nDefault is (3) CODE\n"
	    "Making header for file: f with length = " + n + "\nCODE file:\n"
	    "Start address: " + display(th) + "reading " + n + " bytes\n");
	EXPECT_EQ(read_file(dir + "/f"), p3);
}

TEST_F(TapeImages, NoWholeTapeImageIsHeaderless)
{
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string pair = tap_file(code, "HELLO");
	const std::string tzx_pair = tzx(tzx_file(code, "HELLO"));
	const std::pair<const char *, std::string> rows[] = {
		{"starts as a TAP header block does", std::string("\x13\x00\x00", 3) + bytes(40)},
		{"a TAP file with a byte behind it", pair + "\n"},
		{"a TAP file cut short by a byte", pair.substr(0, pair.size() - 1)},
		{"a TAP file cut in a length", pair + "\x05"},
		{"a block of no bytes", std::string("\x00\x00", 2)},
		{"a block of one byte after a file", pair + std::string("\x01\x00\xff", 3)},
		{"a text file that starts with ZXTape", "ZXTape is a text\n"},
		{"the TZX signature and no version", "ZXTape!\x1a\x01"},
		{"a whole TZX file but for its 0x1A", "ZXTape!\x1b" + tzx_pair.substr(8)},
		{"a TZX file with a byte behind it", tzx_pair + "\x10"},
		{"a TZX file cut in its data", tzx_pair.substr(0, tzx_pair.size() - 3)},
		{"a TZX block's length past the end", tzx("\x32" + le(3, 2) + "ab")},
		{"a TZX custom block's length past the end",
			tzx("\x35" + std::string(16, ' ') + le(0xffffffff, 4))},
		{"a TZX block of an unknown kind past the end", tzx("\x4b" + le(0x80000000, 4))},
		{"an empty file", ""},
	};
	for (const auto &[name, file] : rows) {
		SCOPED_TRACE(name);
		headerless(dir, file);
	}
}

// The largest tape image read whole, with a custom information block to
// fill it out; one byte more and it is a headerless file, refused for its
// length as any other.
TEST_F(TapeImages, LargestImage)
{
	const std::string code = tape_header_bytes(3, "big", 3, 0, 0);
	const std::string blocks = tzx_file(code, "abc");
	std::size_t fill = tape_image_max - 10 - blocks.size() - 21;
	std::string image = tzx(blocks + "\x35" + std::string(16, 'i') +
	    le(static_cast<unsigned>(fill), 4) + std::string(fill, 'x'));
	ASSERT_EQ(image.size(), tape_image_max);
	write_file(at("f"), image);
	run_result res = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(res.status, 0) << res.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(code, "abc"));

	image = tzx(blocks + "\x35" + std::string(16, 'i') +
	    le(static_cast<unsigned>(fill + 1), 4) + std::string(fill + 1, 'x'));
	write_file(at("f"), image);
	res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "f is not a QAV file\nerror: f is " + std::to_string(image.size()) +
	    " bytes long; a Spectrum file holds at most 65535\n");
	EXPECT_EQ(read_file(at("f")), image);
}

}	// namespace
