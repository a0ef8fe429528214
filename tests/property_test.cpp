// SPDX-License-Identifier: MIT
// Random sources, tape and headerless, whole or cut short, with random
// answers. Status 0 must leave a valid +3DOS header followed by exactly the
// data it names; status 1 must leave the file unchanged; no run may leave a
// temporary file. Set VELTROP_SEED to replay a run; failures name the seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

#include "harness.h"

namespace {

using rng = std::mt19937_64;

std::size_t pick(rng &r, std::size_t lo, std::size_t hi)
{
	return std::uniform_int_distribution<std::size_t>(lo, hi)(r);
}

std::string random_bytes(rng &r, std::size_t n)
{
	std::string s(n, '\0');
	for (auto &c : s)
		c = static_cast<char>(pick(r, 0, 255));
	return s;
}

// Data lengths that matter most often, anything else now and then.
std::size_t random_length(rng &r)
{
	const std::size_t edges[] = {0, 1, 127, 128, 129, 65534, 65535};
	return pick(r, 0, 3) == 0 ? edges[pick(r, 0, 6)] : pick(r, 0, 3000);
}

std::string random_source(rng &r)
{
	std::size_t len = random_length(r);
	std::string th = tape_header_bytes(static_cast<std::uint8_t>(pick(r, 0, 255)),
	    random_bytes(r, 10), static_cast<unsigned>(len),
	    static_cast<unsigned>(pick(r, 0, 65535)), static_cast<unsigned>(pick(r, 0, 65535)));
	std::string lead = pick(r, 0, 3) == 0 ? std::string(pick(r, 1, 5), " \t\n\r\v\f"[pick(r, 0, 5)]) : "";
	std::string tape = lead + "ZXF1" + th + random_bytes(r, len) + random_bytes(r, pick(r, 0, 3) * 10);
	switch (pick(r, 0, 6)) {
	case 0:
	case 1:
		return tape;
	case 2:	// cut short anywhere
		return tape.substr(0, pick(r, 0, tape.size()));
	case 3:	// looks like the magic, isn't
		return std::string("ZXF1").substr(0, pick(r, 0, 3)) +
		    (pick(r, 0, 1) ? " " : "2") + random_bytes(r, random_length(r));
	case 4:	// too long, now and then
		return random_bytes(r, pick(r, 0, 4) == 0 ? pick(r, 65536, 66000) : random_length(r));
	case 5:	// already converted
		return expected_plus3(th, random_bytes(r, len));
	default:
		return random_bytes(r, random_length(r));
	}
}

// Answers for a source of size bytes: now and then a BASIC dialogue whose
// program length lies near the file's, else a few words of any kind.
std::string random_answers(rng &r, std::size_t size)
{
	if (pick(r, 0, 3) == 0) {
		long long length = static_cast<long long>(size + pick(r, 0, 4)) - 2;
		return "0\n" + std::to_string(pick(r, 0, 40000)) + "\n" +
		    std::to_string(length) + "\n";
	}
	const char *words[] = {"0", "1", "2", "3", "4", "-1", "10", "32768", "32769",
		"65535", "65536", "-40000", "2147483647", "2147483648", "x", "-", "+7",
		"99999999999999999999", "\n", " ", "0x10", "1e3", "16384.5", "12abc", "\r\n"};
	std::string s;
	for (std::size_t n = pick(r, 0, 4); n > 0; n--)
		s += std::string(words[pick(r, 0, std::size(words) - 1)]) +
		    (pick(r, 0, 2) ? "\n" : " ");
	return s;
}

unsigned le(const std::string &s, std::size_t at, int n)
{
	unsigned v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
	return v;
}

// Checks the +3DOS layout of a converted file and the data it names.
void check_converted(const std::string &now, const std::string &before)
{
	ASSERT_GE(now.size(), 128u);
	EXPECT_EQ(now.substr(0, 11), std::string("PLUS3DOS\x1a\x01\x00", 11));
	unsigned sum = 0;
	for (std::size_t i = 0; i < 127; i++)
		sum += static_cast<unsigned char>(now[i]);
	EXPECT_EQ(sum & 0xff, static_cast<unsigned char>(now[127]));
	EXPECT_EQ(le(now, 11, 4), now.size());
	unsigned len = le(now, 16, 2);
	EXPECT_EQ(len + 128, now.size());
	EXPECT_EQ(now.substr(22, 105), std::string(105, '\0'));

	std::string data = now.substr(128);
	std::size_t magic = before.find("ZXF1");
	if (magic != std::string::npos && before.find_first_not_of(" \t\n\r\v\f") == magic) {
		// A tape file: its header's fields and the data behind it.
		std::string th = before.substr(magic + 4, 17);
		EXPECT_EQ(now.substr(15, 7), th.substr(0, 1) + th.substr(11, 6));
		EXPECT_EQ(data, before.substr(magic + 21, len));
	} else {
		EXPECT_EQ(data, before);	// the whole file, from its first byte
		// An answered program length lies within the data.
		if (now[15] == 0) {
			EXPECT_LE(le(now, 20, 2), len);
		}
	}
}

TEST(Property, RandomSources)
{
	const char *env = std::getenv("VELTROP_SEED");
	unsigned long long base = env != nullptr ? std::strtoull(env, nullptr, 0) : 20261222;
	std::string dir = scratch_dir();
	int converted = 0;
	for (unsigned i = 0; i < 300; i++) {
		unsigned long long seed = base + i;
		SCOPED_TRACE("VELTROP_SEED=" + std::to_string(seed));
		rng r(seed);
		std::string before = random_source(r);
		std::string answers = random_answers(r, before.size());
		write_file(dir + "/f", before);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = answers});
		std::string now = read_file(dir + "/f");
		ASSERT_TRUE(res.status == 0 || res.status == 1) << "signal " << res.signal;
		if (res.status == 0) {
			converted++;
			check_converted(now, before);
		} else {
			EXPECT_EQ(now, before);
			EXPECT_NE(res.err.find("error: "), std::string::npos) << res.err;
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		if (HasFailure())
			break;
	}
	// Both outcomes must be common, or the property says little.
	EXPECT_GT(converted, 50);
	EXPECT_LT(converted, 250);
	remove_tree(dir);
}

} // namespace
