// SPDX-License-Identifier: MIT
// Tape images, the files that emulators and Spectrum tools keep tapes in:
// TAP, and the block table of TZX. A reader over the bytes of a whole file
// that tells whether they are a tape image, and if so whether it holds one
// Spectrum file, a header and its data, that can be converted as it is.
#ifndef VELTROP_TAPE_IMAGE_H
#define VELTROP_TAPE_IMAGE_H

#include <cstddef>
#include <cstdint>

// A TAP file is a chain of blocks and nothing else:
//
//	offset	size	content
//	0	2	n, the length of what follows, at least 2
//	2	1	flag: 0x00 header, 0xff data
//	3	n - 2	payload
//	n + 1	1	checksum: the XOR of the flag and the payload
//
// A TZX file is a 10-byte header, "ZXTape!", 0x1a, the major and the minor
// version, then blocks, each an id byte and a body whose length the id
// gives. The data blocks hold a flag, a payload and a checksum as above:
//
//	id	body
//	0x10	pause 2, n 2, then n bytes			standard speed
//	0x11	timings 15, n 3, then n bytes			turbo speed
//	0x14	timings 7, n 3, then n bytes			pure data
//
// One Spectrum file is a header block, flag 0x00 and the 17-byte tape
// header as its payload, followed by its data block, flag 0xff, whose
// payload is as long as the header's length field says.
constexpr std::size_t tap_length = 2;		// the length field before each block
constexpr std::size_t tzx_header = 10;
constexpr std::size_t tzx_major = 8;
constexpr std::size_t tzx_minor = 9;
constexpr std::uint8_t tape_flag_header = 0x00;
constexpr std::uint8_t tape_flag_data = 0xff;

// The largest tape image that is read whole. One file of the most data a
// header can give, 65535 bytes, takes 65590 bytes as a TZX file: its
// header of 10, a header block of 24 and a turbo block of 65556. A TAP
// file of one file is at most 65558 bytes, since a block's length field
// counts its flag and checksum too. The rest leaves as much again for the
// information blocks around the file, more than the largest archive block
// (65538 bytes) takes. A longer file is not read as a tape image: as a
// headerless file it is then refused for its length.
constexpr std::size_t tape_image_max = 2 * 65536;

enum tape_format : std::uint8_t {
	tape_tap,
	tape_tzx,
};

enum tape_verdict : std::uint8_t {
	tape_none,	// not a tape image: the bytes are no whole TAP or TZX file
	tape_one_file,	// one Spectrum file, header and data
	tape_refused,	// a tape image that can't be converted; see tape_why
};

enum tape_why : std::uint8_t {
	tape_ok,
	tape_files,		// more than one file; tape_next_file lists them
	tape_no_file,		// no data block at all
	tape_version,		// a TZX major version other than 1
	tape_block_kind,	// a TZX block that is no plain data: id, at
	tape_short,		// a data block too short for a flag and checksum: at
	tape_checksum,		// a data block whose checksum fails: at
	tape_odd_block,		// a block neither header nor data: at, flag, length
	tape_header_alone,	// a header with no data block after it: at
	tape_data_alone,	// a data block with no header before it: at
	tape_length,		// a data block of another length than its header
				// says: at (the header), data_at, length, expected
};

struct tape_image {
	tape_verdict verdict;
	tape_format format;
	tape_why why;
	std::size_t header_at;	// one file: the tape header's 17 bytes
	std::size_t data_at;	// one file: its data; tape_length: the data block
	std::size_t length;	// one file: its data's length; tape_length, tape_odd_block:
				// the block's payload length
	std::size_t expected;	// tape_length: what the header says
	std::size_t at;		// refusals: the offset of the block they are about
	std::size_t files;	// tape_files: how many
	std::uint8_t id;	// tape_block_kind: the TZX block's id
	std::uint8_t flag;	// tape_odd_block: the block's flag
	std::uint8_t major;	// tape_version
	std::uint8_t minor;
};

// Reads the n bytes at buf, which must be a whole file from its first byte.
tape_image read_tape_image(const std::uint8_t *buf, std::size_t n);

// After tape_files: the headers of the files in turn. Start with at = 0;
// each call sets header to the next tape header's offset and returns
// true, or returns false after the last.
bool tape_next_file(const std::uint8_t *buf, std::size_t n, std::size_t &at,
    std::size_t &header);

// The name of a TZX block's kind, as messages show it.
const char *tzx_block_name(std::uint8_t id);

#endif
