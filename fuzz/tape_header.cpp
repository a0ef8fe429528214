// SPDX-License-Identifier: MIT
// The tape header's display, of any 17 bytes, on a terminal or not: the
// name line, then the values the type shows, each in decimal from its two
// bytes, low first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "shown.h"
#include "tape_header.h"

using model::check;

// What the writer puts on a stream.
template <typename F> static std::string written(F write)
{
	char *buf = nullptr;
	std::size_t len = 0;
	std::FILE *f = open_memstream(&buf, &len);
	check(f != nullptr, "no memory stream");
	write(f);
	check(std::fclose(f) == 0, "memory stream");
	std::string s(buf, len);
	std::free(buf);
	return s;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < th_size + 1)
		return 0;
	const bool terminal = data[th_size] & 1;
	tape_header h;
	std::memcpy(h.data(), data, th_size);

	std::string name = written([&](std::FILE *f) { put_shown(f, data + 1, 10, terminal); });
	if (!terminal)
		check(name == std::string(reinterpret_cast<const char *>(data + 1), 10),
		    "name not as stored");
	std::string want = name + "\n";
	char line[128];
	unsigned length = model::le16(data + 11), p1 = model::le16(data + 13),
	    p2 = model::le16(data + 15);
	if (data[0] == 0) {
		std::snprintf(line, sizeof line, "BASIC\nLength: %u\nAUTO-Line: %u\nBAS-Length: %u\n",
		    length, p1, p2);
		want += line;
	} else if (data[0] == 3) {
		std::snprintf(line, sizeof line, "CODE\nLength: %u\nStart: %u\n", length, p1);
		want += line;
	}
	want += "\n";

	std::string got = written([&](std::FILE *f) { print_header(h, f, terminal); });
	check(got == want, "display");
	if (terminal) {
		// No byte of the name can reach the terminal as a control.
		for (std::size_t i = 0; i < name.size(); i++)
			check(static_cast<std::uint8_t>(name[i]) >= 0x20 && name[i] != 0x7f,
			    "control byte in the name on a terminal");
	}
	return 0;
}
