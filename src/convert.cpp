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

// The source from its first byte, or from its magic once white space ahead
// of it is dropped: as much as a tape file can use, which is more than the
// longest headerless file.
static std::uint8_t src[qav_data + th_max_length];
static std::size_t src_len;	// bytes in src
static bool src_end;		// nothing more to read
static bool src_dropped;	// src no longer starts at the first byte

[[noreturn]] static void usage()
{
	std::fputs("\nveltrop - qav tape file to Spectrum +3 converter\n", stderr);
	std::fputs("Usage: veltrop file\n", stderr);
	std::fputs("\nBy the veltrop developers; the file is converted in place.\n\n",
	    stderr);
	std::exit(1);
}

// Writes the message, takes back what this run created, and exits.
[[noreturn]] __attribute__((format(printf_format, 1, 2))) static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	fl_abandon();
	std::exit(1);
}

// The message for a failed file operation.
[[noreturn]] static void fail_file(fl_status st)
{
	const char *why = fl_error_text();
	const char *folder = shown_text(fl_folder(), fl_is_terminal(2));
	switch (st) {
	case fl_ok:
		break;
	case fl_open_failed:
		fail("%s: can't open %s\n\n", progname, source);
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
	case fl_lock_failed:
		fail("error: can't lock the folder %s: %s\n", folder, why);
	case fl_temp_failed:
		fail("error: couldn't write temporary file\n%s",
		    shown_line(fl_temp_holder(), fl_is_terminal(2)));
	case fl_write_failed:
	case fl_close_failed:
		fail("error: error in writing file\n");
	case fl_owner_failed:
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
	case fl_folder_sync_failed:
		fail("error: %s is converted, but its folder %s can't be flushed "
		    "to disk: %s\n", source, folder, why);
	}
	fail("error: %s: unknown failure\n", source);
}

void fl_say_waiting()
{
	std::fprintf(stderr, "waiting for another conversion's %s in %s to finish\n", tempfile,
	    shown_text(fl_folder(), fl_is_terminal(2)));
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
	std::memmove(src, src + n, src_len - n);
	src_len -= n;
	src_dropped = true;
	fill_src();
}

// Tells whether the first token, at most four characters after white
// space, is the magic. For a tape file src then starts at the magic.
static bool find_magic()
{
	fill_src();
	std::size_t k = 0;
	for (;;) {
		while (k < src_len && is_space(src[k]))
			k++;
		if (k < src_len || src_end)
			break;
		drop_src(k);	// white space all through; read on
		k = 0;
	}
	if (src_len - k < sizeof QAVID || std::memcmp(src + k, QAVID, sizeof QAVID) != 0)
		return false;
	if (k > 0)
		drop_src(k);
	return true;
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

int convert_main(int argc, char **argv)
{
	fl_start();
	progname = shown_text(argv[0], fl_is_terminal(2));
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
	} else {
		ask_header(size);
	}

	print_header(tapeheader, stderr, fl_is_terminal(2));
	unsigned source_len = make_header(tapeheader, plus3header);
	check_stdout();

	check(fl_make_tempfile());
	check(fl_write_tempfile(plus3header.data(), plus3header.size()));
	std::fprintf(stderr, "reading %u bytes\n", source_len);
	if (src_len - data_at < source_len)
		fail("error: unexpected EOF reading data\n");
	check(fl_write_tempfile(src + data_at, source_len));
	check(fl_finish_tempfile());
	check(fl_commit());
	return 0;
}
