// SPDX-License-Identifier: MIT
// A line of text and decimal numbers put together in a buffer of its own
// and written in one piece: the report lines a run writes every time, at a
// fraction of what formatted output costs.
#ifndef VELTROP_LINE_H
#define VELTROP_LINE_H

#include <cstddef>
#include <cstdio>
#include <cstring>

struct line {
	char text[192];
	std::size_t n = 0;
};

// Adds the text; what does not fit is cut off.
inline line &operator<<(line &l, const char *s)
{
	std::size_t k = std::strlen(s);
	if (k > sizeof l.text - l.n)
		k = sizeof l.text - l.n;
	std::memcpy(l.text + l.n, s, k);
	l.n += k;
	return l;
}

// Adds the n bytes as they are.
inline line &add_bytes(line &l, const void *p, std::size_t n)
{
	if (n > sizeof l.text - l.n)
		n = sizeof l.text - l.n;
	std::memcpy(l.text + l.n, p, n);
	l.n += n;
	return l;
}

// Adds the number in decimal.
inline line &operator<<(line &l, unsigned long v)
{
	char digits[24];
	std::size_t k = sizeof digits;
	do {
		digits[--k] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v != 0);
	std::size_t len = sizeof digits - k;
	if (len > sizeof l.text - l.n)
		len = sizeof l.text - l.n;
	std::memcpy(l.text + l.n, digits + k, len);
	l.n += len;
	return l;
}

inline line &operator<<(line &l, unsigned v)
{
	return l << static_cast<unsigned long>(v);
}

// Writes the line; the stream's error flag tells of a failure, as for any
// other output.
inline void put_line(const line &l, std::FILE *out)
{
	std::fwrite(l.text, 1, l.n, out);
}

#endif
