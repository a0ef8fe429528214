// SPDX-License-Identifier: MIT
// BASIC loaders made to load from disk. A tape's loader loads the files
// after it by an empty name, LOAD "" CODE and the like, which a +3 cannot
// do from disk. Here each empty name becomes the disk name of the file the
// statement would have loaded from the tape, so that the program, copied to
// a disk with those files, loads them from there.
#ifndef VELTROP_BASIC_LOADER_H
#define VELTROP_BASIC_LOADER_H

#include <cstddef>
#include <cstdint>

#include "disk_name.h"
#include "tape_header.h"

// A BASIC program's data is its lines, then its variables; the tape
// header's param2 is the program's length, where the variables begin. A
// line, with 16-bit values unsigned:
//
//	offset	size	content
//	0	2	line number, high byte first
//	2	2	n, the length of the rest, low byte first
//	4	n	the line's text, its last byte 0x0d
constexpr std::size_t bl_number = 0;
constexpr std::size_t bl_length = 2;
constexpr std::size_t bl_text = 4;

// Bytes of the text. Keywords are one byte each. A number is written out
// in digits and followed by 0x0e and its value in 5 bytes, which may be
// anything. Text between quotes, a quote doubled standing for one, and all
// after REM to the line's end, is no code. Statements are separated by ':'
// outside quotes, and one begins after THEN. Control codes are skipped as
// the ROM skips them between tokens: INK to OVER (0x10-0x15) with the byte
// after them, AT and TAB (0x16, 0x17) with the two after them.
constexpr std::uint8_t bas_enter = 0x0d;
constexpr std::uint8_t bas_number = 0x0e;
constexpr std::size_t bas_number_len = 5;
constexpr std::uint8_t bas_quote = 0x22;
constexpr std::uint8_t bas_colon = 0x3a;
constexpr std::uint8_t bas_screen = 0xaa;	// SCREEN$
constexpr std::uint8_t bas_code = 0xaf;
constexpr std::uint8_t bas_then = 0xcb;
constexpr std::uint8_t bas_merge = 0xd5;
constexpr std::uint8_t bas_verify = 0xd6;
constexpr std::uint8_t bas_data = 0xe4;
constexpr std::uint8_t bas_rem = 0xea;
constexpr std::uint8_t bas_load = 0xef;

// A file that follows the program on the tape.
struct loader_file {
	std::uint8_t type;		// its tape header's type
	std::uint8_t tape_name[th_name_len];
	disk_name name;			// the name it gets on disk
};

// One LOAD given a name.
struct loader_change {
	unsigned line;		// the line's number
	std::size_t line_at;	// the line's offset in the program as it was
	std::size_t at;		// the offset of the empty name's closing quote
				// there, before which the name goes
	std::size_t file;	// the file it loads, an index into files
};

enum loader_status : std::uint8_t {
	loader_rewritten,	// changes lists every LOAD given a name
	loader_no_load,		// no LOAD by an empty name: nothing to do
	loader_not_basic,	// the header is no BASIC program's of the data:
				// its type is not 0, its length is not the data's,
				// or its program length is longer
	loader_malformed,	// a line that can't be read as BASIC: line, at, bad
	loader_no_file,		// a LOAD "" with no file left on the tape: line,
				// at, wanted
	loader_wrong_kind,	// a LOAD "" whose next file is of another type:
				// line, at, wanted, found, file
	loader_lost,		// a LOAD "" after a statement that loses the
				// place on the tape: line, at, lost, lost_line
	loader_too_long,	// the data would pass 65535 bytes: length
	loader_bad_name,	// the disk name of file is none make_disk_name makes
	loader_no_room,		// out or changes has too little room
};

enum loader_bad : std::uint8_t {
	loader_bad_none,
	loader_line_cut,	// fewer than 4 bytes left for the line's number and
				// length before the program's end
	loader_past_end,	// the line runs past the program's end
	loader_no_enter,	// the line is empty or does not end in 0x0d
	loader_value_cut,	// a number's 5 bytes, or a control code's values,
				// run into the line's end
};

// What loses the place on the tape, so that a later LOAD "" can't be told
// which file it would load.
enum loader_lost_why : std::uint8_t {
	loader_lost_none,
	loader_lost_expression,	// a LOAD whose name is no plain string, such as
				// a variable, an expression, a string not closed
	loader_lost_not_found,	// a LOAD by a name that no file left on the tape
				// has, of its kind
	loader_lost_odd_load,	// a LOAD whose kind can't be read (DATA without
				// an array's name)
	loader_lost_merge,	// MERGE or VERIFY, which read the tape too
};

struct loader_result {
	loader_status status;
	loader_bad bad;			// loader_malformed
	loader_lost_why lost;		// loader_lost
	unsigned line;			// the line's number
	std::size_t at;			// the line's offset in the program
	unsigned lost_line;		// loader_lost: the line that lost the place
	std::uint8_t wanted;		// the type the LOAD "" loads
	std::uint8_t found;		// loader_wrong_kind: the type of the next file
	std::size_t file;		// loader_wrong_kind, loader_bad_name: the file
	std::size_t changes;		// loader_rewritten: entries filled in changes
	std::size_t length;		// loader_rewritten, loader_too_long: the new
					// data length
	std::size_t program;		// loader_rewritten: the new program length
};

// Rewrites a BASIC program so that its LOADs by an empty name load from
// disk. header is the program's tape header, data its n bytes of data;
// files are the n_files files after it on the tape, in tape order.
//
// The LOADs by an empty name, in program order, take those files one by
// one, each the next file, which must be of the kind it loads: LOAD ""
// a program (type 0), LOAD "" CODE and LOAD "" SCREEN$ a CODE file (3),
// LOAD "" DATA a() a number array (1), LOAD "" DATA a$() a character array
// (2). Each gets the file's disk name between its quotes. Files left over
// at the end are fine: the program may never load them. A LOAD counts at
// the start of a statement only (a line's start, after ':' or THEN):
// anywhere else the ROM stops at it with an error.
//
// A LOAD by a name is left as it is, since its name is no empty one, but
// on a tape it reads on to the file of that name and kind, so the next
// LOAD "" takes the file after that one. A LOAD whose name isn't a string
// literal, or whose name is no file left on the tape, and a MERGE or a
// VERIFY, lose the place: if a LOAD "" follows, nothing is rewritten.
//
// On loader_rewritten, out holds the result's length bytes of new data
// (the lines with the names in, each line's length made right, then the
// variables as they were), out_header the header with the new length and
// program length, and changes the result's changes LOADs given a name, in
// program order. out needs room for the new data (65535 bytes always
// suffice), changes for one entry a LOAD (n_files entries always suffice).
// Otherwise out and out_header are untouched (changes may hold the LOADs
// read before the refusal), and the program is to be kept as it is: the
// result says why.
loader_result rewrite_loader(const tape_header &header, const std::uint8_t *data, std::size_t n,
    const loader_file *files, std::size_t n_files, std::uint8_t *out, std::size_t out_room,
    tape_header &out_header, loader_change *changes, std::size_t changes_room);

#endif
