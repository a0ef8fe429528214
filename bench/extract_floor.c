// SPDX-License-Identifier: MIT
/*
 * The floor of taking a tape apart, written plainly: read a TAP file, and
 * for each header block and the data block after it, both checksums right,
 * write the 128-byte +3DOS header and the data to a new file, sync it, and
 * give it its name (the tape name's letters and digits, made small) in a
 * rename that never replaces a file; then sync the folder. Nothing more:
 * no TZX, no loaders, no checks of names, no locks. veltrop --extract is
 * measured against this.
 *
 * Usage: extract_floor TAPE (in the folder the files go to)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned char tape[1048576 + 1];

static unsigned le16(const unsigned char *p)
{
	return p[0] | p[1] << 8;
}

/* The XOR of the block, a machine word at a time, as floor.c takes it. */
static int checksum_ok(const unsigned char *p, unsigned n)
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
	return (unsigned char)(x ^ (w & 0xff)) == 0;
}

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	int in = open(argv[1], O_RDONLY);
	if (in == -1)
		return 1;
	ssize_t n = read(in, tape, sizeof tape);
	if (n < 0 || close(in) == -1)
		return 1;
	int dir = open(".", O_RDONLY | O_DIRECTORY);
	if (dir == -1)
		return 1;
	size_t at = 0;
	int made = 0;
	while (at + 2 + 19 + 2 <= (size_t)n) {
		unsigned hlen = le16(tape + at);
		const unsigned char *h = tape + at + 2;
		if (hlen != 19 || h[0] != 0 || !checksum_ok(h, 19))
			return 1;
		size_t d = at + 2 + 19;
		unsigned dlen = le16(tape + d);
		const unsigned char *data = tape + d + 2;
		unsigned length = le16(h + 12);
		if (dlen != length + 2 || d + 2 + dlen > (size_t)n || data[0] != 0xff ||
		    !checksum_ok(data, dlen))
			return 1;
		at = d + 2 + dlen;

		unsigned char p3[128] = "PLUS3DOS\x1a\x01";
		unsigned total = length + 128;
		p3[11] = total & 0xff;
		p3[12] = total >> 8 & 0xff;
		p3[13] = total >> 16 & 0xff;
		p3[15] = h[1];
		for (int i = 0; i < 6; i++)
			p3[16 + i] = h[12 + i];
		unsigned sum = 0;
		for (int i = 0; i < 127; i++)
			sum += p3[i];
		p3[127] = sum & 0xff;

		char name[11], temp[32];
		int k = 0;
		for (int i = 0; i < 10; i++) {
			unsigned char c = h[2 + i];
			if (c >= 'A' && c <= 'Z')
				c += 'a' - 'A';
			if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
				name[k++] = (char)c;
		}
		name[k] = '\0';
		snprintf(temp, sizeof temp, "tmpfloor.%d", ++made);
		int out = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (out == -1 || write(out, p3, 128) != 128 ||
		    write(out, data + 1, length) != (ssize_t)length || fsync(out) == -1 ||
		    close(out) == -1 || renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == -1)
			return 1;
	}
	if (at != (size_t)n || fsync(dir) == -1)
		return 1;
	return 0;
}
