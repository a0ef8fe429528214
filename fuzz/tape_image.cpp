// SPDX-License-Identifier: MIT
// The tape-image reader against a model of TAP and TZX written here on its
// own, from the formats' descriptions: every answer must agree with the
// model's, field by field, or the run aborts. Each input is also tried
// with the checksums of its blocks put right, so that mutations get past
// them to the pairing of headers and data.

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
};

struct model {
	tape_verdict verdict = tape_none;
	tape_format format = tape_tap;
	tape_why why = tape_ok;
	std::size_t header_at = 0, data_at = 0, length = 0, expected = 0, at = 0;
	std::size_t files = 0;
	unsigned id = 0, flag = 0, major = 0, minor = 0;
	std::vector<std::size_t> headers;
};

unsigned w16(const std::uint8_t *p) { return p[0] + 256u * p[1]; }
std::uint64_t w24(const std::uint8_t *p) { return w16(p) + 65536ull * p[2]; }
std::uint64_t w32(const std::uint8_t *p) { return w16(p) + 65536ull * w16(p + 2); }

bool carries_data(unsigned id) { return id == 0x10 || id == 0x11 || id == 0x14; }

bool describes(unsigned id)
{
	static const unsigned info[] = {0x20, 0x21, 0x22, 0x30, 0x31, 0x32, 0x33, 0x35, 0x5a};
	for (unsigned i : info)
		if (i == id)
			return true;
	return false;
}

// The blocks of a TZX file behind its 10-byte header, each from the
// format's description of its kind; false when one runs past the end.
bool tzx_blocks(const std::uint8_t *p, std::size_t n, std::vector<model_block> &out)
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
		if (!ok || head + rest > left)
			return false;
		model_block mb{at, id, at + 1 + static_cast<std::size_t>(head), 0};
		if (carries_data(id))
			mb.data_len = static_cast<std::size_t>(rest);
		out.push_back(mb);
		at += 1 + static_cast<std::size_t>(head + rest);
	}
	return true;
}

bool tap_blocks(const std::uint8_t *p, std::size_t n, std::vector<model_block> &out)
{
	for (std::size_t at = 0; at < n;) {
		if (n - at < 2)
			return false;
		std::size_t len = w16(p + at);
		if (len < 2 || 2 + len > n - at)
			return false;
		out.push_back({at, 0x10, at + 2, len});
		at += 2 + len;
	}
	return true;
}

model judge(const std::uint8_t *p, std::size_t n)
{
	model m;
	std::vector<model_block> blocks;
	if (n >= 8 && std::memcmp(p, "ZXTape!\x1a", 8) == 0) {
		if (n < 10)
			return m;
		m.format = tape_tzx;
		if (p[8] != 1) {
			m.verdict = tape_refused;
			m.why = tape_version;
			m.major = p[8];
			m.minor = p[9];
			return m;
		}
		if (!tzx_blocks(p, n, blocks))
			return m;
	} else if (n == 0 || !tap_blocks(p, n, blocks)) {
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

	// The data blocks in order, as headers and data.
	const model_block *open = nullptr;
	std::vector<std::pair<const model_block *, const model_block *>> pairs;
	for (const model_block &b : blocks) {
		if (!carries_data(b.id))
			continue;
		if (b.data_len < 2) {
			m.why = tape_short;
			m.at = b.at;
			return m;
		}
		unsigned x = 0;
		for (std::size_t i = 0; i < b.data_len; i++)
			x ^= p[b.data + i];
		if (x != 0) {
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

void check(const std::uint8_t *p, std::size_t n)
{
	model m = judge(p, n);
	tape_image t = read_tape_image(p, n);
	same("verdict", t.verdict, m.verdict);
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
		std::size_t at = 0, h, i = 0;
		while (tape_next_file(p, n, at, h)) {
			if (i >= m.headers.size())
				disagree("one header too many", i, m.headers.size());
			same("listed header", h, m.headers[i++]);
		}
		same("headers listed", i, m.headers.size());
		break;
	}
	case tape_no_file:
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
	}
}

// The blocks' checksums put right, where the blocks can be found.
bool fix_checksums(std::vector<std::uint8_t> &v)
{
	std::vector<model_block> blocks;
	bool tzx = v.size() >= 10 && std::memcmp(v.data(), "ZXTape!\x1a", 8) == 0;
	if (!(tzx ? tzx_blocks(v.data(), v.size(), blocks) : tap_blocks(v.data(), v.size(), blocks)))
		return false;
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

}	// namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size > tape_image_max)
		return 0;
	// A copy of its own size, so that reading past the end is seen.
	std::vector<std::uint8_t> v(data, data + size);
	check(v.data(), v.size());
	if (fix_checksums(v))
		check(v.data(), v.size());
	return 0;
}
