// SPDX-License-Identifier: MIT
// The escaping of names and paths for a terminal, on any bytes: the form
// must be the model's, hold no control byte and no invisible character,
// and read back to the very bytes, so that no two names look alike and no
// name moves the cursor. Off a terminal the bytes go out as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "invisible.h"
#include "model.h"
#include "shown.h"

using model::check;

static bool listed(std::uint32_t cp)
{
	for (const code_range &r : invisible_ranges)
		if (cp >= r.first && cp <= r.last)
			return true;
	return false;
}

// The length of the well-formed UTF-8 sequence at p (Unicode's table of
// well-formed byte sequences), or 0; cp gets its value.
static std::size_t well_formed(const std::uint8_t *p, std::size_t n, std::uint32_t &cp)
{
	struct {
		std::uint8_t lead_lo, lead_hi, second_lo, second_hi;
		std::size_t len;
	} const forms[] = {
		{0xc2, 0xdf, 0x80, 0xbf, 2},
		{0xe0, 0xe0, 0xa0, 0xbf, 3},
		{0xe1, 0xec, 0x80, 0xbf, 3},
		{0xed, 0xed, 0x80, 0x9f, 3},
		{0xee, 0xef, 0x80, 0xbf, 3},
		{0xf0, 0xf0, 0x90, 0xbf, 4},
		{0xf1, 0xf3, 0x80, 0xbf, 4},
		{0xf4, 0xf4, 0x80, 0x8f, 4},
	};
	for (const auto &f : forms) {
		if (p[0] < f.lead_lo || p[0] > f.lead_hi)
			continue;
		if (n < f.len || p[1] < f.second_lo || p[1] > f.second_hi)
			return 0;
		for (std::size_t i = 2; i < f.len; i++)
			if (p[i] < 0x80 || p[i] > 0xbf)
				return 0;
		cp = p[0] & (0xff >> (f.len + 1));
		for (std::size_t i = 1; i < f.len; i++)
			cp = cp << 6 | (p[i] & 0x3f);
		return f.len;
	}
	return 0;
}

static std::string model_shown(const std::uint8_t *p, std::size_t n)
{
	static const char hex[] = "0123456789abcdef";
	std::string r;
	for (std::size_t i = 0; i < n;) {
		std::uint32_t cp = 0;
		std::size_t len = 0;
		if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\')
			len = 1;
		else if (p[i] >= 0x80)
			len = well_formed(p + i, n - i, cp);
		if (len > 0 && (len == 1 || !listed(cp))) {
			r.append(reinterpret_cast<const char *>(p + i), len);
			i += len;
		} else if (p[i] == '\\') {
			r += "\\\\";
			i++;
		} else {
			r += std::string("\\x") + hex[p[i] >> 4] + hex[p[i] & 0xf];
			i++;
		}
	}
	return r;
}

// The bytes an escaped form stands for.
static std::string unescaped(const std::string &s)
{
	std::string r;
	for (std::size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\') {
			r += s[i];
		} else if (s[i + 1] == '\\') {
			r += '\\';
			i++;
		} else {
			check(s[i + 1] == 'x' && i + 3 < s.size(), "bad escape");
			r += static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16));
			i += 3;
		}
	}
	return r;
}

static std::string put(const std::uint8_t *p, std::size_t n, bool terminal)
{
	char *buf = nullptr;
	std::size_t len = 0;
	std::FILE *f = open_memstream(&buf, &len);
	check(f != nullptr, "no memory stream");
	put_shown(f, p, n, terminal);
	check(std::fclose(f) == 0, "memory stream");
	std::string s(buf, len);
	std::free(buf);
	return s;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string bytes(reinterpret_cast<const char *>(data), size);
	std::string got = put(data, size, true);
	check(got == model_shown(data, size), "escaped form");
	check(put(data, size, false) == bytes, "bytes off a terminal");
	check(unescaped(got) == bytes, "escaped form reads back to other bytes");
	for (std::size_t i = 0; i < got.size();) {
		auto c = static_cast<std::uint8_t>(got[i]);
		check(c >= 0x20 && c != 0x7f, "control byte on a terminal");
		std::uint32_t cp = c;
		std::size_t len = 1;
		if (c >= 0x80) {
			len = well_formed(reinterpret_cast<const std::uint8_t *>(got.data()) + i,
			    got.size() - i, cp);
			check(len > 0, "ill-formed UTF-8 on a terminal");
			check(!listed(cp), "invisible character on a terminal");
		}
		i += len;
	}

	// As a string: up to the first zero byte, and a line keeps its end.
	std::string text = bytes.substr(0, std::strlen(bytes.c_str()));
	const auto *tp = reinterpret_cast<const std::uint8_t *>(text.data());
	const char *s = shown_text(text.c_str(), true);
	check(s == put(tp, text.size(), true), "shown_text");
	check(shown_text(text.c_str(), false) == text.c_str(), "shown_text off a terminal");
	std::string line = text + "\n";
	const char *l = shown_line(line.c_str(), true);
	check(l == put(tp, text.size(), true) + "\n", "shown_line");
	if (s != text.c_str())
		std::free(const_cast<char *>(s));
	if (l != line.c_str())
		std::free(const_cast<char *>(l));
	return 0;
}
