// SPDX-License-Identifier: MIT
// Names for +3 disk files made from the files of a tape: from the tape
// header's 10-byte name, in a form that a +3 and cpmcp take as it is, and
// distinct from every name given before in the same run.
#ifndef VELTROP_DISK_NAME_H
#define VELTROP_DISK_NAME_H

#include <array>
#include <cstddef>
#include <cstdint>

// A disk name is 1 to 8 name characters, then optionally a dot and 1 to 3
// more, the extension. The name characters are the lower-case letters a-z
// and the digits 0-9, nothing else:
//
// - CP/M and +3DOS refuse the space and take some punctuation as
//   delimiters or wild cards (< > . , ; : = ? * [ ] among them); cpmtools
//   reads * ? [ ] as patterns; a shell, which the names pass through on
//   their way to cpmcp, reads $ & | ! ( ) ' and more. Letters and digits
//   are the one set that every one of them takes as it is.
// - A +3 folds a name to upper case and the host keeps it in lower case,
//   as cpmcp writes it back; so a letter of either case is the same letter.
// - A name ends up between quotes in a BASIC LOAD statement, so it can never
//   hold a quote, nor a byte that BASIC reads as a keyword or a control code.
//
// The bases con, prn, aux, nul, com0-com9 and lpt0-lpt9 are devices on
// Windows, with any extension, where writing to one would lose the file;
// no name made here is one of them.
constexpr std::size_t disk_name_base = 8;
constexpr std::size_t disk_name_ext = 3;
constexpr std::size_t disk_name_max = disk_name_base + 1 + disk_name_ext;

// A name as text, "base" or "base.ext", ended by a zero byte.
using disk_name = std::array<char, disk_name_max + 1>;

enum disk_name_status : std::uint8_t {
	disk_name_made,
	disk_name_none,	// no name: the place is 0 or has more than 8 digits, or
			// every numbered form of the name is given already
};

enum disk_name_from : std::uint8_t {
	disk_name_tape,		// the tape name, folded to lower case, perhaps cut
	disk_name_empty,	// the tape name holds no name character
	disk_name_device,	// the tape name is a Windows device's
};

struct disk_name_result {
	disk_name_status status;
	disk_name_from from;	// disk_name_empty and disk_name_device: the name
				// comes from the tape's file name and the place
	bool cut;		// disk_name_tape: characters were dropped or cut off,
				// besides the trailing blanks and the case
	bool numbered;		// a number was put at the end of the base, since
				// the name was given already
};

// Makes the disk name of a file of a tape.
//
// tape_name points at the 10 name bytes of the file's tape header. They are
// read as the Spectrum prints them: a colour code (0x10-0x15) and the byte
// after it, and AT and TAB (0x16, 0x17) and the two after them, are no
// part of the name; nor are the other control codes, the block graphics,
// the user-defined graphics, the keyword tokens (0x80-0xff) and any
// character outside the set above. Capital letters become small ones.
//
// The extension is what follows the name's last dot that has a name
// character before it and one after it; every other dot is dropped. The
// base keeps its first 8 characters, the extension its first 3.
//
// A tape name that leaves no name character, or whose base is a Windows
// device, gives way to the tape's file name and the file's place on the
// tape: tape_path's last component (after the last / or \), without its
// extension (from its last dot, unless that dot begins the component),
// read by the same rules and cut so that the place's digits fit behind it
// within 8 characters, then the place (1-based); "tape" stands in for a
// file name that leaves nothing. tape_path may be null.
//
// The name must differ from each of the n names at given, the names made
// before in this run, and from tape_path's last component itself, since
// the disk file is written beside the tape; case does not count. The first
// file to ask for a name keeps it as it is; a later one gets the lowest
// number from 2 up, put at the end of the base (cut to make room), that
// makes it new: "game", "game2", "game3"; "manicmin", "manicmi2". A name
// from the file name keeps its place, and the number goes behind it:
// "game3", "game32". A name made is not added to given: the caller keeps
// the list, and adds it.
disk_name_result make_disk_name(const std::uint8_t *tape_name, const char *tape_path,
    std::size_t place, const disk_name *given, std::size_t n, disk_name &out);

// True when the n bytes at s are a name that make_disk_name could make:
// the form above, in lower case, not a device's.
bool is_disk_name(const char *s, std::size_t n);

// The same for a disk_name: its text up to the zero byte, which must be
// there.
bool is_disk_name(const disk_name &name);

#endif
