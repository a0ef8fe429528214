// SPDX-License-Identifier: MIT
// One conversion of one file, from the command line to the exit status.
#ifndef VELTROP_CONVERT_H
#define VELTROP_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

int convert_main(int argc, char **argv);

enum magic_answer {
	magic_found,
	magic_absent,
	magic_undecided,	// too few bytes yet, and more may come
};

// The magic test on the n bytes at p, the source's bytes as far as they are
// read, from its first byte or from where white space ahead of them was
// dropped; end is true when the source has no more. White space is skipped
// and at set to where the first token starts; the source is a tape file
// when the token's first four bytes are the magic "ZXF1". Undecided needs n
// of at least four, so that at is past the start: the bytes before at are
// dropped and the test made again on the bytes read on behind them.
magic_answer test_magic(const std::uint8_t *p, std::size_t n, bool end, std::size_t &at);

// The bytes of the source that a run holds at once.
extern const std::size_t source_buffer_size;

// The words for what a tape image is or holds, for the conversion and for
// taking tapes apart alike.
struct tape_image;

// A file's type as listings show it; other holds "type N" for one of no
// name.
const char *type_name(std::uint8_t type, char (&other)[sizeof "type 255"]);

// Writes why the tape image at name, of size bytes, can't be taken as it
// is: one sentence, without its line end. False when nothing is wrong with
// it but that it may hold several files.
bool put_tape_reason(std::FILE *out, const tape_image &t, const char *name, std::uint64_t size);

// Whether that reason is about the file as a whole, before its blocks can
// be walked (its version, its length, a block past its end).
bool tape_reason_whole(const tape_image &t);

#endif
