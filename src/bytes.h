// SPDX-License-Identifier: MIT
// Little-endian fields in byte buffers, read and written a byte at a time so
// that nothing depends on the host's byte order.
#ifndef VELTROP_BYTES_H
#define VELTROP_BYTES_H

#include <cstddef>
#include <cstdint>

inline unsigned get16(const std::uint8_t *p)
{
	return static_cast<unsigned>(p[0] | p[1] << 8);
}

inline void put16(std::uint8_t *p, unsigned v)
{
	p[0] = static_cast<std::uint8_t>(v & 0xff);
	p[1] = static_cast<std::uint8_t>(v >> 8 & 0xff);
}

inline void put32(std::uint8_t *p, std::uint32_t v)
{
	put16(p, v & 0xffff);
	put16(p + 2, v >> 16);
}

// The XOR of n bytes, and whether n bytes at a and at b are the same:
// the passes over all of a file's bytes, at the cost of a few instructions
// for every 32 of them (bytes.cpp).
std::uint8_t xor_bytes(const std::uint8_t *p, std::size_t n);
bool same_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n);

// The white space that formatted input skips.
inline bool is_space(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

#endif
