// The working buffer (working_buffer.cpp): header and key in one
// zero-filled mapping, on huge pages when large.
#ifndef WORKING_BUFFER_H
#define WORKING_BUFFER_H

#include <cstddef>
#include <sys/types.h>

// The key file's first byte. release_buffer wipes the buffer.
extern unsigned char *buffer;
bool allocate_buffer(size_t size);
// Makes the buffer at least size bytes long, keeping what it holds; false
// when there is no memory for it.
bool grow_buffer(size_t size);
// The key file starts offset bytes into the buffer.
void start_buffer_at(size_t offset);
void release_buffer();
// The key's place in the buffer: after room for the longest header, which
// is put right before the key once its length is known, as it is only at
// the end of a key read from standard input.
const size_t header_room = sizeof "2147483640:" - 1;
// Writes the first size bytes of the buffer to fd at offset at, or at its
// position when at is negative; false on a failure. Waits for room only on
// standard output: a target the run opened itself without waiting, such as
// a FIFO another user may hold open, fails when it is full.
bool write_buffer(int fd, size_t size, off_t at);

#endif
