// Working buffer: the key file's header and key in one
// anonymous mapping, which comes zero-filled, written out to whatever the
// file goes to, and wiped before it is given back, on success and on every
// failure.
#include "working_buffer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

unsigned char *buffer;
// The mapping, from its first byte: what is wiped and what is unmapped.
static unsigned char *mapping;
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
	mapping = first + head;
	buffer = mapping;
	buffer_size = size;
	buffer_mapping = rounded;
	// Only advice: without huge pages the buffer still works.
	if (huge)
		madvise(buffer, rounded, MADV_HUGEPAGE);
	return true;
}

// The mapping doubles, so that a key read piece by piece moves few times;
// the kernel moves its pages when it cannot extend them where they are:
// nothing is copied, and nothing is left behind to wipe. Only the part
// used is ever touched, so the rest costs no memory.
bool grow_buffer(size_t size)
{
	if (size <= buffer_mapping) {
		buffer_size = size > buffer_size ? size : buffer_size;
		return true;
	}
	auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	size_t doubled = 2 * buffer_mapping > size ? 2 * buffer_mapping : size;
	size_t rounded = (doubled + page - 1) / page * page;
	void *block = mremap(mapping, buffer_mapping, rounded, MREMAP_MAYMOVE);
	if (block == MAP_FAILED)
		return false;
	buffer = static_cast<unsigned char *>(block) + (buffer - mapping);
	mapping = static_cast<unsigned char *>(block);
	buffer_size = size;
	buffer_mapping = rounded;
	if (rounded >= 4 * huge_page)
		madvise(mapping, rounded, MADV_HUGEPAGE);
	return true;
}

void start_buffer_at(size_t offset)
{
	buffer = mapping + offset;
}

// Key bytes must not outlive the buffer: explicit_bzero is never elided.
void release_buffer()
{
	if (mapping == nullptr)
		return;
	explicit_bzero(mapping, buffer_size);
	munmap(mapping, buffer_mapping);
	mapping = nullptr;
	buffer = nullptr;
}

bool write_buffer(int fd, size_t size, off_t at)
{
	const unsigned char *data = buffer;
	while (size > 0) {
		ssize_t put = at < 0 ? write(fd, data, size) : pwrite(fd, data, size, at);
		if (put < 0 && errno == EINTR)
			continue;
		// Standard output shared as non-blocking, such as a pipe, is
		// waited on for room. A target the run opened without waiting
		// is not: someone else may hold it full for ever.
		if (put < 0 && errno == EAGAIN && fd == STDOUT_FILENO) {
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
