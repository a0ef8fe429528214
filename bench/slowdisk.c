// SPDX-License-Identifier: MIT
/*
 * A stand-in for an SD card: a FUSE file system holding one file, "disk",
 * kept in memory, that costs 5 ms for each write and each flush to it, one
 * at a time, as a card's controller takes them. A loop device over that
 * file is the card; a file system made on the loop device is what the
 * benchmark writes to. Reading "stats" gives the writes and flushes so far.
 *
 * Usage: slowdisk MOUNTPOINT SIZE_MIB [fuse options]
 * Built with: cc -O2 slowdisk.c $(pkg-config --cflags --libs fuse3)
 */
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static unsigned char *disk;
static size_t disk_size;
static unsigned long writes, flushes;
static const long cost_ns = 5000000;

static void cost(void)
{
	struct timespec ts = {0, cost_ns};
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

static int stats_text(char *buf, size_t n)
{
	return snprintf(buf, n, "writes %lu\nflushes %lu\n", writes, flushes);
}

static int sd_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
	} else if (strcmp(path, "/disk") == 0) {
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = (off_t)disk_size;
	} else if (strcmp(path, "/stats") == 0) {
		char buf[128];
		st->st_mode = S_IFREG | 0444;
		st->st_nlink = 1;
		st->st_size = stats_text(buf, sizeof buf);
	} else {
		return -ENOENT;
	}
	return 0;
}

static int sd_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
    struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	fill(buf, ".", NULL, 0, 0);
	fill(buf, "..", NULL, 0, 0);
	fill(buf, "disk", NULL, 0, 0);
	fill(buf, "stats", NULL, 0, 0);
	return 0;
}

static int sd_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, "/disk") != 0 && strcmp(path, "/stats") != 0)
		return -ENOENT;
	/* Every read and write reaches this program, none held in a cache. */
	fi->direct_io = 1;
	return 0;
}

static int sd_read(const char *path, char *buf, size_t n, off_t off, struct fuse_file_info *fi)
{
	(void)fi;
	if (strcmp(path, "/stats") == 0) {
		char text[128];
		size_t len = (size_t)stats_text(text, sizeof text);
		if ((size_t)off >= len)
			return 0;
		if (n > len - (size_t)off)
			n = len - (size_t)off;
		memcpy(buf, text + off, n);
		return (int)n;
	}
	if ((size_t)off >= disk_size)
		return 0;
	if (n > disk_size - (size_t)off)
		n = disk_size - (size_t)off;
	memcpy(buf, disk + off, n);
	return (int)n;
}

static int sd_write(const char *path, const char *buf, size_t n, off_t off,
    struct fuse_file_info *fi)
{
	(void)fi;
	if (strcmp(path, "/disk") != 0)
		return -EACCES;
	if ((size_t)off >= disk_size)
		return -ENOSPC;
	if (n > disk_size - (size_t)off)
		n = disk_size - (size_t)off;
	cost();
	memcpy(disk + off, buf, n);
	writes++;
	return (int)n;
}

static int sd_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
	(void)path;
	(void)datasync;
	(void)fi;
	cost();
	flushes++;
	return 0;
}

static int sd_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
	(void)fi;
	return strcmp(path, "/disk") == 0 && (size_t)size == disk_size ? 0 : -EINVAL;
}

/* A card takes a long write in one command, as a loop device sends it. */
static void *sd_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	(void)cfg;
	conn->max_write = 1 << 20;
	return NULL;
}

static const struct fuse_operations ops = {
	.init = sd_init,
	.getattr = sd_getattr,
	.truncate = sd_truncate,
	.open = sd_open,
	.read = sd_read,
	.write = sd_write,
	.fsync = sd_fsync,
	.readdir = sd_readdir,
};

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: slowdisk MOUNTPOINT SIZE_MIB [fuse options]\n");
		return 2;
	}
	disk_size = (size_t)strtoul(argv[2], NULL, 10) << 20;
	disk = calloc(disk_size, 1);
	if (disk == NULL) {
		fprintf(stderr, "slowdisk: no memory for %s MiB\n", argv[2]);
		return 1;
	}
	/* Single-threaded: one write or flush at a time, as a card takes them. */
	char *args[16] = {argv[0], argv[1], "-f", "-s"};
	int n = 4;
	for (int i = 3; i < argc && n < 15; i++)
		args[n++] = argv[i];
	return fuse_main(n, args, &ops, NULL);
}
