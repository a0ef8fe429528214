// SPDX-License-Identifier: MIT
// Bytes from outside the program (tape names, paths) as they are shown on a
// terminal: printable text as it is, anything else in a visible escaped
// form, so that no byte of a name can move the cursor, clear the screen or
// set the window title. Off a terminal the bytes go out as they are.
#ifndef VELTROP_SHOWN_H
#define VELTROP_SHOWN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// On a terminal, printable ASCII and well-formed UTF-8 of printable
// characters pass (invisible.h lists the characters that are not); a
// backslash is shown as \\ and every other byte as \xHH, two lower-case
// hex digits. No escaped form holds a line end, so a name stays on one
// line.

// Writes the n bytes to out, escaped when terminal is true.
void put_shown(std::FILE *out, const std::uint8_t *p, std::size_t n, bool terminal);

// The text s as put_shown writes it, as a string of its own. Off a
// terminal, or when nothing needs escaping, that is s itself; otherwise a
// copy from malloc that lives to the end of the run, or, should memory run
// out, a placeholder.
const char *shown_text(const char *s, bool terminal);

// The same for a line of text: its line end, if it has one, stays as it is.
const char *shown_line(const char *s, bool terminal);

#endif
