// SPDX-License-Identifier: MIT
#include "tape_image.h"

#include <cstring>

#include "bytes.h"
#include "tape_header.h"

constexpr std::uint8_t tzx_signature[] = {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1a};
static_assert(sizeof tzx_signature == tzx_major);

// TZX block ids. Standard, turbo and pure-data blocks carry Spectrum
// files; the information blocks beside them only describe the tape.
enum : std::uint8_t {
	tzx_standard = 0x10,
	tzx_turbo = 0x11,
	tzx_tone = 0x12,
	tzx_pulses = 0x13,
	tzx_pure_data = 0x14,
	tzx_direct = 0x15,
	tzx_c64_rom = 0x16,
	tzx_c64_turbo = 0x17,
	tzx_csw = 0x18,
	tzx_generalized = 0x19,
	tzx_pause = 0x20,
	tzx_group_start = 0x21,
	tzx_group_end = 0x22,
	tzx_jump = 0x23,
	tzx_loop_start = 0x24,
	tzx_loop_end = 0x25,
	tzx_call = 0x26,
	tzx_return = 0x27,
	tzx_select = 0x28,
	tzx_stop_48k = 0x2a,
	tzx_signal_level = 0x2b,
	tzx_text = 0x30,
	tzx_message = 0x31,
	tzx_archive = 0x32,
	tzx_hardware = 0x33,
	tzx_emulation = 0x34,
	tzx_custom = 0x35,
	tzx_snapshot = 0x40,
	tzx_glue = 0x5a,
};

// One block of a tape image: where it starts, its TZX id (a TAP block
// counts as a standard one) and, for a data block, its flag, payload and
// checksum bytes; and where the next block starts.
struct block {
	std::size_t at;
	std::uint8_t id;
	std::size_t body;
	std::size_t body_len;
	std::size_t next;
};

// How reading a block ended: at the end of the bytes, with the block, or
// with a block that does not fit in them, cut short before its length is
// known or running past the end.
enum block_status : std::uint8_t {
	block_end,
	block_ok,
	block_cut,
	block_past_end,
};

static std::size_t get24(const std::uint8_t *p)
{
	return get16(p) | static_cast<std::size_t>(p[2]) << 16;
}

static std::uint64_t get32(const std::uint8_t *p)
{
	return get16(p) | static_cast<std::uint64_t>(get16(p + 2)) << 16;
}

static std::uint8_t xor_of(const std::uint8_t *p, std::size_t n)
{
	return xor_bytes(p, n);
}

static bool is_tzx(const std::uint8_t *buf, std::size_t n)
{
	return n >= sizeof tzx_signature &&
	    std::memcmp(buf, tzx_signature, sizeof tzx_signature) == 0;
}

static bool is_data(std::uint8_t id)
{
	return id == tzx_standard || id == tzx_turbo || id == tzx_pure_data;
}

static bool is_information(std::uint8_t id)
{
	switch (id) {
	case tzx_pause:
	case tzx_group_start:
	case tzx_group_end:
	case tzx_stop_48k:
	case tzx_signal_level:
	case tzx_text:
	case tzx_message:
	case tzx_archive:
	case tzx_hardware:
	case tzx_custom:
	case tzx_glue:
		return true;
	default:
		return false;
	}
}

// The TZX block whose id is at buf[at]. Each kind starts with fields of a
// fixed size; some of them then give the length of what follows, counted
// in bytes or in entries of a fixed size. The data of the data blocks is
// what follows. Kinds this reader does not know start with a 4-byte
// length, as the format asks of every kind added after it. need is set to
// what the block takes, or at least takes when it is cut short.
static block_status tzx_block(const std::uint8_t *buf, std::size_t n, std::size_t at,
    block &b, std::uint64_t &need)
{
	std::size_t fixed, len_at = 0, len_size = 0, unit = 1;
	switch (buf[at]) {
	case tzx_standard:	fixed = 4; len_at = 2; len_size = 2; break;
	case tzx_turbo:		fixed = 18; len_at = 15; len_size = 3; break;
	case tzx_tone:		fixed = 4; break;
	case tzx_pulses:	fixed = 1; len_size = 1; unit = 2; break;
	case tzx_pure_data:	fixed = 10; len_at = 7; len_size = 3; break;
	case tzx_direct:	fixed = 8; len_at = 5; len_size = 3; break;
	case tzx_pause:		fixed = 2; break;
	case tzx_group_start:	fixed = 1; len_size = 1; break;
	case tzx_group_end:	fixed = 0; break;
	case tzx_jump:		fixed = 2; break;
	case tzx_loop_start:	fixed = 2; break;
	case tzx_loop_end:	fixed = 0; break;
	case tzx_call:		fixed = 2; len_size = 2; unit = 2; break;
	case tzx_return:	fixed = 0; break;
	case tzx_select:	fixed = 2; len_size = 2; break;
	case tzx_text:		fixed = 1; len_size = 1; break;
	case tzx_message:	fixed = 2; len_at = 1; len_size = 1; break;
	case tzx_archive:	fixed = 2; len_size = 2; break;
	case tzx_hardware:	fixed = 1; len_size = 1; unit = 3; break;
	case tzx_emulation:	fixed = 8; break;
	case tzx_custom:	fixed = 20; len_at = 16; len_size = 4; break;
	case tzx_snapshot:	fixed = 4; len_at = 1; len_size = 3; break;
	case tzx_glue:		fixed = 9; break;
	default:		fixed = 4; len_size = 4; break;
	}
	std::size_t left = n - at - 1;
	need = 1 + fixed;
	if (fixed > left)
		return block_cut;
	const std::uint8_t *f = buf + at + 1;
	std::uint64_t len = len_size == 0 ? 0 : len_size == 1 ? f[len_at] :
	    len_size == 2 ? get16(f + len_at) : len_size == 3 ? get24(f + len_at) :
	    get32(f + len_at);
	need += len * unit;
	if (len * unit > left - fixed)
		return block_past_end;
	b = {at, buf[at], at + 1 + fixed, is_data(buf[at]) ? static_cast<std::size_t>(len) : 0,
	    at + 1 + fixed + static_cast<std::size_t>(len * unit)};
	return block_ok;
}

// The block at at, which ends the bytes or does not fit in them when it
// is no block_ok.
static block_status read_block(const std::uint8_t *buf, std::size_t n, tape_format format,
    std::size_t at, block &b, std::uint64_t &need)
{
	if (at >= n)
		return block_end;
	if (format == tape_tzx)
		return tzx_block(buf, n, at, b, need);
	need = tap_length;
	if (n - at < tap_length)
		return block_cut;
	std::size_t len = get16(buf + at);
	need += len;
	if (len > n - at - tap_length)
		return block_past_end;
	b = {at, tzx_standard, at + tap_length, len, at + tap_length + len};
	return block_ok;
}

// The block at at, which moves on behind it; false at the end of the
// bytes and where a block does not fit in them.
static bool next_block(const std::uint8_t *buf, std::size_t n, tape_format format,
    std::size_t &at, block &b)
{
	std::uint64_t need;
	if (read_block(buf, n, format, at, b, need) != block_ok)
		return false;
	at = b.next;
	return true;
}

static bool is_header(const std::uint8_t *buf, const block &b)
{
	return b.body_len == 1 + th_size + 1 && buf[b.body] == tape_flag_header;
}

// Whether a TAP file's first block that is not empty is a Spectrum file's
// header, its checksum right: then the file is a tape image, whole or not.
static bool tap_opens_with_header(const std::uint8_t *buf, std::size_t n)
{
	std::size_t at = 0;
	while (n - at >= tap_length && get16(buf + at) == 0)
		at += tap_length;
	block b;
	return next_block(buf, n, tape_tap, at, b) && is_header(buf, b) &&
	    xor_of(buf + b.body, b.body_len) == 0;
}

static tape_image refused(tape_format format, tape_why why, std::size_t at)
{
	tape_image t{};
	t.verdict = tape_refused;
	t.format = format;
	t.why = why;
	t.at = at;
	return t;
}

tape_image read_tape_image(const std::uint8_t *buf, std::size_t n)
{
	tape_image none{};
	none.verdict = tape_none;
	if (n == 0)
		return none;
	tape_format format = is_tzx(buf, n) ? tape_tzx : tape_tap;
	bool sure = format == tape_tzx || tap_opens_with_header(buf, n);
	if (n > tape_image_max)
		return sure ? refused(format, tape_too_long, 0) : none;

	std::size_t start = 0;
	if (format == tape_tzx) {
		if (n < tzx_header) {
			tape_image t = refused(format, tape_header_cut, 0);
			t.left = n;
			return t;
		}
		start = tzx_header;
		if (buf[tzx_major] != 1) {
			tape_image t = refused(format, tape_version, 0);
			t.major = buf[tzx_major];
			t.minor = buf[tzx_minor];
			return t;
		}
	}

	// The blocks must make up the whole file, and plain files are all a
	// TZX file may hold. A file that is not surely a tape image is one
	// only when its blocks are not all empty and none is of one byte.
	std::size_t at = start;
	block b;
	std::uint64_t need;
	block_status st;
	bool other = false, filled = false, one_byte = false;
	block first_other{};
	while ((st = read_block(buf, n, format, at, b, need)) == block_ok) {
		if (!other && !is_data(b.id) && !is_information(b.id)) {
			other = true;
			first_other = b;
		}
		filled = filled || b.body_len > 0 || !is_data(b.id);
		one_byte = one_byte || (is_data(b.id) && b.body_len == 1);
		at = b.next;
	}
	if (st != block_end) {
		if (!sure)
			return none;
		tape_image t = refused(format, st == block_cut ? tape_cut : tape_past_end, at);
		t.need = need;
		t.left = n - at;
		return t;
	}
	if (!sure && (!filled || one_byte))
		return none;
	if (other) {
		tape_image t = refused(format, tape_block_kind, first_other.at);
		t.id = first_other.id;
		return t;
	}

	// Then the data blocks in turn, as the listing finds them. A header
	// with no data block after it is refused for that only when what
	// comes next is another header, or nothing: any other block is the
	// reason it has no data, and is refused for its own fault.
	tape_image t{};
	t.verdict = tape_one_file;
	t.format = format;
	tape_cursor c{};
	tape_block k;
	std::size_t header = 0, header_at = 0, files = 0;
	bool alone = false;
	while (tape_next_block(buf, n, c, k)) {
		switch (k.kind) {
		case tape_block_empty:
		case tape_block_info:
		case tape_block_other:
			continue;
		case tape_block_header:
		case tape_block_lone_header:
			if (alone)
				return refused(format, tape_header_alone, header);
			alone = k.kind == tape_block_lone_header;
			header = k.at;
			header_at = k.payload_at;
			continue;
		case tape_block_data:
			// A file as tape_next_file gives it.
			if (files++ == 0) {
				t.header_at = header_at;
				t.data_at = k.payload_at;
				t.length = k.length;
			}
			continue;
		case tape_block_length: {
			tape_image r = refused(format, tape_length, header);
			r.data_at = k.at;
			r.length = k.length;
			r.expected = k.expected;
			return r;
		}
		case tape_block_headerless:
			if (k.flag == tape_flag_data)
				return refused(format, tape_data_alone, k.at);
			{
				tape_image r = refused(format, tape_odd_block, k.at);
				r.flag = k.flag;
				r.length = k.length;
				return r;
			}
		case tape_block_checksum:
			return refused(format, tape_checksum, k.at);
		case tape_block_short:
			return refused(format, tape_short, k.at);
		}
	}
	if (alone)
		return refused(format, tape_header_alone, header);
	if (files == 0)
		return refused(format, tape_no_file, start);
	if (files > 1) {
		tape_image r = refused(format, tape_files, start);
		r.files = files;
		return r;
	}
	return t;
}

bool tape_next_block(const std::uint8_t *buf, std::size_t n, tape_cursor &c, tape_block &k)
{
	tape_format format = is_tzx(buf, n) ? tape_tzx : tape_tap;
	if (c.at == 0 && format == tape_tzx)
		c.at = tzx_header;
	block b;
	if (format == tape_tzx && (n < tzx_header || buf[tzx_major] != 1))
		return false;
	if (!next_block(buf, n, format, c.at, b))
		return false;

	k = {};
	k.at = b.at;
	k.id = b.id;
	if (!is_data(b.id)) {
		k.kind = is_information(b.id) ? tape_block_info : tape_block_other;
		k.length = b.next - b.at;
		return true;
	}
	if (b.body_len == 0) {
		k.kind = tape_block_empty;
		return true;
	}
	k.flag = buf[b.body];
	if (b.body_len == 1) {
		k.kind = tape_block_short;
		return true;
	}
	k.payload_at = b.body + 1;
	k.length = b.body_len - 2;

	// The data of the header before it was found whole when the header
	// was.
	bool data = c.data == b.at + 1;
	c.data = 0;
	if (data) {
		k.kind = k.length == c.expected ? tape_block_data : tape_block_length;
		k.expected = c.expected;
		return true;
	}
	if (xor_of(buf + b.body, b.body_len) != 0) {
		k.kind = tape_block_checksum;
		return true;
	}
	if (!is_header(buf, b)) {
		k.kind = tape_block_headerless;
		return true;
	}

	// A header's data is the next block that carries any, passing over
	// empty ones, when that is a data block with its checksum right.
	k.kind = tape_block_lone_header;
	std::size_t at = c.at;
	block d;
	while (next_block(buf, n, format, at, d)) {
		if (!is_data(d.id) || d.body_len == 0)
			continue;
		if (d.body_len >= 2 && buf[d.body] == tape_flag_data &&
		    xor_of(buf + d.body, d.body_len) == 0) {
			k.kind = tape_block_header;
			c.data = d.at + 1;
			c.expected = get16(buf + k.payload_at + th_length);
		}
		break;
	}
	return true;
}

bool tape_next_file(const std::uint8_t *buf, std::size_t n, tape_cursor &c, tape_file &f)
{
	tape_block k;
	while (tape_next_block(buf, n, c, k)) {
		if (k.kind == tape_block_header)
			c.header_at = k.payload_at;
		else if (k.kind == tape_block_data) {
			f = {c.header_at, k.payload_at, k.length};
			return true;
		}
	}
	return false;
}

const char *tzx_block_name(std::uint8_t id)
{
	switch (id) {
	case tzx_standard:	return "standard speed data";
	case tzx_turbo:		return "turbo speed data";
	case tzx_tone:		return "pure tone";
	case tzx_pulses:	return "pulse sequence";
	case tzx_pure_data:	return "pure data";
	case tzx_direct:	return "direct recording";
	case tzx_c64_rom:	return "C64 ROM data";
	case tzx_c64_turbo:	return "C64 turbo data";
	case tzx_csw:		return "CSW recording";
	case tzx_generalized:	return "generalized data";
	case tzx_pause:		return "pause";
	case tzx_group_start:	return "group start";
	case tzx_group_end:	return "group end";
	case tzx_jump:		return "jump";
	case tzx_loop_start:	return "loop start";
	case tzx_loop_end:	return "loop end";
	case tzx_call:		return "call sequence";
	case tzx_return:	return "return from sequence";
	case tzx_select:	return "select";
	case tzx_stop_48k:	return "stop the tape in 48K mode";
	case tzx_signal_level:	return "set signal level";
	case tzx_text:		return "text description";
	case tzx_message:	return "message";
	case tzx_archive:	return "archive info";
	case tzx_hardware:	return "hardware type";
	case tzx_emulation:	return "emulation info";
	case tzx_custom:	return "custom info";
	case tzx_snapshot:	return "snapshot";
	case tzx_glue:		return "glue";
	default:		return "unknown";
	}
}
