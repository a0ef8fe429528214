// SPDX-License-Identifier: MIT
// The extraction run. Every tape is read once and judged whole before
// anything is written: a tape that holds anything but plain Spectrum files
// is refused with its blocks listed, and so is a name already taken. Then
// each file is written under a temporary name of its own, and all of them
// are put on the disk and given their names at once (replace.h), so that
// no name ever holds a part of a file and no file is ever replaced.

#include "extract.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basic_loader.h"
#include "convert.h"
#include "bytes.h"
#include "disk_name.h"
#include "platform.h"
#include "plus3_header.h"
#include "replace.h"
#include "shown.h"
#include "tape_header.h"
#include "tape_image.h"

// MinGW checks formats as Microsoft's printf unless its own is in use.
#ifdef __MINGW_PRINTF_FORMAT
#define printf_format __MINGW_PRINTF_FORMAT
#else
#define printf_format printf
#endif

namespace {

const char *progname;

// A tape as the run read it: all its bytes, which its files' data is
// written from, and where its files lie among the run's.
struct tape_read {
	const char *path;	// as given
	const char *shown;	// as messages show it
	std::uint8_t *bytes;
	std::size_t n;
	int folder;
	std::size_t first;	// its first file in files
	std::size_t count;	// and how many
};

// A file of a tape, and the name it gets.
struct file_out {
	std::uint32_t tape;
	std::size_t header_at;	// the 17-byte tape header
	std::size_t data_at;
	std::size_t length;
	disk_name name;
};

tape_read tapes[new_files_max];
std::size_t tapes_used;
file_out files[new_files_max];
std::size_t files_used;

// --- Messages ----------------------------------------------------------------

// A name in a folder of the run, as messages on standard error show it.
const char *shown_at(int folder, const char *name)
{
	static char path[8192];
	std::snprintf(path, sizeof path, "%s%s", rp_folder_at(folder).prefix, name);
	return shown_text(path, pf_is_terminal(2));
}

const char *shown_folder(int folder)
{
	return shown_text(rp_folder_at(folder).shown, pf_is_terminal(2));
}

// Writes the message, takes back every file this run made, and exits; a
// file that can't go is named.
[[noreturn]] __attribute__((format(printf_format, 1, 2))) void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	rp_result r = rp_abandon_new();
	if (r.why != rp_ok)
		std::fprintf(stderr, "error: %s, made by this run, can't be removed: %s\n",
		    shown_at(r.folder, r.name), pf_error_text(r.error));
	std::exit(1);
}

void check_stdout()
{
	if (std::fflush(stdout) == EOF || std::ferror(stdout))
		fail("error: can't write to standard output\n");
}

// Both streams, before anything is made and before the names are given:
// a run whose report can't reach anyone fails like any other whose writes
// fail.
void check_streams()
{
	check_stdout();
	if (std::ferror(stderr) && !pf_stream_missing(2))
		fail("error: can't write to standard error\n");
}

// The message for a failed step on a tape or the files made from it.
[[noreturn]] void fail_file(const rp_result &r, const tape_read *t)
{
	const char *why = pf_error_text(r.error);
	const char *tape = t != nullptr ? t->shown : "";
	switch (r.why) {
	case rp_open_failed:
		fail("%s: can't open %s\n\n%s\n", progname, tape, why);
	case rp_source_busy:
		fail("error: %s is open for writing by another program; try again when it "
		    "is done\n", tape);
	case rp_not_regular:
		fail("error: %s is not a regular file\n", tape);
	case rp_folder_failed:
		fail("error: can't open the folder of %s: %s\n", tape, why);
	case rp_read_failed:
		fail("error: can't read %s: %s\n", tape, why);
	case rp_lock_busy:
	case rp_lock_failed:
		fail("error: can't lock the folder %s: %s\n", shown_folder(t->folder), why);
	case rp_temp_failed:
		fail("error: couldn't write temporary file %s\ncan't write in the folder %s: "
		    "%s\n", shown_at(r.folder, r.name), shown_folder(r.folder), why);
	case rp_mode_failed:
		fail("error: can't set the permissions of %s: %s\n", shown_at(r.folder, r.name),
		    why);
	case rp_write_failed:
	case rp_close_failed:
		fail("error: error in writing file\ncan't write in the folder %s: %s\n",
		    shown_folder(r.folder), why);
	case rp_sync_failed:
		if (r.name != nullptr)
			fail("error: can't flush %s to disk: %s\n", shown_at(r.folder, r.name), why);
		fail("error: can't flush the files made in %s to disk: %s\n",
		    shown_folder(r.folder), why);
	case rp_temp_replaced:
		fail("error: the temporary file %s was replaced by another program; nothing "
		    "is made\n", shown_at(r.folder, r.name));
	case rp_rename_failed:
		fail("error: can't give %s its name: %s\n", shown_at(r.folder, r.name), why);
	case rp_folder_sync_failed:
		fail("error: can't flush the folder %s to disk: %s; the files made are "
		    "removed again\n", shown_folder(r.folder), why);
	case rp_close_after_failed:
		fail("error: can't close %s: %s; the files made are removed again\n",
		    shown_at(r.folder, r.name), why);
	default:
		break;
	}
	if (r.why == rp_name_taken)
		fail("error: %s was made by another program while the tapes were taken "
		    "apart; it is left as it is, and nothing of this run is kept\n",
		    shown_at(r.folder, r.name));
	if (r.why == rp_too_many)
		fail("error: %s lies in one folder too many: one run takes apart tapes in at "
		    "most %zu folders\n", tape, new_folders_max);
	fail("error: %s: unknown failure\n", tape);
}

void check(const rp_result &r, const tape_read *t = nullptr)
{
	if (r.why != rp_ok)
		fail_file(r, t);
}

const char *bytes_word(std::size_t n)
{
	return n == 1 ? "byte" : "bytes";
}

// What a block of a tape that can't be taken apart is, one line each.
void put_block(const tape_read &t, const tape_block &b, bool tzx)
{
	bool terminal = pf_is_terminal(2);
	const std::uint8_t *p = t.bytes;
	std::fprintf(stderr, "\t%8zu  ", b.at);
	bool data_kind = b.kind != tape_block_info && b.kind != tape_block_other;
	if (tzx && data_kind)
		std::fprintf(stderr, "%s, ", tzx_block_name(b.id));
	char other[sizeof "type 255"];
	switch (b.kind) {
	case tape_block_header:
	case tape_block_lone_header: {
		std::fprintf(stderr, "header: %s \"", type_name(p[b.payload_at + th_type], other));
		put_shown(stderr, p + b.payload_at + th_name, th_name_len, terminal);
		unsigned length = get16(p + b.payload_at + th_length);
		std::fprintf(stderr, "\", %u %s%s\n", length, bytes_word(length),
		    b.kind == tape_block_lone_header ? ", with no data block after it" : "");
		return;
	}
	case tape_block_data:
		std::fprintf(stderr, "data: %zu %s\n", b.length, bytes_word(b.length));
		return;
	case tape_block_length:
		std::fprintf(stderr, "data: %zu %s, though its header says %zu\n", b.length,
		    bytes_word(b.length), b.expected);
		return;
	case tape_block_headerless:
		if (b.flag == tape_flag_data)
			std::fprintf(stderr, "data with no header before it: %zu %s\n", b.length,
			    bytes_word(b.length));
		else
			std::fprintf(stderr, "neither header nor data: flag 0x%02x, %zu %s\n",
			    b.flag, b.length, bytes_word(b.length));
		return;
	case tape_block_checksum:
		std::fprintf(stderr, "fails its checksum: flag 0x%02x, %zu %s\n", b.flag,
		    b.length, bytes_word(b.length));
		return;
	case tape_block_short:
		std::fprintf(stderr, "one byte, too short to hold a flag and a checksum\n");
		return;
	case tape_block_empty:
		std::fprintf(stderr, "empty, passed over\n");
		return;
	case tape_block_info:
		std::fprintf(stderr, "%s (0x%02x), passed over\n", tzx_block_name(b.id), b.id);
		return;
	case tape_block_other:
		std::fprintf(stderr, "%s (0x%02x): no plain data, a custom loader or a "
		    "recording\n", tzx_block_name(b.id), b.id);
		return;
	}
}

// A tape that can't be taken apart: why, as the conversion of a tape of
// one file says it, then, where its blocks can be walked, each of them.
[[noreturn]] void refuse_tape(const tape_read &t, const tape_image &v, std::uint64_t size)
{
	bool said = put_tape_reason(stderr, v, t.shown, size);
	bool list = !tape_reason_whole(v);
	if (said && !list)
		fail("\n");
	if (list) {
		std::fputs(", so it can't be taken apart; its blocks:\n", stderr);
		tape_cursor c{};
		tape_block b;
		while (tape_next_block(t.bytes, t.n, c, b))
			put_block(t, b, v.format == tape_tzx);
	}
	fail("%s", "");
}

// --- Reading the tapes ---------------------------------------------------------

// Reads the whole tape, or as much of it as tells that it is longer than
// the largest tape image, into memory of its own that lasts the run.
void read_whole(tape_read &t, std::uint64_t size)
{
	std::size_t room = size < tape_image_max ? static_cast<std::size_t>(size) + 1 :
	    tape_image_max + 1;
	std::size_t have = 0;
	std::uint8_t *buf = nullptr;
	for (;;) {
		auto *more = static_cast<std::uint8_t *>(std::realloc(buf, room));
		if (more == nullptr)
			fail("error: no memory to read %s\n", t.shown);
		buf = more;
		std::size_t got;
		check(rp_read_tape(buf + have, room - have, got), &t);
		have += got;
		// A tape that grew since it was opened is read on to its end.
		if (have < room || room == tape_image_max + 1)
			break;
		room = room > (tape_image_max + 1) / 2 ? tape_image_max + 1 : 2 * room;
	}
	t.bytes = buf;
	t.n = have;
}

// --- Names ---------------------------------------------------------------------
//
// make_disk_name gives each file a name that differs from every name given
// before it in the run. Most files' first name is new, which a look among
// the names made tells at once. Where it is not, make_disk_name is given
// only the names it could make again, so that it takes as long for the
// thousandth tape as for the first: a name made from a first name is that
// name's base, cut, with digits behind it, and the same extension, so the
// names that matter are those whose extension is the same and whose base
// less its trailing digits begins the first name's base. The names made
// are kept in chains both by the whole name and by that key.

constexpr std::size_t name_chains = 1 << 17;
struct chains {
	std::uint32_t head[name_chains];	// a chain's last name, + 1; 0 for none
	std::uint32_t next[new_files_max];	// the name before it in its chain, + 1
};
chains by_name, by_key;
disk_name near_names[new_files_max + 1];

struct name_key {
	const char *base;
	std::size_t base_len;
	const char *ext;
	std::size_t ext_len;
};

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

name_key key_of(const disk_name &name)
{
	name_key k{name.data(), 0, "", 0};
	while (name[k.base_len] != '\0' && name[k.base_len] != '.')
		k.base_len++;
	if (name[k.base_len] == '.') {
		k.ext = name.data() + k.base_len + 1;
		k.ext_len = std::strlen(k.ext);
	}
	return k;
}

std::size_t chain_of(const char *base, std::size_t base_len, const name_key &k)
{
	std::uint32_t h = 2166136261u;
	for (std::size_t i = 0; i < base_len; i++)
		h = (h ^ static_cast<std::uint8_t>(base[i])) * 16777619u;
	h = (h ^ '.') * 16777619u;
	for (std::size_t i = 0; i < k.ext_len; i++)
		h = (h ^ static_cast<std::uint8_t>(k.ext[i])) * 16777619u;
	return h % name_chains;
}

std::size_t stripped(const name_key &k)
{
	std::size_t n = k.base_len;
	while (n > 0 && is_digit(k.base[n - 1]))
		n--;
	return n;
}

// Whether the name's base, less its trailing digits if strip is set, is
// the base given, and its extension k's.
bool key_is(const disk_name &name, const char *base, std::size_t base_len, const name_key &k,
    bool strip)
{
	name_key m = key_of(name);
	std::size_t len = strip ? stripped(m) : m.base_len;
	return len == base_len && std::memcmp(m.base, base, base_len) == 0 &&
	    m.ext_len == k.ext_len && std::memcmp(m.ext, k.ext, k.ext_len) == 0;
}

// Whether a name could be a temporary name of this run's: the prefix's
// base, then a number as its extension.
bool may_be_temporary(const name_key &k)
{
	std::size_t base = sizeof newfile_prefix - 2;
	if (k.base_len != base || std::memcmp(k.base, newfile_prefix, base) != 0 ||
	    k.ext_len == 0)
		return false;
	for (std::size_t i = 0; i < k.ext_len; i++)
		if (!is_digit(k.ext[i]))
			return false;
	return true;
}

bool given_already(const disk_name &name)
{
	name_key k = key_of(name);
	for (std::uint32_t i = by_name.head[chain_of(k.base, k.base_len, k)]; i != 0;
	     i = by_name.next[i - 1])
		if (key_is(files[i - 1].name, k.base, k.base_len, k, false))
			return true;
	return false;
}

// The name of the file at place on the tape; false when none can be made.
bool name_file(const std::uint8_t *tape_name, const char *path, std::size_t place,
    disk_name &out)
{
	if (make_disk_name(tape_name, path, place, nullptr, 0, out).status != disk_name_made)
		return false;
	name_key k = key_of(out);
	// Nor may a name be one that the run's temporary files may have.
	bool temporary = may_be_temporary(k);
	if (!temporary && !given_already(out))
		return true;
	disk_name first = out;
	k = key_of(first);
	std::size_t n = 0;
	if (temporary)
		near_names[n++] = first;
	for (std::size_t len = 0; len <= k.base_len; len++) {
		if (len > 0 && is_digit(k.base[len - 1]))
			continue;
		for (std::uint32_t i = by_key.head[chain_of(k.base, len, k)]; i != 0;
		     i = by_key.next[i - 1])
			if (key_is(files[i - 1].name, k.base, len, k, true))
				near_names[n++] = files[i - 1].name;
	}
	return make_disk_name(tape_name, path, place, near_names, n, out).status ==
	    disk_name_made;
}

// Keeps the name of the file i, for those made after it.
void keep_name(std::size_t i)
{
	name_key k = key_of(files[i].name);
	for (chains *c : {&by_name, &by_key}) {
		std::size_t at = chain_of(k.base, c == &by_key ? stripped(k) : k.base_len, k);
		c->next[i] = c->head[at];
		c->head[at] = static_cast<std::uint32_t>(i + 1);
	}
}

void check_free(const tape_read &t, const file_out &f)
{
	if (rp_name_taken_in(t.folder, f.name.data()))
		fail("error: %s is there already; nothing is ever replaced, so %s is not "
		    "taken apart: move that file away first\n", shown_at(t.folder, f.name.data()),
		    t.shown);
}

// Reads the tape, judges it, and names its files.
void take_in(const char *path)
{
	tape_read &t = tapes[tapes_used];
	t = {path, shown_text(path, pf_is_terminal(2)), nullptr, 0, -1, files_used, 0};
	// Every tape gives a file at least, so one more would be a file too many.
	if (tapes_used == new_files_max)
		fail("error: the tapes hold more than %zu files, the most one run makes: take "
		    "them apart in several runs\n", new_files_max);
	std::uint64_t size;
	check(rp_open_tape(path, size, t.folder), &t);
	read_whole(t, size);
	rp_close_tape();
	tapes_used++;

	tape_image v = read_tape_image(t.bytes, t.n);
	if (v.verdict == tape_none)
		fail("error: %s is no tape image: only TAP and TZX files can be taken apart\n",
		    t.shown);
	if (!tape_can_take_apart(v))
		refuse_tape(t, v, size);

	tape_cursor c{};
	tape_file f;
	while (tape_next_file(t.bytes, t.n, c, f)) {
		if (files_used == new_files_max)
			fail("error: the tapes hold more than %zu files, the most one run makes: "
			    "take them apart in several runs\n", new_files_max);
		file_out &o = files[files_used];
		o = {static_cast<std::uint32_t>(tapes_used - 1), f.header_at, f.data_at, f.length, {}};
		if (!name_file(t.bytes + f.header_at + th_name, path, t.count + 1, o.name)) {
			std::fprintf(stderr, "error: no name can be made for the file \"");
			put_shown(stderr, t.bytes + f.header_at + th_name, th_name_len,
			    pf_is_terminal(2));
			fail("\" of %s: every name it could have is given already\n", t.shown);
		}
		check_free(t, o);
		keep_name(files_used);
		files_used++;
		t.count++;
	}
}

// --- Writing the files ---------------------------------------------------------

// A loader's view of the files after it on its tape.
loader_file after[new_files_max];
loader_change changes[new_files_max];
std::uint8_t rewritten[th_max_length];

// Why a BASIC program is kept as it is.
void warn_kept(const tape_read &t, const file_out &f, const loader_result &r,
    const loader_file *next)
{
	const char *name = shown_at(t.folder, f.name.data());
	char a[sizeof "type 255"], b[sizeof "type 255"];
	std::fprintf(stderr, "warning: %s is kept as it is, loading from the tape: ", name);
	switch (r.status) {
	case loader_rewritten:
	case loader_no_load:
		break;
	case loader_not_basic:
		std::fprintf(stderr, "its header is no BASIC program's: the program is longer "
		    "than its data\n");
		return;
	case loader_malformed:
		std::fprintf(stderr, "its line %u, at offset %zu, can't be read as BASIC (%s)\n",
		    r.line, r.at, r.bad == loader_line_cut ? "cut short before its length" :
		    r.bad == loader_past_end ? "it runs past the program's end" :
		    r.bad == loader_no_enter ? "it does not end as a line does" :
		    "a number or a control code runs into its end");
		return;
	case loader_no_file:
		std::fprintf(stderr, "line %u loads %s by an empty name, and no file is left "
		    "after it on the tape\n", r.line, type_name(r.wanted, a));
		return;
	case loader_wrong_kind:
		std::fprintf(stderr, "line %u loads %s by an empty name, but the next file on "
		    "the tape, %s, is %s\n", r.line, type_name(r.wanted, a),
		    shown_at(t.folder, next[r.file].name.data()), type_name(r.found, b));
		return;
	case loader_lost:
		std::fprintf(stderr, "line %u loads by an empty name, and line %u before it %s, "
		    "so which file it loads can't be told\n", r.line, r.lost_line,
		    r.lost == loader_lost_expression ? "loads by a name that is no plain string" :
		    r.lost == loader_lost_not_found ? "loads by a name that no file left on the "
		    "tape has" : r.lost == loader_lost_odd_load ? "loads in a way that can't be "
		    "read" : "reads the tape with MERGE or VERIFY");
		return;
	case loader_too_long:
		std::fprintf(stderr, "with the names in, it would be %zu bytes long, more than a "
		    "file holds\n", r.length);
		return;
	case loader_bad_name:
	case loader_no_room:
		std::fprintf(stderr, "its names can't be put in\n");
		return;
	}
}

// The report line of a file made: its path, type, tape name and length.
void report(const tape_read &t, const file_out &f, const tape_header &h)
{
	const pf_dir &d = rp_folder_at(t.folder);
	char path[8192];
	std::snprintf(path, sizeof path, "%s%s", std::strcmp(d.prefix, "./") == 0 ? "" : d.prefix,
	    f.name.data());
	char other[sizeof "type 255"];
	std::printf("%-12s  %-15s  ", shown_text(path, pf_is_terminal(1)),
	    type_name(h[th_type], other));
	put_shown(stdout, h.data() + th_name, th_name_len, pf_is_terminal(1));
	unsigned length = get16(h.data() + th_length);
	std::printf("  %5u %s\n", length, bytes_word(length));
}

// Writes the file under its temporary name: the +3DOS header, then the
// data, a BASIC loader's with the names of the files it loads put in.
void write_file(const tape_read &t, std::size_t i)
{
	const file_out &f = files[i];
	tape_header h;
	std::memcpy(h.data(), t.bytes + f.header_at, th_size);
	const std::uint8_t *data = t.bytes + f.data_at;
	std::size_t n = f.length;
	loader_result r{};
	std::size_t next = i + 1, left = t.first + t.count - next;
	if (h[th_type] == type_basic) {
		for (std::size_t k = 0; k < left; k++) {
			const file_out &g = files[next + k];
			after[k].type = t.bytes[g.header_at + th_type];
			std::memcpy(after[k].tape_name, t.bytes + g.header_at + th_name, th_name_len);
			after[k].name = g.name;
		}
		tape_header out;
		r = rewrite_loader(h, data, n, after, left, rewritten, sizeof rewritten, out,
		    changes, sizeof changes / sizeof changes[0]);
		if (r.status == loader_rewritten) {
			h = out;
			data = rewritten;
			n = r.length;
		} else if (r.status != loader_no_load) {
			warn_kept(t, f, r, after);
		}
	}

	plus3_header p3;
	make_header(h, p3, nullptr);
	int file;
	check(rp_new_file(static_cast<int>(f.tape), f.name.data(), file), &t);
	check(rp_write_new(file, p3.data(), p3.size()), &t);
	check(rp_write_new(file, data, n), &t);
	check(rp_done_new(file), &t);

	report(t, f, h);
	if (r.status == loader_rewritten)
		for (std::size_t k = 0; k < r.changes; k++)
			std::printf("\tline %u now loads \"%s\"\n", changes[k].line,
			    after[changes[k].file].name.data());
}

// Every folder's lock, in the one order, waited for aloud.
void lock_folders()
{
	int busy = -1;
	rp_result r;
	while ((r = rp_lock_folders(busy)).why == rp_lock_busy) {
		std::fprintf(stderr, "waiting for another conversion in %s to finish\n",
		    shown_folder(busy));
		r = rp_lock_folder_of(busy, true);
		if (r.why != rp_ok)
			break;
	}
	if (r.why != rp_ok) {
		tape_read t{};
		t.shown = "";
		t.folder = busy;
		fail_file(r, &t);
	}
}

} // namespace

int extract_main(int n, char **paths, const char *name)
{
	progname = name;
	for (int i = 0; i < n; i++)
		take_in(paths[i]);
	check_streams();

	lock_folders();
	// Another run in the folder may have made a name while this one waited.
	for (std::size_t i = 0; i < files_used; i++)
		check_free(tapes[files[i].tape], files[i]);
	for (std::size_t i = 0; i < files_used; i++)
		write_file(tapes[files[i].tape], i);
	check_streams();
	check(rp_commit_new());
	return 0;
}
