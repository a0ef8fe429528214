// SPDX-License-Identifier: MIT
#include "basic_loader.h"

#include <cstring>

#include "bytes.h"

namespace {

constexpr std::uint8_t ctrl_ink = 0x10;		// INK to OVER: one value byte
constexpr std::uint8_t ctrl_over = 0x15;
constexpr std::uint8_t ctrl_at = 0x16;		// AT and TAB: two value bytes
constexpr std::uint8_t ctrl_tab = 0x17;
constexpr std::uint8_t bas_space = 0x20;
constexpr std::uint8_t bas_dollar = 0x24;
constexpr std::uint8_t bas_open = 0x28;
constexpr std::uint8_t bas_close = 0x29;

// The most data a tape header can describe.
constexpr std::size_t most_data = 0xffff;

// How many bytes the code byte b takes with the bytes that belong to it.
std::size_t width(std::uint8_t b)
{
	if (b == bas_number)
		return 1 + bas_number_len;
	if (b >= ctrl_ink && b <= ctrl_over)
		return 2;
	if (b == ctrl_at || b == ctrl_tab)
		return 3;
	return 1;
}

// The bytes the ROM passes over between tokens: blanks, control codes and
// number forms. 0x0d ends the line's code instead.
bool passed_over(std::uint8_t b)
{
	return b <= bas_space && b != bas_enter;
}

// Where the reading of a line's code is.
struct cursor {
	const std::uint8_t *p;
	std::size_t end;	// the line's last byte, its 0x0d
	std::size_t i;
	bool bad;		// a number or a control code ran into the end
};

// The line's code ends at its last byte, and at any 0x0d before it: the
// ROM goes on to the next line there.
bool code_end(const cursor &c)
{
	return c.i >= c.end || c.p[c.i] == bas_enter;
}

// Moves past the byte at i and the bytes that belong to it; false, with
// bad set, when they run into the line's end.
bool advance(cursor &c)
{
	std::size_t w = width(c.p[c.i]);
	if (w > c.end - c.i) {
		c.bad = true;
		return false;
	}
	c.i += w;
	return true;
}

bool skip_blanks(cursor &c)
{
	while (!code_end(c) && passed_over(c.p[c.i]))
		if (!advance(c))
			return false;
	return true;
}

// At a quote: moves past the string, its content read raw, a doubled quote
// standing for one. Returns the offset of its closing quote, or 0 when the
// string is not closed before a 0x0d: the ROM stops there with an error.
std::size_t skip_string(cursor &c)
{
	for (std::size_t j = c.i + 1; j < c.end && c.p[j] != bas_enter; j++) {
		if (c.p[j] != bas_quote)
			continue;
		if (c.p[j + 1] == bas_quote) {
			j++;
			continue;
		}
		c.i = j + 1;
		return j;
	}
	return 0;
}

bool is_letter(std::uint8_t b)
{
	return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

struct rewriter {
	const std::uint8_t *p;
	const loader_file *files;
	std::size_t n_files;
	loader_change *changes;
	std::size_t changes_room;
	loader_result r;
	std::size_t next;	// the file on the tape that the next LOAD reaches
	bool lost;
	unsigned line;
	std::size_t line_at;
};

void lose(rewriter &w, loader_lost_why why)
{
	if (w.lost)
		return;
	w.lost = true;
	w.r.lost = why;
	w.r.lost_line = w.line;
}

bool refuse(rewriter &w, loader_status status)
{
	w.r.status = status;
	w.r.line = w.line;
	w.r.at = w.line_at;
	return false;
}

// Whether the name between the quotes at from and to is the 10-byte tape
// name, padded with spaces as the ROM pads a name to compare it.
bool is_tape_name(const std::uint8_t *p, std::size_t from, std::size_t to,
    const std::uint8_t *tape_name)
{
	std::size_t k = 0;
	for (std::size_t j = from + 1; j < to; j++, k++) {
		if (k == th_name_len || p[j] != tape_name[k])
			return false;
		if (p[j] == bas_quote)
			j++;
	}
	for (; k < th_name_len; k++)
		if (tape_name[k] != ' ')
			return false;
	return true;
}

// A LOAD whose name is the string between the quotes at open and close,
// loading a file of the type. False on a refusal.
bool take(rewriter &w, std::size_t open, std::size_t close, std::uint8_t type)
{
	if (close != open + 1) {
		// By a name: on a tape it reads on to the file of that name.
		if (w.lost)
			return true;
		for (std::size_t f = w.next; f < w.n_files; f++)
			if (w.files[f].type == type &&
			    is_tape_name(w.p, open, close, w.files[f].tape_name)) {
				w.next = f + 1;
				return true;
			}
		lose(w, loader_lost_not_found);
		return true;
	}
	w.r.wanted = type;
	if (w.lost)
		return refuse(w, loader_lost);
	if (w.next == w.n_files)
		return refuse(w, loader_no_file);
	const loader_file &f = w.files[w.next];
	if (f.type != type) {
		w.r.found = f.type;
		w.r.file = w.next;
		return refuse(w, loader_wrong_kind);
	}
	if (!is_disk_name(f.name)) {
		w.r.file = w.next;
		return refuse(w, loader_bad_name);
	}
	if (w.r.changes == w.changes_room)
		return refuse(w, loader_no_room);
	w.changes[w.r.changes++] = {w.line, w.line_at, close, w.next};
	w.next++;
	return true;
}

enum load_end { load_on, load_line_end, load_refused };

// At a LOAD token: reads its name and kind and takes its file. Leaves c in
// the statement, for the rest of it to be read as any code.
load_end read_load(rewriter &w, cursor &c)
{
	if (!advance(c) || !skip_blanks(c))
		return load_on;
	if (code_end(c) || c.p[c.i] != bas_quote) {
		lose(w, loader_lost_expression);
		return load_on;
	}
	std::size_t open = c.i, close = skip_string(c);
	if (close == 0) {
		// A name not closed is no plain string either: the ROM stops
		// there with an error, and the line's code ends.
		lose(w, loader_lost_expression);
		return load_line_end;
	}
	if (!skip_blanks(c))
		return load_on;
	std::uint8_t type;
	if (code_end(c) || c.p[c.i] == bas_colon) {
		type = type_basic;
	} else if (c.p[c.i] == bas_code || c.p[c.i] == bas_screen) {
		type = type_code;
		advance(c);
	} else if (c.p[c.i] == bas_data) {
		// DATA, a letter, perhaps $, then (): the array's name.
		type = type_number_array;
		bool ok = advance(c) && skip_blanks(c) && !code_end(c) && is_letter(c.p[c.i]) &&
		    advance(c) && skip_blanks(c);
		if (ok && !code_end(c) && c.p[c.i] == bas_dollar) {
			type = type_char_array;
			ok = advance(c) && skip_blanks(c);
		}
		ok = ok && !code_end(c) && c.p[c.i] == bas_open && advance(c) && skip_blanks(c) &&
		    !code_end(c) && c.p[c.i] == bas_close && advance(c);
		if (!ok) {
			if (!c.bad)
				lose(w, loader_lost_odd_load);
			return load_on;
		}
	} else {
		lose(w, loader_lost_expression);
		return load_on;
	}
	return take(w, open, close, type) ? load_on : load_refused;
}

// Reads the code of the line at line_at, whose last byte is at end. False
// on a refusal.
bool read_line(rewriter &w, std::size_t line_at, std::size_t end)
{
	w.line = w.p[line_at + bl_number] * 256u + w.p[line_at + bl_number + 1];
	w.line_at = line_at;
	cursor c{w.p, end, line_at + bl_text, false};
	bool statement = true;
	for (;;) {
		if (!skip_blanks(c) || code_end(c))
			break;
		std::uint8_t b = c.p[c.i];
		if (statement) {
			statement = false;
			if (b == bas_rem)
				break;
			if (b == bas_load) {
				load_end e = read_load(w, c);
				if (e == load_refused)
					return false;
				if (e == load_line_end)
					break;
				continue;
			}
			if (b == bas_merge || b == bas_verify)
				lose(w, loader_lost_merge);
		}
		if (b == bas_quote) {
			if (skip_string(c) == 0)
				break;
			continue;
		}
		if (b == bas_colon || b == bas_then)
			statement = true;
		if (!advance(c))
			break;
	}
	if (c.bad) {
		w.r.bad = loader_value_cut;
		return refuse(w, loader_malformed);
	}
	return true;
}

}	// namespace

loader_result rewrite_loader(const tape_header &header, const std::uint8_t *data, std::size_t n,
    const loader_file *files, std::size_t n_files, std::uint8_t *out, std::size_t out_room,
    tape_header &out_header, loader_change *changes, std::size_t changes_room)
{
	rewriter w{data, files, n_files, changes, changes_room, {}, 0, false, 0, 0};
	std::size_t program = get16(&header[th_param2]);
	if (header[th_type] != type_basic || get16(&header[th_length]) != n || program > n) {
		w.r.status = loader_not_basic;
		return w.r;
	}

	// Every line whole first, so that a program is refused for its form
	// before anything in it is read.
	for (std::size_t at = 0; at < program;) {
		w.line_at = at;
		w.line = program - at < 2 ? 0 : data[at + bl_number] * 256u + data[at + bl_number + 1];
		if (program - at < bl_text) {
			w.r.bad = loader_line_cut;
			refuse(w, loader_malformed);
			return w.r;
		}
		std::size_t len = get16(&data[at + bl_length]);
		if (len > program - at - bl_text) {
			w.r.bad = loader_past_end;
			refuse(w, loader_malformed);
			return w.r;
		}
		if (len == 0 || data[at + bl_text + len - 1] != bas_enter) {
			w.r.bad = loader_no_enter;
			refuse(w, loader_malformed);
			return w.r;
		}
		at += bl_text + len;
	}

	for (std::size_t at = 0; at < program;) {
		std::size_t len = get16(&data[at + bl_length]);
		if (!read_line(w, at, at + bl_text + len - 1))
			return w.r;
		at += bl_text + len;
	}
	w.line = 0;
	w.line_at = 0;
	if (w.r.changes == 0) {
		w.r.status = loader_no_load;
		return w.r;
	}

	std::size_t added = 0;
	for (std::size_t k = 0; k < w.r.changes; k++)
		added += std::strlen(files[changes[k].file].name.data());
	w.r.length = n + added;
	if (w.r.length > most_data) {
		w.r.status = loader_too_long;
		return w.r;
	}
	if (w.r.length > out_room) {
		w.r.status = loader_no_room;
		return w.r;
	}

	// The lines again, each copied with its names put in and its length
	// made right, then the variables.
	std::size_t o = 0, k = 0;
	for (std::size_t at = 0; at < program;) {
		std::size_t end = at + bl_text + get16(&data[at + bl_length]), from = at, line_out = o;
		for (; k < w.r.changes && changes[k].line_at == at; k++) {
			std::size_t to = changes[k].at;
			std::memcpy(out + o, data + from, to - from);
			o += to - from;
			const char *name = files[changes[k].file].name.data();
			std::size_t name_len = std::strlen(name);
			std::memcpy(out + o, name, name_len);
			o += name_len;
			from = to;
		}
		std::memcpy(out + o, data + from, end - from);
		o += end - from;
		put16(out + line_out + bl_length, static_cast<unsigned>(o - line_out - bl_text));
		at = end;
	}
	w.r.program = o;
	std::memcpy(out + o, data + program, n - program);
	o += n - program;

	out_header = header;
	put16(&out_header[th_length], static_cast<unsigned>(o));
	put16(&out_header[th_param2], static_cast<unsigned>(w.r.program));
	w.r.status = loader_rewritten;
	return w.r;
}
