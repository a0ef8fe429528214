// SPDX-License-Identifier: MIT
#include "shown.h"

#include <cstdlib>
#include <cstring>

#include "invisible.h"

// Whether the character shows nothing of its own, or can reorder, join or
// break the text around it, so that a name made with it could pass for
// another or push the line out of place. Searched only for characters
// beyond ASCII, on a terminal.
static bool invisible(std::uint32_t cp)
{
	std::size_t lo = 0, hi = sizeof invisible_ranges / sizeof invisible_ranges[0];
	while (lo < hi) {
		std::size_t mid = lo + (hi - lo) / 2;
		if (cp < invisible_ranges[mid].first)
			hi = mid;
		else if (cp > invisible_ranges[mid].last)
			lo = mid + 1;
		else
			return true;
	}
	return false;
}

// The length of the printable character that starts at p, of the n bytes
// there, or 0 when the byte at p must be escaped.
static std::size_t printable_at(const std::uint8_t *p, std::size_t n)
{
	std::uint8_t c = p[0];
	if (c >= 0x20 && c < 0x7f)
		return c == '\\' ? 0 : 1;

	// UTF-8: the lead byte gives the length; overlong forms, surrogates and
	// values above U+10FFFF are not well formed.
	std::size_t len;
	std::uint32_t cp, least;
	if (c >= 0xc2 && c <= 0xdf) {
		len = 2;
		cp = c & 0x1fu;
		least = 0x80;
	} else if (c >= 0xe0 && c <= 0xef) {
		len = 3;
		cp = c & 0x0fu;
		least = 0x800;
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4;
		cp = c & 0x07u;
		least = 0x10000;
	} else {
		return 0;
	}
	if (n < len)
		return 0;
	for (std::size_t i = 1; i < len; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (p[i] & 0x3fu);
	}
	if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || invisible(cp))
		return 0;
	return len;
}

// The form shown for the bytes at p, of the n there: a character as it is,
// or one byte escaped. Returns how many bytes of p it stands for; form gets
// at most four characters, their number in len.
static std::size_t shown_at(const std::uint8_t *p, std::size_t n, char form[4],
    std::size_t &len)
{
	static const char hex[] = "0123456789abcdef";
	std::size_t k = printable_at(p, n);
	if (k > 0) {
		std::memcpy(form, p, k);
		len = k;
		return k;
	}
	form[0] = '\\';
	if (p[0] == '\\') {
		form[1] = '\\';
		len = 2;
	} else {
		form[1] = 'x';
		form[2] = hex[p[0] >> 4];
		form[3] = hex[p[0] & 0xf];
		len = 4;
	}
	return 1;
}

void put_shown(std::FILE *out, const std::uint8_t *p, std::size_t n, bool terminal)
{
	if (!terminal) {
		std::fwrite(p, 1, n, out);
		return;
	}
	for (std::size_t i = 0; i < n;) {
		char form[4];
		std::size_t len;
		i += shown_at(p + i, n - i, form, len);
		std::fwrite(form, 1, len, out);
	}
}

// The first n bytes of s shown, then its rest as it is.
static const char *shown_copy(const char *s, std::size_t n)
{
	const auto *p = reinterpret_cast<const std::uint8_t *>(s);
	char form[4];
	std::size_t len, total = 0;
	for (std::size_t i = 0; i < n; total += len)
		i += shown_at(p + i, n - i, form, len);
	if (total == n)
		return s;

	std::size_t rest = std::strlen(s + n);
	char *copy = static_cast<char *>(std::malloc(total + rest + 1));
	if (copy == nullptr)
		return rest > 0 ? "(a name that can't be shown)\n"
		    : "(a name that can't be shown)";
	char *at = copy;
	for (std::size_t i = 0; i < n; at += len)
		i += shown_at(p + i, n - i, at, len);
	std::memcpy(at, s + n, rest + 1);
	return copy;
}

const char *shown_text(const char *s, bool terminal)
{
	return terminal ? shown_copy(s, std::strlen(s)) : s;
}

const char *shown_line(const char *s, bool terminal)
{
	std::size_t n = std::strlen(s);
	return terminal ? shown_copy(s, n > 0 && s[n - 1] == '\n' ? n - 1 : n) : s;
}
