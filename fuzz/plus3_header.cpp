// SPDX-License-Identifier: MIT
// The +3DOS header built from any tape header, byte for byte, with its
// report lines; and the recognition of a +3DOS header at the start of any
// bytes: the signature, the soft end of file and a checksum that matches.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"
#include "plus3_header.h"
#include "tape_header.h"

using model::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	check(is_plus3_header(data, size) == model::plus3_header_at(data, size), "recognition");

	std::uint8_t th[th_size] = {};
	std::memcpy(th, data, size < th_size ? size : th_size);
	tape_header h;
	std::memcpy(h.data(), th, th_size);
	plus3_header p3;
	p3.fill(0x55);

	char *report = nullptr;
	std::size_t report_len = 0;
	std::FILE *out = open_memstream(&report, &report_len);
	check(out != nullptr, "no memory stream");
	unsigned length = make_header(h, p3, out);
	check(std::fclose(out) == 0, "memory stream");
	std::string said(report, report_len);
	std::free(report);

	model::fields f = model::tape_fields(th);
	std::string want = model::plus3(f);
	check(length == f.length, "data length");
	check(std::memcmp(p3.data(), want.data(), p3_size) == 0, "header bytes");
	char lines[96];
	std::snprintf(lines, sizeof lines, "PLUS3DOS length = %u\nPLUS3DOS checksum byte = %u\n",
	    f.length + 128, static_cast<unsigned>(static_cast<std::uint8_t>(want[127])));
	check(said == lines, "report lines");

	// What it builds it recognises. A changed byte of the signature or of
	// the soft end of file after it is no +3DOS header, even with the sum
	// made right; any other changed byte is one again once the sum is.
	check(is_plus3_header(p3.data(), p3_size), "own header not recognised");
	if (size > th_size) {
		std::size_t at = data[th_size] % p3_size;
		p3[at] = static_cast<std::uint8_t>(p3[at] + 1 + data[size - 1] % 255);
		check(!is_plus3_header(p3.data(), p3_size), "changed header recognised");
		if (at < p3_checksum) {
			unsigned sum = 0;
			for (std::size_t i = 0; i < p3_checksum; i++)
				sum += p3[i];
			p3[p3_checksum] = static_cast<std::uint8_t>(sum % 256);
			check(is_plus3_header(p3.data(), p3_size) == (at > p3_soft_eof),
			    "changed header with its sum made right");
		}
	}
	return 0;
}
