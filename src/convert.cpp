// SPDX-License-Identifier: MIT
// The conversion run. The source is read once, from the one file that was
// opened, and replaced only by renaming a complete, synced temporary file
// over it, so at every moment its path holds either the old bytes or the
// whole converted file.

#include "convert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "file_layer.h"
#include "plus3_header.h"
#include "shown.h"
#include "tape_header.h"
#include "tape_image.h"

// A QAV tape file, after optional white space:
//
//	offset	size	content
//	0	4	magic "ZXF1", not terminated
//	4	17	tape header
//	21	length	data block; anything behind it is ignored
constexpr char QAVID[4] = {'Z', 'X', 'F', '1'};
constexpr std::size_t qav_header = sizeof QAVID;
constexpr std::size_t qav_data = qav_header + th_size;

// MinGW checks formats as Microsoft's printf unless its own is in use.
#ifdef __MINGW_PRINTF_FORMAT
#define printf_format __MINGW_PRINTF_FORMAT
#else
#define printf_format printf
#endif

// Both as messages on standard error show them, escaped on a terminal, and
// the source as the report on standard output shows it.
static const char *progname;
static const char *source;
static const char *source_reported;

// The folder as messages on standard error show it, made once and kept for
// the rest of the run.
static const char *shown_folder()
{
	static const char *shown;
	if (shown == nullptr)
		shown = shown_text(fl_folder(), fl_is_terminal(2));
	return shown;
}

// The source from its first byte, or from its magic once white space ahead
// of it is dropped: as much as a tape file or the largest tape image can
// use, which is more than the longest headerless file, and one byte more,
// so that the end of a tape image of the largest size is seen.
static std::uint8_t src[(qav_data + th_max_length > tape_image_max ?
    qav_data + th_max_length : tape_image_max) + 1];
static std::size_t src_len;	// bytes in src
static bool src_end;		// nothing more to read
static bool src_dropped;	// src no longer starts at the first byte

// The release, from the build.
#ifndef VELTROP_VERSION
#error "the build passes in VELTROP_VERSION"
#endif

static void put_usage(std::FILE *out)
{
	std::fputs("\nveltrop - qav tape file to Spectrum +3 converter\n", out);
	std::fputs("Usage: veltrop file\n", out);
	std::fputs("\nBy the veltrop developers; the file is converted in place.\n\n", out);
}

// A wrong command line: the usage, and a failure.
[[noreturn]] static void usage()
{
	put_usage(stderr);
	std::exit(1);
}

// Writes the message, takes back what this run created, and exits; a
// temporary file that can't go is named.
[[noreturn]] __attribute__((format(printf_format, 1, 2))) static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	if (!fl_abandon())
		std::fprintf(stderr, "error: the temporary file %s can't be removed: %s\n",
		    shown_text(fl_temp_path(), fl_is_terminal(2)), fl_error_text());
	std::exit(1);
}

// The message for a failed file operation.
[[noreturn]] static void fail_file(fl_status st)
{
	const char *why = fl_error_text();
	const char *folder = shown_folder();
	const char *temp = shown_text(fl_temp_path(), fl_is_terminal(2));
	switch (st) {
	case fl_ok:
		break;
	case fl_open_failed:
		fail("%s: can't open %s\n\n%s\n", progname, source, why);
	case fl_source_busy:
		fail("error: %s is open for writing by another program; try again when it "
		    "is done\n", source);
	case fl_examine_failed:
		fail("error: can't examine %s: %s\n", source, why);
	case fl_not_regular:
		fail("error: %s is not a regular file\n", source);
	case fl_path_too_long:
		fail("error: the path %s is too long\n", source);
	case fl_folder_failed:
		fail("error: can't open the folder %s: %s\n", folder, why);
	case fl_is_tempfile:
		fail("error: %s is the temporary file %s; rename it first\n", source,
		    tempfile);
	case fl_read_failed:
		fail("error: can't read %s: %s\n", source, why);
	case fl_folder_fixed:
		fail("error: the folder %s lets no file be renamed or removed, so %s "
		    "can't be replaced there\n", folder, source);
	case fl_folder_sticky:
		fail("error: can't replace %s: %s\nthe folder %s is sticky, and %s belongs "
		    "to another user: only they, the folder's owner or root may replace it\n",
		    source, why, folder, source);
	case fl_lock_busy:
	case fl_lock_failed:
		fail("error: can't lock the folder %s: %s\n", folder, why);
	case fl_temp_failed:
		if (fl_temp_holder()[0] != '\0')
			fail("error: couldn't write temporary file\n%s",
			    shown_line(fl_temp_holder(), fl_is_terminal(2)));
		fail("error: couldn't write temporary file\ncan't write in the folder %s: "
		    "%s\n", folder, why);
	case fl_write_failed:
	case fl_close_failed:
		fail("error: error in writing file\ncan't write in the folder %s: %s\n",
		    folder, why);
	case fl_owner_failed:
		if (fl_owner_change()[0] != '\0')
			fail("error: can't set the owner of %s: %s\n%s would be %s; it is left "
			    "as it is\n", tempfile, why, source, fl_owner_change());
		fail("error: can't set the owner of %s: %s\n", tempfile, why);
	case fl_mode_failed:
		fail("error: can't set the permissions of %s: %s\n", tempfile, why);
	case fl_attrs_failed:
		fail("error: can't keep the extended attributes of %s: %s\n", source, why);
	case fl_sync_failed:
		fail("error: can't flush %s to disk: %s\n", tempfile, why);
	case fl_source_changed:
		fail("error: %s changed while it was being converted; it is left as "
		    "it now is\n", source);
	case fl_source_opened:
		fail("error: %s was opened for writing by another program while it was "
		    "being converted; it is left as it now is, try again when that program "
		    "is done\n", source);
	case fl_source_gone:
		fail("error: %s was removed or renamed while it was being converted; "
		    "nothing is put in its place\n", source);
	case fl_temp_replaced:
		fail("error: the temporary file %s was replaced by another program; "
		    "%s is left as it is\n", tempfile, source);
	case fl_close_source_failed:
		fail("error: can't close %s: %s\n", source, why);
	case fl_rename_failed:
		fail("error: can't replace %s: %s\n", source, why);
	case fl_swap_failed:
		fail("error: another program changed %s or %s while it was being "
		    "replaced; both are left as they now are\n", source, temp);
	case fl_old_left:
		fail("error: %s is converted, but its old bytes are left in %s, which "
		    "can't be removed: %s\n", source, temp, why);
	case fl_close_after_failed:
		fail("error: %s is converted, but it can't be closed: %s\n", source, why);
	case fl_folder_sync_failed:
		fail("error: %s is converted, but its folder %s can't be flushed "
		    "to disk: %s\n", source, folder, why);
	}
	fail("error: %s: unknown failure\n", source);
}

void fl_say_waiting()
{
	std::fprintf(stderr, "waiting for another conversion's %s in %s to finish\n", tempfile,
	    shown_folder());
}

static void check(fl_status st)
{
	if (st != fl_ok)
		fail_file(st);
}

static void check_stdout()
{
	if (std::fflush(stdout) == EOF || std::ferror(stdout))
		fail("error: can't write to standard output\n");
}

// Both streams, before anything is made and before the source is replaced:
// a run whose messages can't reach anyone (a reader gone, a full disk)
// fails like any other whose writes fail. One that it was started without
// is no reader gone.
static void check_streams()
{
	check_stdout();
	if (std::ferror(stderr) && !fl_stream_missing(2))
		fail("error: can't write to standard error\n");
}

// Asked for: the usage and the options, on standard output.
[[noreturn]] static void help()
{
	put_usage(stdout);
	std::fputs("Options, given alone:\n"
	    "  -h, --help   show this help and exit\n"
	    "  --version    show the version and exit\n"
	    "\n"
	    "To convert a file named like an option, give its path as ./--help.\n"
	    "The manual page, veltrop(1), tells the rest.\n", stdout);
	check_stdout();
	std::exit(0);
}

[[noreturn]] static void version()
{
	std::fputs("veltrop " VELTROP_VERSION "\n", stdout);
	check_stdout();
	std::exit(0);
}

// Only the one argument alone can be an option; anything else is a file.
static void options(int argc, char **argv)
{
	if (argc != 2)
		return;
	if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
		help();
	if (std::strcmp(argv[1], "--version") == 0)
		version();
}

// Reads on until src is full or the source ends.
static void fill_src()
{
	while (!src_end && src_len < sizeof src) {
		std::size_t got;
		check(fl_read_source(src + src_len, sizeof src - src_len, got));
		src_len += got;
		if (got == 0)
			src_end = true;
	}
}

// Drops the first n bytes of src and reads on behind them.
static void drop_src(std::size_t n)
{
	fl_dropped(src, n);
	std::memmove(src, src + n, src_len - n);
	src_len -= n;
	src_dropped = true;
	fill_src();
}

magic_answer test_magic(const std::uint8_t *p, std::size_t n, bool end, std::size_t &at)
{
	std::size_t k = 0;
	while (k < n && is_space(p[k]))
		k++;
	at = k;
	std::size_t have = n - k < sizeof QAVID ? n - k : sizeof QAVID;
	if (have > 0 && std::memcmp(p + k, QAVID, have) != 0)
		return magic_absent;
	if (have == sizeof QAVID)
		return magic_found;
	return end ? magic_absent : magic_undecided;
}

const std::size_t source_buffer_size = sizeof src;
static_assert(sizeof src >= sizeof QAVID, "the magic must fit the buffer");

// Tells whether the first token, at most four characters after white
// space, is the magic. For a tape file src then starts at the magic.
static bool find_magic()
{
	fill_src();
	for (;;) {
		std::size_t at;
		switch (test_magic(src, src_len, src_end, at)) {
		case magic_found:
			if (at > 0)
				drop_src(at);
			return true;
		case magic_absent:
			return false;
		case magic_undecided:
			// The buffer is full, so at is past its start: drop the
			// white space and read on behind the token's first bytes.
			drop_src(at);
			break;
		}
	}
}

// The headerless path: the whole file is the data, and its size, taken from
// the opened file, must fit the tape header.
static void ask_header(std::uint64_t size)
{
	// Converting a converted file again would bury its header in the data.
	if (is_plus3_header(src, src_len))
		fail("error: %s already has a +3DOS header\n", source);
	std::fprintf(stderr, "%s is not a QAV file\n", source);
	if (size > th_max_length)
		fail("error: %s is %llu bytes long; a Spectrum file holds at most %zu\n",
		    source, static_cast<unsigned long long>(size), th_max_length);
	// What was read must be the whole file, the size it had when opened.
	if (src_dropped || !src_end || src_len != size)
		fail_file(fl_source_changed);

	int filetype = ask_filetype();
	if (filetype == -1 ||
	    make_tapeheader(static_cast<std::uint8_t>(filetype), tapeheader, source, size) == -1) {
		fl_abandon();
		std::exit(1);
	}
}

// The listing of a tape image's files, one line each, and the exit.
[[noreturn]] static void refuse_files(const tape_image &t, const char *kind)
{
	bool terminal = fl_is_terminal(2);
	std::fprintf(stderr, "error: %s is a %s file holding %zu files; only a tape "
	    "of one file can be converted:\n", source, kind, t.files);
	std::size_t at = 0, h;
	while (tape_next_file(src, src_len, at, h)) {
		const char *type;
		char other[sizeof "type 255"];
		switch (src[h + th_type]) {
		case type_basic:	type = "BASIC"; break;
		case type_number_array:	type = "Number array"; break;
		case type_char_array:	type = "Character array"; break;
		case type_code:		type = "CODE"; break;
		default:
			std::snprintf(other, sizeof other, "type %u", src[h + th_type]);
			type = other;
			break;
		}
		std::fprintf(stderr, "\t%-15s  ", type);
		put_shown(stderr, src + h + th_name, th_name_len, terminal);
		unsigned length = get16(src + h + th_length);
		std::fprintf(stderr, "  %5u %s\n", length, length == 1 ? "byte" : "bytes");
	}
	fl_abandon();
	std::exit(1);
}

// A tape image of one file gives its header here and where its data lies;
// one that can't be converted is refused. False when the source is no tape
// image, or is not all in src as it was when opened: only the whole file
// can be judged.
static bool read_tape(std::uint64_t size, std::size_t &data_at)
{
	if (src_dropped || !src_end || src_len != size)
		return false;
	tape_image t = read_tape_image(src, src_len);
	const char *kind = t.format == tape_tzx ? "TZX" : "TAP";
	switch (t.why) {
	case tape_ok:
		break;
	case tape_files:
		refuse_files(t, kind);
	case tape_no_file:
		fail("error: %s is a %s file holding no Spectrum file\n", source, kind);
	case tape_version:
		fail("error: %s is a TZX file of version %u.%02u; only version 1 can be "
		    "read\n", source, t.major, t.minor);
	case tape_block_kind:
		fail("error: %s is a TZX file with a %s block (0x%02x) at offset %zu: a "
		    "custom loader or a recording, not plain Spectrum files\n", source,
		    tzx_block_name(t.id), t.id, t.at);
	case tape_short:
		fail("error: %s is a %s file whose block at offset %zu is too short to "
		    "hold a flag and a checksum\n", source, kind, t.at);
	case tape_checksum:
		fail("error: %s is a %s file whose block at offset %zu fails its "
		    "checksum\n", source, kind, t.at);
	case tape_odd_block:
		fail("error: %s is a %s file whose block at offset %zu (flag 0x%02x, %zu "
		    "bytes) is neither the header nor the data of a Spectrum file\n",
		    source, kind, t.at, t.flag, t.length);
	case tape_header_alone:
		fail("error: %s is a %s file whose header at offset %zu has no data "
		    "block after it\n", source, kind, t.at);
	case tape_data_alone:
		fail("error: %s is a %s file whose data block at offset %zu has no "
		    "header before it\n", source, kind, t.at);
	case tape_length:
		fail("error: %s is a %s file whose header at offset %zu gives %zu bytes "
		    "of data, but the data block at offset %zu holds %zu\n", source, kind,
		    t.at, t.expected, t.data_at, t.length);
	}
	if (t.verdict != tape_one_file)
		return false;
	std::memcpy(tapeheader.data(), src + t.header_at, th_size);
	data_at = t.data_at;
	return true;
}

int convert_main(int argc, char **argv)
{
	fl_start();
	progname = shown_text(argv[0], fl_is_terminal(2));
	options(argc, argv);
	if (argc != 2)
		usage();
	source = shown_text(argv[1], fl_is_terminal(2));

	source_reported = shown_text(argv[1], fl_is_terminal(1));
	std::printf("\nConverting file: %s\n", source_reported);
	check_stdout();

	std::uint64_t size;
	check(fl_open_source(argv[1], size));

	bool tape = find_magic();
	std::size_t data_at = 0;
	if (tape) {
		if (src_len < qav_data)
			fail("error: unexpected EOF\n");
		std::memcpy(tapeheader.data(), src + qav_header, th_size);
		data_at = qav_data;
	} else if (!read_tape(size, data_at)) {
		ask_header(size);
	}

	print_header(tapeheader, stderr, fl_is_terminal(2));
	unsigned source_len = make_header(tapeheader, plus3header);
	check_streams();

	// Another run in the folder, or any program holding its lock, is
	// waited for, but not without a word.
	fl_status st = fl_lock_folder(false);
	if (st == fl_lock_busy) {
		std::fprintf(stderr, "waiting for another conversion in %s to finish\n",
		    shown_folder());
		st = fl_lock_folder(true);
	}
	check(st);
	check(fl_make_tempfile());
	check(fl_write_tempfile(plus3header.data(), plus3header.size()));
	std::fprintf(stderr, "reading %u bytes\n", source_len);
	if (src_len - data_at < source_len)
		fail("error: unexpected EOF reading data\n");
	check(fl_write_tempfile(src + data_at, source_len));
	check(fl_finish_tempfile());
	check_streams();
	check(fl_commit(src, src_len));
	if (fl_owner_change()[0] != '\0')
		std::fprintf(stderr, "warning: %s is now %s\n", source, fl_owner_change());
	return 0;
}
