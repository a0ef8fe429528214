// SPDX-License-Identifier: MIT
/*
 * The floor of the job: read a file and write a 128-byte header and its
 * data to another, nothing more. veltrop is measured against this.
 */
#include <fcntl.h>
#include <unistd.h>

static unsigned char buf[128 + 65536 + 32];

int main(int argc, char **argv)
{
	if (argc != 3)
		return 1;
	int in = open(argv[1], O_RDONLY);
	if (in == -1)
		return 1;
	ssize_t n = read(in, buf + 128, sizeof buf - 128);
	if (n < 0)
		return 1;
	int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out == -1 || write(out, buf, (size_t)n + 128) != n + 128 || close(out) == -1)
		return 1;
	return 0;
}
