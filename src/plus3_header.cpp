// SPDX-License-Identifier: MIT
#include "plus3_header.h"

#include <cstring>

#include "bytes.h"
#include "line.h"

// Makes and recognises +3DOS headers: make_header fills the caller's buffer from a tape header and
// stores the checksum last, and is_plus3_header recomputes it over a copy.
plus3_header plus3header;

// Signature, soft end of file, issue 1.
constexpr std::uint8_t p3prefix[p3_prefix_len] = {
	'P', 'L', 'U', 'S', '3', 'D', 'O', 'S', 0x1a, 0x01,
};

std::uint8_t plus3_checksum(const plus3_header &p3header)
{
	unsigned sum = 0;
	for (std::size_t i = 0; i < p3_checksum; i++)
		sum += p3header[i];
	return static_cast<std::uint8_t>(sum & 0xff);
}

unsigned make_header(const tape_header &header, plus3_header &p3header,
    std::FILE *out)
{
	unsigned length = get16(&header[th_length]);
	// The sum can pass 16 bits: 65535 data bytes give 65663.
	std::uint32_t totallength = length + p3_size;
	line l;
	l << "PLUS3DOS length = " << static_cast<unsigned long>(totallength) << "\n";

	// Clears whatever the buffer held, so that the version and bytes 22 to 126 count as zero in
	// the checksum.
	p3header.fill(0);
	std::memcpy(&p3header[p3_prefix], p3prefix, p3_prefix_len);
	put32(&p3header[p3_total], totallength);
	p3header[p3_basic] = header[th_type];
	std::memcpy(&p3header[p3_basic + 1], &header[th_length], p3_basic_len - 1);

	std::uint8_t chksum = plus3_checksum(p3header);
	l << "PLUS3DOS checksum byte = " << static_cast<unsigned>(chksum) << "\n";
	if (out != nullptr) {
		put_line(l, out);
		std::fflush(out);
	}
	p3header[p3_checksum] = chksum;

	return length;
}

bool is_plus3_header(const std::uint8_t *bytes, std::size_t n)
{
	// The size is tested first, so that neither the compare nor the copy reads past n; the issue
	// number is left out, so any issue passes.
	if (n < p3_size || std::memcmp(bytes, p3prefix, p3_soft_eof + 1) != 0)
		return false;
	plus3_header h;
	std::memcpy(h.data(), bytes, p3_size);
	return plus3_checksum(h) == h[p3_checksum];
}
