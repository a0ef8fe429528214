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
#include "line.h"
#include "extract.h"
#include "platform.h"
#include "replace.h"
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
		shown = shown_text(rp_folder().shown, pf_is_terminal(2));
	return shown;
}

// The source from its first byte, or from its magic once white space ahead
// of it is dropped: as much as a tape file or the largest tape image can
// use, which is more than the longest headerless file, and one byte more,
// so that the end of a tape image of the largest size is seen, and a
// longer one told by its start. Pages that no file reaches cost nothing.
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

// The system's words for the error a step failed with.
static const char *why_text(const rp_result &r)
{
	return pf_error_text(r.error);
}

// A name in the folder of the file converted, as messages show it.
static const char *shown_in_folder(const char *name)
{
	static char path[8192];
	std::snprintf(path, sizeof path, "%s%s", rp_folder().prefix, name);
	return shown_text(path, pf_is_terminal(2));
}

// Writes the message, takes back what this run created, and exits; a
// temporary file that can't go is named.
[[noreturn]] __attribute__((format(printf_format, 1, 2))) static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	rp_result r = rp_abandon();
	if (r.why != rp_ok)
		std::fprintf(stderr, "error: the temporary file %s can't be removed: %s\n",
		    shown_in_folder(tempfile), why_text(r));
	std::exit(1);
}

// Who owns a file, as messages name them: a number is a uid or a gid.
static const char *owner_text(const pf_owner &o, const char *number_kind, char *buf,
    std::size_t n)
{
	if (o.name[0] != '\0')
		return o.name;
	std::snprintf(buf, n, "%s %lu", number_kind, o.number);
	return buf;
}

// Who owns the converted file when that is not who owned the source, as in
// "owned by uid 2002, not uid 2001 as before".
static const char *owner_change(const rp_kept &k)
{
	static char text[640];
	char a[200], b[200], c[200], d[200];
	const pf_kept &ids = k.ids;
	int n;
	if (!ids.owner && !ids.group)
		n = std::snprintf(text, sizeof text, "owned by %s and %s, not %s and %s as before",
		    owner_text(ids.owner_now, "uid", a, sizeof a),
		    owner_text(ids.group_now, "group", b, sizeof b),
		    owner_text(ids.owner_was, "uid", c, sizeof c),
		    owner_text(ids.group_was, "group", d, sizeof d));
	else if (!ids.owner)
		n = std::snprintf(text, sizeof text, "owned by %s, not %s as before",
		    owner_text(ids.owner_now, "uid", a, sizeof a),
		    owner_text(ids.owner_was, "uid", b, sizeof b));
	else
		n = std::snprintf(text, sizeof text, "owned by %s, not %s as before",
		    owner_text(ids.group_now, "group", a, sizeof a),
		    owner_text(ids.group_was, "group", b, sizeof b));
	std::size_t at = n > 0 ? static_cast<std::size_t>(n) : 0;
	if (k.refused || at >= sizeof text)
		return text;
	if (k.group_no_access)
		at += static_cast<std::size_t>(std::snprintf(text + at, sizeof text - at,
		    "; %s gets no access", owner_text(ids.group_now, "group", a, sizeof a)));
	if (k.setid_cleared && at < sizeof text)
		std::snprintf(text + at, sizeof text - at, "; the set-id bits are cleared");
	return text;
}

// What holds the temporary name and why this run can't clear it: the line
// after "couldn't write temporary file".
[[noreturn]] static void fail_held(const rp_result &r)
{
	const char *at = shown_in_folder(r.name);
	char who[200];
	switch (r.holder) {
	case holder_none:
		break;
	case holder_folder:
		fail("error: couldn't write temporary file\n%s is a folder, which is never "
		    "removed; remove it to convert in this folder\n", at);
	case holder_other_user:
		fail("error: couldn't write temporary file\n%s belongs to another user (%s), "
		    "whose files are never touched; ask them or an administrator to remove "
		    "it\n", at, owner_text(r.owner, "uid", who, sizeof who));
	case holder_just_made:
		fail("error: couldn't write temporary file\n%s was just made by another run; "
		    "try again when it is done\n", at);
	case holder_just_locked:
		fail("error: couldn't write temporary file\n%s was just locked by another "
		    "run; try again when it is done\n", at);
	case holder_still_locked:
		fail("error: couldn't write temporary file\n%s is still locked after %d s; "
		    "the lock may belong to a client that died while it converted, which the "
		    "server keeps until that client restarts and tells it so, or until the "
		    "server's administrator releases it; try again after that\n", at, r.seconds);
	case holder_being_written:
		fail("error: couldn't write temporary file\n%s is being written by another "
		    "run; try again when it is done\n", at);
	case holder_open_elsewhere:
		fail("error: couldn't write temporary file\n%s is open for writing by "
		    "another program; try again when it is done\n", at);
	case holder_other_mount:
		fail("error: couldn't write temporary file\n%s may be a run's work in "
		    "progress through another mount of this folder, which this file system "
		    "can't tell; remove it if no conversion is running there\n", at);
	case holder_in_use:
		fail("error: couldn't write temporary file\n%s is open in another run or "
		    "program; try again when it is done\n", at);
	case holder_cant_remove:
		fail("error: couldn't write temporary file\n%s is left by an earlier run and "
		    "can't be removed: %s\n", at, why_text(r));
	case holder_old_bytes:
		fail("error: couldn't write temporary file\n%s holds the old bytes of a file "
		    "whose conversion was cut short; rename it to keep them, or remove it\n",
		    at);
	}
	fail("error: couldn't write temporary file\ncan't write in the folder %s: %s\n",
	    shown_folder(), why_text(r));
}

// The message for a failed step of the replacement.
[[noreturn]] static void fail_file(const rp_result &r)
{
	const char *why = why_text(r);
	const char *folder = shown_folder();
	switch (r.why) {
	case rp_ok:
		break;
	case rp_open_failed:
		fail("%s: can't open %s\n\n%s\n", progname, source, why);
	case rp_source_busy:
		fail("error: %s is open for writing by another program; try again when it "
		    "is done\n", source);
	case rp_examine_failed:
		fail("error: can't examine %s: %s\n", source, why);
	case rp_not_regular:
		fail("error: %s is not a regular file\n", source);
	case rp_path_too_long:
		fail("error: the path %s is too long\n", source);
	case rp_folder_failed:
		fail("error: can't open the folder %s: %s\n", folder, why);
	case rp_is_tempfile:
		fail("error: %s is the temporary file %s; rename it first\n", source, r.name);
	case rp_read_failed:
		fail("error: can't read %s: %s\n", source, why);
	case rp_folder_fixed:
		fail("error: the folder %s lets no file be renamed or removed, so %s "
		    "can't be replaced there\n", folder, source);
	case rp_folder_sticky:
		fail("error: can't replace %s: %s\nthe folder %s is sticky, and %s belongs "
		    "to another user: only they, the folder's owner or root may replace it\n",
		    source, why, folder, source);
	case rp_lock_busy:
	case rp_lock_failed:
		fail("error: can't lock the folder %s: %s\n", folder, why);
	case rp_temp_failed:
		fail_held(r);
	case rp_write_failed:
	case rp_close_failed:
		fail("error: error in writing file\ncan't write in the folder %s: %s\n",
		    folder, why);
	case rp_owner_failed:
		fail("error: can't set the owner of %s: %s\n", tempfile, why);
	case rp_mode_failed:
		fail("error: can't set the permissions of %s: %s\n", tempfile, why);
	case rp_attrs_failed:
		fail("error: can't keep the extended attributes of %s: %s\n", source, why);
	case rp_sync_failed:
		fail("error: can't flush %s to disk: %s\n", tempfile, why);
	case rp_source_changed:
		fail("error: %s changed while it was being converted; it is left as "
		    "it now is\n", source);
	case rp_source_opened:
		fail("error: %s was opened for writing by another program while it was "
		    "being converted; it is left as it now is, try again when that program "
		    "is done\n", source);
	case rp_source_gone:
		fail("error: %s was removed or renamed while it was being converted; "
		    "nothing is put in its place\n", source);
	case rp_temp_replaced:
		fail("error: the temporary file %s was replaced by another program; "
		    "%s is left as it is\n", tempfile, source);
	case rp_close_source_failed:
		fail("error: can't close %s: %s\n", source, why);
	case rp_rename_failed:
		if (r.holder == holder_old_bytes) {
			// Each name from a buffer of its own.
			static char old_bytes[8192];
			std::snprintf(old_bytes, sizeof old_bytes, "%s", shown_in_folder(r.name));
			fail("error: can't replace %s: %s\nits old bytes are left in %s, and the "
			    "converted file in %s\n", source, why, old_bytes,
			    shown_in_folder(tempfile));
		}
		fail("error: can't replace %s: %s\n", source, why);
	case rp_swap_failed:
		fail("error: another program changed %s or %s while it was being "
		    "replaced; both are left as they now are\n", source,
		    shown_in_folder(tempfile));
	case rp_old_left:
		fail("error: %s is converted, but its old bytes are left in %s, which "
		    "can't be removed: %s\n", source, shown_in_folder(r.name), why);
	case rp_close_after_failed:
		fail("error: %s is converted, but it can't be closed: %s\n", source, why);
	case rp_folder_sync_failed:
		fail("error: %s is converted, but its folder %s can't be flushed "
		    "to disk: %s\n", source, folder, why);
	}
	fail("error: %s: unknown failure\n", source);
}

void rp_say_waiting()
{
	std::fprintf(stderr, "waiting for another conversion's %s in %s to finish\n", tempfile,
	    shown_folder());
}

static void check(const rp_result &r)
{
	if (r.why != rp_ok)
		fail_file(r);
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
	if (std::ferror(stderr) && !pf_stream_missing(2))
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
	    "Taking tapes apart:\n"
	    "  veltrop -x TAPE...  (or --extract TAPE...)\n"
	    "               makes each file of each TAP or TZX tape a +3 disk file\n"
	    "               beside it, a BASIC loader made to load its files from\n"
	    "               disk; the tapes stay as they are, and no file is ever\n"
	    "               replaced\n"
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

// Taking tapes apart: the option first, then one tape or more.
static bool is_extract(int argc, char **argv)
{
	return argc >= 2 && (std::strcmp(argv[1], "--extract") == 0 ||
	    std::strcmp(argv[1], "-x") == 0);
}

// Only the one argument alone can be an option, but for --extract and its
// tapes; anything else is a file.
static void options(int argc, char **argv)
{
	if (is_extract(argc, argv) && argc == 2)
		usage();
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
		std::size_t want = sizeof src - src_len, got;
		check(rp_read_source(src + src_len, want, got));
		src_len += got;
		if (got < want)
			src_end = true;	// a reading stops short only at the end
	}
}

// Drops the first n bytes of src and reads on behind them.
static void drop_src(std::size_t n)
{
	rp_dropped(src, n);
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
	if (src_dropped || !src_end || src_len != size) {
		rp_result r;
		r.why = rp_source_changed;
		fail_file(r);
	}

	rp_dialogue(true);
	int filetype = ask_filetype();
	if (filetype == -1 ||
	    make_tapeheader(static_cast<std::uint8_t>(filetype), tapeheader, source, size) == -1) {
		rp_abandon();
		std::exit(1);
	}
	rp_dialogue(false);
}

// The listing of a tape image's files, one line each, and the exit.
[[noreturn]] static void refuse_files(const tape_image &t, const char *kind)
{
	bool terminal = pf_is_terminal(2);
	std::fprintf(stderr, "error: %s is a %s file holding %zu files; only a tape "
	    "of one file can be converted, and veltrop --extract takes this one apart:\n",
	    source, kind, t.files);
	tape_cursor c{};
	tape_file f;
	while (tape_next_file(src, src_len, c, f)) {
		std::size_t h = f.header_at;
		char other[sizeof "type 255"];
		std::fprintf(stderr, "\t%-15s  ", type_name(src[h + th_type], other));
		put_shown(stderr, src + h + th_name, th_name_len, terminal);
		unsigned length = get16(src + h + th_length);
		std::fprintf(stderr, "  %5u %s\n", length, length == 1 ? "byte" : "bytes");
	}
	rp_abandon();
	std::exit(1);
}

const char *type_name(std::uint8_t type, char (&other)[sizeof "type 255"])
{
	switch (type) {
	case type_basic:	return "BASIC";
	case type_number_array:	return "Number array";
	case type_char_array:	return "Character array";
	case type_code:		return "CODE";
	default:
		std::snprintf(other, sizeof other, "type %u", type);
		return other;
	}
}

bool tape_reason_whole(const tape_image &t)
{
	switch (t.why) {
	case tape_version:
	case tape_too_long:
	case tape_header_cut:
	case tape_cut:
	case tape_past_end:
		return true;
	default:
		return false;
	}
}

bool put_tape_reason(std::FILE *out, const tape_image &t, const char *name, std::uint64_t size)
{
	const char *kind = t.format == tape_tzx ? "TZX" : "TAP";
	switch (t.why) {
	case tape_ok:
	case tape_files:
		return false;
	case tape_no_file:
		std::fprintf(out, "error: %s is a %s file holding no Spectrum file", name, kind);
		break;
	case tape_version:
		std::fprintf(out, "error: %s is a TZX file of version %u.%02u; only version 1 can "
		    "be read", name, t.major, t.minor);
		break;
	case tape_block_kind:
		std::fprintf(out, "error: %s is a TZX file with a %s block (0x%02x) at offset %zu: "
		    "a custom loader or a recording, not plain Spectrum files", name,
		    tzx_block_name(t.id), t.id, t.at);
		break;
	case tape_short:
		std::fprintf(out, "error: %s is a %s file whose block at offset %zu is too short "
		    "to hold a flag and a checksum", name, kind, t.at);
		break;
	case tape_checksum:
		std::fprintf(out, "error: %s is a %s file whose block at offset %zu fails its "
		    "checksum", name, kind, t.at);
		break;
	case tape_odd_block:
		std::fprintf(out, "error: %s is a %s file whose block at offset %zu (flag 0x%02x, "
		    "%zu bytes) is neither the header nor the data of a Spectrum file", name, kind,
		    t.at, t.flag, t.length);
		break;
	case tape_header_alone:
		std::fprintf(out, "error: %s is a %s file whose header at offset %zu has no data "
		    "block after it", name, kind, t.at);
		break;
	case tape_data_alone:
		std::fprintf(out, "error: %s is a %s file whose data block at offset %zu has no "
		    "header before it", name, kind, t.at);
		break;
	case tape_length:
		std::fprintf(out, "error: %s is a %s file whose header at offset %zu gives %zu "
		    "bytes of data, but the data block at offset %zu holds %zu", name, kind, t.at,
		    t.expected, t.data_at, t.length);
		break;
	case tape_too_long:
		std::fprintf(out, "error: %s is a %s file of %llu bytes; only tape images of up to "
		    "%zu bytes can be read", name, kind, static_cast<unsigned long long>(size),
		    tape_image_max);
		break;
	case tape_header_cut:
		std::fprintf(out, "error: %s is a TZX file whose header is cut short: it takes %zu "
		    "bytes, and the file holds %zu", name, tzx_header, t.left);
		break;
	case tape_cut:
	case tape_past_end:
		std::fprintf(out, "error: %s is a %s file whose block at offset %zu runs past the "
		    "end of the file: it takes %s%llu bytes, and %zu %s left", name, kind, t.at,
		    t.why == tape_cut ? "at least " : "", static_cast<unsigned long long>(t.need),
		    t.left, t.left == 1 ? "is" : "are");
		break;
	}
	return true;
}

// A tape image of one file gives its header here and where its data lies;
// one that can't be converted is refused. False when the source is no tape
// image, or is not all in src as it was when opened: only the whole file
// can be judged, or one longer than src, by its start, refused for that.
static bool read_tape(std::uint64_t size, std::size_t &data_at)
{
	bool whole = src_end && src_len == size;
	bool longer = !src_end && size > tape_image_max;
	if (src_dropped || !(whole || longer))
		return false;
	tape_image t = read_tape_image(src, src_len);
	if (t.why == tape_files)
		refuse_files(t, t.format == tape_tzx ? "TZX" : "TAP");
	if (put_tape_reason(stderr, t, source, size))
		fail("\n");
	if (t.verdict != tape_one_file)
		return false;
	std::memcpy(tapeheader.data(), src + t.header_at, th_size);
	data_at = t.data_at;
	return true;
}

int convert_main(int argc, char **argv)
{
	pf_start();
	// The report's buffer is the program's own, so that a run allocates
	// nothing; each line is flushed as it is written.
	static char report_buffer[BUFSIZ];
	std::setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);
	progname = shown_text(argv[0], pf_is_terminal(2));
	options(argc, argv);
	if (is_extract(argc, argv))
		return extract_main(argc - 2, argv + 2, progname);
	if (argc != 2)
		usage();
	source = shown_text(argv[1], pf_is_terminal(2));

	source_reported = shown_text(argv[1], pf_is_terminal(1));
	std::fputs("\nConverting file: ", stdout);
	std::fputs(source_reported, stdout);
	std::fputs("\n", stdout);
	check_stdout();

	std::uint64_t size;
	check(rp_open_source(argv[1], size));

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

	print_header(tapeheader, stderr, pf_is_terminal(2));
	unsigned source_len = make_header(tapeheader, plus3header);
	check_streams();

	// Another run in the folder, or any program holding its lock, is
	// waited for, but not without a word.
	rp_result r = rp_lock_folder(false);
	if (r.why == rp_lock_busy) {
		std::fprintf(stderr, "waiting for another conversion in %s to finish\n",
		    shown_folder());
		r = rp_lock_folder(true);
	}
	check(r);
	check(rp_make_tempfile());
	check(rp_write_tempfile(plus3header.data(), plus3header.size()));
	line l;
	l << "reading " << source_len << " bytes\n";
	put_line(l, stderr);
	if (src_len - data_at < source_len)
		fail("error: unexpected EOF reading data\n");
	check(rp_write_tempfile(src + data_at, source_len));
	rp_kept kept;
	r = rp_finish_tempfile(kept);
	if (r.why == rp_owner_failed && kept.refused)
		fail("error: can't set the owner of %s: %s\n%s would be %s; it is left as it "
		    "is\n", tempfile, why_text(r), source, owner_change(kept));
	check(r);
	check_streams();
	check(rp_commit(src, src_len));
	if (kept.changed)
		std::fprintf(stderr, "warning: %s is now %s\n", source, owner_change(kept));
	return 0;
}
