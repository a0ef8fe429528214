// SPDX-License-Identifier: MIT
// The tape-image reader against a model of TAP and TZX written here on its
// own, from the formats' descriptions and the reader's documented rules:
// every answer must agree with the model's, field by field, or the run
// aborts. That covers the verdict, the listing of the blocks and the files
// a tape is taken apart into, and the start of a file longer than the
// bound. Each input is also tried with the checksums of its blocks put
// right, so that mutations get past them to the pairing of headers and
// data.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tape_image.h"

namespace {

struct model_block {
	std::size_t at;		// where the block starts
	unsigned id;		// TZX id; 0x10 for a TAP block
	std::size_t data;	// data blocks: flag, payload, checksum
	std::size_t data_len;
	std::size_t end;	// where the next block starts
};

// Where the blocks stop filling the file: the block that does not fit, how
// many bytes it takes (or at least takes, when cut before its length) and
// how many are left from its start.
struct model_break {
	bool broke = false;
	bool cut = false;
	std::size_t at = 0;
	std::uint64_t need = 0;
	std::size_t left = 0;
};

// One line of the listing, by the reader's documented kinds.
struct model_listed {
	std::size_t at;
	tape_block_class kind;
	unsigned id, flag;
	std::size_t payload_at, length, expected;
};

struct model {
	tape_verdict verdict = tape_none;
	tape_format format = tape_tap;
	tape_why why = tape_ok;
	std::size_t header_at = 0, data_at = 0, length = 0, expected = 0, at = 0;
	std::size_t files = 0, left = 0;
	std::uint64_t need = 0;
	unsigned id = 0, flag = 0, major = 0, minor = 0;
	std::vector<std::size_t> headers;
};

unsigned w16(const std::uint8_t *p) { return p[0] + 256u * p[1]; }
std::uint64_t w24(const std::uint8_t *p) { return w16(p) + 65536ull * p[2]; }
std::uint64_t w32(const std::uint8_t *p) { return w16(p) + 65536ull * w16(p + 2); }

bool carries_data(unsigned id) { return id == 0x10 || id == 0x11 || id == 0x14; }

// Pause, group start and end, stop in 48K mode, signal level, text,
// message, archive, hardware, custom information, glue.
bool describes(unsigned id)
{
	static const unsigned info[] = {0x20, 0x21, 0x22, 0x2a, 0x2b, 0x30, 0x31, 0x32, 0x33,
	    0x35, 0x5a};
	for (unsigned i : info)
		if (i == id)
			return true;
	return false;
}

bool is_tzx(const std::uint8_t *p, std::size_t n)
{
	return n >= 8 && std::memcmp(p, "ZXTape!\x1a", 8) == 0;
}

unsigned xor_all(const std::uint8_t *p, std::size_t n)
{
	unsigned x = 0;
	for (std::size_t i = 0; i < n; i++)
		x ^= p[i];
	return x;
}

// The blocks of a TZX file behind its 10-byte header, each from the
// format's description of its kind, up to the end or the first that does
// not fit.
void tzx_blocks(const std::uint8_t *p, std::size_t n, std::vector<model_block> &out,
    model_break &brk)
{
	std::size_t at = 10;
	while (at < n) {
		const std::uint8_t *b = p + at + 1;
		std::uint64_t left = n - at - 1;
		unsigned id = p[at];
		std::uint64_t head, rest = 0;
		// The fixed part must be there before the lengths in it are read.
		auto fixed = [&](std::uint64_t k) { head = k; return k <= left; };
		bool ok = true;
		switch (id) {
		case 0x10: ok = fixed(4) && (rest = w16(b + 2), true); break;
		case 0x11: ok = fixed(18) && (rest = w24(b + 15), true); break;
		case 0x12: ok = fixed(4); break;
		case 0x13: ok = fixed(1) && (rest = 2ull * b[0], true); break;
		case 0x14: ok = fixed(10) && (rest = w24(b + 7), true); break;
		case 0x15: ok = fixed(8) && (rest = w24(b + 5), true); break;
		case 0x20: case 0x23: case 0x24: ok = fixed(2); break;
		case 0x22: case 0x25: case 0x27: ok = fixed(0); break;
		case 0x21: case 0x30: ok = fixed(1) && (rest = b[0], true); break;
		case 0x26: ok = fixed(2) && (rest = 2ull * w16(b), true); break;
		case 0x28: case 0x32: ok = fixed(2) && (rest = w16(b), true); break;
		case 0x31: ok = fixed(2) && (rest = b[1], true); break;
		case 0x33: ok = fixed(1) && (rest = 3ull * b[0], true); break;
		case 0x34: ok = fixed(8); break;
		case 0x35: ok = fixed(20) && (rest = w32(b + 16), true); break;
		case 0x40: ok = fixed(4) && (rest = w24(b + 1), true); break;
		case 0x5a: ok = fixed(9); break;
		default: ok = fixed(4) && (rest = w32(b), true); break;
		}
		if (!ok || head + rest > left) {
			brk.broke = true;
			brk.cut = !ok;
			brk.at = at;
			brk.need = 1 + head + rest;
			brk.left = n - at;
			return;
		}
		model_block mb{at, id, at + 1 + static_cast<std::size_t>(head), 0,
		    at + 1 + static_cast<std::size_t>(head + rest)};
		if (carries_data(id))
			mb.data_len = static_cast<std::size_t>(rest);
		out.push_back(mb);
		at = mb.end;
	}
}

void tap_blocks(const std::uint8_t *p, std::size_t n, std::vector<model_block> &out,
    model_break &brk)
{
	for (std::size_t at = 0; at < n;) {
		brk.at = at;
		brk.left = n - at;
		if (n - at < 2) {
			brk.broke = brk.cut = true;
			brk.need = 2;
			return;
		}
		std::size_t len = w16(p + at);
		if (2 + len > n - at) {
			brk.broke = true;
			brk.need = 2 + len;
			return;
		}
		out.push_back({at, 0x10, at + 2, len, at + 2 + len});
		at += 2 + len;
	}
}

void blocks_of(const std::uint8_t *p, std::size_t n, std::vector<model_block> &out,
    model_break &brk)
{
	if (is_tzx(p, n)) {
		if (n >= 10 && p[8] == 1)
			tzx_blocks(p, n, out, brk);
	} else {
		tap_blocks(p, n, out, brk);
	}
}

// A TAP file whose first block with a length other than 0 is a whole
// header block: 19 bytes, flag 0, the XOR of all of them 0.
bool tap_header_first(const std::uint8_t *p, std::size_t n)
{
	std::size_t at = 0;
	while (at + 2 <= n && p[at] == 0 && p[at + 1] == 0)
		at += 2;
	return at + 21 <= n && w16(p + at) == 19 && p[at + 2] == 0 &&
	    xor_all(p + at + 2, 19) == 0;
}

model judge(const std::uint8_t *p, std::size_t n)
{
	model m;
	if (n == 0)
		return m;
	bool tzx = is_tzx(p, n);
	bool sure = tzx || tap_header_first(p, n);
	m.format = tzx ? tape_tzx : tape_tap;
	if (n > tape_image_max) {
		if (sure) {
			m.verdict = tape_refused;
			m.why = tape_too_long;
		}
		return m;
	}
	if (tzx) {
		if (n < 10) {
			m.verdict = tape_refused;
			m.why = tape_header_cut;
			m.left = n;
			return m;
		}
		if (p[8] != 1) {
			m.verdict = tape_refused;
			m.why = tape_version;
			m.major = p[8];
			m.minor = p[9];
			return m;
		}
	}
	std::vector<model_block> blocks;
	model_break brk;
	blocks_of(p, n, blocks, brk);
	if (brk.broke) {
		if (sure) {
			m.verdict = tape_refused;
			m.why = brk.cut ? tape_cut : tape_past_end;
			m.at = brk.at;
			m.need = brk.need;
			m.left = brk.left;
		}
		return m;
	}
	if (!sure) {
		bool all_empty = true;
		for (const model_block &b : blocks) {
			if (b.data_len == 1)
				return m;
			if (b.data_len != 0)
				all_empty = false;
		}
		if (all_empty)
			return m;
	}

	m.verdict = tape_refused;
	for (const model_block &b : blocks)
		if (!carries_data(b.id) && !describes(b.id)) {
			m.why = tape_block_kind;
			m.at = b.at;
			m.id = b.id;
			return m;
		}

	// The data blocks in order, as headers and data; empty ones do not
	// count.
	const model_block *open = nullptr;
	std::vector<std::pair<const model_block *, const model_block *>> pairs;
	for (const model_block &b : blocks) {
		if (!carries_data(b.id) || b.data_len == 0)
			continue;
		if (b.data_len < 2) {
			m.why = tape_short;
			m.at = b.at;
			return m;
		}
		if (xor_all(p + b.data, b.data_len) != 0) {
			m.why = tape_checksum;
			m.at = b.at;
			return m;
		}
		unsigned flag = p[b.data];
		std::size_t payload = b.data_len - 2;
		if (flag == 0 && payload == 17) {
			if (open != nullptr) {
				m.why = tape_header_alone;
				m.at = open->at;
				return m;
			}
			open = &b;
		} else if (flag == 0xff) {
			if (open == nullptr) {
				m.why = tape_data_alone;
				m.at = b.at;
				return m;
			}
			std::size_t says = w16(p + open->data + 1 + 11);
			if (says != payload) {
				m.why = tape_length;
				m.at = open->at;
				m.data_at = b.at;
				m.length = payload;
				m.expected = says;
				return m;
			}
			pairs.push_back({open, &b});
			open = nullptr;
		} else {
			m.why = tape_odd_block;
			m.at = b.at;
			m.flag = flag;
			m.length = payload;
			return m;
		}
	}
	if (open != nullptr) {
		m.why = tape_header_alone;
		m.at = open->at;
		return m;
	}
	if (pairs.empty()) {
		m.why = tape_no_file;
		return m;
	}
	if (pairs.size() > 1) {
		m.why = tape_files;
		m.files = pairs.size();
		for (const auto &pr : pairs)
			m.headers.push_back(pr.first->data + 1);
		return m;
	}
	m.verdict = tape_one_file;
	m.header_at = pairs[0].first->data + 1;
	m.data_at = pairs[0].second->data + 1;
	m.length = pairs[0].second->data_len - 2;
	return m;
}

// The listing: each block on its own, but for a header, whose data is the
// next block that carries any, passing over empty ones, when that block
// has flag 0xff and its checksum right.
std::vector<model_listed> listing(const std::uint8_t *p, const std::vector<model_block> &blocks)
{
	std::vector<model_listed> out;
	std::size_t data_of = SIZE_MAX, expected = 0;
	for (std::size_t i = 0; i < blocks.size(); i++) {
		const model_block &b = blocks[i];
		model_listed l{b.at, tape_block_other, b.id, 0, 0, 0, 0};
		if (!carries_data(b.id)) {
			l.kind = describes(b.id) ? tape_block_info : tape_block_other;
			l.length = b.end - b.at;
		} else if (b.data_len == 0) {
			l.kind = tape_block_empty;
		} else if (b.data_len == 1) {
			l.kind = tape_block_short;
			l.flag = p[b.data];
		} else {
			l.flag = p[b.data];
			l.payload_at = b.data + 1;
			l.length = b.data_len - 2;
			if (i == data_of) {
				l.kind = l.length == expected ? tape_block_data : tape_block_length;
				l.expected = expected;
				data_of = SIZE_MAX;
			} else if (xor_all(p + b.data, b.data_len) != 0) {
				l.kind = tape_block_checksum;
			} else if (l.flag == 0 && l.length == 17) {
				l.kind = tape_block_lone_header;
				for (std::size_t j = i + 1; j < blocks.size(); j++) {
					const model_block &d = blocks[j];
					if (!carries_data(d.id) || d.data_len == 0)
						continue;
					if (d.data_len >= 2 && p[d.data] == 0xff &&
					    xor_all(p + d.data, d.data_len) == 0) {
						l.kind = tape_block_header;
						data_of = j;
						expected = w16(p + b.data + 1 + 11);
					}
					break;
				}
			} else {
				l.kind = tape_block_headerless;
			}
		}
		out.push_back(l);
	}
	return out;
}

[[noreturn]] void disagree(const char *what, std::size_t got, std::size_t want)
{
	std::fprintf(stderr, "tape_image disagrees with the model on %s: %zu, not %zu\n",
	    what, got, want);
	std::abort();
}

void same(const char *what, std::size_t got, std::size_t want)
{
	if (got != want)
		disagree(what, got, want);
}

// The blocks and the files as the reader lists them, against the model's.
// Whatever the verdict, the walk gives the blocks that fit.
void check_listing(const std::uint8_t *p, std::size_t n, const tape_image &t)
{
	std::vector<model_block> blocks;
	model_break brk;
	blocks_of(p, n, blocks, brk);
	std::vector<model_listed> want = listing(p, blocks);

	tape_cursor c{};
	tape_block b;
	std::size_t i = 0;
	while (tape_next_block(p, n, c, b)) {
		if (i >= want.size())
			disagree("one block too many", i, want.size());
		const model_listed &l = want[i++];
		same("listed block", b.at, l.at);
		same("block kind", b.kind, l.kind);
		same("block id", b.id, l.id);
		same("block flag", b.flag, l.flag);
		same("block payload", b.payload_at, l.payload_at);
		same("block length", b.length, l.length);
		same("block's expected length", b.expected, l.expected);
	}
	same("blocks listed", i, want.size());

	// The files: each header with the data after it.
	std::vector<tape_file> files;
	std::size_t header = 0;
	bool plain = true;
	for (const model_listed &l : want) {
		if (l.kind == tape_block_header)
			header = l.payload_at;
		else if (l.kind == tape_block_data)
			files.push_back({header, l.payload_at, l.length});
		else if (l.kind != tape_block_empty && l.kind != tape_block_info)
			plain = false;
	}
	c = tape_cursor{};
	tape_file f;
	i = 0;
	while (tape_next_file(p, n, c, f)) {
		if (i >= files.size())
			disagree("one file too many", i, files.size());
		same("file's header", f.header_at, files[i].header_at);
		same("file's data", f.data_at, files[i].data_at);
		same("file's length", f.length, files[i].length);
		i++;
	}
	same("files listed", i, files.size());

	// Taken apart when it is a whole tape image of plain files only; one
	// file of it is what converting it gives.
	bool apart = t.verdict != tape_none && !brk.broke && plain && !files.empty();
	same("taken apart", tape_can_take_apart(t), apart);
	if (t.verdict == tape_one_file) {
		same("one file's files", files.size(), 1);
		same("one file's header", t.header_at, files[0].header_at);
		same("one file's data", t.data_at, files[0].data_at);
	}
}

void check(const std::uint8_t *p, std::size_t n)
{
	model m = judge(p, n);
	tape_image t = read_tape_image(p, n);
	same("verdict", t.verdict, m.verdict);
	if (n <= tape_image_max)
		check_listing(p, n, t);
	if (m.verdict == tape_none)
		return;
	same("format", t.format, m.format);
	same("why", t.why, m.why);
	switch (m.why) {
	case tape_ok:
		same("header", t.header_at, m.header_at);
		same("data", t.data_at, m.data_at);
		same("length", t.length, m.length);
		break;
	case tape_files: {
		same("files", t.files, m.files);
		tape_cursor c{};
		tape_file f;
		std::size_t i = 0;
		while (tape_next_file(p, n, c, f)) {
			if (i >= m.headers.size())
				disagree("one header too many", i, m.headers.size());
			same("listed header", f.header_at, m.headers[i++]);
		}
		same("headers listed", i, m.headers.size());
		break;
	}
	case tape_no_file:
	case tape_too_long:
		break;
	case tape_version:
		same("major", t.major, m.major);
		same("minor", t.minor, m.minor);
		break;
	case tape_block_kind:
		same("block", t.at, m.at);
		same("id", t.id, m.id);
		break;
	case tape_short:
	case tape_checksum:
	case tape_header_alone:
	case tape_data_alone:
		same("block", t.at, m.at);
		break;
	case tape_odd_block:
		same("block", t.at, m.at);
		same("flag", t.flag, m.flag);
		same("length", t.length, m.length);
		break;
	case tape_length:
		same("header block", t.at, m.at);
		same("data block", t.data_at, m.data_at);
		same("length", t.length, m.length);
		same("expected", t.expected, m.expected);
		break;
	case tape_header_cut:
		same("bytes there", t.left, m.left);
		break;
	case tape_cut:
	case tape_past_end:
		same("block", t.at, m.at);
		same("bytes it takes", t.need, m.need);
		same("bytes left", t.left, m.left);
		break;
	}
}

// The blocks' checksums put right, where the blocks can be found.
bool fix_checksums(std::vector<std::uint8_t> &v)
{
	std::vector<model_block> blocks;
	model_break brk;
	blocks_of(v.data(), v.size(), blocks, brk);
	bool changed = false;
	for (const model_block &b : blocks) {
		if (!carries_data(b.id) || b.data_len < 2)
			continue;
		std::uint8_t x = 0;
		for (std::size_t i = 0; i + 1 < b.data_len; i++)
			x ^= v[b.data + i];
		if (v[b.data + b.data_len - 1] != x) {
			v[b.data + b.data_len - 1] = x;
			changed = true;
		}
	}
	return changed;
}

// The input as the start of a file longer than the bound: the reader is
// handed one byte more than tape_image_max, the input then bytes of 0xff,
// in a buffer of just that size so that reading past it is seen.
void check_longer(const std::uint8_t *data, std::size_t size)
{
	static std::uint8_t *longer;
	if (longer == nullptr) {
		longer = static_cast<std::uint8_t *>(std::malloc(tape_image_max + 1));
		if (longer == nullptr)
			std::abort();
		std::memset(longer, 0xff, tape_image_max + 1);
	}
	std::memcpy(longer, data, size);
	check(longer, tape_image_max + 1);
	std::memset(longer, 0xff, size);
}

}	// namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size > tape_image_max)
		return 0;
	// A copy of its own size, so that reading past the end is seen.
	std::vector<std::uint8_t> v(data, data + size);
	check(v.data(), v.size());
	check_longer(data, size);
	if (fix_checksums(v)) {
		check(v.data(), v.size());
		check_longer(v.data(), v.size());
	}
	return 0;
}
