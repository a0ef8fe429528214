// SPDX-License-Identifier: MIT
// Small models of what the program does, written from its described
// behaviour and not from its code, for the fuzz targets to check the
// program's answers against. A disagreement is a finding: check() aborts.
#ifndef VELTROP_FUZZ_MODEL_H
#define VELTROP_FUZZ_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace model {

// Where a disagreement is told: standard error, or a copy of it kept for a
// target that runs with its standard error closed (keep_report, from
// LLVMFuzzerInitialize, before libFuzzer closes it).
inline std::FILE *report = stderr;

inline void keep_report()
{
	int fd = dup(2);
	std::FILE *f = fd == -1 ? nullptr : fdopen(fd, "w");
	if (f != nullptr)
		report = f;
}

// Stops the fuzzer with the reason, so that it keeps the input.
inline void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(report, "model disagrees: %s\n", what);
		std::fflush(report);
		std::abort();
	}
}

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool blank(std::uint8_t c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline unsigned le16(const std::uint8_t *p)
{
	return p[0] + 256u * p[1];
}

// The longest answer, and the most white space before one, and the longest
// rest of a line dropped after a type answer that is no number.
constexpr std::size_t longest = 4096;

enum answer { number, none, too_long };

// One answer read from s at pos: white space, then a token up to the next
// white space or the end. It is a number when it is an optional sign and
// at least one decimal digit, nothing else, within a 32-bit int. pos ends
// behind the token, the white space after it unread.
inline answer read_answer(const std::string &s, std::size_t &pos, std::int32_t &value)
{
	std::size_t blanks = 0;
	while (pos < s.size() && blank(static_cast<std::uint8_t>(s[pos]))) {
		pos++;
		if (++blanks > longest)
			return too_long;
	}
	std::size_t start = pos;
	while (pos < s.size() && !blank(static_cast<std::uint8_t>(s[pos])))
		pos++;
	std::string token = s.substr(start, pos - start);
	if (token.size() > longest)
		return too_long;

	std::size_t i = 0;
	bool negative = false;
	if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
		negative = token[0] == '-';
		i = 1;
	}
	if (i == token.size())
		return none;
	// Leading zeros are no part of the size.
	while (i + 1 < token.size() && token[i] == '0')
		i++;
	std::string digits = token.substr(i);
	for (char c : digits)
		if (c < '0' || c > '9')
			return none;
	const std::string limit = negative ? "2147483648" : "2147483647";
	if (digits.size() > limit.size() ||
	    (digits.size() == limit.size() && digits > limit))
		return none;
	long long v = std::atoll(digits.c_str());
	value = static_cast<std::int32_t>(negative ? -v : v);
	return number;
}

// The type menu's answer: 0 to 3, CODE (3) for a number out of range or for
// no number (its line is then dropped), -1 when the answer or that line is
// too long.
inline int filetype(const std::string &s, std::size_t &pos)
{
	std::int32_t v = 0;
	switch (read_answer(s, pos, v)) {
	case number:
		return v >= 0 && v <= 3 ? v : 3;
	case too_long:
		return -1;
	case none:
		break;
	}
	std::size_t end = s.find('\n', pos);
	std::size_t rest = (end == std::string::npos ? s.size() : end) - pos;
	if (rest > longest)
		return -1;
	pos = end == std::string::npos ? s.size() : end + 1;
	return 3;
}

// The tape header fields a headerless file gets: type, length, param1 and
// param2. False when there is none: the file is too long, or an answer
// asked for is missing, or a BASIC program would be longer than the file.
struct fields {
	unsigned type, length, param1, param2;
};

inline bool headerless_fields(unsigned type, std::uint64_t size, const std::string &s,
    std::size_t &pos, fields &f)
{
	if (size > 65535)
		return false;
	f = {type, static_cast<unsigned>(size), 0, 0};
	std::int32_t a = 0, b = 0;
	switch (type) {
	case 0:
		if (read_answer(s, pos, a) != number)
			return false;
		// No auto-start beyond 32768, which means none.
		f.param1 = a < 0 || a > 32768 ? 32768 : static_cast<unsigned>(a);
		if (read_answer(s, pos, b) != number || b < 0 || static_cast<std::uint64_t>(b) > size)
			return false;
		f.param2 = static_cast<unsigned>(b);
		break;
	case 1:
		f.param1 = 0x8100;	// a(), as SAVE DATA writes it
		break;
	case 2:
		f.param1 = 0xc100;	// a$()
		break;
	case 3:
		if (read_answer(s, pos, a) != number)
			return false;
		f.param1 = static_cast<std::uint32_t>(a) & 0xffff;
		break;
	default:
		break;
	}
	return true;
}

// The 128-byte +3DOS header for the fields.
inline std::string plus3(const fields &f)
{
	std::string h(128, '\0');
	std::memcpy(&h[0], "PLUS3DOS\x1a\x01", 10);
	unsigned total = f.length + 128;
	for (int i = 0; i < 4; i++)
		h[11 + static_cast<std::size_t>(i)] = static_cast<char>(total >> (8 * i) & 0xff);
	const unsigned v[3] = {f.length, f.param1, f.param2};
	h[15] = static_cast<char>(f.type);
	for (std::size_t i = 0; i < 3; i++) {
		h[16 + 2 * i] = static_cast<char>(v[i] & 0xff);
		h[17 + 2 * i] = static_cast<char>(v[i] >> 8 & 0xff);
	}
	unsigned sum = 0;
	for (std::size_t i = 0; i < 127; i++)
		sum += static_cast<std::uint8_t>(h[i]);
	h[127] = static_cast<char>(sum % 256);
	return h;
}

// The fields of a 17-byte tape header.
inline fields tape_fields(const std::uint8_t *th)
{
	return {th[0], le16(th + 11), le16(th + 13), le16(th + 15)};
}

// Whether the n bytes at p start with a +3DOS header: the signature, the
// soft end of file after it, and a checksum that matches.
inline bool plus3_header_at(const std::uint8_t *p, std::size_t n)
{
	if (n < 128 || std::memcmp(p, "PLUS3DOS\x1a", 9) != 0)
		return false;
	unsigned sum = 0;
	for (std::size_t i = 0; i < 127; i++)
		sum += p[i];
	return sum % 256 == p[127];
}

} // namespace model

#endif
