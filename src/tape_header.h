// SPDX-License-Identifier: MIT
// The 17-byte ZX Spectrum tape header: its layout, its display, and the
// console dialogue that builds one for a file that has none.
#ifndef VELTROP_TAPE_HEADER_H
#define VELTROP_TAPE_HEADER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Tape header layout; 16-bit values are unsigned, little-endian.
//
//	offset	size	field
//	0	1	type: 0 BASIC, 1 number array, 2 character array, 3 CODE
//	1	10	name, no terminator
//	11	2	data length
//	13	2	param1: BASIC auto-start line, CODE start address
//	15	2	param2: BASIC program length
constexpr std::size_t th_type = 0;
constexpr std::size_t th_name = 1;
constexpr std::size_t th_name_len = 10;
constexpr std::size_t th_length = 11;
constexpr std::size_t th_param1 = 13;
constexpr std::size_t th_param2 = 15;
constexpr std::size_t th_size = 17;
constexpr std::size_t th_max_length = 0xffff;	// the most the length can say
static_assert(th_name + th_name_len == th_length);
static_assert(th_param2 + 2 == th_size);

enum : std::uint8_t {
	type_basic = 0,
	type_number_array = 1,
	type_char_array = 2,
	type_code = 3,
};

using tape_header = std::array<std::uint8_t, th_size>;

extern tape_header tapeheader;

// Writes the header's name, its type and the values that type uses. On a
// terminal the name's bytes are escaped as shown.h says; elsewhere they go
// out as they are stored.
void print_header(const tape_header &header, std::FILE *out, bool terminal);

// The most bytes one answer may hold, and the white space before it, and
// the rest of a line dropped after a type answer. No answer comes near it;
// more means the input is not answers at all, and it bounds the reading of
// an endless stream.
constexpr std::size_t max_answer = 4096;

enum answer_status {
	answer_number,
	answer_none,		// no number: see read_number
	answer_too_long,	// more than max_answer bytes
};

// Reads one answer: white space skipped, then a token, the bytes up to the
// next white space or the end of the input, which is left unread. The token
// is a number when it is an optional sign and decimal digits, nothing else,
// and the value fits a 32-bit int. An empty token, at the end of the input,
// is no number either.
answer_status read_number(std::FILE *in, std::int32_t &value);

// Shows the type menu and reads the answer. Anything but a number picks
// the default, CODE, and the rest of that line is dropped. Returns the
// type, or -1 after writing why the answer can't be read.
int ask_filetype(std::FILE *in = stdin);

// Fills the header for a headerless file from its size and the user's
// answers; file is its path as messages show it. Returns 0, or -1 after
// writing why it cannot.
int make_tapeheader(std::uint8_t filetype, tape_header &header, const char *file,
    std::uint64_t size, std::FILE *in = stdin);

#endif
