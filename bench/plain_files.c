// SPDX-License-Identifier: MIT
/*
 * The same durable job as taking N one-file tapes apart, written plainly
 * in C, one file at a time: for each, write it to a temporary name, sync
 * it, and rename it without replacing a file; then sync the folder.
 *
 * Usage: plain_files N SIZE (in the folder the files go to)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	long n = strtol(argv[1], NULL, 10), size = strtol(argv[2], NULL, 10);
	static char buf[65536 + 128];
	if (size < 0 || size > (long)sizeof buf)
		return 2;
	int dir = open(".", O_RDONLY | O_DIRECTORY);
	if (dir == -1)
		return 1;
	for (long i = 0; i < n; i++) {
		char temp[32], name[32];
		snprintf(temp, sizeof temp, "tmpplain.%ld", i);
		snprintf(name, sizeof name, "plain%ld", i);
		int out = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (out == -1 || write(out, buf, (size_t)size) != size || fsync(out) == -1 ||
		    close(out) == -1 || renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == -1)
			return 1;
	}
	return fsync(dir) == -1;
}
