// Working buffer and the way out: the key file's header and key in one
// anonymous mapping, which comes zero-filled, written out to whatever the
// file goes to, and wiped before it is given back, on success and on every
// failure.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "key_file.h"
#include "yrk_keygen.h"

const char cannot_open_message[] = "Error - could not open output file for writing - %s\n";
const char cannot_write_message[] = "Error - could not write output file - %s\n";

unsigned char *buffer;
static size_t buffer_size;
static size_t buffer_mapping;

static const size_t huge_page = size_t {2} << 20;

// Large keys go on huge pages: a 64 MiB key would otherwise cost 16,384
// page faults, more than drawing its bytes. The part-filled end stays on
// small pages, which keeps the peak within a page of the key.
bool allocate_buffer(size_t size)
{
	bool huge = size >= 4 * huge_page;
	auto page = huge ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 1;
	size_t rounded = (size + page - 1) / page * page;
	size_t slack = huge ? huge_page : 0;
	void *block = mmap(nullptr, rounded + slack, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (block == MAP_FAILED)
		return false;
	auto *first = static_cast<unsigned char *>(block);
	size_t head =
	    huge ? (huge_page - reinterpret_cast<uintptr_t>(first) % huge_page) % huge_page : 0;
	if (head > 0)
		munmap(first, head);
	if (slack > head)
		munmap(first + head + rounded, slack - head);
	buffer = first + head;
	buffer_size = size;
	buffer_mapping = rounded;
	// Only advice: without huge pages the buffer still works.
	if (huge)
		madvise(buffer, rounded, MADV_HUGEPAGE);
	return true;
}

// Key bytes must not outlive the buffer: explicit_bzero is never elided.
void release_buffer()
{
	if (buffer == nullptr)
		return;
	explicit_bzero(buffer, buffer_size);
	munmap(buffer, buffer_mapping);
	buffer = nullptr;
}

bool write_buffer(int fd, size_t size, off_t at)
{
	const unsigned char *data = buffer;
	while (size > 0) {
		ssize_t put = at < 0 ? write(fd, data, size) : pwrite(fd, data, size, at);
		if (put < 0 && errno == EINTR)
			continue;
		// A descriptor shared as non-blocking, such as a pipe, waits
		// for room.
		if (put < 0 && errno == EAGAIN) {
			pollfd ready = {fd, POLLOUT, 0};
			if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
				continue;
			return false;
		}
		// A write that takes nothing would never end.
		if (put <= 0)
			return false;
		data += put;
		size -= static_cast<size_t>(put);
		if (at >= 0)
			at += put;
	}
	return true;
}

void fail(const char *message, const char *named)
{
	print_message(message, named);
	release_buffer();
	exit(1);
}
