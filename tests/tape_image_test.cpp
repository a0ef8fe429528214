// SPDX-License-Identifier: MIT
// Tape images as sources: TAP and TZX files built here, block by block, run
// through the program. One file converts as a QAV file of the same header
// and data would; what can't be converted, a damaged tape among it, is
// refused without a question; what only looks like the start of a tape
// image gets the dialogue as any headerless file. The reader's listing,
// for taking a tape apart, is tested straight through its functions.

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "tape_image.h"

using namespace std::string_literals;

namespace {

// The tape formats, written out here on their own.
std::string le(unsigned v, int bytes)
{
	// Low byte first, as both formats store their numbers: le(1000, 2) gives E8 03. Bits above the
	// asked width are dropped without a word, so le(65536, 2) would give two zero bytes; the
	// caller has to pick a width that holds the value. Since v is an unsigned int, 4 bytes is the
	// widest that makes sense.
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
	// The checksum is the XOR of the flag and the payload, so XORing a whole block, checksum
	// included, comes to 0. For body(0xff, "HELLO") the five letters give 0x42, and with the flag
	// 0xBD is appended, 7 bytes in all.
	unsigned char x = 0;
	for (char c : b)
		x ^= static_cast<unsigned char>(c);
	return b + static_cast<char>(x);
}

// A Spectrum header is 17 bytes, so this block body is 19 with its flag and checksum. The offsets
// expected further down count on that size.
std::string header_body(const std::string &th) { return body(0x00, th); }
std::string data_body(const std::string &data) { return body(0xff, data); }

// The two length bytes count the flag and checksum but not themselves. An empty body gives two
// zero bytes, the empty block that some rows spell as le(0, 2).
std::string tap(const std::string &b) { return le(static_cast<unsigned>(b.size()), 2) + b; }

// With no gap between the blocks, the header block takes 2 + 19 = 21 bytes and the data block
// starts at offset 21, taking the data's size plus 4.
std::string tap_file(const std::string &th, const std::string &data)
{
	return tap(header_body(th)) + tap(data_body(data));
}

std::string tzx(const std::string &blocks, unsigned major = 1, unsigned minor = 20)
{
	// Signature and version make 10 bytes, so the first block of a TZX file built here lies at
	// offset 10. The version bytes are appended as single characters, which keeps a zero one;
	// written into the C string literal, a zero would end it.
	return std::string("ZXTape!\x1a") + static_cast<char>(major) +
	    static_cast<char>(minor) + blocks;
}

// The three kinds of data block: standard speed (a pause, then the
// length), turbo (timings, used bits, a pause, then a 3-byte length) and
// pure data (the same without the pilot and sync timings).
std::string standard(const std::string &b)
{
	// The body is preceded by 5 bytes: the ID, the pause and the length. A header block is thus 24
	// bytes long and one holding "HELLO" is 12. The 2-byte length can't describe a body over 65535
	// bytes, so the largest data blocks are built with turbo() or pure_data().
	return "\x10" + le(1000, 2) + le(static_cast<unsigned>(b.size()), 2) + b;
}

std::string turbo(const std::string &b)
{
	// The ID, 12 bytes of timings, the used bits, the pause and the length make 19 bytes before
	// the body. "\x08" says that all eight bits of the last byte are used.
	return "\x11" + le(2168, 2) + le(667, 2) + le(735, 2) + le(855, 2) + le(1710, 2) +
	    le(3223, 2) + "\x08" + le(1000, 2) + le(static_cast<unsigned>(b.size()), 3) + b;
}

std::string pure_data(const std::string &b)
{
	// Here 11 bytes come before the body: the ID, two timings, the used bits, the pause and the
	// 3-byte length.
	return "\x14" + le(855, 2) + le(1710, 2) + "\x08" + le(0, 2) +
	    le(static_cast<unsigned>(b.size()), 3) + b;
}

std::string tzx_file(const std::string &th, const std::string &data)
{
	// Just the two blocks, without signature or version: callers wrap them in tzx(), which lets
	// them put other blocks before or after. The data block starts 24 bytes after the header
	// block.
	return standard(header_body(th)) + standard(data_body(data));
}

// Every kind of information block, each with a body of its own size:
// nothing in them is data, nor a sign of a custom loader.
const std::string info_blocks = std::string("\x20") + le(500, 2) +	// pause
    "\x21\x05group" +					// group start
    "\x22" +						// group end
    "\x30\x04text" +					// text
    "\x31\x02\x03msg" +					// message
    "\x32" + le(9, 2) + "\x01\x00\x06veltro"s +	// archive info
    "\x33\x01\x00\x01\x00"s +				// hardware
    "\x35" + "POKEs           " + le(3, 4) + "abc" +	// custom info
    "\x2a" + le(0, 4) +					// stop the tape in 48K mode
    "\x2b" + le(1, 4) + "\x01" +				// signal level
    "\x5a" + "XTape!\x1a\x01\x14";			// glue

// A fixed pattern, the same on each run. i * 13 alone would repeat after 256 bytes; adding i / 251
// shifts it, so data read from a place 256 bytes off doesn't compare equal. The seed tells apart
// the data of several files on one tape.
std::string bytes(std::size_t n, unsigned seed = 3)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 13 + seed + i / 251);
	return s;
}

// The length has to be given, since the first byte is zero and a string made from the pointer
// alone would be empty. The headers made for this program give the same length, 9.
const std::string basic_prog = std::string("\x00\x0a\x05\x00\xf5\"HI\"\x0d", 9);

// One tape image with the header and data its single file has to give; name labels a failure
// through SCOPED_TRACE.
struct one_file {
	const char *name;
	std::string image;
	std::string th;
	std::string data;
};

using TapeImages = Scratch;

// Each image is run through the program, whose output and converted file must match what
// expected_plus3 builds from the same header and data. The reader's own functions then have to
// find that one file in the same bytes, so the program and the functions are checked against one
// table.
TEST_F(TapeImages, OneFileConvertsAsQav)
{
	// The arguments are the type, the name, the data's length and the header's two further values.
	// The length must equal the size of the data put behind the header, or the tape is refused for
	// a length that doesn't agree.
	const std::string prog = tape_header_bytes(0, "hello", 9, 10, 9);
	const std::string noline = tape_header_bytes(0, "run", 9, 0x80ff, 9);
	const std::string nums = tape_header_bytes(1, "nums", 11, 0x8100, 0x8034);
	const std::string chars = tape_header_bytes(2, "chars", 7, 0xc100, 0x8000);
	const std::string code = tape_header_bytes(3, "screen", 6912, 16384, 32768);
	// A type outside 0 to 3 and a name with an escape, a zero and 0xFF: the header must reach the
	// converted file byte for byte. The explicit 6 keeps the zero and what follows it.
	const std::string odd = tape_header_bytes(0xa5, std::string("\x1b[2J\0\xff", 6), 4, 1, 2);
	const std::string empty = tape_header_bytes(3, "empty", 0, 0, 0);
	// A TAP block's 2-byte length also counts the flag and checksum, which leaves 65535 - 2 =
	// 65533 bytes for the data.
	const std::string tap_max = tape_header_bytes(3, "tapmax", 65533, 32768, 0);
	// A header's length field goes up to 65535. With flag and checksum the body is then 65537
	// bytes, which needs the 3-byte length of a turbo or pure-data block.
	const std::string tzx_max = tape_header_bytes(3, "tzxmax", 65535, 0, 0);
	const std::string numbers = std::string("\x01\x02\x00", 3) + bytes(8);
	const std::string screen = bytes(6912);
	// The literal is split because a \x escape takes in all the hex digits that follow: unsplit,
	// "abcd" would become part of the last escape.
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
		{"TZX pure-data block of the most data", tzx(standard(header_body(tzx_max)) +
			pure_data(data_body(bytes(65535)))), tzx_max, bytes(65535)},
		// Empty blocks, as some tools write at a tape's end, and
		// tapeconv keeps as TZX blocks of no data, are passed over.
		{"TAP followed by an empty block", tap_file(code, screen) + le(0, 2), code, screen},
		{"TAP with empty blocks before, between and after", le(0, 2) + le(0, 2) +
			tap(header_body(prog)) + le(0, 2) + tap(data_body(basic_prog)) + le(0, 2),
			prog, basic_prog},
		{"TZX with empty data blocks of each kind", tzx(standard("") +
			tzx_file(nums, numbers) + turbo("") + pure_data("")), nums, numbers},
		// Read on far enough to tell: more than the 131072 bytes read once.
		{"TZX with an inlay picture in a custom-info block", tzx(tzx_file(code, screen) +
			"\x35" + "Picture         " + le(200001, 4) + "\x01" + bytes(200000)),
			code, screen},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(at("f"), r.image);
		// The input would answer the dialogue for a headerless file. A tape image must not ask,
		// and a run that asked by mistake would finish and show its questions in standard error,
		// which is compared whole below.
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		std::string p3 = expected_plus3(r.th, r.data);
		EXPECT_EQ(res.status, 0);
		EXPECT_EQ(res.out, reports("f", p3));
		EXPECT_EQ(res.err, display(r.th) + "reading " + std::to_string(r.data.size()) +
		    " bytes\n");
		EXPECT_EQ(read_file(at("f")), p3);
		// The source was replaced under its own name, and no temporary file is left beside it.
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});

		// Taken apart, the tape gives that one file and no other.
		const auto *p = reinterpret_cast<const std::uint8_t *>(r.image.data());
		EXPECT_TRUE(tape_can_take_apart(read_tape_image(p, r.image.size())));
		// A zeroed cursor starts at the beginning of the image, and each call moves it on. The
		// second call below goes on from where the first stopped and has to report that there is
		// no further file.
		tape_cursor c{};
		tape_file f;
		ASSERT_TRUE(tape_next_file(p, r.image.size(), c, f));
		// The offsets count from the start of the image and point behind the flag, so the 17
		// header bytes and the data can be cut out directly.
		EXPECT_EQ(r.image.substr(f.header_at, 17), r.th);
		EXPECT_EQ(r.image.substr(f.data_at, f.length), r.data);
		EXPECT_FALSE(tape_next_file(p, r.image.size(), c, f));
	}
}

// A line of the listing of several files: the type, the name as it is
// shown and the length, in columns.
std::string listed(const std::string &type, const std::string &name,
    unsigned length)
{
	// The type column is 15 wide, the length of "Character array"; a longer type would make the
	// unsigned subtraction wrap. Lengths are set to the right in 5 columns, enough for 65535. The
	// name isn't padded here, so callers pass all ten places: "screen" with four spaces. One byte
	// is "1 byte", while none is "0 bytes".
	std::string n = std::to_string(length);
	return "\t" + type + std::string(15 - type.size(), ' ') + "  " + name + "  " +
	    std::string(5 - n.size(), ' ') + n + (length == 1 ? " byte" : " bytes") + "\n";
}

struct refusal {
	const char *name;
	std::string image;
	std::string error;	// behind "error: f is a "
};

// Each image must end the run with status 1 and exactly the message given, with the source left as
// it was. Offsets in the messages are those of a block's first byte, which is its length in a TAP
// file and its ID in a TZX file.
TEST_F(TapeImages, Refused)
{
	const std::string prog = tape_header_bytes(0, "loader", 9, 10, 9);
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string nums = tape_header_bytes(1, "n", 3, 0x8100, 0);
	const std::string chars = tape_header_bytes(2, "c", 1, 0xc100, 0);
	const std::string odd = tape_header_bytes(200, "x", 0, 0, 0);
	// A block put behind this pair therefore lies at offset 30, and the data block of a second
	// file at 30 + 21 = 51.
	const std::string pair = tap_file(code, "HELLO");	// 21 + 9 bytes
	// Behind the 10 bytes of tzx() the header block lies at 10 and the data block at 34, and the
	// file ends at 46. The rows for cut files count back from there.
	const std::string tzx_pair = tzx_file(code, "HELLO");	// 24 + 12 bytes
	std::string bad_header = tap(header_body(code));
	// Behind two length bytes and the flag the header starts at 3, so 8 is the fifth letter of the
	// name: "screen" becomes "scredn". The block still has a header's size and flag, and just the
	// checksum tells that it is damaged.
	bad_header[8] ^= 1;
	std::string bad_data = tap(data_body("HELLO"));
	// Byte 3 is the first of the data, behind the length and the flag: 'H', 0x48, becomes 0x08.
	bad_data[3] ^= 0x40;
	std::string bad_sum = tap(data_body("HELLO"));
	// The data is whole here and the checksum itself is wrong, 0xBC where the bytes give 0xBD.
	bad_sum.back() ^= 1;

	// A TZX file with each kind of block that is no plain data, behind a
	// whole file: a well-formed body for each, by the format's layout.
	struct other { unsigned id; const char *what; std::string body; };
	// Each body leaves out the ID, which is put in front when the rows are built. These blocks
	// come last in their file, so a length field that promised more than the body holds would have
	// the file refused as cut short, not for the kind of block. In the select block, for example,
	// 7 counts one byte for the number of entries, two for the offset, one for the text's length
	// and three for the text.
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
		{0x34, "emulation info", bytes(8)},
		{0x40, "snapshot", std::string(1, '\0') + le(3, 3) + "xyz"},
		{0x4b, "unknown", le(2, 4) + "ab"},
		{0xff, "unknown", le(0, 4)},
	};

	// Four files of 40000 bytes: more than the 131072 bytes read once.
	std::string four;
	std::string four_listed;
	// A std::string, as a loop over the bare literal would also visit its closing zero. Each file
	// takes 21 + 40004 bytes, 160100 for the four.
	for (char c : std::string("abcd")) {
		four += tap_file(tape_header_bytes(3, std::string("part ") + c, 40000, 24576, 0),
		    bytes(40000, static_cast<unsigned>(c)));
		// The name is filled up to its ten places, as the listing shows it.
		four_listed += listed("CODE", std::string("part ") + c + "    ", 40000);
	}

	// A vector, since the rows for the other kinds of block are added below. In the messages for
	// cut files, the size a block takes includes its own head: "xyz" behind a TAP file is read as
	// the length 0x7978, 31096, and with its two bytes takes 31098. A custom block of 0xffffffff
	// bytes takes 21 more, 4294967316, which no longer fits 32 bits. "At least" stands where the
	// file ends before the length could be read.
	std::vector<refusal> rows = {
		{"TAP of four files over 128K", four,
			"TAP file holding 4 files; only a tape of one file can be converted, and "
			    "veltrop --extract takes this one apart:\n" +
			    four_listed},
		{"TAP of several files", tap_file(prog, basic_prog) + pair + tap_file(nums, "abc") +
			tap_file(chars, "z") + tap_file(odd, ""),
			"TAP file holding 5 files; only a tape of one file can be converted, and "
			    "veltrop --extract takes this one apart:\n" +
			    listed("BASIC", "loader    ", 9) +
			    listed("CODE", "screen    ", 5) +
			    listed("Number array", "n         ", 3) +
			    listed("Character array", "c         ", 1) +
			    listed("type 200", "x         ", 0)},
		{"TZX of two files, information blocks between",
			tzx(info_blocks + tzx_file(prog, basic_prog) + info_blocks +
			    standard(header_body(code)) + turbo(data_body("HELLO"))),
			"TZX file holding 2 files; only a tape of one file can be converted, and "
			    "veltrop --extract takes this one apart:\n" +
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
		{"TAP data block of one byte after a file", pair + le(1, 2) + "\xff",
			"TAP file whose block at offset 30 is too short to hold a flag and a "
			"checksum\n"},
		{"TZX of an empty data block only", tzx(pure_data("")),
			"TZX file holding no Spectrum file\n"},
		{"TAP of empty blocks and a data block", le(0, 2) + tap(data_body("HELLO")),
			"TAP file whose data block at offset 2 has no header before it\n"},
		{"TZX without blocks", tzx(""), "TZX file holding no Spectrum file\n"},
		{"TZX of information blocks only", tzx(info_blocks),
			"TZX file holding no Spectrum file\n"},
		{"TZX major version 2", tzx(tzx_pair, 2, 0),
			"TZX file of version 2.00; only version 1 can be read\n"},
		{"TZX major version 0, whatever follows", tzx("\x10", 0, 9),
			"TZX file of version 0.09; only version 1 can be read\n"},

		// Damaged: a TZX file by its signature, a TAP file by its first
		// block, a Spectrum file's header, whose blocks then do not fill
		// it exactly.
		{"TZX cut by a byte", tzx(tzx_pair).substr(0, 45),
			"TZX file whose block at offset 34 runs past the end of the file: it takes "
			"12 bytes, and 11 are left\n"},
		{"TZX cut in its data", tzx(tzx_pair).substr(0, 43),
			"TZX file whose block at offset 34 runs past the end of the file: it takes "
			"12 bytes, and 9 are left\n"},
		{"TZX with a byte behind it", tzx(tzx_pair) + "\x10",
			"TZX file whose block at offset 46 runs past the end of the file: it takes "
			"at least 5 bytes, and 1 is left\n"},
		{"TZX cut in a block's length", tzx(tzx_pair + standard(data_body("x"))).substr(0, 49),
			"TZX file whose block at offset 46 runs past the end of the file: it takes "
			"at least 5 bytes, and 3 are left\n"},
		{"TZX block's length past the end", tzx("\x32" + le(3, 2) + "ab"),
			"TZX file whose block at offset 10 runs past the end of the file: it takes "
			"6 bytes, and 5 are left\n"},
		{"TZX custom block's length past the end",
			tzx("\x35" + std::string(16, ' ') + le(0xffffffff, 4)),
			"TZX file whose block at offset 10 runs past the end of the file: it takes "
			"4294967316 bytes, and 21 are left\n"},
		{"TZX block of an unknown kind past the end", tzx("\x4b" + le(0x80000000, 4)),
			"TZX file whose block at offset 10 runs past the end of the file: it takes "
			"2147483653 bytes, and 5 are left\n"},
		{"TZX signature and no version", "ZXTape!\x1a\x01",
			"TZX file whose header is cut short: it takes 10 bytes, and the file "
			"holds 9\n"},
		{"TZX signature alone", "ZXTape!\x1a",
			"TZX file whose header is cut short: it takes 10 bytes, and the file "
			"holds 8\n"},
		{"TAP cut by a byte", pair.substr(0, pair.size() - 1),
			"TAP file whose block at offset 21 runs past the end of the file: it takes "
			"9 bytes, and 8 are left\n"},
		{"TAP cut in a length", pair + "\x05",
			"TAP file whose block at offset 30 runs past the end of the file: it takes "
			"at least 2 bytes, and 1 is left\n"},
		{"TAP with a byte behind it", pair + "\n",
			"TAP file whose block at offset 30 runs past the end of the file: it takes "
			"at least 2 bytes, and 1 is left\n"},
		{"TAP with bytes behind it", pair + "xyz",
			"TAP file whose block at offset 30 runs past the end of the file: it takes "
			"31098 bytes, and 3 are left\n"},
		{"TAP cut after empty blocks", le(0, 2) + pair.substr(0, 25),
			"TAP file whose block at offset 23 runs past the end of the file: it takes "
			"9 bytes, and 4 are left\n"},
		{"TAP of two files, the second cut", pair + tap_file(prog, basic_prog).substr(0, 30),
			"TAP file whose block at offset 51 runs past the end of the file: it takes "
			"13 bytes, and 9 are left\n"},
	};
	for (const auto &o : others) {
		// The ID goes in as a single byte, so 0xff works like the others. The information blocks
		// in front must be stepped over at their right sizes, or the offset in the message would
		// be wrong.
		std::string block = static_cast<char>(o.id) + o.body;
		char hex[8];
		std::snprintf(hex, sizeof hex, "0x%02x", o.id);
		// what labels the row and also has to appear in the message. The offset adds up the 10
		// bytes of signature and version, the 36 of the file before and the information blocks.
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
		// Answers are at hand in case the program asks; the exact comparison of standard error
		// then shows any question. Without them, a wrongly started dialogue would fail for lack of
		// input and could hide the cause.
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		EXPECT_EQ(res.status, 1);
		EXPECT_EQ(res.out, "\nConverting file: f\n");
		EXPECT_EQ(res.err, "error: f is a " + r.error);
		EXPECT_EQ(read_file(at("f")), r.image);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

// Tape names can hold any bytes, control sequences among them. Standard error is a terminal here,
// and the listing must show such bytes as text. Two files are needed, because it is the refusal of
// a tape with several that lists names.
TEST_F(TapeImages, ListedNamesEscapedOnATerminal)
{
#ifdef _WIN32
	GTEST_SKIP() << "a pseudo-terminal comes from openpty, which Windows lacks; the "
	    "escaping itself is tested in Shown.EscapedOnATerminal";
#else
	// Eight bytes: an escape sequence that would set a window's title, then a zero and a lone
	// 0xE9, which is no valid UTF-8. Two spaces fill the name up to ten.
	const std::string a = tape_header_bytes(3, std::string("\x1b]0;x\x07\0\xe9", 8), 1, 0, 0);
	// 0xC3 0xA9 is a whole UTF-8 character and is expected as it is, not escaped. It counts as two
	// of the ten name bytes, so five spaces follow in the listing.
	const std::string b = tape_header_bytes(0, "caf\xc3\xa9", 0, 0, 0);
	const std::string image = tap_file(a, "1") + tap_file(b, "");
	write_file(at("f"), image);
	run_result res = run_veltrop({"f"}, {.cwd = dir, .terminal_err = true});
	EXPECT_EQ(res.status, 1);
	EXPECT_EQ(res.err, "error: f is a TAP file holding 2 files; only a tape of one file "
	    "can be converted, and veltrop --extract takes this one apart:\n" +
	    listed("CODE", "\\x1b]0;x\\x07\\x00\\xe9  ", 1) +
	    listed("BASIC", "caf\xc3\xa9     ", 0));
	EXPECT_EQ(read_file(at("f")), image);
#endif
}

// What the dialogue shows and writes for a headerless file taken as CODE
// at address 0.
void headerless(const std::string &dir, const std::string &file)
{
	// Shared by rows that must not be taken for a tape. It overwrites the file f in the folder, so
	// it can be called for one file after another; the file may be empty, but must not exceed the
	// 65535 bytes a header can give.
	write_file(dir + "/f", file);
	run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	std::string th = tape_header_bytes(3, "", static_cast<unsigned>(file.size()), 0, 0);
	// The header the program makes has no name: bytes 1 to 10, right behind the type, are zeros
	// where a name filled up with spaces would otherwise stand.
	th.replace(1, 10, std::string(10, '\0'));
	std::string p3 = expected_plus3(th, file);
	std::string n = std::to_string(file.size());
	EXPECT_EQ(res.status, 0);
	EXPECT_EQ(res.out, reports("f", p3));
	// The prompt "Start address: " has no line end of its own. The answer comes from the input and
	// isn't echoed, so the header's display follows on the same line.
	EXPECT_EQ(res.err, "f is not a QAV file\nWhat type should it be ?:\n\t0=BASIC\n"
	    "\t1=Number Array\n\t2=Chr. Array\n\t3=CODE\nDefault is (3) CODE\n"
	    "Making header for file: f with length = " + n + "\nCODE file:\n"
	    "Start address: " + display(th) + "reading " + n + " bytes\n");
	EXPECT_EQ(read_file(dir + "/f"), p3);
}

// The counterpart of Refused: files close to a tape image that must still get the dialogue.
// Without a sound header block in front or a TZX signature, a cut chain isn't enough to call a
// file a tape.
TEST_F(TapeImages, NoWholeTapeImageIsHeaderless)
{
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string pair = tap_file(code, "HELLO");
	const std::string tzx_pair = tzx(tzx_file(code, "HELLO"));
	std::string bad_header = tap(header_body(code));
	bad_header[8] ^= 1;
	// Compare with Refused: the damaged header block followed by a whole data block fills its file
	// exactly and is refused as a tape, while here the data block is cut to 5 of its 9 bytes and
	// the file counts as headerless. The first row starts with 0x13, 19, and flag 0, the size and
	// flag of a header block, but its checksum doesn't hold.
	const std::pair<const char *, std::string> rows[] = {
		{"starts as a TAP header block does", std::string("\x13\x00\x00", 3) + bytes(40)},
		{"a TAP header block whose checksum fails, then a cut block",
			bad_header + tap(data_body("HELLO")).substr(0, 5)},
		{"a TAP data block cut short", tap(data_body("HELLO")).substr(0, 8)},
		{"a TAP data block with a byte behind it", tap(data_body("HELLO")) + "\n"},
		{"a TAP chain with a block of one byte", tap(data_body("HELLO")) + le(1, 2) + "\xff"},
		{"a block of no bytes", std::string("\x00\x00", 2)},
		{"bytes of zero, as a chain of empty blocks", std::string(6912, '\0')},
		{"a text file that starts with ZXTape", "ZXTape is a text\n"},
		{"a whole TZX file but for its 0x1A", "ZXTape!\x1b" + tzx_pair.substr(8)},
		{"an empty file", ""},
	};
	for (const auto &[name, file] : rows) {
		SCOPED_TRACE(name);
		headerless(dir, file);
	}
}

// The largest tape image read whole, with a custom information block to
// fill it out; one byte more and it is refused for its length, as a TAP
// file beginning with a header block is. A file of that length that is no
// tape image is refused as a headerless one.
TEST_F(TapeImages, LargestImage)
{
	const std::string code = tape_header_bytes(3, "big", 3, 0, 0);
	const std::string blocks = tzx_file(code, "abc");
	// What is left after the 10 bytes of signature and version, the two data blocks and the 21
	// bytes that head a custom-info block: its ID, a 16-byte name and a 4-byte length.
	std::size_t fill = tape_image_max - 10 - blocks.size() - 21;
	std::string image = tzx(blocks + "\x35" + std::string(16, 'i') +
	    le(static_cast<unsigned>(fill), 4) + std::string(fill, 'x'));
	// Checked first, since a file of another size would no longer test the limit.
	ASSERT_EQ(image.size(), tape_image_max);
	write_file(at("f"), image);
	run_result res = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(res.status, 0) << res.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(code, "abc"));

	// Fills any beginning up to one byte over the limit with the same character.
	auto filled = [](const std::string &start, char c) {
		return start + std::string(tape_image_max + 1 - start.size(), c);
	};
	const std::string over = std::to_string(tape_image_max + 1);
	const std::string bound = std::to_string(tape_image_max);
	// The first image is well formed and just one byte too long. The TAP ones are followed by
	// filler that is no proper end of a tape, so they are known by their header block alone, in
	// one case behind an empty block. The last has no full TZX signature and so meets the
	// 65535-byte limit of a headerless file.
	const std::pair<std::string, std::string> rows[] = {
		{tzx(blocks + "\x35" + std::string(16, 'i') + le(static_cast<unsigned>(fill + 1), 4) +
			std::string(fill + 1, 'x')),
			"error: f is a TZX file of " + over + " bytes; only tape images of up to " +
			    bound + " bytes can be read\n"},
		{filled(tap_file(code, "abc"), 'x'),
			"error: f is a TAP file of " + over + " bytes; only tape images of up to " +
			    bound + " bytes can be read\n"},
		{filled(le(0, 2) + tap(header_body(code)), '\0'),
			"error: f is a TAP file of " + over + " bytes; only tape images of up to " +
			    bound + " bytes can be read\n"},
		{filled("ZXTape ", 'x'),
			"f is not a QAV file\nerror: f is " + over + " bytes long; a Spectrum file "
			    "holds at most 65535\n"},
	};
	for (const auto &[file, err] : rows) {
		SCOPED_TRACE(err);
		write_file(at("f"), file);
		res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		EXPECT_EQ(res.status, 1);
		EXPECT_EQ(res.err, err);
		EXPECT_EQ(read_file(at("f")), file);
	}
}

// Blocks whose length fields need every byte they have: information
// blocks at their largest, or with lengths of several bytes, before a
// file, and blocks of other kinds, which are refused by name. A length
// read a byte short would leave the reading inside the block, whose bytes
// of 0xff then read as a block of an unknown kind running far past the
// end. A length whose top byte is set runs past the end itself.
TEST_F(TapeImages, LongBlocksReadWhole)
{
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	const std::string pair = tzx_file(code, "HELLO");
	const std::string ff = "\xff";
	auto fill = [](std::size_t n) { return std::string(n, '\xff'); };
	// The block under test comes first, right behind the signature and version, hence the fixed
	// offset 10.
	auto kind = [](const char *what, unsigned id) {
		char hex[8];
		std::snprintf(hex, sizeof hex, "0x%02x", id);
		return std::string("error: f is a TZX file with a ") + what + " block (" + hex +
		    ") at offset 10: a custom loader or a recording, not plain Spectrum files\n";
	};
	// need is the whole block with its head, and left is what the file holds from offset 10 on:
	// the head, the bytes really there and the file behind.
	auto past = [](unsigned long long need, std::size_t left) {
		return "error: f is a TZX file whose block at offset 10 runs past the end of the "
		    "file: it takes " + std::to_string(need) + " bytes, and " + std::to_string(left) +
		    " are left\n";
	};
	// 15 bytes, which with the ID and the 3-byte length make the 19 that the turbo row adds to its
	// length.
	const std::string turbo_timings = le(2168, 2) + le(667, 2) + le(735, 2) + le(855, 2) +
	    le(1710, 2) + le(3223, 2) + "\x08" + le(1000, 2);
	const std::string pure_timings = le(855, 2) + le(1710, 2) + "\x08" + le(0, 2);
	// 5 bytes, so a direct recording's head comes to 9 with the ID and length.
	const std::string direct_head = le(79, 2) + le(0, 2) + "\x08";
	// In the rows for the top byte, the lower bytes of the length say 5 and exactly 5 bytes
	// follow. A reader that dropped the top byte would find the block complete and go on to the
	// file behind it. For custom info, 0x01000005 is 16777221 bytes; with the head the block takes
	// 16777242, and 21 + 5 + 36 = 62 are left.
	struct {
		const char *name;
		std::string block;
		std::string error;	// none: the file behind it converts
	} rows[] = {
		{"group start of 255", "\x21" + ff + fill(255), ""},
		{"text of 255", "\x30" + ff + fill(255), ""},
		{"message of 255", "\x31\x05" + ff + fill(255), ""},
		{"archive info of 300", "\x32" + le(300, 2) + fill(300), ""},
		{"hardware type of 255 entries", "\x33" + ff + fill(3 * 255), ""},
		{"custom info of 300", "\x35" + std::string(16, 'c') + le(300, 4) + fill(300), ""},
		{"custom info of 70000", "\x35" + std::string(16, 'c') + le(70000, 4) + fill(70000), ""},
		{"custom info, the top byte", "\x35" + std::string(16, 'c') + le(0x01000005, 4) +
			fill(5), past(21 + 0x01000005ull, 21 + 5 + pair.size())},
		{"pulses, 255", "\x13" + ff + fill(2 * 255), kind("pulse sequence", 0x13)},
		{"direct recording of 70000", "\x15" + direct_head + le(70000, 3) + fill(70000),
			kind("direct recording", 0x15)},
		{"direct recording, the top byte", "\x15" + direct_head + le(0x010005, 3) + fill(5),
			past(9 + 0x010005ull, 9 + 5 + pair.size())},
		{"call sequence of 300", "\x26" + le(300, 2) + fill(600), kind("call sequence", 0x26)},
		{"select of 300", "\x28" + le(300, 2) + fill(300), kind("select", 0x28)},
		{"snapshot of 70000", "\x40" + std::string(1, '\0') + le(70000, 3) + fill(70000),
			kind("snapshot", 0x40)},
		{"snapshot, the top byte", "\x40" + std::string(1, '\0') + le(0x010005, 3) + fill(5),
			past(5 + 0x010005ull, 5 + 5 + pair.size())},
		{"CSW recording of 70000", "\x18" + le(70000, 4) + fill(70000),
			kind("CSW recording", 0x18)},
		{"unknown kind of 70000", "\x4b" + le(70000, 4) + fill(70000), kind("unknown", 0x4b)},
		{"unknown kind, the top byte", "\x4b" + le(0x01000005, 4) + fill(5),
			past(5 + 0x01000005ull, 5 + 5 + pair.size())},
		{"turbo data, the top byte", "\x11" + turbo_timings + le(0x010005, 3) + fill(5),
			past(19 + 0x010005ull, 19 + 5 + pair.size())},
		{"pure data, the top byte", "\x14" + pure_timings + le(0x010005, 3) + fill(5),
			past(11 + 0x010005ull, 11 + 5 + pair.size())},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		const std::string image = tzx(r.block + pair);
		write_file(at("f"), image);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		// The block in front was an information block read at its full size, so the file behind it
		// was found and converted.
		if (r.error.empty()) {
			EXPECT_EQ(res.status, 0);
			EXPECT_EQ(res.err, display(code) + "reading 5 bytes\n");
			EXPECT_EQ(read_file(at("f")), expected_plus3(code, "HELLO"));
		} else {
			EXPECT_EQ(res.status, 1);
			EXPECT_EQ(res.err, r.error);
			EXPECT_EQ(read_file(at("f")), image);
		}
	}
}

// Taking a tape apart, straight through the reader's functions: every
// block listed with what it is, and the files, in order, with the offsets
// of their headers and data.
struct listed_block {
	// Offset of the block's first byte: its length in a TAP file, its ID in a TZX file.
	std::size_t at;
	tape_block_class kind;
	// TAP blocks carry the ID 0x10, as standard speed blocks do. flag is 0 for a block that has
	// none, such as an empty or an information block.
	unsigned id, flag;
	// For a data block, payload_at points behind the flag and length leaves out flag and checksum.
	// For information and other blocks payload_at is 0 and length is the whole block with its ID:
	// "\x30\x04text" counts 6. expected is the length given by the header that the block follows,
	// and 0 where no header applies.
	std::size_t payload_at, length, expected;
	bool operator==(const listed_block &) const = default;
};

// GoogleTest finds this by its name and the argument's type and uses it when a comparison fails;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const listed_block &b, std::ostream *os)
{
	*os << "{at " << b.at << ", kind " << static_cast<unsigned>(b.kind) << ", id " << b.id <<
	    ", flag " << b.flag << ", payload at " << b.payload_at << ", length " << b.length <<
	    ", expected " << b.expected << "}";
}

// A tape image with the reader's reason for its verdict, the blocks in the order they lie and the
// files made up of them. Blocks and files are expected for refused tapes too.
struct apart {
	const char *name;
	std::string image;
	tape_why why;
	std::vector<listed_block> blocks;
	std::vector<std::array<std::size_t, 3>> files;	// header, data, length
};

// A fault doesn't stop the listing: the blocks after it still appear, and a header with matching
// data still counts as a file. Whether the tape may be taken apart is a separate answer, checked
// against the verdict.
TEST(TapeApart, BlocksAndFiles)
{
	const std::string prog = tape_header_bytes(0, "loader", 9, 10, 9);
	const std::string code = tape_header_bytes(3, "screen", 5, 16384, 0);
	std::string bad_data = tap(data_body("HELLO"));
	// Byte 4 is the second of the data: 'E', 0x45, becomes 0x55.
	bad_data[4] ^= 0x10;
	// Five bytes with its ID, so the block after it moves from offset 34 to 39.
	const std::string tone = "\x12" + le(2168, 2) + le(3223, 2);
	constexpr auto header = tape_block_header, data = tape_block_data;

	// Offsets add up from block to block. In the first row the program's data block starts at 21,
	// has its payload at 24 and takes 13 bytes; the empty block at 34 takes 2, which puts the next
	// header at 36 and its data at 57. In a TZX file the payload lies 6 bytes into a standard
	// block and 20 into a turbo one, so the turbo block at 10 has it at 30.
	const apart rows[] = {
		{"TAP of two files and an empty block between",
			tap_file(prog, basic_prog) + le(0, 2) + tap_file(code, "HELLO"), tape_files,
			{{0, header, 0x10, 0x00, 3, 17, 0}, {21, data, 0x10, 0xff, 24, 9, 9},
			    {34, tape_block_empty, 0x10, 0, 0, 0, 0},
			    {36, header, 0x10, 0x00, 39, 17, 0}, {57, data, 0x10, 0xff, 60, 5, 5}},
			{{3, 24, 9}, {39, 60, 5}}},
		{"TZX of one file among information blocks",
			tzx("\x30\x04text" + tzx_file(code, "HELLO") + "\x2a" + le(0, 4)), tape_ok,
			{{10, tape_block_info, 0x30, 0, 0, 6, 0}, {16, header, 0x10, 0x00, 22, 17, 0},
			    {40, data, 0x10, 0xff, 46, 5, 5}, {52, tape_block_info, 0x2a, 0, 0, 5, 0}},
			{{22, 46, 5}}},
		{"a custom loader's blocks after a file",
			tap_file(code, "HELLO") + tap(body(0x42, "turbo")) + tap(data_body("more")),
			tape_odd_block,
			{{0, header, 0x10, 0x00, 3, 17, 0}, {21, data, 0x10, 0xff, 24, 5, 5},
			    {30, tape_block_headerless, 0x10, 0x42, 33, 5, 0},
			    {39, tape_block_headerless, 0x10, 0xff, 42, 4, 0}},
			{{3, 24, 5}}},
		{"a header without its data", tap(header_body(prog)) + tap_file(code, "HELLO"),
			tape_header_alone,
			{{0, tape_block_lone_header, 0x10, 0x00, 3, 17, 0},
			    {21, header, 0x10, 0x00, 24, 17, 0}, {42, data, 0x10, 0xff, 45, 5, 5}},
			{{24, 45, 5}}},
		{"data that fails its checksum", tap(header_body(code)) + bad_data, tape_checksum,
			{{0, tape_block_lone_header, 0x10, 0x00, 3, 17, 0},
			    {21, tape_block_checksum, 0x10, 0xff, 24, 5, 0}},
			{}},
		{"data of another length than its header says", tap_file(code, "HELLO!"),
			tape_length,
			{{0, header, 0x10, 0x00, 3, 17, 0},
			    {21, tape_block_length, 0x10, 0xff, 24, 6, 5}},
			{}},
		{"a block of one byte", tap_file(code, "HELLO") + le(1, 2) + "\xff", tape_short,
			{{0, header, 0x10, 0x00, 3, 17, 0}, {21, data, 0x10, 0xff, 24, 5, 5},
			    {30, tape_block_short, 0x10, 0xff, 0, 0, 0}},
			{{3, 24, 5}}},
		{"a pure tone between a header and its data",
			tzx(standard(header_body(code)) + tone + standard(data_body("HELLO"))),
			tape_block_kind,
			{{10, header, 0x10, 0x00, 16, 17, 0}, {34, tape_block_other, 0x12, 0, 0, 5, 0},
			    {39, data, 0x10, 0xff, 45, 5, 5}},
			{{16, 45, 5}}},
		{"turbo and pure data, no file", tzx(turbo(body(0x42, "ab")) + pure_data("")),
			tape_odd_block,
			{{10, tape_block_headerless, 0x11, 0x42, 30, 2, 0},
			    {33, tape_block_empty, 0x14, 0, 0, 0, 0}},
			{}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		const auto *p = reinterpret_cast<const std::uint8_t *>(r.image.data());
		const std::size_t n = r.image.size();
		tape_image t = read_tape_image(p, n);
		EXPECT_EQ(t.why, r.why);
		// Of the verdicts, just a sound tape of one file or of several may be taken apart.
		EXPECT_EQ(tape_can_take_apart(t), r.why == tape_ok || r.why == tape_files);

		std::vector<listed_block> blocks;
		tape_cursor c{};
		tape_block b;
		// The size check lets one block more than expected through, enough to make the comparison
		// fail, and ends the loop even if the cursor didn't move on.
		while (tape_next_block(p, n, c, b) && blocks.size() <= r.blocks.size())
			blocks.push_back({b.at, b.kind, b.id, b.flag, b.payload_at, b.length,
			    b.expected});
		EXPECT_EQ(blocks, r.blocks);

		std::vector<std::array<std::size_t, 3>> files;
		// The walk over the blocks has used up the cursor, so the files need a fresh one from the
		// start.
		c = tape_cursor{};
		tape_file f;
		while (tape_next_file(p, n, c, f) && files.size() <= r.files.size())
			files.push_back({f.header_at, f.data_at, f.length});
		EXPECT_EQ(files, r.files);
	}
}

// The checksum is taken a machine word at a time where it can be: a byte
// changed anywhere in a data block fails it, at every alignment of the
// block and for lengths around the word's.
TEST(TapeApart, ChecksumAtEveryPlace)
{
	// The text block in front is 2 + shift bytes long, which puts the data block at offset 36 +
	// shift. Eight shifts therefore cover each position relative to an 8-byte word.
	for (std::size_t shift = 0; shift < 8; shift++)
		for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
			SCOPED_TRACE(testing::Message() << "shifted by " << shift << ", " << len <<
			    " bytes");
			const std::string th = tape_header_bytes(3, "screen", static_cast<unsigned>(len),
			    16384, 0);
			// The length byte is built as a string of one character, so that it is still there
			// when shift is 0.
			const std::string text = "\x30" + std::string(1, static_cast<char>(shift)) +
			    std::string(shift, 't');
			const std::string head = text + standard(header_body(th));
			std::string image = tzx(head + standard(data_body(bytes(len))));
			const std::size_t block = 10 + head.size();
			// The pointer stays valid through the loop below, as bytes are changed in place and
			// the string is never resized.
			const auto *p = reinterpret_cast<const std::uint8_t *>(image.data());
			tape_image t = read_tape_image(p, image.size());
			// The unchanged image has to pass first; otherwise the failures below would prove
			// nothing.
			EXPECT_EQ(t.verdict, tape_one_file);
			// Starts at the flag, behind the ID, pause and length, and takes in the checksum as
			// the last byte. A changed length would be another kind of damage. For the flag the
			// checksum must be named as the cause too, not an unknown kind of block.
			for (std::size_t i = block + 5; i < image.size(); i++) {
				image[i] ^= 0x21;
				t = read_tape_image(p, image.size());
				EXPECT_EQ(t.why, tape_checksum) << "byte " << i;
				EXPECT_EQ(t.at, block) << "byte " << i;
				// The same XOR again restores the byte, so that each pass has a single changed
				// one.
				image[i] ^= 0x21;
			}
		}
}

// The names of the TZX kinds, as a listing shows them beside the refusals.
TEST(TapeApart, BlockNames)
{
	// The data and information kinds don't appear by name in the refusals above. 0x4b stands for
	// IDs without a name of their own, which must give "unknown" and not a null pointer.
	const std::pair<unsigned, const char *> rows[] = {
		{0x10, "standard speed data"}, {0x11, "turbo speed data"}, {0x14, "pure data"},
		{0x20, "pause"}, {0x21, "group start"}, {0x22, "group end"},
		{0x2a, "stop the tape in 48K mode"}, {0x2b, "set signal level"},
		{0x30, "text description"}, {0x31, "message"}, {0x32, "archive info"},
		{0x33, "hardware type"}, {0x35, "custom info"}, {0x5a, "glue"},
		{0x12, "pure tone"}, {0x4b, "unknown"},
	};
	for (const auto &[id, name] : rows)
		EXPECT_STREQ(tzx_block_name(static_cast<std::uint8_t>(id)), name) << id;
}

}	// namespace
