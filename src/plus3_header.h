// SPDX-License-Identifier: MIT
// The 128-byte +3DOS file header that starts every file on a +3 disk.
#ifndef VELTROP_PLUS3_HEADER_H
#define VELTROP_PLUS3_HEADER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tape_header.h"

// +3DOS header layout; multi-byte values are unsigned, little-endian.
//
//	offset	size	content
//	0	8	signature "PLUS3DOS"
//	8	1	0x1a, soft end of file
//	9	1	issue number, 1
//	10	1	version number, 0
//	11	4	total file length: data length + 128
//	15	1	+3 BASIC header: type (tape header byte 0)
//	16	2	                 length (tape header bytes 11-12)
//	18	2	                 param1 (tape header bytes 13-14)
//	20	2	                 param2 (tape header bytes 15-16)
//	22	105	zero
//	127	1	checksum: sum of bytes 0-126, modulo 256
constexpr std::size_t p3_prefix = 0;
constexpr std::size_t p3_signature_len = 8;
constexpr std::size_t p3_soft_eof = 8;
constexpr std::size_t p3_prefix_len = 10;
constexpr std::size_t p3_version = 10;
constexpr std::size_t p3_total = 11;
constexpr std::size_t p3_basic = 15;
constexpr std::size_t p3_basic_len = 7;
constexpr std::size_t p3_checksum = 127;
constexpr std::size_t p3_size = 128;
static_assert(p3_prefix + p3_prefix_len == p3_version);
static_assert(p3_total + 4 == p3_basic);
static_assert(p3_basic_len == 1 + th_size - th_length);

using plus3_header = std::array<std::uint8_t, p3_size>;

extern plus3_header plus3header;

// Sum of bytes 0 to 126, modulo 256.
std::uint8_t plus3_checksum(const plus3_header &p3header);

// Builds the +3DOS header for the tape header, reports its total length and
// checksum on out (unless it is null), and returns the data length.
unsigned make_header(const tape_header &header, plus3_header &p3header,
    std::FILE *out = stdout);

// True when the bytes begin with a +3DOS header: the signature, the soft
// end of file behind it and a checksum that matches.
bool is_plus3_header(const std::uint8_t *bytes, std::size_t n);

#endif
