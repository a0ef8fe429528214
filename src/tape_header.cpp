// SPDX-License-Identifier: MIT
#include "tape_header.h"

#include "bytes.h"
#include "line.h"
#include "shown.h"

tape_header tapeheader;

// An auto-start line with bit 15 set means none: a +3 ROM saving a program
// without LINE puts 0x80 in the high byte and leaves the low byte as the
// previous header had it. This program writes 32768 for none, and every
// answer beyond it becomes that.
constexpr std::uint32_t max_autostart = 0x8000;

// Arrays ask nothing. Param1's high byte gets what SAVE ... DATA puts there
// for the array a() or a$(), the variable's letter with the array bits set
// (100xxxxx for numbers, 110xxxxx for characters), so that a loader that
// reads the name sees a valid variable rather than a zero byte. This
// program writes zero into param1's low byte and into param2.
constexpr std::uint8_t number_array_a = 0x81;
constexpr std::uint8_t char_array_a = 0xc1;

void print_header(const tape_header &header, std::FILE *out, bool terminal)
{
	// Off a terminal the name goes out as it is stored, with the rest in
	// one piece.
	line l;
	if (terminal)
		put_shown(out, &header[th_name], th_name_len, terminal);
	else
		add_bytes(l, &header[th_name], th_name_len);
	l << "\n";
	switch (header[th_type]) {
	case type_basic:
		l << "BASIC\nLength: " << get16(&header[th_length]) << "\nAUTO-Line: " <<
		    get16(&header[th_param1]) << "\nBAS-Length: " << get16(&header[th_param2]) <<
		    "\n";
		break;
	case type_code:
		l << "CODE\nLength: " << get16(&header[th_length]) << "\nStart: " <<
		    get16(&header[th_param1]) << "\n";
		break;
	default:
		break;
	}
	l << "\n";
	put_line(l, out);
}

static bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

answer_status read_number(std::FILE *in, std::int32_t &value)
{
	std::size_t blanks = 0;
	int c;
	while (is_space(c = std::getc(in)))
		if (++blanks > max_answer)
			return answer_too_long;

	// The whole token is read, whatever it holds; the value stops growing
	// once it is out of range, so nothing can overflow.
	bool negative = false, digits = false, number = true;
	long long v = 0;
	for (std::size_t at = 0; c != EOF && !is_space(c); c = std::getc(in), at++) {
		if (at == max_answer)
			return answer_too_long;
		if (at == 0 && (c == '+' || c == '-')) {
			negative = c == '-';
		} else if (is_digit(c)) {
			digits = true;
			if (v <= 0x80000000LL)
				v = v * 10 + (c - '0');
		} else {
			number = false;
		}
	}
	if (c != EOF)
		std::ungetc(c, in);

	if (!number || !digits)
		return answer_none;
	if (negative)
		v = -v;
	if (v > INT32_MAX || v < INT32_MIN)
		return answer_none;
	value = static_cast<std::int32_t>(v);
	return answer_number;
}

// Drops the rest of the line and its line end; false when the rest holds
// more than max_answer bytes.
static bool discard_line(std::FILE *in)
{
	for (std::size_t taken = 0;; taken++) {
		int c = std::getc(in);
		if (c == EOF || c == '\n')
			return true;
		if (taken == max_answer)
			return false;
	}
}

int ask_filetype(std::FILE *in)
{
	std::fputs("What type should it be ?:\n", stderr);
	std::fputs("\t0=BASIC\n\t1=Number Array\n", stderr);
	std::fputs("\t2=Chr. Array\n\t3=CODE\n", stderr);
	std::fputs("Default is (3) CODE\n", stderr);

	std::int32_t answer;
	switch (read_number(in, answer)) {
	case answer_number:
		break;
	case answer_none:
		if (discard_line(in))
			return type_code;
		std::fputs("error: the line holding the answer for the type is too long\n",
		    stderr);
		return -1;
	case answer_too_long:
		std::fputs("error: the answer for the type is too long\n", stderr);
		return -1;
	}
	if (static_cast<std::uint32_t>(answer) > type_code) {
		std::fprintf(stderr, "Invalid type, using type %d\n", type_code);
		return type_code;
	}
	return answer;
}

// Prompts for one value and reads it. Without a number there is nothing
// sound to put in the header, so the caller gives up.
static bool ask(const char *name, std::FILE *in, std::int32_t &value)
{
	std::fprintf(stderr, "%s: ", name);
	switch (read_number(in, value)) {
	case answer_number:
		return true;
	case answer_none:
		std::fprintf(stderr, "\nerror: no number given for %s\n", name);
		return false;
	case answer_too_long:
		std::fprintf(stderr, "\nerror: the answer for %s is too long\n", name);
		return false;
	}
	return false;
}

int make_tapeheader(std::uint8_t filetype, tape_header &header, const char *file,
    std::uint64_t size, std::FILE *in)
{
	std::fprintf(stderr, "Making header for file: %s with ", file);
	std::fprintf(stderr, "length = %llu\n", static_cast<unsigned long long>(size));
	if (size > th_max_length) {
		std::fprintf(stderr,
		    "error: %s is %llu bytes long; a Spectrum file holds at most %zu\n",
		    file, static_cast<unsigned long long>(size), th_max_length);
		return -1;
	}

	header[th_type] = filetype;
	put16(&header[th_length], static_cast<unsigned>(size));

	std::int32_t param1 = 0, param2 = 0;
	switch (filetype) {
	case type_basic:
		std::fputs("BASIC file:\n", stderr);
		if (!ask("AUTO-Line", in, param1))
			return -1;
		if (static_cast<std::uint32_t>(param1) > max_autostart)
			param1 = max_autostart;
		if (!ask("BAS-Length", in, param2))
			return -1;
		// A program longer than the data would run on into whatever
		// follows it in memory. The value as typed is checked, before
		// anything is cut to 16 bits: 70000 is no 4464.
		if (param2 < 0 || static_cast<std::uint64_t>(param2) > size) {
			std::fprintf(stderr, "\nerror: BAS-Length %d is not within 0 to %llu, "
			    "the length of the file\n", param2,
			    static_cast<unsigned long long>(size));
			return -1;
		}
		break;
	case type_code:
		std::fputs("CODE file:\n", stderr);
		if (!ask("Start address", in, param1))
			return -1;
		break;
	case type_number_array:
		param1 = number_array_a << 8;
		break;
	case type_char_array:
		param1 = char_array_a << 8;
		break;
	default:
		break;
	}
	put16(&header[th_param1], static_cast<std::uint32_t>(param1) & 0xffff);
	put16(&header[th_param2], static_cast<std::uint32_t>(param2) & 0xffff);
	return 0;
}
