// SPDX-License-Identifier: MIT
// The rewriting of BASIC loaders against a model written here on its own,
// from the rules in basic_loader.h: a lexer that turns each line into
// tokens, then statements read from them. The outcome and every LOAD given
// a name must be the model's; the new data must be the old with the names
// put in at those places and the lengths made right, read back as BASIC
// line by line; a refusal writes nothing; and a program rewritten once has
// nothing left to rewrite.
//
// Input: a byte of flags (bits 0-2 the number of files after the program,
// 3 a header of type CODE, 4 a length one over the data's, 5 the lines'
// lengths put right first, 6 a disk name that is none), then for each file
// its type byte (low 2 bits) and 10-byte tape name, then the program length
// (2 bytes, low first, taken modulo the data's length + 2), then the data.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basic_loader.h"
#include "model.h"

using model::check;

namespace {

const char *const disk_names[] = {"a", "code.bin", "screen12.scr", "x1", "game", "abcdefgh.abc",
    "z"};

struct file_model {
	unsigned type;
	std::string tape_name;	// 10 bytes
	std::string name;
};

// A token of a line's code; the bytes the ROM passes over make none.
struct tok {
	enum kind { byte, string, unclosed, cut } k;
	unsigned b;		// byte: its value
	std::size_t open, close;	// string: its quotes' offsets
	std::string text;	// string: its content, doubled quotes made one
};

// The tokens of the code of the line whose text runs from `from` to the
// 0x0d at `last`. Lexing stops at an early 0x0d, after REM opening a
// statement, and at a string not closed or a cut value (a token says so).
std::vector<tok> lex(const std::uint8_t *p, std::size_t from, std::size_t last)
{
	std::vector<tok> t;
	bool opening = true;
	std::size_t i = from;
	while (i < last && p[i] != 0x0d) {
		unsigned b = p[i];
		std::size_t skip = 0;
		if (b == 0x0e)
			skip = 5;
		else if (b >= 0x10 && b <= 0x15)
			skip = 1;
		else if (b == 0x16 || b == 0x17)
			skip = 2;
		if (skip > 0 || b <= 0x20) {
			if (i + skip >= last) {
				t.push_back({tok::cut, 0, 0, 0, {}});
				return t;
			}
			i += 1 + skip;
			continue;
		}
		if (b == '"') {
			std::string text;
			std::size_t j = i + 1;
			for (;; j++) {
				if (j >= last || p[j] == 0x0d) {
					t.push_back({tok::unclosed, 0, i, 0, {}});
					return t;
				}
				if (p[j] == '"') {
					if (p[j + 1] != '"')
						break;
					j++;
				}
				text += static_cast<char>(p[j]);
			}
			t.push_back({tok::string, 0, i, j, text});
			i = j + 1;
			opening = false;
			continue;
		}
		if (opening && b == 0xea)
			return t;
		t.push_back({tok::byte, b, 0, 0, {}});
		opening = b == ':' || b == 0xcb;
		i++;
	}
	return t;
}

struct change {
	unsigned line;
	std::size_t line_at, at, file;
};

struct verdict {
	loader_status status = loader_no_load;
	loader_bad bad = loader_bad_none;
	loader_lost_why lost = loader_lost_none;
	unsigned line = 0, lost_line = 0;
	std::size_t at = 0, file = 0;
	unsigned wanted = 0, found = 0;
	std::vector<change> changes;
	std::size_t length = 0;
};

bool name_ok(const std::string &s)
{
	std::size_t dot = s.find('.');
	std::string base = s.substr(0, dot), ext = dot == std::string::npos ? "" : s.substr(dot + 1);
	auto chars = [](const std::string &x) {
		for (char c : x)
			if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
				return false;
		return true;
	};
	if (base.empty() || base.size() > 8 || !chars(base) || !chars(ext) || ext.size() > 3 ||
	    (dot != std::string::npos && ext.empty()))
		return false;
	for (const char *d : {"con", "prn", "aux", "nul"})
		if (base == d)
			return false;
	return !(base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
	    base[3] >= '0' && base[3] <= '9');
}

verdict judge(const std::uint8_t *p, std::size_t n, unsigned type, std::size_t length,
    std::size_t program, const std::vector<file_model> &files)
{
	verdict v;
	if (type != 0 || length != n || program > n) {
		v.status = loader_not_basic;
		return v;
	}
	struct line_span {
		unsigned number;
		std::size_t at, last;
	};
	std::vector<line_span> lines;
	for (std::size_t at = 0; at < program;) {
		v.at = at;
		v.line = program - at >= 2 ? p[at] * 256u + p[at + 1] : 0;
		v.status = loader_malformed;
		if (program - at < 4) {
			v.bad = loader_line_cut;
			return v;
		}
		std::size_t len = model::le16(p + at + 2);
		if (at + 4 + len > program) {
			v.bad = loader_past_end;
			return v;
		}
		if (len == 0 || p[at + 3 + len] != 0x0d) {
			v.bad = loader_no_enter;
			return v;
		}
		lines.push_back({v.line, at, at + 3 + len});
		at += 4 + len;
	}
	v = verdict{};

	std::size_t next = 0;
	bool lost = false;
	for (const line_span &l : lines) {
		std::vector<tok> t = lex(p, l.at + 4, l.last);
		auto refuse = [&](loader_status s) {
			v.status = s;
			v.line = l.number;
			v.at = l.at;
			return v;
		};
		auto lose = [&](loader_lost_why why) {
			if (!lost) {
				lost = true;
				v.lost = why;
				v.lost_line = l.number;
			}
		};
		auto is_byte = [&](std::size_t i, unsigned b) {
			return i < t.size() && t[i].k == tok::byte && t[i].b == b;
		};
		// The statements: runs of tokens between ':' and THEN.
		for (std::size_t s = 0; s < t.size();) {
			std::size_t e = s;
			while (e < t.size() && !is_byte(e, ':') && !is_byte(e, 0xcb) && t[e].k != tok::cut)
				e++;
			if (is_byte(s, 0xd5) || is_byte(s, 0xd6))
				lose(loader_lost_merge);
			if (is_byte(s, 0xef)) {
				std::size_t k = s + 1;
				unsigned kind = 9;
				if (k == e || t[k].k != tok::string) {
					lose(loader_lost_expression);
				} else if (k + 1 < t.size() && t[k + 1].k == tok::cut) {
					// Malformed, below.
				} else if (k + 1 == e && !(e < t.size() && is_byte(e, 0xcb))) {
					kind = 0;
				} else if (is_byte(k + 1, 0xaf) || is_byte(k + 1, 0xaa)) {
					kind = 3;
				} else if (is_byte(k + 1, 0xe4)) {
					std::size_t a = k + 2;
					bool letter = a < e && t[a].k == tok::byte &&
					    ((t[a].b >= 'a' && t[a].b <= 'z') || (t[a].b >= 'A' && t[a].b <= 'Z'));
					// Tokens up to the statement's end can't be
					// brackets or $, so these lie within it.
					bool dollar = letter && is_byte(a + 1, '$');
					std::size_t br = a + 1 + (dollar ? 1 : 0);
					if (letter && is_byte(br, '(') && is_byte(br + 1, ')'))
						kind = dollar ? 2 : 1;
					else
						lose(loader_lost_odd_load);
				} else {
					lose(loader_lost_expression);
				}
				if (kind != 9 && !t[k].text.empty()) {
					if (!lost) {
						std::string want = t[k].text;
						bool found = false;
						if (want.size() <= 10) {
							want.resize(10, ' ');
							for (std::size_t f = next; f < files.size() && !found; f++)
								if (files[f].type == kind && files[f].tape_name == want) {
									next = f + 1;
									found = true;
								}
						}
						if (!found)
							lose(loader_lost_not_found);
					}
				} else if (kind != 9) {
					v.wanted = kind;
					if (lost)
						return refuse(loader_lost);
					if (next == files.size())
						return refuse(loader_no_file);
					if (files[next].type != kind) {
						v.found = files[next].type;
						v.file = next;
						return refuse(loader_wrong_kind);
					}
					if (!name_ok(files[next].name)) {
						v.file = next;
						return refuse(loader_bad_name);
					}
					v.changes.push_back({l.number, l.at, t[k].close, next});
					next++;
				}
			}
			if (e < t.size() && t[e].k == tok::cut) {
				v.bad = loader_value_cut;
				return refuse(loader_malformed);
			}
			s = e + 1;
		}
	}
	v.line = 0;
	v.at = 0;
	if (v.changes.empty()) {
		v.status = loader_no_load;
		return v;
	}
	v.length = n;
	for (const change &c : v.changes)
		v.length += files[c.file].name.size();
	v.status = v.length > 65535 ? loader_too_long : loader_rewritten;
	return v;
}

// The lines' length fields put right where they can be: each line cut to
// the program's end and ended in 0x0d; a piece too short for a line's
// number and length is dropped from the program.
void fix_lines(std::vector<std::uint8_t> &d, std::size_t &program)
{
	for (std::size_t at = 0; at < program;) {
		if (program - at < 5) {
			program = at;
			break;
		}
		std::size_t len = model::le16(&d[at + 2]);
		if (len == 0 || at + 4 + len > program)
			len = program - at - 4;
		d[at + 2] = static_cast<std::uint8_t>(len & 0xff);
		d[at + 3] = static_cast<std::uint8_t>(len >> 8);
		d[at + 3 + len] = 0x0d;
		at += 4 + len;
	}
}

const std::uint8_t filler = 0x5a;

}	// namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	unsigned flags = data[0];
	std::size_t at = 1;
	std::vector<file_model> fm;
	for (unsigned i = 0; i < (flags & 7); i++) {
		if (size - at < 11)
			return 0;
		fm.push_back({data[at] & 3u, std::string(reinterpret_cast<const char *>(data + at + 1), 10),
		    disk_names[i]});
		at += 11;
	}
	if (flags & 0x40 && !fm.empty())
		fm[0].name = "Bad\"";
	if (size - at < 2)
		return 0;
	std::size_t program = model::le16(data + at);
	at += 2;
	std::vector<std::uint8_t> d(data + at, data + size);
	if (d.size() > 65535)
		return 0;
	program %= d.size() + 2;
	if (flags & 0x20 && program <= d.size())
		fix_lines(d, program);

	tape_header h{};
	h[th_type] = flags & 8 ? 3 : 0;
	std::size_t length = d.size() + (flags & 0x10 ? 1 : 0);
	h[th_length] = static_cast<std::uint8_t>(length & 0xff);
	h[th_length + 1] = static_cast<std::uint8_t>(length >> 8 & 0xff);
	h[th_param1] = 10;
	h[th_param2] = static_cast<std::uint8_t>(program & 0xff);
	h[th_param2 + 1] = static_cast<std::uint8_t>(program >> 8);
	length &= 0xffff;

	std::vector<loader_file> files(fm.size());
	for (std::size_t i = 0; i < fm.size(); i++) {
		files[i].type = static_cast<std::uint8_t>(fm[i].type);
		std::memcpy(files[i].tape_name, fm[i].tape_name.data(), 10);
		files[i].name = disk_name{};
		std::memcpy(files[i].name.data(), fm[i].name.data(), fm[i].name.size());
	}

	// Copies of their own sizes, so that reading past the end is seen.
	std::vector<std::uint8_t> in(d);
	std::vector<std::uint8_t> out(65535, filler);
	std::vector<loader_change> changes(files.size());
	tape_header out_header;
	out_header.fill(filler);
	loader_result r = rewrite_loader(h, in.data(), in.size(), files.data(), files.size(),
	    out.data(), out.size(), out_header, changes.data(), changes.size());
	verdict v = judge(d.data(), d.size(), h[th_type], length, program, fm);

	check(in == d, "the data was changed");
	check(r.status == v.status, "status");
	if (r.status != loader_rewritten) {
		for (std::uint8_t b : out)
			check(b == filler, "a refusal wrote into out");
		for (std::uint8_t b : out_header)
			check(b == filler, "a refusal wrote the header");
	}
	switch (v.status) {
	case loader_malformed:
		check(r.bad == v.bad, "what is malformed");
		check(r.line == v.line && r.at == v.at, "the malformed line");
		return 0;
	case loader_wrong_kind:
		check(r.found == v.found && r.file == v.file, "the file found");
		[[fallthrough]];
	case loader_no_file:
		check(r.wanted == v.wanted, "the kind wanted");
		check(r.line == v.line && r.at == v.at, "the LOAD's line");
		return 0;
	case loader_lost:
		check(r.wanted == v.wanted, "the kind wanted");
		check(r.line == v.line && r.at == v.at, "the LOAD's line");
		check(r.lost == v.lost && r.lost_line == v.lost_line, "what lost the place");
		return 0;
	case loader_bad_name:
		check(r.file == v.file && r.line == v.line, "the file with no name");
		return 0;
	case loader_too_long:
		check(r.length == v.length, "the length too long");
		return 0;
	case loader_rewritten:
		break;
	default:
		return 0;
	}

	check(r.changes == v.changes.size(), "the number of LOADs given names");
	for (std::size_t i = 0; i < v.changes.size(); i++) {
		const change &c = v.changes[i];
		check(changes[i].line == c.line && changes[i].line_at == c.line_at &&
			changes[i].at == c.at && changes[i].file == c.file,
		    "a LOAD given a name");
	}

	// The old data with the names in, the lengths of the lines that got
	// them put right.
	std::string want(d.begin(), d.end());
	std::size_t added = 0;
	for (std::size_t i = v.changes.size(); i-- > 0;)
		want.insert(v.changes[i].at, fm[v.changes[i].file].name);
	std::size_t shift = 0, ci = 0;
	for (std::size_t a = 0; a < program;) {
		std::size_t len = model::le16(&d[a + 2]), more = 0;
		for (; ci < v.changes.size() && v.changes[ci].line_at == a; ci++)
			more += fm[v.changes[ci].file].name.size();
		std::size_t nl = len + more;
		want[a + shift + 2] = static_cast<char>(nl & 0xff);
		want[a + shift + 3] = static_cast<char>(nl >> 8);
		shift += more;
		a += 4 + len;
	}
	added = shift;
	check(r.length == d.size() + added && r.length == v.length, "the new length");
	check(r.program == program + added, "the new program length");
	check(std::string(out.begin(), out.begin() + static_cast<long>(r.length)) == want,
	    "the new data");
	for (std::size_t i = r.length; i < out.size(); i++)
		check(out[i] == filler, "a byte written past the new data");
	check(model::le16(&out_header[th_length]) == r.length, "the header's length");
	check(model::le16(&out_header[th_param2]) == r.program, "the header's program length");
	check(std::memcmp(out_header.data(), h.data(), th_length) == 0 &&
		model::le16(&out_header[th_param1]) == 10,
	    "the header's other fields");

	// It reads as BASIC: line after line to the program's end, each
	// ending in 0x0d.
	std::size_t a = 0, lines_in = 0, lines_out = 0;
	for (std::size_t b = 0; b < program; b += 4 + model::le16(&d[b + 2]))
		lines_in++;
	while (a < r.program) {
		check(r.program - a >= 4, "a line cut");
		std::size_t len = model::le16(&out[a + 2]);
		check(len >= 1 && a + 4 + len <= r.program && out[a + 3 + len] == 0x0d,
		    "a line that does not read");
		a += 4 + len;
		lines_out++;
	}
	check(lines_in == lines_out, "the number of lines");

	// Nothing is left to rewrite.
	std::vector<std::uint8_t> again(out.begin(), out.begin() + static_cast<long>(r.length));
	std::vector<std::uint8_t> out2(65535);
	tape_header h2;
	loader_result r2 = rewrite_loader(out_header, again.data(), again.size(), files.data(),
	    files.size(), out2.data(), out2.size(), h2, changes.data(), changes.size());
	check(r2.status == loader_no_load, "a LOAD \"\" left after the rewrite");
	return 0;
}
