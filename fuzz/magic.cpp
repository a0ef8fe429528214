// SPDX-License-Identifier: MIT
// The magic test on a source read through a buffer of any size from 4 to
// 67 bytes, the first input byte choosing it: whatever the size, and
// wherever the buffer ends, the answer is the one the file's first token
// gives, and a tape file's bytes then start at its magic.
#include <cstdint>
#include <cstring>

#include "convert.h"
#include "model.h"

using model::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const std::size_t bufsize = 4 + data[0] % 64;
	const std::uint8_t *file = data + 1;
	const std::size_t n = size - 1;

	// White space, then the first four bytes of the token.
	std::size_t k = 0;
	while (k < n && model::blank(file[k]))
		k++;
	const bool tape = n - k >= 4 && std::memcmp(file + k, "ZXF1", 4) == 0;

	// All of the file at once.
	std::size_t at = 0;
	magic_answer whole = test_magic(file, n, true, at);
	check(whole != magic_undecided, "undecided at the end of the file");
	check((whole == magic_found) == tape, "answer on the whole file");
	check(at == k, "token's start in the whole file");

	// As the run reads it: fill the buffer, test, drop what the test is done
	// with, read on.
	std::uint8_t buf[67];
	std::size_t len = 0, taken = 0, dropped = 0;
	for (std::size_t round = 0;; round++) {
		check(round <= n, "no progress");
		std::size_t more = bufsize - len < n - taken ? bufsize - len : n - taken;
		std::memcpy(buf + len, file + taken, more);
		len += more;
		taken += more;
		bool end = taken == n;
		switch (test_magic(buf, len, end, at)) {
		case magic_found:
			check(tape, "magic found where there is none");
			check(dropped + at == k, "magic found elsewhere");
			check(len - at >= 4 && std::memcmp(buf + at, "ZXF1", 4) == 0,
			    "magic not at its place");
			return 0;
		case magic_absent:
			check(!tape, "magic missed");
			return 0;
		case magic_undecided:
			check(!end, "undecided at the end of the file");
			check(len == bufsize, "undecided with room in the buffer");
			check(at > 0 && at <= len, "undecided without anything to drop");
			for (std::size_t i = 0; i < at; i++)
				check(model::blank(buf[i]), "dropped more than white space");
			std::memmove(buf, buf + at, len - at);
			len -= at;
			dropped += at;
			break;
		}
	}
}
