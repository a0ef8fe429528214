// SPDX-License-Identifier: MIT
// The two headers on their own: layout, checksum, display, number reading,
// the escaped form of names shown on a terminal, and the passes over all
// the bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
#include <unistd.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's header speaks C; clang's C++ knows no _Bool.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif
#endif

#include "bytes.h"
#include "harness.h"
#include "invisible.h"
#include "plus3_header.h"
#include "replace.h"
#include "shown.h"
#include "tape_header.h"

static tape_header make_tape(std::uint8_t type, const std::string &name,
    unsigned length, unsigned param1, unsigned param2)
{
	std::string s = tape_header_bytes(type, name, length, param1, param2);
	tape_header h;
	std::memcpy(h.data(), s.data(), h.size());
	return h;
}

// What is left on a stream from where it is.
static std::string rest_of(std::FILE *f)
{
	std::string rest;
	for (int c; (c = std::getc(f)) != EOF;)
		rest += static_cast<char>(c);
	return rest;
}

// Captures what a writer puts on a stream.
template <typename F> static std::string capture(F write)
{
	std::FILE *f = scratch_stream();
	write(f);
	std::rewind(f);
	std::string s = rest_of(f);
	std::fclose(f);
	return s;
}

static std::string repeat(const std::string &s, std::size_t n)
{
	std::string r;
	while (n-- > 0)
		r += s;
	return r;
}

struct plus3_case {
	const char *name;
	std::uint8_t type;
	unsigned length, param1, param2;
	unsigned total;
	unsigned checksum;
};

TEST(Plus3Header, LayoutChecksumAndReport)
{
	const plus3_case cases[] = {
		{"code 300 at 32768", 3, 300, 32768, 0, 428, 213},
		{"basic 100 line 10", 0, 100, 10, 100, 228, 46},
		{"empty code", 3, 0, 0, 0, 128, 251},
		{"longest code", 3, 65535, 0, 0, 65663, 249},
		{"type above 3 kept", 0xc7, 5, 0x1234, 0xfedc, 133, 233},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tape_header th = make_tape(c.type, "NAME", c.length, c.param1, c.param2);
		plus3_header p3;
		p3.fill(0xee);	// nothing of the old contents may survive
		unsigned len = 0;
		std::string out = capture([&](std::FILE *f) { len = make_header(th, p3, f); });
		EXPECT_EQ(len, c.length);

		std::string th_s(reinterpret_cast<const char *>(th.data()), th.size());
		std::string want = expected_plus3(th_s, std::string(c.length, 'x'))
		    .substr(0, 128);
		std::string got(reinterpret_cast<const char *>(p3.data()), p3.size());
		EXPECT_EQ(got, want);
		EXPECT_EQ(p3[127], c.checksum);
		EXPECT_EQ(p3[11] | p3[12] << 8 | p3[13] << 16, static_cast<int>(c.total));
		EXPECT_EQ(out, "PLUS3DOS length = " + std::to_string(c.total) +
		    "\nPLUS3DOS checksum byte = " + std::to_string(p3[127]) + "\n");
	}
}

TEST(Plus3Header, SpelledOutBytes)
{
	tape_header th = make_tape(3, "", 300, 32768, 0);
	plus3_header p3;
	capture([&](std::FILE *f) { make_header(th, p3, f); });
	const std::uint8_t head[] = {'P', 'L', 'U', 'S', '3', 'D', 'O', 'S', 0x1a, 1, 0,
		0xac, 0x01, 0x00, 0x00, 0x03, 0x2c, 0x01, 0x00, 0x80, 0x00, 0x00};
	EXPECT_EQ(std::memcmp(p3.data(), head, sizeof head), 0);
	for (std::size_t i = sizeof head; i < 127; i++)
		EXPECT_EQ(p3[i], 0) << "byte " << i;
	EXPECT_EQ(p3[127], 213);

	th = make_tape(3, "", 65535, 0, 0);
	capture([&](std::FILE *f) { make_header(th, p3, f); });
	EXPECT_EQ(p3[11], 0x7f);
	EXPECT_EQ(p3[12], 0x00);
	EXPECT_EQ(p3[13], 0x01);
	EXPECT_EQ(p3[14], 0x00);
	EXPECT_EQ(p3[127], 249);
}

TEST(Plus3Header, Recognised)
{
	tape_header th = make_tape(0, "x", 10, 1, 2);
	plus3_header p3;
	capture([&](std::FILE *f) { make_header(th, p3, f); });
	EXPECT_TRUE(is_plus3_header(p3.data(), p3.size()));
	EXPECT_FALSE(is_plus3_header(p3.data(), p3.size() - 1));	// too short
	p3[127] ^= 1;
	EXPECT_FALSE(is_plus3_header(p3.data(), p3.size()));		// bad checksum
	p3[127] ^= 1;
	// One byte of the signature or of its soft end of file off, with a
	// checksum that matches: not a +3DOS header.
	for (std::size_t at = 0; at < 9; at++) {
		SCOPED_TRACE(at);
		plus3_header near = p3;
		near[at] ^= 0x20;
		near[127] = plus3_checksum(near);
		EXPECT_FALSE(is_plus3_header(near.data(), near.size()));
	}
}

TEST(TapeHeader, Display)
{
	struct {
		const char *name;
		tape_header header;
		std::string shown;
	} cases[] = {
		{"basic", make_tape(0, "HELLO", 100, 10, 100),
			"HELLO     \nBASIC\nLength: 100\nAUTO-Line: 10\nBAS-Length: 100\n\n"},
		{"code hides param2", make_tape(3, "screen", 6912, 16384, 999),
			"screen    \nCODE\nLength: 6912\nStart: 16384\n\n"},
		{"number array", make_tape(1, "nums", 5, 1, 2), "nums      \n\n"},
		{"character array", make_tape(2, "chrs", 5, 1, 2), "chrs      \n\n"},
		{"unknown type", make_tape(4, "odd", 5, 1, 2), "odd       \n\n"},
		{"type 255", make_tape(255, "odd", 5, 1, 2), "odd       \n\n"},
		{"largest values unsigned", make_tape(0, "big", 65535, 65535, 32768),
			"big       \nBASIC\nLength: 65535\nAUTO-Line: 65535\nBAS-Length: 32768\n\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool terminal : {false, true}) {
			EXPECT_EQ(capture([&](std::FILE *f) { print_header(c.header, f, terminal); }),
			    c.shown);
		}
	}

	// Off a terminal a name's bytes are written as they are stored, zero
	// and control bytes too; on one they are escaped and the name keeps
	// its one line, ahead of the same values.
	struct {
		const char *name;
		tape_header header;
		std::string stored, on_terminal;
	} names[] = {
		{"built, ten zero bytes", make_tape(1, std::string(10, '\0'), 0, 0, 0),
			std::string(10, '\0'), repeat("\\x00", 10)},
		{"controls", make_tape(1, std::string("a\tb\r\x7f\x01", 6), 0, 0, 0),
			std::string("a\tb\r\x7f\x01    "), "a\\x09b\\x0d\\x7f\\x01    "},
		{"screen clear and window title", make_tape(3, "\x1b[2J\x1b]0;x\a", 9, 16384, 0),
			"\x1b[2J\x1b]0;x\a", "\\x1b[2J\\x1b]0;x\\x07"},
		// The length's low byte behind it would complete the character.
		{"cut off by the name's end", make_tape(3, "abcdefghi\xc3", 0xa9, 0, 0),
			"abcdefghi\xc3", "abcdefghi\\xc3"},
		{"line ends", make_tape(0, "a\nb\r\nc", 1, 0, 1), "a\nb\r\nc    ",
			"a\\x0ab\\x0d\\x0ac    "},
	};
	for (const auto &c : names) {
		SCOPED_TRACE(c.name);
		std::string values = display(std::string(reinterpret_cast<const char *>(
		    c.header.data()), c.header.size())).substr(10);
		EXPECT_EQ(capture([&](std::FILE *f) { print_header(c.header, f, false); }),
		    c.stored + values);
		EXPECT_EQ(capture([&](std::FILE *f) { print_header(c.header, f, true); }),
		    c.on_terminal + values);
	}
}

// What shown_text, or shown_line, gives on a terminal, as a string; a copy
// it made is freed.
static std::string shown_string(const std::string &s, bool line = false)
{
	const char *p = line ? shown_line(s.c_str(), true) : shown_text(s.c_str(), true);
	std::string r(p);
	if (p != s.c_str())
		std::free(const_cast<char *>(p));
	return r;
}

TEST(Shown, EscapedOnATerminal)
{
	// What a terminal is given for the bytes of a name or a path.
	struct {
		const char *name;
		std::string bytes, shown;
	} cases[] = {
		{"printable ASCII", "Hello, world ~!", "Hello, world ~!"},
		{"empty", "", ""},
		{"backslash doubled", "a\\b", "a\\\\b"},
		{"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
		{"bell, tab, line ends", "\a\t\n\r", "\\x07\\x09\\x0a\\x0d"},
		{"delete", "\x7f", "\\x7f"},
		{"all 8-bit bytes on their own", "\x80\x9b\xa0\xff", "\\x80\\x9b\\xa0\\xff"},
		{"UTF-8 letters pass", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
		{"three and four bytes", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
		{"cut at the end", "ab\xc3", "ab\\xc3"},
		{"cut by an ASCII byte", "\xe2\x82x", "\\xe2\\x82x"},
		{"C1 control in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
		{"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
		{"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
		{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
		{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
		{"right-to-left override", "a\xe2\x80\xae" "b", "a\\xe2\\x80\\xae" "b"},
		{"zero width space", "\xe2\x80\x8b", "\\xe2\\x80\\x8b"},
		{"line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
		{"byte order mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
		{"last character before the marks passes", "\xe2\x80\x8a", "\xe2\x80\x8a"},
		{"no-break space passes", "\xc2\xa0", "\xc2\xa0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto *p = reinterpret_cast<const std::uint8_t *>(c.bytes.data());
		EXPECT_EQ(capture([&](std::FILE *f) { put_shown(f, p, c.bytes.size(), true); }),
		    c.shown);
		EXPECT_EQ(capture([&](std::FILE *f) { put_shown(f, p, c.bytes.size(), false); }),
		    c.bytes);
		EXPECT_EQ(shown_string(c.bytes), c.shown);
		EXPECT_EQ(shown_text(c.bytes.c_str(), false), c.bytes.c_str());
		EXPECT_EQ(shown_line(c.bytes.c_str(), false), c.bytes.c_str());
		// A line keeps its own line end, and only that.
		EXPECT_EQ(shown_string(c.bytes + "\n", true), c.shown + "\n");
	}
	// A name's zero bytes are shown; a C string has none.
	const std::uint8_t zeros[3] = {};
	EXPECT_EQ(capture([&](std::FILE *f) { put_shown(f, zeros, 3, true); }),
	    "\\x00\\x00\\x00");
	EXPECT_EQ(shown_string("a\nb\n", true), "a\\x0ab\n");
}

static std::string utf8(std::uint32_t cp)
{
	std::string s;
	auto add = [&](std::uint32_t v) { s += static_cast<char>(v); };
	if (cp < 0x80) {
		add(cp);
	} else if (cp < 0x800) {
		add(0xc0 | cp >> 6);
		add(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		add(0xe0 | cp >> 12);
		add(0x80 | (cp >> 6 & 0x3f));
		add(0x80 | (cp & 0x3f));
	} else {
		add(0xf0 | cp >> 18);
		add(0x80 | (cp >> 12 & 0x3f));
		add(0x80 | (cp >> 6 & 0x3f));
		add(0x80 | (cp & 0x3f));
	}
	return s;
}

// Every byte as \xHH.
static std::string all_escaped(const std::string &bytes)
{
	static const char hex[] = "0123456789abcdef";
	std::string r;
	for (char b : bytes) {
		auto c = static_cast<unsigned char>(b);
		r += std::string("\\x") + hex[c >> 4] + hex[c & 0xf];
	}
	return r;
}

// What put_shown gives a terminal for the bytes.
static std::string on_terminal(const std::string &bytes)
{
	return capture([&](std::FILE *f) {
		put_shown(f, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(),
		    true);
	});
}

static bool in_table(std::uint32_t cp)
{
	for (const code_range &r : invisible_ranges)
		if (cp >= r.first && cp <= r.last)
			return true;
	return false;
}

TEST(Shown, InvisibleCharactersEscaped)
{
	// Every character of the table is escaped, byte by byte, wherever it
	// stands; the characters just outside each range pass, unless they are
	// in the table too, or are ASCII that is escaped for itself, or are
	// surrogates, which are no characters.
	std::size_t checked = 0;
	std::uint32_t prev_last = 0;
	for (const code_range &r : invisible_ranges) {
		ASSERT_LE(r.first, r.last);
		if (&r != invisible_ranges) {
			ASSERT_GT(r.first, prev_last + 1) << "ranges out of order or not merged";
		}
		prev_last = r.last;
		// A range at once, and one character at a time only to name the
		// first that fails.
		std::string in, want;
		for (std::uint32_t cp = r.first; cp <= r.last; cp++, checked++) {
			in += utf8(cp);
			want += all_escaped(utf8(cp));
		}
		if (on_terminal("a" + in + "b") != "a" + want + "b") {
			for (std::uint32_t cp = r.first; cp <= r.last; cp++) {
				std::string u = utf8(cp);
				ASSERT_EQ(on_terminal("a" + u + "b"), "a" + all_escaped(u) + "b")
				    << std::hex << "U+" << cp;
			}
			FAIL() << "the range escaped on its own, not all at once";
		}
		for (std::uint32_t cp : {r.first - 1, r.last + 1}) {
			if (r.first == 0 || cp > 0x10ffff || in_table(cp) || cp < 0x20 ||
			    cp == 0x7f || cp == '\\' || (cp >= 0xd800 && cp <= 0xdfff))
				continue;
			std::string u = utf8(cp);
			EXPECT_EQ(on_terminal("a" + u + "b"), "a" + u + "b") << std::hex << "U+" << cp;
		}
	}
	EXPECT_GT(checked, 4000u);

	// Named, as those found passing once were; and printable neighbours.
	struct {
		std::uint32_t first, last;
		bool escaped;
	} cases[] = {
		{0x00ad, 0x00ad, true},		// soft hyphen
		{0x034f, 0x034f, true},		// combining grapheme joiner
		{0x115f, 0x1160, true},		// Hangul fillers
		{0x17b4, 0x17b5, true},		// Khmer inherent vowels
		{0x180b, 0x180f, true},		// Mongolian selectors, separator
		{0x3164, 0x3164, true},		// Hangul filler
		{0xfe00, 0xfe0f, true},		// variation selectors
		{0xffa0, 0xffa0, true},		// half-width Hangul filler
		{0xfff0, 0xfff8, true},		// reserved, ignorable
		{0x1bca0, 0x1bca3, true},	// shorthand format controls
		{0x1d173, 0x1d17a, true},	// musical format controls
		{0xe0080, 0xe0fff, true},	// beyond the tags, ignorable
		{0x00ac, 0x00ac, false},	// not sign
		{0x00ae, 0x00ae, false},	// registered sign
		{0x034e, 0x034e, false},
		{0x0350, 0x0350, false},
		{0x115e, 0x115e, false},
		{0x1161, 0x1161, false},
		{0x17b3, 0x17b3, false},
		{0x17b6, 0x17b6, false},
		{0x180a, 0x180a, false},
		{0x1810, 0x1810, false},	// Mongolian digit zero
		{0x3163, 0x3163, false},
		{0x3165, 0x3165, false},
		{0xfe10, 0xfe10, false},
		{0xff9f, 0xff9f, false},
		{0xffa1, 0xffa1, false},
		{0xfffc, 0xfffd, false},	// object and replacement characters
		{0x1bc9c, 0x1bc9c, false},
		{0x1d172, 0x1d172, false},
		{0x1d17b, 0x1d17b, false},
		{0xe01ef, 0xe01ef, true},	// last variation selector
	};
	for (const auto &c : cases) {
		std::string in, want;
		for (std::uint32_t cp = c.first; cp <= c.last; cp++) {
			std::string u = utf8(cp);
			in += u;
			want += c.escaped ? all_escaped(u) : u;
			ASSERT_EQ(shown_string(u), c.escaped ? all_escaped(u) : u)
			    << std::hex << "U+" << cp;
		}
		EXPECT_EQ(on_terminal(in), want) << std::hex << "U+" << c.first;
	}
	EXPECT_EQ(shown_string("hello\xc2\xad"), "hello\\xc2\\xad");
}

// Feeds the text to a reader as its input stream and returns what is left.
template <typename F> static std::string feed(const std::string &text, F reader)
{
	std::FILE *in = scratch_stream();
	std::fwrite(text.data(), 1, text.size(), in);
	std::rewind(in);
	reader(in);
	std::string rest = rest_of(in);
	std::fclose(in);
	return rest;
}

TEST(ReadNumber, Tokens)
{
	// An answer is the token after white space, up to the next white space,
	// which is left unread; it is a number only when it is a sign and
	// digits and nothing else.
	const answer_status num = answer_number, none = answer_none, long_ = answer_too_long;
	const std::string limit_digits = std::string(max_answer - 1, '0') + "7";
	const std::string limit_blanks(max_answer, ' ');
	struct {
		std::string name, input;
		answer_status status;
		std::int32_t value;
		std::string rest;
	} cases[] = {
		{"digits", "42", num, 42, ""},
		{"white space first", "  \n\t\v\f\r-7 x", num, -7, " x"},
		{"plus sign", "+5\n", num, 5, "\n"},
		{"CRLF line end", "5\r\n6", num, 5, "\r\n6"},
		{"leading zeros, the next answer left", "007 8", num, 7, " 8"},
		{"largest", "2147483647", num, 2147483647, ""},
		{"smallest", "-2147483648", num, INT32_MIN, ""},
		{"minus zero", "-0\n", num, 0, "\n"},
		{"one past the largest", "2147483648\n", none, 0, "\n"},
		{"one past the smallest", "-2147483649", none, 0, ""},
		{"far out of range", "99999999999999999999999999", none, 0, ""},
		// Beyond what 32 and 64 bits hold, never wrapped into range.
		{"ten times the smallest", "-21474836480", none, 0, ""},
		{"2^32 plus 5", "4294967301", none, 0, ""},
		{"2^63", "9223372036854775808", none, 0, ""},
		{"minus 2^63", "-9223372036854775808", none, 0, ""},
		{"2^64", "18446744073709551616", none, 0, ""},
		{"2^64 plus 7", "18446744073709551623", none, 0, ""},
		{"nothing", "", none, 0, ""},
		{"white space only", "   \n", none, 0, ""},
		{"letters", "abc def", none, 0, " def"},
		{"bare sign", "-\n", none, 0, "\n"},
		{"two signs", "+-1", none, 0, ""},
		{"sign behind", "1- 2", none, 0, " 2"},
		{"hexadecimal", "0x8000\n", none, 0, "\n"},
		{"decimal fraction", "16384.5\n", none, 0, "\n"},
		{"exponent", "1e3\n", none, 0, "\n"},
		{"junk behind digits", "12abc 5", none, 0, " 5"},
		{"zero byte behind digits", std::string("12\0 5", 5), none, 0, " 5"},
		{"digits at the limit", limit_digits + "\n", num, 7, "\n"},
		{"digits past the limit", "1" + limit_digits + "\n", long_, 0, "\n"},
		{"white space and digits at the limit", limit_blanks + limit_digits, num, 7, ""},
		{"white space past the limit", " " + limit_blanks + "7", long_, 0, "7"},
		{"zero bytes past the limit", std::string(max_answer + 1, '\0') + "x", long_, 0, "x"},
		{"white space at the limit, then nothing", std::string(max_answer, '\n'), none, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::int32_t v = 0;
		answer_status st = answer_number;
		std::string rest = feed(c.input, [&](std::FILE *in) { st = read_number(in, v); });
		EXPECT_EQ(st, c.status);
		if (c.status == answer_number) {
			EXPECT_EQ(v, c.value);
		}
		EXPECT_EQ(rest, c.rest);
	}
}

TEST(AskFiletype, AnswersAndDefault)
{
	const std::string rest_at_limit = " " + std::string(max_answer - 1, 'y');
	struct {
		std::string input;
		int type;
		std::string rest;
	} cases[] = {
		{"0\n", 0, "\n"},
		{"1", 1, ""},
		{"2\n", 2, "\n"},
		{" 3\n", 3, "\n"},
		{"+1\r\n", 1, "\r\n"},
		{"7\n", 3, "\n"},
		{"-1\n", 3, "\n"},
		{"4294967296\n9\n", 3, "9\n"},	// not a number: its line goes
		{"18446744073709551616\n9\n", 3, "9\n"},
		{"-21474836480\n9\n", 3, "9\n"},
		{"x 0\n10\n", 3, "10\n"},
		{"1e3\n10\n", 3, "10\n"},
		{"0x1 2\n10\n", 3, "10\n"},
		{"2.5\r\n10\n", 3, "10\n"},
		{"", 3, ""},
		{"x" + rest_at_limit + "\n10", 3, "10"},
		{"x" + rest_at_limit + "y\n10", -1, "\n10"},	// the line is too long
		{std::string(max_answer + 1, '1') + "\n", -1, "\n"},	// the answer is
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("input \"" + c.input.substr(0, 20) + "\"");
		int type = 99;
		std::string rest = feed(c.input, [&](std::FILE *in) { type = ask_filetype(in); });
		EXPECT_EQ(type, c.type);
		EXPECT_EQ(rest, c.rest);
	}
}

#if defined(__linux__)
TEST(LockTrust, FromTheMount)
{
	// How far a stale temporary file's lock is trusted, judged from what
	// holds the folder: only record locks that reach every client tell a
	// live run on another one, and a mount that keeps its locks to this
	// machine tells nothing. A FUSE daemon is trusted to rename over a
	// file in one step only where it passes the rename on whole.
	struct {
		const char *name;
		unsigned long type;
		const char *line;
		rp_trust trust;
		bool rename_atomic, caches;
		bool user_attrs_unsafe = false;
	} rows[] = {
		{"ext4", 0xef53, nullptr, trust_local, true, false},
		{"tmpfs", 0x01021994, nullptr, trust_local, true, false},
		{"vfat", 0x4d44, nullptr, trust_local, true, false},
		{"NFSv4", 0x6969, "61 1 0:52 / /mnt rw,relatime shared:1 - nfs4 srv:/e "
			"rw,vers=4.2,rsize=1048576,hard,proto=tcp,local_lock=none,addr=10.0.0.1",
			trust_locks, true, true},
		{"NFSv3 with its lock daemon", 0x6969, "61 1 0:52 / /mnt rw - nfs srv:/e "
			"rw,vers=3,hard,proto=tcp,mountproto=udp,local_lock=none", trust_locks, true, true},
		{"NFS, nolock", 0x6969, "61 1 0:52 / /mnt rw - nfs srv:/e rw,vers=3,nolock,"
			"proto=tcp", trust_none, true, true},
		{"NFS, local_lock=posix", 0x6969, "61 1 0:52 / /mnt rw - nfs srv:/e "
			"rw,vers=3,local_lock=posix", trust_none, true, true},
		{"NFS, local_lock=all", 0x6969, "61 1 0:52 / /mnt rw - nfs4 srv:/e "
			"rw,vers=4.1,local_lock=all", trust_none, true, true},
		{"NFS, no mount line", 0x6969, nullptr, trust_none, true, true},
		{"SMB3", 0xfe534d42, "70 1 0:60 / /mnt rw - cifs //srv/s rw,vers=3.1.1,"
			"cache=strict,username=u", trust_locks, true, true},
		{"SMB3, nobrl", 0xfe534d42, "70 1 0:60 / /mnt rw - cifs //srv/s rw,vers=3.1.1,"
			"nobrl,username=u", trust_none, true, true},
		// Its client has been seen to crash setting a user attribute.
		{"SMB1", 0xff534d42, "70 1 0:60 / /mnt rw - cifs //srv/s rw,vers=1.0",
			trust_none, true, true, true},
		{"sshfs", 0x65735546, "80 1 0:44 / /mnt rw - fuse.sshfs srv:/d rw,user_id=0",
			trust_none, true, true},
		{"bindfs", 0x65735546, "80 1 0:44 / /mnt rw - fuse.bindfs /d rw,user_id=0",
			trust_none, true, true},
		{"exfat-fuse", 0x65735546, "80 1 0:44 / /mnt rw - fuseblk /dev/loop0 "
			"rw,user_id=0,allow_other,blksize=4096", trust_none, false, true},
		{"fusefat", 0x65735546, "80 1 0:44 / /mnt rw - fuse.fusefat img rw,user_id=0",
			trust_none, false, true},
		{"a FUSE daemon named like sshfs", 0x65735546, "80 1 0:44 / /mnt rw - "
			"fuse.sshfs2 srv:/d rw", trust_none, false, true},
		{"an unknown kind", 0x12345678, nullptr, trust_none, true, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		pf_fs fs = pf_fs_classify(r.type, r.line);
		EXPECT_EQ(rp_trust_of(fs), r.trust);
		EXPECT_EQ(fs.rename_atomic, r.rename_atomic);
		EXPECT_EQ(fs.caches, r.caches);
		EXPECT_EQ(fs.user_attrs_unsafe, r.user_attrs_unsafe);
	}
}
#endif

// The passes over all the bytes, the tape blocks' checksums and the second
// reading's comparison, against a byte at a time: every length across the
// 32-byte lanes, the blocks of eight of them and the words, every place a
// byte may stand or differ, from more than one alignment.
TEST(Bytes, XorAndComparisonAgainstOneAtATime)
{
#if defined(CPU_FEATURE_ACTIVE)
	// Run again to prove the words' path, which must then be the one taken.
	if (std::getenv("VELTROP_WORDS_ONLY") != nullptr) {
		ASSERT_FALSE(CPU_FEATURE_ACTIVE(AVX2)) << "the C library still gives AVX2";
	}
#endif
	constexpr std::size_t most = 600;
	std::vector<std::uint8_t> random(most + 8), zero(most + 8), other(most + 8);
	std::uint32_t seed = 1;
	for (std::uint8_t &c : random) {
		seed = seed * 1103515245u + 12345u;
		c = static_cast<std::uint8_t>(seed >> 16);
	}
	for (std::size_t off : {0u, 1u, 5u}) {
		for (std::size_t n = 0; n <= most; n++) {
			const std::uint8_t *p = random.data() + off;
			std::uint8_t want = 0;
			for (std::size_t i = 0; i < n; i++)
				want = static_cast<std::uint8_t>(want ^ p[i]);
			std::copy(p, p + n, other.begin() + static_cast<std::ptrdiff_t>(off));
			std::uint8_t *q = other.data() + off, *z = zero.data() + off;
			if (xor_bytes(p, n) != want || !same_bytes(p, q, n)) {
				ADD_FAILURE() << n << " bytes from offset " << off;
				continue;
			}
			for (std::size_t i = 0; i < n; i++) {
				z[i] = 0xa5;
				q[i] ^= 0x10;
				bool counted = xor_bytes(z, n) == 0xa5, told = !same_bytes(p, q, n);
				z[i] = 0;
				q[i] ^= 0x10;
				if (!counted || !told) {
					ADD_FAILURE() << "byte " << i << " of " << n << " from offset " << off
					    << (counted ? "" : " left out of the XOR")
					    << (told ? "" : " not compared");
					break;
				}
			}
		}
	}
}

#if defined(CPU_FEATURE_ACTIVE)
TEST(Bytes, WordsPathToo)
{
	// Where the processor has AVX2 the passes take it, and a machine word
	// at a time elsewhere: the test above, run again with the C library
	// told to give no AVX2, proves that path here too.
	if (!CPU_FEATURE_ACTIVE(AVX2))
		GTEST_SKIP() << "no AVX2 here: the test above took the words' path";
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';
	std::string command = std::string("GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 VELTROP_WORDS_ONLY=1 '") +
	    self + "' --gtest_filter=Bytes.XorAndComparisonAgainstOneAtATime >/dev/null 2>&1";
	EXPECT_EQ(std::system(command.c_str()), 0) << "the words' path fails; run " << command;
}
#endif
