// SPDX-License-Identifier: MIT
// The record of the bytes read; see source_copy.h.

#include "source_copy.h"

#include <cstring>

// Untouched pages of the copy cost nothing: only as much of it as the run
// drops is ever in memory.
static std::uint8_t copy[1 << 16];
static std::uint64_t length;		// bytes added

static std::uint64_t compared;		// bytes of the second reading so far
static std::uint64_t digest_again;
static bool differs;

constexpr std::uint64_t fnv_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;
static std::uint64_t digest = fnv_basis;	// of the bytes beyond the copy

// FNV-1a over the bytes, from the value h.
static std::uint64_t fnv(std::uint64_t h, const std::uint8_t *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * fnv_prime;
	return h;
}

// Of n bytes at offset at, how many lie within the copy.
static std::size_t in_copy(std::uint64_t at, std::size_t n)
{
	if (at >= sizeof copy)
		return 0;
	std::uint64_t room = sizeof copy - at;
	return room < n ? static_cast<std::size_t>(room) : n;
}

void sc_add(const std::uint8_t *p, std::size_t n)
{
	std::size_t k = in_copy(length, n);
	if (k > 0)
		std::memcpy(copy + length, p, k);
	digest = fnv(digest, p + k, n - k);
	length += n;
}

std::uint64_t sc_length()
{
	return length;
}

void sc_start_compare()
{
	compared = 0;
	digest_again = fnv_basis;
	differs = false;
}

bool sc_compare(const std::uint8_t *p, std::size_t n)
{
	if (differs || n > length - compared) {
		differs = true;
		return false;
	}
	std::size_t k = in_copy(compared, n);
	if (k > 0 && std::memcmp(copy + compared, p, k) != 0)
		differs = true;
	digest_again = fnv(digest_again, p + k, n - k);
	compared += n;
	return !differs;
}

bool sc_same()
{
	return !differs && compared == length &&
	    (length <= sizeof copy || digest_again == digest);
}
