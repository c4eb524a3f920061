// The least a program can do to write a key file: the yardstick that
// scripts/benchmark.sh compares yrk_keygen with.
// Usage: benchmark_floor OUT BYTES
// Writes OUT as the key length in bits in decimal, ':', and BYTES random
// bytes, with one buffer, one fill, one write and one wipe.
// The bytes come from the C library's getrandom, which glibc 2.41 and later
// serve from the vDSO in user space where the kernel offers it; built with
// -DRAW_SYSCALL, from the getrandom system call itself.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#define HUGE_PAGE ((size_t)2 << 20)
#define PAGE ((size_t)4 << 10)

static ssize_t fill(unsigned char *bytes, size_t size)
{
#ifdef RAW_SYSCALL
	return syscall(SYS_getrandom, bytes, size, 0);
#else
	return getrandom(bytes, size, 0);
#endif
}

static int fail(const char *what)
{
	perror(what);
	return 1;
}

int main(int argc, char **argv)
{
	char *end = NULL;
	size_t key_bytes = argc == 3 ? strtoull(argv[2], &end, 10) : 0;
	if (end == NULL || end == argv[2] || *end != '\0') {
		fputs("usage: benchmark_floor OUT BYTES\n", stderr);
		return 1;
	}

	// Header: the bit count in decimal, then ':'.
	char header[24];
	char *digit = header + sizeof header;
	*--digit = ':';
	uint64_t bits = (uint64_t)key_bytes * 8;
	do
		*--digit = (char)('0' + bits % 10);
	while (bits /= 10);
	size_t header_size = (size_t)(header + sizeof header - digit);
	size_t file_size = header_size + key_bytes;

	// Anonymous memory aligned to a huge page and advised to use huge
	// pages, so a large key faults in 2 MiB at a time. The mapping ends
	// at the last 4 KiB page the file needs: a partial huge page at the
	// end then takes small pages instead of a whole 2 MiB one.
	size_t used = (file_size + PAGE - 1) & ~(PAGE - 1);
	unsigned char *map = mmap(NULL, used + HUGE_PAGE, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return fail("mmap");
	unsigned char *buffer =
	    (unsigned char *)(((uintptr_t)map + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
	munmap(buffer + used, (size_t)(map + HUGE_PAGE - buffer));
	madvise(buffer, used, MADV_HUGEPAGE);

	memcpy(buffer, digit, header_size);
	unsigned char *key = buffer + header_size;
	for (size_t left = key_bytes; left > 0;) {
		ssize_t got = fill(key + (key_bytes - left), left);
		if (got < 0 && errno != EINTR)
			return fail("getrandom");
		if (got > 0)
			left -= (size_t)got;
	}

	int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return fail(argv[1]);
	for (size_t done = 0; done < file_size;) {
		ssize_t put = write(fd, buffer + done, file_size - done);
		if (put < 0 && errno != EINTR)
			return fail(argv[1]);
		if (put > 0)
			done += (size_t)put;
	}
	explicit_bzero(buffer, file_size);
	if (close(fd) != 0)
		return fail(argv[1]);
	return 0;
}
