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
// checksum bytes.
struct block {
	std::size_t at;
	std::uint8_t id;
	std::size_t body;
	std::size_t body_len;
};

static std::size_t get24(const std::uint8_t *p)
{
	return get16(p) | static_cast<std::size_t>(p[2]) << 16;
}

static std::uint64_t get32(const std::uint8_t *p)
{
	return get16(p) | static_cast<std::uint64_t>(get16(p + 2)) << 16;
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
// length, as the format asks of every kind added after it.
static bool tzx_block(const std::uint8_t *buf, std::size_t n, std::size_t at, block &b,
    std::size_t &next)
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
	if (fixed > left)
		return false;
	const std::uint8_t *f = buf + at + 1;
	std::uint64_t len = len_size == 0 ? 0 : len_size == 1 ? f[len_at] :
	    len_size == 2 ? get16(f + len_at) : len_size == 3 ? get24(f + len_at) :
	    get32(f + len_at);
	if (len * unit > left - fixed)
		return false;
	b = {at, buf[at], at + 1 + fixed, is_data(buf[at]) ? static_cast<std::size_t>(len) : 0};
	next = at + 1 + fixed + static_cast<std::size_t>(len * unit);
	return true;
}

// The block at *at, which moves on behind it. False at the end of the
// bytes, and when the block does not fit in them, which leaves *at short
// of the end.
static bool next_block(const std::uint8_t *buf, std::size_t n, tape_format format,
    std::size_t &at, block &b)
{
	if (at >= n)
		return false;
	if (format == tape_tzx)
		return tzx_block(buf, n, at, b, at);
	if (n - at < tap_length)
		return false;
	std::size_t len = get16(buf + at);
	if (len < 2 || len > n - at - tap_length)
		return false;
	b = {at, tzx_standard, at + tap_length, len};
	at += tap_length + len;
	return true;
}

static bool is_header(const std::uint8_t *buf, const block &b)
{
	return b.body_len == 1 + th_size + 1 && buf[b.body] == tape_flag_header;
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

	tape_format format = tape_tap;
	std::size_t start = 0;
	if (is_tzx(buf, n)) {
		if (n < tzx_header)
			return none;
		format = tape_tzx;
		start = tzx_header;
		if (buf[tzx_major] != 1) {
			tape_image t = refused(format, tape_version, 0);
			t.major = buf[tzx_major];
			t.minor = buf[tzx_minor];
			return t;
		}
	}

	// The blocks must make up the whole file, and plain files are all a
	// TZX file may hold.
	std::size_t at = start;
	block b;
	bool other = false;
	block first_other{};
	while (next_block(buf, n, format, at, b))
		if (!other && !is_data(b.id) && !is_information(b.id)) {
			other = true;
			first_other = b;
		}
	if (at != n)
		return none;
	if (other) {
		tape_image t = refused(format, tape_block_kind, first_other.at);
		t.id = first_other.id;
		return t;
	}

	// Each header is followed by its data.
	tape_image t{};
	t.verdict = tape_one_file;
	t.format = format;
	bool pending = false;
	block header{};
	std::size_t files = 0;
	for (at = start; next_block(buf, n, format, at, b);) {
		if (!is_data(b.id))
			continue;
		if (b.body_len < 2)
			return refused(format, tape_short, b.at);
		std::uint8_t sum = 0;
		for (std::size_t i = 0; i < b.body_len; i++)
			sum ^= buf[b.body + i];
		if (sum != 0)
			return refused(format, tape_checksum, b.at);

		std::size_t payload = b.body_len - 2;
		if (is_header(buf, b)) {
			if (pending)
				return refused(format, tape_header_alone, header.at);
			pending = true;
			header = b;
		} else if (buf[b.body] == tape_flag_data) {
			if (!pending)
				return refused(format, tape_data_alone, b.at);
			std::size_t expected = get16(buf + header.body + 1 + th_length);
			if (payload != expected) {
				tape_image r = refused(format, tape_length, header.at);
				r.data_at = b.at;
				r.length = payload;
				r.expected = expected;
				return r;
			}
			pending = false;
			if (files++ == 0) {
				t.header_at = header.body + 1;
				t.data_at = b.body + 1;
				t.length = payload;
			}
		} else {
			tape_image r = refused(format, tape_odd_block, b.at);
			r.flag = buf[b.body];
			r.length = payload;
			return r;
		}
	}
	if (pending)
		return refused(format, tape_header_alone, header.at);
	if (files == 0)
		return refused(format, tape_no_file, start);
	if (files > 1) {
		tape_image r = refused(format, tape_files, start);
		r.files = files;
		return r;
	}
	return t;
}

bool tape_next_file(const std::uint8_t *buf, std::size_t n, std::size_t &at,
    std::size_t &header)
{
	tape_format format = is_tzx(buf, n) ? tape_tzx : tape_tap;
	if (at == 0 && format == tape_tzx)
		at = tzx_header;
	block b;
	while (next_block(buf, n, format, at, b))
		if (is_data(b.id) && is_header(buf, b)) {
			header = b.body + 1;
			return true;
		}
	return false;
}

const char *tzx_block_name(std::uint8_t id)
{
	switch (id) {
	case tzx_tone:		return "pure tone";
	case tzx_pulses:	return "pulse sequence";
	case tzx_direct:	return "direct recording";
	case tzx_c64_rom:	return "C64 ROM data";
	case tzx_c64_turbo:	return "C64 turbo data";
	case tzx_csw:		return "CSW recording";
	case tzx_generalized:	return "generalized data";
	case tzx_jump:		return "jump";
	case tzx_loop_start:	return "loop start";
	case tzx_loop_end:	return "loop end";
	case tzx_call:		return "call sequence";
	case tzx_return:	return "return from sequence";
	case tzx_select:	return "select";
	case tzx_stop_48k:	return "stop the tape in 48K mode";
	case tzx_signal_level:	return "set signal level";
	case tzx_emulation:	return "emulation info";
	case tzx_snapshot:	return "snapshot";
	default:		return "unknown";
	}
}
