// SPDX-License-Identifier: MIT
// Tape images, the files that emulators and Spectrum tools keep tapes in:
// TAP, and the block table of TZX. A reader over the bytes of a whole file
// that tells whether they are a tape image, and if so whether it holds one
// Spectrum file, a header and its data, that can be converted as it is;
// and the same reading, block by block and file by file, for taking a tape
// of several files apart.
#ifndef VELTROP_TAPE_IMAGE_H
#define VELTROP_TAPE_IMAGE_H

#include <cstddef>
#include <cstdint>

// A TAP file is a chain of blocks and nothing else:
//
//	offset	size	content
//	0	2	n, the length of what follows
//	2	1	flag: 0x00 header, 0xff data
//	3	n - 2	payload
//	n + 1	1	checksum: the XOR of the flag and the payload
//
// A block of n = 0 is empty, as some tools write at a tape's end; it is
// passed over. One of n = 1 is too short to hold a flag and a checksum.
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
// A data block of n = 0 is empty here too. The information blocks (pause,
// group start and end, stop the tape in 48K mode, signal level, text,
// message, archive, hardware and custom information, glue) only describe
// the tape, or how to play it, and are passed over; any other kind means a
// custom loader or a recording.
//
// One Spectrum file is a header block, flag 0x00 and the 17-byte tape
// header as its payload, followed by its data block, flag 0xff, whose
// payload is as long as the header's length field says. Empty and
// information blocks may lie between them.
constexpr std::size_t tap_length = 2;		// the length field before each block
constexpr std::size_t tzx_header = 10;
constexpr std::size_t tzx_major = 8;
constexpr std::size_t tzx_minor = 9;
constexpr std::uint8_t tape_flag_header = 0x00;
constexpr std::uint8_t tape_flag_data = 0xff;

// The largest tape image that is read. A tape of plain files takes far
// less than this: a 128K game of several files, each at most 65535 bytes
// (65558 as a TAP block pair), with its loader and screen, stays below
// 300 KB; the rest leaves room for the information blocks that archives
// add, an inlay picture or a long text in a custom information block
// among them. The buffer that holds it is static, so its pages cost
// nothing until a file fills them. A longer tape image is refused for its
// length, never taken for a headerless file.
constexpr std::size_t tape_image_max = 1048576;

enum tape_format : std::uint8_t {
	tape_tap,
	tape_tzx,
};

enum tape_verdict : std::uint8_t {
	tape_none,	// not a tape image: see read_tape_image
	tape_one_file,	// one Spectrum file, header and data
	tape_refused,	// a tape image that can't be converted; see tape_why
};

enum tape_why : std::uint8_t {
	tape_ok,
	tape_files,		// more than one file, and nothing else but empty
				// and information blocks: tape_next_file lists them
	tape_no_file,		// no data block at all
	tape_version,		// a TZX major version other than 1
	tape_block_kind,	// a TZX block that is no plain data: id, at
	tape_short,		// a data block of one byte, too short for a flag
				// and a checksum: at
	tape_checksum,		// a data block whose checksum fails: at
	tape_odd_block,		// a block neither header nor data: at, flag, length
	tape_header_alone,	// a header with no data block after it: at
	tape_data_alone,	// a data block with no header before it: at
	tape_length,		// a data block of another length than its header
				// says: at (the header), data_at, length, expected
	tape_too_long,		// longer than tape_image_max
	tape_header_cut,	// a TZX file cut short in its header: left, the
				// bytes there are
	tape_cut,		// a block cut short before its length is known:
				// at, need (at least), left
	tape_past_end,		// a block that runs past the end: at, need, left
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
	std::uint64_t need;	// tape_cut, tape_past_end: the bytes the block takes
				// from its offset on
	std::size_t left;	// tape_cut, tape_past_end: the bytes from its offset
				// to the end; tape_header_cut: the file's length
	std::uint8_t id;	// tape_block_kind: the TZX block's id
	std::uint8_t flag;	// tape_odd_block: the block's flag
	std::uint8_t major;	// tape_version
	std::uint8_t minor;
};

// Reads the n bytes at buf, which must be a whole file from its first
// byte; n of more than tape_image_max says that buf holds only the start
// of a file longer than that, which is then looked at only to tell whether
// it is a tape image, refused as tape_too_long.
//
// A file is a tape image when it begins with the TZX signature, or when
// its first block that is not empty is the header block of a Spectrum file
// (length 19, flag 0x00, the checksum right): such a file whose blocks do
// not fill it exactly is damaged, and refused as tape_header_cut, tape_cut
// or tape_past_end. Any other file is a tape image only when it is a chain
// of TAP blocks exactly, not all of them empty and none of one byte; short
// of that it only looks like the start of one, and is tape_none.
//
// Reasons are tried in this order: the length, the TZX header, the blocks
// filling the file, the first block of a kind that is no plain data, then
// the data blocks in turn, each as the first reason it gives.
tape_image read_tape_image(const std::uint8_t *buf, std::size_t n);

// Taking a tape apart. A tape can be, file by file, when read_tape_image
// finds it tape_one_file or refuses it as tape_files: then every block is
// part of a file, empty or an information block. tape_can_take_apart says
// so. Any other tape holds something that is no plain file, or no file at
// all; tape_next_block's listing tells, block by block, what.
inline bool tape_can_take_apart(const tape_image &t)
{
	return t.verdict == tape_one_file || (t.verdict == tape_refused && t.why == tape_files);
}

// Where the iterators below stand. Start each walk from tape_cursor{}.
struct tape_cursor {
	std::size_t at;		// the next block, 0 before the first
	std::size_t data;	// the block that the last header's data is, + 1; 0 for none
	std::size_t expected;	// what that header says its data holds
	std::size_t header_at;	// tape_next_file: the tape header waiting for its data
};

// What a block of a tape is, in a listing.
enum tape_block_class : std::uint8_t {
	tape_block_header,	// a file's header; the next data-carrying block,
				// tape_block_data or tape_block_length, is its data
	tape_block_data,	// the data of the header before it
	tape_block_length,	// the data of the header before it, of another
				// length than the header says
	tape_block_lone_header,	// a header with no data after it
	tape_block_headerless,	// data with no header before it, as a custom
				// loader's blocks are, of any flag
	tape_block_checksum,	// a data-carrying block whose checksum fails
	tape_block_short,	// a data-carrying block of one byte: a flag alone
	tape_block_empty,	// a data-carrying block of no bytes
	tape_block_info,	// a TZX information block: id says which
	tape_block_other,	// a TZX block of another kind, no plain data: id
};

struct tape_block {
	std::size_t at;		// the block's offset: its TAP length field, its TZX id
	tape_block_class kind;
	std::uint8_t id;	// the TZX id; 0x10, standard speed, for a TAP block
	std::uint8_t flag;	// data-carrying blocks of a byte or more: the flag
	std::size_t payload_at;	// data-carrying blocks of two bytes or more: the
				// payload, behind the flag; for a header, the
				// 17-byte tape header
	std::size_t length;	// data-carrying blocks: the payload's length, the
				// flag and checksum not counted (0 for empty and
				// short ones); other blocks: the whole block's
	std::size_t expected;	// tape_block_data, tape_block_length: what the
				// header before it says
};

// The blocks of the tape image of n bytes at buf, in turn: each call sets
// b to the next and returns true, or returns false after the last. The
// walk stops where the blocks stop filling the file, and TZX blocks are
// read only for a major version of 1: read_tape_image says whether they do.
bool tape_next_block(const std::uint8_t *buf, std::size_t n, tape_cursor &c, tape_block &b);

// One Spectrum file of a tape: its 17-byte tape header, and its data.
struct tape_file {
	std::size_t header_at;
	std::size_t data_at;
	std::size_t length;	// the data's, which is what the header says
};

// The Spectrum files of the tape image of n bytes at buf, in turn: each
// call sets f to the next file, a header block and its data block as
// tape_next_block pairs them, and returns true, or returns false after the
// last. read_tape_image takes a tape of one file from the same listing,
// so that a file taken apart from a tape is byte for byte what converting
// that tape alone gives. On a tape that can't be taken apart it gives only the whole files.
bool tape_next_file(const std::uint8_t *buf, std::size_t n, tape_cursor &c, tape_file &f);

// The name of a TZX block's kind, as messages show it.
const char *tzx_block_name(std::uint8_t id);

#endif
