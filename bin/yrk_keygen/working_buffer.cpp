// Working buffer: the key file's header and key in one anonymous mapping,
// which comes zero-filled, wiped before it is given back.
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "key_file.h"

unsigned char *buffer;
static size_t buffer_size;
static size_t buffer_mapping;

static const size_t huge_page = size_t{2} << 20;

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
