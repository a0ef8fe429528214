// SPDX-License-Identifier: MIT
/*
 * The floor of the job, written plainly in C, linked statically: what a
 * conversion must do to be durable and nothing more. Read the file; write
 * a 128-byte header and the data to a new file; put it on the disk; read
 * the source again and compare; rename the new file over the source and
 * put the folder on the disk.
 *
 *	floor FILE		a tape file's job
 *	floor --tape FILE	a tape image's: the data's checksum checked too,
 *				a machine word at a time
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned char buf[128 + 65536 + 64];
static unsigned char again[65536 + 64];

static unsigned char xor_of(const unsigned char *p, size_t n)
{
	uint64_t w = 0;
	unsigned char x = 0;
	for (; n >= 8; n -= 8, p += 8) {
		uint64_t v;
		memcpy(&v, p, 8);
		w ^= v;
	}
	while (n-- > 0)
		x ^= *p++;
	w ^= w >> 32;
	w ^= w >> 16;
	w ^= w >> 8;
	return (unsigned char)(x ^ (w & 0xff));
}

int main(int argc, char **argv)
{
	int tape = argc == 3 && strcmp(argv[1], "--tape") == 0;
	if (argc != 2 + tape)
		return 1;
	const char *path = argv[1 + tape];
	int in = open(path, O_RDONLY);
	if (in == -1)
		return 1;
	ssize_t n = read(in, buf + 128, sizeof buf - 128);
	if (n < 0)
		return 1;
	/* A tape image of one file: its data block, 24 bytes in, checked. */
	if (tape && (n < 26 || xor_of(buf + 128 + 23, (size_t)n - 23) != 0))
		return 1;
	memcpy(buf, "PLUS3DOS\x1a\x01", 10);
	unsigned sum = 0;
	for (int i = 0; i < 127; i++)
		sum += buf[i];
	buf[127] = (unsigned char)sum;
	int out = open("tmpqavconv.$$$", O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (out == -1 || write(out, buf, (size_t)n + 128) != n + 128 || fsync(out) == -1)
		return 1;
	if (pread(in, again, sizeof again, 0) != n || memcmp(again, buf + 128, (size_t)n) != 0)
		return 1;
	int dir = open(".", O_RDONLY | O_DIRECTORY);
	if (dir == -1 || rename("tmpqavconv.$$$", path) == -1 || close(out) == -1 ||
	    close(in) == -1 || fsync(dir) == -1)
		return 1;
	return 0;
}
