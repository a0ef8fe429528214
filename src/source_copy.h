// SPDX-License-Identifier: MIT
// What the run read of the source and no longer holds itself (the white
// space it drops before a tape file's magic), kept by the file layer so
// that the source can be read once more just before it is replaced and
// every byte read compared: a file system whose times are coarse (a second
// or two) would not show a rewrite of the same size made within that time.
// The rest the run still holds, and hands over for the comparison.
//
// The bytes are kept as they were for as far as the copy reaches, which is
// more than any real file has before its magic; any beyond it are kept as a
// digest.
#ifndef VELTROP_SOURCE_COPY_H
#define VELTROP_SOURCE_COPY_H

#include <cstddef>
#include <cstdint>

// Adds the next n bytes read.
void sc_add(const std::uint8_t *p, std::size_t n);

// How many bytes were read in all.
std::uint64_t sc_length();

// Compares the next n bytes of a second reading from the start; false
// once they differ from the first.
void sc_start_compare();
bool sc_compare(const std::uint8_t *p, std::size_t n);

// Whether the second reading, now complete, held the same bytes.
bool sc_same();

#endif
