// SPDX-License-Identifier: MIT
#include "disk_name.h"

namespace {

// Spectrum control codes that take bytes after them as their values.
constexpr std::uint8_t ctrl_ink = 0x10;		// INK to OVER, 0x10-0x15: one byte
constexpr std::uint8_t ctrl_at = 0x16;		// AT and TAB, 0x16-0x17: two bytes
constexpr std::uint8_t ctrl_tab = 0x17;

// The most characters a name is read from: a tape name's 10, or the stem of
// a tape's file name, of which no more than 8 are ever kept.
constexpr std::size_t most_chars = 16;

bool is_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name characters of the n bytes at p, and their dots if dots is set,
// in order, capitals made small, into chars (room for most_chars); returns
// how many. Bytes after a control code that takes values are skipped with
// it.
std::size_t name_chars(const std::uint8_t *p, std::size_t n, bool dots, char *chars)
{
	std::size_t k = 0;
	for (std::size_t i = 0; i < n && k < most_chars; i++) {
		std::uint8_t b = p[i];
		if (b >= ctrl_ink && b < ctrl_at) {
			i += 1;
			continue;
		}
		if (b == ctrl_at || b == ctrl_tab) {
			i += 2;
			continue;
		}
		char c = lower(static_cast<char>(b));
		if (b < 0x80 && (is_name_char(c) || (dots && c == '.')))
			chars[k++] = c;
	}
	return k;
}

struct parts {
	char base[most_chars];
	std::size_t base_len;
	char ext[most_chars];
	std::size_t ext_len;
};

// Splits name characters and dots at the last dot with a name character on
// each side, dropping the other dots, and cuts each part to its most.
parts split(const char *chars, std::size_t k)
{
	std::size_t dot = k;
	for (std::size_t i = k; i-- > 0;) {
		if (chars[i] != '.')
			continue;
		bool before = false, after = false;
		for (std::size_t j = 0; j < i; j++)
			before = before || chars[j] != '.';
		for (std::size_t j = i + 1; j < k; j++)
			after = after || chars[j] != '.';
		if (before && after) {
			dot = i;
			break;
		}
	}
	parts p{};
	for (std::size_t i = 0; i < k; i++) {
		if (chars[i] == '.')
			continue;
		if (i < dot && p.base_len < disk_name_base)
			p.base[p.base_len++] = chars[i];
		else if (i > dot && p.ext_len < disk_name_ext)
			p.ext[p.ext_len++] = chars[i];
	}
	return p;
}

// Whether a base, in lower case, is a Windows device.
bool is_device(const char *base, std::size_t n)
{
	auto is = [&](const char *d) {
		return base[0] == d[0] && base[1] == d[1] && base[2] == d[2];
	};
	if (n == 3)
		return is("con") || is("prn") || is("aux") || is("nul");
	if (n == 4 && base[3] >= '0' && base[3] <= '9')
		return is("com") || is("lpt");
	return false;
}

std::size_t text_len(const char *s, std::size_t most)
{
	std::size_t n = 0;
	while (n < most && s[n] != '\0')
		n++;
	return n;
}

// Two names the same, case apart.
bool same_name(const char *a, std::size_t na, const char *b, std::size_t nb)
{
	if (na != nb)
		return false;
	for (std::size_t i = 0; i < na; i++)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

// The name of base and ext, the base cut to leave room for the suffix of
// digits behind it, into out.
void compose(const parts &p, const char *suffix, std::size_t suffix_len, disk_name &out)
{
	std::size_t n = 0, keep = p.base_len;
	if (keep + suffix_len > disk_name_base)
		keep = disk_name_base - suffix_len;
	for (std::size_t i = 0; i < keep; i++)
		out[n++] = p.base[i];
	for (std::size_t i = 0; i < suffix_len; i++)
		out[n++] = suffix[i];
	if (p.ext_len > 0) {
		out[n++] = '.';
		for (std::size_t i = 0; i < p.ext_len; i++)
			out[n++] = p.ext[i];
	}
	while (n < out.size())
		out[n++] = '\0';
}

// The decimal digits of v, into digits (room for 20); returns how many.
std::size_t decimal(std::size_t v, char *digits)
{
	char rev[20];
	std::size_t n = 0;
	do {
		rev[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v > 0);
	for (std::size_t i = 0; i < n; i++)
		digits[i] = rev[n - 1 - i];
	return n;
}

// The last component of a path, after its last / or \.
const char *last_component(const char *path)
{
	const char *c = path;
	for (const char *s = path; *s != '\0'; s++)
		if (*s == '/' || *s == '\\')
			c = s + 1;
	return c;
}

}	// namespace

bool is_disk_name(const char *s, std::size_t n)
{
	std::size_t base = 0;
	while (base < n && is_name_char(s[base]))
		base++;
	if (base == 0 || base > disk_name_base || is_device(s, base))
		return false;
	if (base == n)
		return true;
	if (s[base] != '.')
		return false;
	std::size_t ext = n - base - 1;
	if (ext == 0 || ext > disk_name_ext)
		return false;
	for (std::size_t i = base + 1; i < n; i++)
		if (!is_name_char(s[i]))
			return false;
	return true;
}

bool is_disk_name(const disk_name &name)
{
	std::size_t n = text_len(name.data(), name.size());
	return n < name.size() && is_disk_name(name.data(), n);
}

disk_name_result make_disk_name(const std::uint8_t *tape_name, const char *tape_path,
    std::size_t place, const disk_name *given, std::size_t n, disk_name &out)
{
	disk_name_result r{disk_name_made, disk_name_tape, false, false};
	const char *own = last_component(tape_path != nullptr ? tape_path : "");
	std::size_t own_len = text_len(own, static_cast<std::size_t>(-1));

	char chars[most_chars];
	parts p = split(chars, name_chars(tape_name, 10, true, chars));
	char suffix[20] = {};
	std::size_t suffix_len = 0;
	if (p.base_len == 0 || is_device(p.base, p.base_len)) {
		r.from = p.base_len == 0 ? disk_name_empty : disk_name_device;
		if (place == 0)
			return {disk_name_none, r.from, false, false};
		suffix_len = decimal(place, suffix);
		if (suffix_len > disk_name_base)
			return {disk_name_none, r.from, false, false};
		// The stem: the component up to its last dot, a leading dot
		// apart.
		std::size_t stem = own_len;
		for (std::size_t i = own_len; i-- > 1;)
			if (own[i] == '.') {
				stem = i;
				break;
			}
		// The stem has no extension: its dots are dropped.
		std::size_t k = name_chars(reinterpret_cast<const std::uint8_t *>(own), stem,
		    false, chars);
		p = parts{};
		for (std::size_t i = 0; i < k && i < disk_name_base; i++)
			p.base[p.base_len++] = chars[i];
		if (p.base_len == 0) {
			for (const char *t = "tape"; *t != '\0'; t++)
				p.base[p.base_len++] = *t;
		}
	}
	compose(p, suffix, suffix_len, out);

	if (r.from == disk_name_tape) {
		// Cut: not the tape name less its trailing blanks, case apart.
		std::size_t len = 10;
		while (len > 0 && tape_name[len - 1] == ' ')
			len--;
		r.cut = !same_name(out.data(), text_len(out.data(), out.size()),
		    reinterpret_cast<const char *>(tape_name), len);
	}

	// Then numbers from 2 up, until the name is new.
	char number[20];
	for (std::size_t k = 2;; k++) {
		std::size_t len = text_len(out.data(), out.size());
		bool taken = !is_disk_name(out.data(), len) ||
		    same_name(out.data(), len, own, own_len);
		for (std::size_t i = 0; i < n && !taken; i++)
			taken = same_name(out.data(), len, given[i].data(),
			    text_len(given[i].data(), given[i].size()));
		if (!taken)
			return r;
		std::size_t digits = decimal(k, number);
		if (suffix_len + digits > disk_name_base)
			return {disk_name_none, r.from, r.cut, false};
		// The number goes behind the fallback's place, so that it is
		// still seen.
		char both[40];
		for (std::size_t i = 0; i < suffix_len; i++)
			both[i] = suffix[i];
		for (std::size_t i = 0; i < digits; i++)
			both[suffix_len + i] = number[i];
		compose(p, both, suffix_len + digits, out);
		r.numbered = true;
	}
}
