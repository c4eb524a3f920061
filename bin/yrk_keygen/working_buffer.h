// The working buffer (working_buffer.cpp): header and key in one
// zero-filled mapping, on huge pages when large. There is one, for the
// whole process.
//
// The calling sequence:
//
// - allocate_buffer() once, with room for header_room bytes and the key.
// - grow_buffer() as a key read piece by piece needs more room; buffer may
//   then move, and what it held moves with it.
// - The key goes header_room bytes into the buffer, the header right before
//   it; then start_buffer_at() makes buffer the key file's first byte.
// - write_buffer() as often as the key file is written out.
// - release_buffer() at the end of the run, on success and on every
//   failure, allocated or not: it wipes the buffer and gives it back.
//
// allocate_buffer() and grow_buffer() are false when there is no memory for
// the buffer, write_buffer() when the key file could not be written; none
// ends the run.
#ifndef WORKING_BUFFER_H
#define WORKING_BUFFER_H

#include <cstddef>
#include <sys/types.h>

// The buffer's first byte, then the key file's; nullptr before
// allocate_buffer() and after release_buffer().
extern unsigned char *buffer;
// Maps a zero-filled buffer of size bytes.
bool allocate_buffer(size_t size);
// Makes the buffer at least size bytes long, keeping what it holds.
bool grow_buffer(size_t size);
// The key file starts offset bytes into the buffer.
void start_buffer_at(size_t offset);
// Wipes the buffer and unmaps it; does nothing when there is none.
void release_buffer();
// The key's place in the buffer: after room for the longest header, which
// is put right before the key once its length is known, as it is only at
// the end of a key read from standard input.
const size_t header_room = sizeof "2147483640:" - 1;
// Writes the first size bytes of the buffer to fd at offset at, or at its
// position when at is negative. Waits for room only on standard output: a
// target the run opened itself without waiting, such as a FIFO another user
// may hold open, fails when it is full.
bool write_buffer(int fd, size_t size, off_t at);

#endif
