// SPDX-License-Identifier: MIT
// The two passes a run makes over all the bytes it reads: a tape block's
// checksum, and the comparison of the source read once more with what was
// read first. Each is a few instructions for every 32 bytes where the
// processor has AVX2, and a machine word at a time elsewhere.

#include "bytes.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HAVE_AVX2_PATH 1
// The header is the C library's, for its C compiler and g++ alike.
#if defined(__GLIBC__) && !defined(__clang__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <sys/platform/x86.h>
#endif
#endif

// XOR carries nothing from one byte of a word to another, so folding the
// word's bytes together gives the one byte whatever the byte order.
static std::uint8_t fold(std::uint64_t w)
{
	w ^= w >> 32;
	w ^= w >> 16;
	w ^= w >> 8;
	return static_cast<std::uint8_t>(w & 0xff);
}

static std::uint8_t xor_words(const std::uint8_t *p, std::size_t n)
{
	std::uint64_t w = 0;
	for (; n >= sizeof w; n -= sizeof w, p += sizeof w) {
		std::uint64_t v;
		std::memcpy(&v, p, sizeof v);
		w ^= v;
	}
	std::uint8_t x = fold(w);
	for (; n > 0; n--)
		x ^= *p++;
	return x;
}

static bool same_words(const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
	std::uint64_t d = 0;
	for (; n >= sizeof d; n -= sizeof d, a += sizeof d, b += sizeof d) {
		std::uint64_t u, v;
		std::memcpy(&u, a, sizeof u);
		std::memcpy(&v, b, sizeof v);
		d |= u ^ v;
	}
	for (; n > 0; n--)
		d |= static_cast<std::uint64_t>(*a++ ^ *b++);
	return d == 0;
}

#if HAVE_AVX2_PATH
constexpr std::size_t lane = 32;

#define LOAD(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))

__attribute__((target("avx2"))) static std::uint8_t xor_avx2(const std::uint8_t *p,
    std::size_t n)
{
	// Eight lanes of their own, each a step that reads its bytes as it
	// takes them in.
	__m256i x[8];
	for (__m256i &v : x)
		v = _mm256_setzero_si256();
	for (; n >= 8 * lane; n -= 8 * lane, p += 8 * lane)
		for (std::size_t i = 0; i < 8; i++)
			x[i] = _mm256_xor_si256(x[i], LOAD(p + i * lane));
	for (; n >= lane; n -= lane, p += lane)
		x[0] = _mm256_xor_si256(x[0], LOAD(p));
	for (int i = 1; i < 8; i++)
		x[0] = _mm256_xor_si256(x[0], x[i]);
	__m128i h = _mm_xor_si128(_mm256_castsi256_si128(x[0]), _mm256_extracti128_si256(x[0], 1));
	std::uint64_t w = static_cast<std::uint64_t>(_mm_cvtsi128_si64(h)) ^
	    static_cast<std::uint64_t>(_mm_extract_epi64(h, 1));
	return fold(w) ^ xor_words(p, n);
}

__attribute__((target("avx2"))) static bool same_avx2(const std::uint8_t *a,
    const std::uint8_t *b, std::size_t n)
{
	// What differs, in lanes of their own: a's bytes read, b's taken in
	// as they are read.
	__m256i d[8];
	for (__m256i &v : d)
		v = _mm256_setzero_si256();
	for (; n >= 8 * lane; n -= 8 * lane, a += 8 * lane, b += 8 * lane)
		for (std::size_t i = 0; i < 8; i++)
			d[i] = _mm256_or_si256(d[i],
			    _mm256_xor_si256(LOAD(a + i * lane), LOAD(b + i * lane)));
	for (; n >= lane; n -= lane, a += lane, b += lane)
		d[0] = _mm256_or_si256(d[0], _mm256_xor_si256(LOAD(a), LOAD(b)));
	for (int i = 1; i < 8; i++)
		d[0] = _mm256_or_si256(d[0], d[i]);
	return _mm256_testz_si256(d[0], d[0]) != 0 && same_words(a, b, n);
}

#undef LOAD

// The C library has looked at the processor as it started: its answer
// costs nothing more. Elsewhere the compiler's own look is taken, once.
static bool avx2()
{
#if defined(CPU_FEATURE_ACTIVE)
	return CPU_FEATURE_ACTIVE(AVX2);
#else
	static const bool has = __builtin_cpu_supports("avx2");
	return has;
#endif
}
#endif

std::uint8_t xor_bytes(const std::uint8_t *p, std::size_t n)
{
#if HAVE_AVX2_PATH
	if (avx2())
		return xor_avx2(p, n);
#endif
	return xor_words(p, n);
}

bool same_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n)
{
#if HAVE_AVX2_PATH
	if (avx2())
		return same_avx2(a, b, n);
#endif
	return same_words(a, b, n);
}
