// SPDX-License-Identifier: MIT
// A converter broken on purpose, built only for the power-cut test, which
// must catch it. It reads the source and answers the dialogue with the
// program's own header code, so it writes exactly the bytes that veltrop
// writes; only the replacement of the source is wrong:
//
//	BROKEN_NOSYNC	writes the temporary file, never syncs it, renames
//			it over the source and syncs the folder, so the new
//			name can reach the disk before the data it names;
//	BROKEN_INPLACE	rewrites the source in place and syncs it, so a cut
//			during the rewrite leaves a mix of old and new bytes.
//
// Usage: power_cut_nosync file, power_cut_inplace file (as veltrop).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "plus3_header.h"
#include "tape_header.h"

#if defined(BROKEN_NOSYNC) == defined(BROKEN_INPLACE)
#error "define exactly one of BROKEN_NOSYNC and BROKEN_INPLACE"
#endif

static std::uint8_t data[th_max_length];

[[noreturn]] static void die(const char *what, const char *file)
{
	std::fprintf(stderr, "broken converter: %s %s\n", what, file);
	std::exit(1);
}

// The magic after optional white space, as veltrop reads it.
static bool read_magic(std::FILE *fp)
{
	int c;
	do
		c = std::getc(fp);
	while (is_space(c));
	const char magic[] = "ZXF1";
	for (std::size_t i = 0; i < 4; i++) {
		if (c != magic[i])
			return false;
		if (i < 3)
			c = std::getc(fp);
	}
	return true;
}

static void write_all(int fd, const std::uint8_t *p, std::size_t n, const char *file)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			die("can't write", file);
		p += w;
		n -= static_cast<std::size_t>(w);
	}
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fputs("usage: power_cut_nosync|power_cut_inplace file\n", stderr);
		return 1;
	}
	const char *source = argv[1];
	std::FILE *fp = std::fopen(source, "r");
	if (fp == nullptr)
		die("can't open", source);
	bool tape = read_magic(fp);
	if (tape) {
		if (std::fread(tapeheader.data(), 1, th_size, fp) != th_size)
			die("short tape header in", source);
	} else {
		int filetype = ask_filetype();
		if (filetype == -1 || std::fseek(fp, 0, SEEK_END) != 0)
			return 1;
		long size = std::ftell(fp);
		if (size < 0 || make_tapeheader(static_cast<std::uint8_t>(filetype), tapeheader,
		    source, static_cast<std::uint64_t>(size)) == -1)
			return 1;
		if (std::fseek(fp, 0, SEEK_SET) != 0)
			die("can't rewind", source);
	}
	unsigned n = make_header(tapeheader, plus3header);
	if (std::fread(data, 1, n, fp) != n)
		die("short data in", source);
	if (std::fclose(fp) == EOF)
		die("can't close", source);

#ifdef BROKEN_NOSYNC
	const char *slash = std::strrchr(source, '/');
	char tmp[4096];
	int len = std::snprintf(tmp, sizeof tmp, "%.*stmpqavconv.$$$",
	    slash == nullptr ? 0 : static_cast<int>(slash - source + 1), source);
	if (len < 0 || static_cast<std::size_t>(len) >= sizeof tmp)
		die("path too long:", source);
	int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd == -1)
		die("can't create", tmp);
	write_all(fd, plus3header.data(), plus3header.size(), tmp);
	write_all(fd, data, n, tmp);
	if (close(fd) == -1)
		die("can't close", tmp);
	if (std::rename(tmp, source) == -1)
		die("can't rename over", source);
	char folder[4096];
	std::snprintf(folder, sizeof folder, "%.*s",
	    slash == nullptr ? 1 : static_cast<int>(slash - source + (slash == source)),
	    slash == nullptr ? "." : source);
	int dir = open(folder, O_RDONLY | O_DIRECTORY);
	if (dir == -1 || fsync(dir) == -1 || close(dir) == -1)
		die("can't sync the folder of", source);
#else
	int fd = open(source, O_WRONLY);
	if (fd == -1)
		die("can't open for writing", source);
	write_all(fd, plus3header.data(), plus3header.size(), source);
	write_all(fd, data, n, source);
	// A tape file's own headers are shorter than the +3DOS one, so the
	// new bytes may end before the old ones did.
	if (ftruncate(fd, static_cast<off_t>(p3_size + n)) == -1 || fsync(fd) == -1 ||
	    close(fd) == -1)
		die("can't finish", source);
#endif
	return 0;
}
