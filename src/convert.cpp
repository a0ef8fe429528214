// The conversion run. The source is replaced only by renaming a complete,
// synced temporary file over it, so at every moment its path holds either
// the old bytes or the whole converted file.

#include "convert.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "plus3_header.h"
#include "tape_header.h"

// A QAV tape file, after optional white space:
//
//	offset	size	content
//	0	4	magic "ZXF1", not terminated
//	4	17	tape header
//	21	length	data block; anything behind it is ignored
constexpr char QAVID[4] = {'Z', 'X', 'F', '1'};

// Made in the source's own folder, so the final rename stays on one file
// system. Every run in a folder uses this name, under the folder's lock.
constexpr char tempfile[] = "tmpqavconv.$$$";

static const char *progname;
static const char *source;
static char folder_path[PATH_MAX];
static const char *source_name;	// the last component of source
static int folder = -1;		// the source's folder, for the *at calls
static int tmp = -1;		// the temporary file while it is open
static bool tmp_made;		// this run created tempfile, not yet renamed

// The data block, as long as the tape header's length can say.
static std::uint8_t data[th_max_length];

[[noreturn]] static void usage()
{
	std::fputs("\nveltrop - qav tape file to Spectrum +3 converter\n", stderr);
	std::fputs("Usage: veltrop file\n", stderr);
	std::fputs("\nBy the veltrop developers; the file is converted in place.\n\n",
	    stderr);
	std::exit(1);
}

// Writes the message, takes back what this run created, and exits.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);

	if (tmp != -1)
		close(tmp);
	if (tmp_made)
		unlinkat(folder, tempfile, 0);
	std::exit(1);
}

// A file opened now must never land on standard error or output, where
// messages would be written into it.
static void hold_standard_fds()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1)
			std::exit(1);
}

static void check_stdout()
{
	if (std::fflush(stdout) == EOF || std::ferror(stdout))
		fail("error: can't write to standard output\n");
}

// Opens the source without waiting on a FIFO or taking a terminal, and
// refuses anything but a regular file before a byte is read from it.
static std::FILE *open_source(struct stat &st)
{
	int fd = open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1) {
		std::fprintf(stderr, "%s: can't open %s\n\n", progname, source);
		std::exit(1);
	}
	if (fstat(fd, &st) == -1)
		fail("error: can't examine %s: %s\n", source, std::strerror(errno));
	if (!S_ISREG(st.st_mode))
		fail("error: %s is not a regular file\n", source);
	if (fcntl(fd, F_SETFL, 0) == -1)
		fail("error: can't read %s: %s\n", source, std::strerror(errno));
	std::FILE *fp = fdopen(fd, "r");
	if (fp == nullptr)
		fail("error: can't read %s: %s\n", source, std::strerror(errno));
	return fp;
}

static void open_folder()
{
	const char *slash = std::strrchr(source, '/');
	if (slash == nullptr) {
		std::strcpy(folder_path, ".");
		source_name = source;
	} else {
		std::size_t n = slash == source ? 1 : static_cast<std::size_t>(slash - source);
		if (n >= sizeof folder_path)
			fail("error: the path %s is too long\n", source);
		std::memcpy(folder_path, source, n);
		folder_path[n] = '\0';
		source_name = slash + 1;
	}
	folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (folder == -1)
		fail("error: can't open the folder %s: %s\n", folder_path,
		    std::strerror(errno));
}

// Making the temporary file removes whatever has its name, so the source
// must not be that file, by name or by any other link.
static void refuse_tempfile(const struct stat &st)
{
	struct stat t;
	if (std::strcmp(source_name, tempfile) == 0 ||
	    (fstatat(folder, tempfile, &t, AT_SYMLINK_NOFOLLOW) == 0 &&
	    t.st_dev == st.st_dev && t.st_ino == st.st_ino))
		fail("error: %s is the temporary file %s; rename it first\n", source,
		    tempfile);
}

// Reads the first token, at most four characters after white space, and
// tells whether it is the magic. The stream is left behind the token.
static bool read_magic(std::FILE *fp)
{
	char checkid[sizeof QAVID] = {};
	std::size_t n = 0;
	int c;
	do
		c = std::getc(fp);
	while (is_space(c));
	while (c != EOF && !is_space(c)) {
		checkid[n++] = static_cast<char>(c);
		if (n == sizeof QAVID)
			break;
		c = std::getc(fp);
	}
	return n == sizeof QAVID && std::memcmp(checkid, QAVID, n) == 0;
}

static void rewind_source(std::FILE *fp)
{
	if (std::fseek(fp, 0, SEEK_SET) != 0)
		fail("Couldn't reopen file %s\n", source);
}

// Converting a converted file again would bury its header in the data.
static void refuse_plus3(std::FILE *fp)
{
	std::uint8_t head[p3_size];
	rewind_source(fp);
	std::size_t n = std::fread(head, 1, sizeof head, fp);
	if (is_plus3_header(head, n))
		fail("error: %s already has a +3DOS header\n", source);
}

// Takes the folder's lock, which it keeps until the process exits, clears a
// stale entry of the temporary name without following it, and creates the
// temporary file afresh.
static void create_tempfile()
{
	if (flock(folder, LOCK_EX) == -1)
		fail("error: can't lock the folder %s: %s\n", folder_path,
		    std::strerror(errno));
	// A folder of that name stays, and the exclusive create refuses it.
	unlinkat(folder, tempfile, 0);
	tmp = openat(folder, tempfile,
	    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (tmp == -1)
		fail("error: couldn't write temporary file\n");
	tmp_made = true;
}

static void write_tempfile(const std::uint8_t *p, std::size_t n)
{
	while (n > 0) {
		ssize_t w = write(tmp, p, n);
		if (w == -1 && errno == EINTR)
			continue;
		if (w <= 0)
			fail("error: error in writing file\n");
		p += w;
		n -= static_cast<std::size_t>(w);
	}
}

static void read_data(std::FILE *fp, unsigned source_len)
{
	if (std::fread(data, 1, source_len, fp) == source_len)
		return;
	if (std::ferror(fp))
		fail("error: can't read %s: %s\n", source, std::strerror(errno));
	fail("error: unexpected EOF reading data\n");
}

// Gives the temporary file the source's owner, group and permissions, and
// puts its data on the disk before it can take the source's place.
static void finish_tempfile(const struct stat &st)
{
	// Only a privileged user may hand a file to someone else; everyone
	// else's files stay their own, which is no failure. Ownership comes
	// first, since changing it may clear the set-id bits.
	if (fchown(tmp, st.st_uid, st.st_gid) == -1 && errno != EPERM)
		fail("error: can't set the owner of %s: %s\n", tempfile,
		    std::strerror(errno));
	if (fchmod(tmp, st.st_mode & 07777) == -1)
		fail("error: can't set the permissions of %s: %s\n", tempfile,
		    std::strerror(errno));
	if (fsync(tmp) == -1)
		fail("error: can't flush %s to disk: %s\n", tempfile,
		    std::strerror(errno));
	int fd = tmp;
	tmp = -1;
	if (close(fd) == -1)
		fail("error: error in writing file\n");
}

static void replace_source(std::FILE *fp)
{
	if (std::fclose(fp) == EOF)
		fail("error: can't close %s: %s\n", source, std::strerror(errno));
	if (renameat(folder, tempfile, folder, source_name) == -1)
		fail("error: can't replace %s: %s\n", source, std::strerror(errno));
	tmp_made = false;
	// A file system that cannot sync a folder on its own (EINVAL) has
	// nothing more to do; any other failure leaves the rename at risk.
	if (fsync(folder) == -1 && errno != EINVAL)
		fail("error: %s is converted, but its folder %s can't be flushed "
		    "to disk: %s\n", source, folder_path, std::strerror(errno));
}

int convert_main(int argc, char **argv)
{
	hold_standard_fds();
	progname = argv[0];
	if (argc != 2)
		usage();
	source = argv[1];

	std::printf("\nConverting file: %s\n", source);
	check_stdout();

	struct stat st;
	std::FILE *fp = open_source(st);
	open_folder();
	refuse_tempfile(st);

	bool tape = read_magic(fp);
	if (tape) {
		if (std::fread(tapeheader.data(), 1, th_size, fp) != th_size)
			fail("error: unexpected EOF\n");
	} else {
		refuse_plus3(fp);
		std::fprintf(stderr, "%s is not a QAV file\n", source);
		std::uint8_t filetype = ask_filetype();
		if (make_tapeheader(filetype, tapeheader, source) == -1)
			std::exit(1);
	}

	print_header(tapeheader);
	unsigned source_len = make_header(tapeheader, plus3header);
	check_stdout();
	if (!tape)
		rewind_source(fp);

	create_tempfile();
	write_tempfile(plus3header.data(), plus3header.size());
	std::fprintf(stderr, "reading %u bytes\n", source_len);
	read_data(fp, source_len);
	write_tempfile(data, source_len);
	finish_tempfile(st);
	replace_source(fp);
	return 0;
}
