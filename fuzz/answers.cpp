// SPDX-License-Identifier: MIT
// The dialogue's reading of answers on any input stream. The first byte
// chooses what runs, the next three give a file size; the rest is the
// stream:
//
//	first byte % 3	0: read_number again and again to the end
//			1: the type menu, then the header for its answer
//			2: the header for the type first byte / 3, any byte
//
// Each value, each failure and where the stream is left must be what the
// model reads. The menu and the prompts go to standard error, closed for
// the fuzzer's runs:
//
// Options for scripts/fuzz: -close_fd_mask=2
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "model.h"
#include "tape_header.h"

using model::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	model::keep_report();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 4)
		return 0;
	const unsigned mode = data[0] % 3;
	const std::uint64_t file_size = data[1] + 256u * data[2] + 65536u * (data[3] & 1u);
	const std::string s(reinterpret_cast<const char *>(data + 4), size - 4);
	std::FILE *in = s.empty() ? std::fopen("/dev/null", "rb")
	    : fmemopen(const_cast<char *>(s.data()), s.size(), "rb");
	check(in != nullptr, "no input stream");
	std::size_t pos = 0;

	if (mode == 0) {
		for (int i = 0; i < 64; i++) {
			std::int32_t want = 0, got = 0;
			model::answer a = model::read_answer(s, pos, want);
			answer_status st = read_number(in, got);
			check(st == (a == model::number ? answer_number
			    : a == model::none ? answer_none : answer_too_long), "answer status");
			if (st == answer_too_long)
				break;
			if (st == answer_number)
				check(got == want, "answer value");
			check(std::ftell(in) == static_cast<long>(pos), "where the answer ends");
			if (pos == s.size())
				break;
		}
	} else {
		unsigned type = data[0] / 3;
		if (mode == 1) {
			int want = model::filetype(s, pos);
			int got = ask_filetype(in);
			check(got == want, "type");
			if (got == -1) {
				std::fclose(in);
				return 0;
			}
			check(std::ftell(in) == static_cast<long>(pos), "where the type's answer ends");
			type = static_cast<unsigned>(got);
		}
		tape_header h;
		h.fill(0xa5);
		model::fields f;
		bool ok = model::headerless_fields(type, file_size, s, pos, f);
		int got = make_tapeheader(static_cast<std::uint8_t>(type), h, "f", file_size, in);
		check((got == 0) == ok, "header made or not");
		if (ok) {
			check(model::tape_fields(h.data()).type == f.type &&
			    model::tape_fields(h.data()).length == f.length &&
			    model::tape_fields(h.data()).param1 == f.param1 &&
			    model::tape_fields(h.data()).param2 == f.param2, "header fields");
			for (std::size_t i = th_name; i < th_name + th_name_len; i++)
				check(h[i] == 0xa5, "name written");
			check(std::ftell(in) == static_cast<long>(pos), "where the answers end");
		}
	}
	std::fclose(in);
	return 0;
}
