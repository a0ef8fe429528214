// SPDX-License-Identifier: MIT
// Disk names against a model written here on its own, from the rules in
// disk_name.h: the name made, where it came from, whether it was cut or
// numbered, or that there is none, must all be the model's; and a name made
// is always one is_disk_name takes and none of those given.
//
// Input: the place (2 bytes, low first), the 10-byte tape name, then lines:
// the tape's path first, then the names given already, each cut to 12
// bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "disk_name.h"
#include "model.h"

using model::check;

namespace {

char low(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string folded(std::string s)
{
	for (char &c : s)
		c = low(c);
	return s;
}

bool alnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The characters a name keeps from Spectrum text, dots too if asked.
std::string kept(const std::string &s, bool dots)
{
	std::string k;
	for (std::size_t i = 0; i < s.size(); i++) {
		unsigned b = static_cast<unsigned char>(s[i]);
		if (b >= 0x10 && b <= 0x15) {
			i++;
		} else if (b == 0x16 || b == 0x17) {
			i += 2;
		} else if (b < 0x80) {
			char c = low(static_cast<char>(b));
			if (alnum(c) || (dots && c == '.'))
				k += c;
		}
	}
	return k;
}

std::string without_dots(const std::string &s)
{
	std::string r;
	for (char c : s)
		if (c != '.')
			r += c;
	return r;
}

bool device(const std::string &base)
{
	if (base == "con" || base == "prn" || base == "aux" || base == "nul")
		return true;
	return base.size() == 4 && (base.substr(0, 3) == "com" || base.substr(0, 3) == "lpt") &&
	    base[3] >= '0' && base[3] <= '9';
}

bool valid(const std::string &s)
{
	std::size_t dot = s.find('.');
	std::string base = s.substr(0, dot);
	std::string ext = dot == std::string::npos ? "" : s.substr(dot + 1);
	if (base.empty() || base.size() > 8 || device(base))
		return false;
	if (dot != std::string::npos && (ext.empty() || ext.size() > 3))
		return false;
	for (char c : base + ext)
		if (!alnum(c))
			return false;
	return true;
}

struct expect {
	bool made;
	disk_name_from from;
	bool cut, numbered;
	std::string name;
};

expect judge(const std::string &tape_name, const std::string &path, std::size_t place,
    const std::vector<std::string> &given)
{
	expect e{true, disk_name_tape, false, false, ""};
	std::string chars = kept(tape_name, true);
	std::string base, ext;
	std::size_t split = std::string::npos;
	for (std::size_t d = 0; d < chars.size(); d++)
		if (chars[d] == '.' && !without_dots(chars.substr(0, d)).empty() &&
		    !without_dots(chars.substr(d + 1)).empty())
			split = d;
	if (split == std::string::npos) {
		base = without_dots(chars);
	} else {
		base = without_dots(chars.substr(0, split));
		ext = without_dots(chars.substr(split + 1)).substr(0, 3);
	}
	base = base.substr(0, 8);

	std::size_t slash = path.find_last_of("/\\");
	std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string digits;
	if (base.empty() || device(base)) {
		e.from = base.empty() ? disk_name_empty : disk_name_device;
		digits = std::to_string(place);
		if (place == 0 || digits.size() > 8)
			return {false, e.from, false, false, ""};
		std::size_t dot = own.rfind('.');
		std::string stem = dot == std::string::npos || dot == 0 ? own : own.substr(0, dot);
		base = kept(stem, false).substr(0, 8);
		if (base.empty())
			base = "tape";
		ext.clear();
	}
	auto name = [&](const std::string &suffix) {
		return base.substr(0, std::min(base.size(), 8 - suffix.size())) + suffix +
		    (ext.empty() ? "" : "." + ext);
	};
	e.name = name(digits);
	if (e.from == disk_name_tape) {
		std::string t = tape_name;
		while (!t.empty() && t.back() == ' ')
			t.pop_back();
		e.cut = folded(t) != e.name;
	}
	auto taken = [&](const std::string &n) {
		if (!valid(n) || n == folded(own))
			return true;
		for (const std::string &g : given)
			if (folded(g) == n)
				return true;
		return false;
	};
	for (std::size_t k = 2; taken(e.name); k++) {
		std::string suffix = digits + std::to_string(k);
		if (suffix.size() > 8)
			return {false, e.from, e.cut, false, ""};
		e.name = name(suffix);
		e.numbered = true;
	}
	return e;
}

}	// namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 12)
		return 0;
	std::size_t place = model::le16(data);
	std::string tape_name(reinterpret_cast<const char *>(data + 2), 10);
	std::string rest(reinterpret_cast<const char *>(data + 12), size - 12);
	std::vector<std::string> lines;
	for (std::size_t at = 0;;) {
		std::size_t nl = rest.find('\n', at);
		lines.push_back(rest.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
	// The path is a C string; a big place now and then.
	std::string path = lines[0].substr(0, lines[0].find('\0'));
	if (place >= 0xff00)
		place = (place - 0xff00) * 1000003u;
	std::vector<std::string> given;
	std::vector<disk_name> g;
	for (std::size_t i = 1; i < lines.size() && i <= 200; i++) {
		disk_name d{};
		std::string t = lines[i].substr(0, 12);
		t.copy(d.data(), 12);
		g.push_back(d);
		given.push_back(t.substr(0, t.find('\0')));
	}

	// Copies of their own sizes, so that reading past the end is seen.
	std::vector<std::uint8_t> name(tape_name.begin(), tape_name.end());
	disk_name out;
	out.fill('\x7f');
	disk_name_result r = make_disk_name(name.data(), path.c_str(), place, g.data(), g.size(), out);
	expect e = judge(tape_name, path, place, given);

	check((r.status == disk_name_made) == e.made, "a name made or not");
	check(r.from == e.from, "where the name comes from");
	if (!e.made)
		return 0;
	std::string got(out.data(), out.size());
	std::size_t end = got.find('\0');
	check(end != std::string::npos, "no zero byte after the name");
	check(got.find_first_not_of('\0', end) == std::string::npos, "bytes after the zero byte");
	got.resize(end);
	check(got == e.name, "the name");
	check(r.cut == e.cut, "cut");
	check(r.numbered == e.numbered, "numbered");
	check(is_disk_name(out) && is_disk_name(got.data(), got.size()), "a name is_disk_name refuses");
	for (const std::string &x : given)
		check(folded(x) != got, "a name given already");
	return 0;
}
