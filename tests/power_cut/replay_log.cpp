// SPDX-License-Identifier: MIT
// Replays a log of a disk's writes, as qemu's blklogwrites driver records
// it in the dm-log-writes format, onto a copy of the disk as it was when
// the log began; the power-cut test checks the disk after each write.
//
//	replay_log LOG			lists the entries: index, kind (write,
//					flush, discard or mark, with +flush or
//					+fua), first sector, sectors
//	replay_log LOG IMAGE FROM TO	applies entries FROM to TO - 1 to IMAGE
//
// The log: a superblock in its first sector (magic, version 1, number of
// entries, sector size; little-endian), then each entry's header in a
// sector of its own (first sector, sectors, flags, length of a mark's
// text), followed by its data unless it is a discard, all in sectors of
// the log's size. A flush carries no data.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

constexpr std::uint64_t log_magic = 0x6a736677736872;
constexpr std::uint64_t flag_flush = 1, flag_fua = 2, flag_discard = 4, flag_mark = 8;

struct Entry {
	std::uint64_t sector, sectors, flags, data_len;
	std::uint64_t data;	// the data's offset in the log
};

[[noreturn]] static void die(const char *fmt, const char *what)
{
	std::fprintf(stderr, "replay_log: ");
	std::fprintf(stderr, fmt, what);
	std::fputc('\n', stderr);
	std::exit(1);
}

static std::uint64_t get64(const unsigned char *p)
{
	std::uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

static void read_at(int fd, unsigned char *p, std::size_t n, std::uint64_t off)
{
	while (n > 0) {
		ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
		if (r == -1 && errno == EINTR)
			continue;
		if (r <= 0)
			die("%s", r == 0 ? "the log ends inside an entry" : std::strerror(errno));
		p += r;
		n -= static_cast<std::size_t>(r);
		off += static_cast<std::uint64_t>(r);
	}
}

static void write_at(int fd, const unsigned char *p, std::size_t n, std::uint64_t off)
{
	while (n > 0) {
		ssize_t w = pwrite(fd, p, n, static_cast<off_t>(off));
		if (w == -1 && errno == EINTR)
			continue;
		if (w <= 0)
			die("can't write the image: %s", std::strerror(errno));
		p += w;
		n -= static_cast<std::size_t>(w);
		off += static_cast<std::uint64_t>(w);
	}
}

// Reads the superblock and every entry's header.
static std::vector<Entry> read_log(int fd, std::uint64_t &sectorsize)
{
	unsigned char super[28];
	read_at(fd, super, sizeof super, 0);
	if (get64(super) != log_magic || get64(super + 8) != 1)
		die("%s", "not a log of writes (magic or version)");
	std::uint64_t count = get64(super + 16);
	sectorsize = static_cast<std::uint64_t>(super[24] | super[25] << 8 | super[26] << 16) |
	    static_cast<std::uint64_t>(super[27]) << 24;
	if (sectorsize < 512 || (sectorsize & (sectorsize - 1)) != 0)
		die("%s", "a bad sector size");

	std::vector<Entry> entries;
	std::uint64_t off = sectorsize;
	for (std::uint64_t i = 0; i < count; i++) {
		unsigned char h[32];
		read_at(fd, h, sizeof h, off);
		Entry e{get64(h), get64(h + 8), get64(h + 16), get64(h + 24), off + sectorsize};
		if (e.sectors > (std::uint64_t{1} << 32))
			die("%s", "an entry of impossible length");
		off = e.data;
		if (e.flags & flag_mark)
			off += (e.data_len + sectorsize - 1) / sectorsize * sectorsize;
		else if (!(e.flags & flag_discard))
			off += e.sectors * sectorsize;
		entries.push_back(e);
	}
	// The last entry's data must be there too.
	off_t size = lseek(fd, 0, SEEK_END);
	if (size == -1 || static_cast<std::uint64_t>(size) < off)
		die("%s", "the log ends inside its last entry");
	return entries;
}

int main(int argc, char **argv)
{
	if (argc != 2 && argc != 5) {
		std::fputs("usage: replay_log LOG [IMAGE FROM TO]\n", stderr);
		return 1;
	}
	int log = open(argv[1], O_RDONLY | O_CLOEXEC);
	if (log == -1)
		die("can't open %s", argv[1]);
	std::uint64_t sectorsize = 0;
	std::vector<Entry> entries = read_log(log, sectorsize);

	if (argc == 2) {
		for (std::size_t i = 0; i < entries.size(); i++) {
			const Entry &e = entries[static_cast<std::size_t>(i)];
			const char *kind = e.flags & flag_mark ? "mark"
			    : e.flags & flag_discard           ? "discard"
			    : e.sectors > 0                    ? "write"
							       : "flush";
			std::printf("%zu %s%s%s %llu %llu\n", i, kind,
			    e.sectors > 0 && e.flags & flag_flush ? "+flush" : "",
			    e.flags & flag_fua ? "+fua" : "", static_cast<unsigned long long>(e.sector),
			    static_cast<unsigned long long>(e.sectors));
		}
		if (std::fflush(stdout) == EOF || std::ferror(stdout))
			die("%s", "can't write the list");
		return 0;
	}

	char *end;
	unsigned long long from = std::strtoull(argv[3], &end, 10);
	if (*end != '\0')
		die("bad FROM %s", argv[3]);
	unsigned long long to = std::strtoull(argv[4], &end, 10);
	if (*end != '\0' || to < from || to > entries.size())
		die("bad TO %s", argv[4]);
	int image = open(argv[2], O_WRONLY | O_CLOEXEC);
	if (image == -1)
		die("can't open %s", argv[2]);
	std::vector<unsigned char> buf;
	for (unsigned long long i = from; i < to; i++) {
		const Entry &e = entries[static_cast<std::size_t>(i)];
		if (e.flags & flag_mark || e.sectors == 0)
			continue;
		std::size_t n = static_cast<std::size_t>(e.sectors * sectorsize);
		buf.assign(n, 0);
		// A discarded range reads back as zeros, as many disks give it.
		if (!(e.flags & flag_discard))
			read_at(log, buf.data(), n, e.data);
		write_at(image, buf.data(), n, e.sector * sectorsize);
	}
	if (close(image) == -1)
		die("can't close %s", argv[2]);
	return 0;
}
