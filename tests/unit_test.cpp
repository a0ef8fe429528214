// The two headers on their own: layout, checksum, display, number reading.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "plus3_header.h"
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
	p3[0] = 'p';
	p3[127] = plus3_checksum(p3);
	EXPECT_FALSE(is_plus3_header(p3.data(), p3.size()));		// bad signature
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
		EXPECT_EQ(capture([&](std::FILE *f) { print_header(c.header, f); }), c.shown);
	}

	// A built header has a name of ten zero bytes, written as they are, as
	// are control bytes.
	tape_header built{};
	built[th_type] = 1;
	EXPECT_EQ(capture([&](std::FILE *f) { print_header(built, f); }),
	    std::string(10, '\0') + "\n\n");
	tape_header ctl = make_tape(1, std::string("a\tb\r\x7f\x01", 6), 0, 0, 0);
	EXPECT_EQ(capture([&](std::FILE *f) { print_header(ctl, f); }),
	    std::string("a\tb\r\x7f\x01    \n\n"));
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

TEST(ReadNumber, FormattedInput)
{
	struct {
		std::string input;
		bool ok;
		std::int32_t value;
		std::string rest;
	} cases[] = {
		{"42", true, 42, ""},
		{"  \n\t\v\f\r-7x", true, -7, "x"},
		{"+5\n", true, 5, "\n"},
		{"007 8", true, 7, " 8"},
		{"2147483647", true, 2147483647, ""},
		{"-2147483648", true, INT32_MIN, ""},
		{"2147483648\n", false, 0, "\n"},
		{"-2147483649", false, 0, ""},
		{"99999999999999999999999999", false, 0, ""},
		{"", false, 0, ""},
		{"   \n", false, 0, ""},
		{"abc", false, 0, "abc"},
		{"-\n", false, 0, "\n"},
		{"+-1", false, 0, "-1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("input \"" + c.input + "\"");
		std::int32_t v = 0;
		bool ok = false;
		std::string rest = feed(c.input, [&](std::FILE *in) { ok = read_number(in, v); });
		EXPECT_EQ(ok, c.ok);
		if (c.ok) {
			EXPECT_EQ(v, c.value);
		}
		EXPECT_EQ(rest, c.rest);
	}
}

TEST(AskFiletype, AnswersAndDefault)
{
	struct {
		std::string input;
		std::uint8_t type;
		std::string rest;
	} cases[] = {
		{"0\n", 0, "\n"},
		{"1", 1, ""},
		{"2\n", 2, "\n"},
		{" 3\n", 3, "\n"},
		{"7\n", 3, "\n"},
		{"-1\n", 3, "\n"},
		{"4294967296\n9\n", 3, "9\n"},	// not a number: its line goes
		{"x 0\n10\n", 3, "10\n"},
		{"", 3, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("input \"" + c.input + "\"");
		std::uint8_t type = 99;
		std::string rest = feed(c.input, [&](std::FILE *in) { type = ask_filetype(in); });
		EXPECT_EQ(type, c.type);
		EXPECT_EQ(rest, c.rest);
	}
}
