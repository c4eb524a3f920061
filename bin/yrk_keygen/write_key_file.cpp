// Key file stage: header and key assembled in one buffer, then handed to
// the output target: replaced whole, or written in place where replacing
// says so (replace_file.cpp decides which). The stage ends the run when
// what it called could not do its part.
#include "write_key_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag_stream.h"
#include "held_signals.h"
#include "hex_key.h"
#include "output_target.h"
#include "replace_file.h"
#include "working_buffer.h"
#include "write_in_place.h"

// Looks at a path that others keep changing this many times before giving
// up. Each start over means another run put its key file in place (a run
// loses to each of the others at most once) or someone who may write the
// folder changed the path: many runs at one file all finish.
static const int target_attempts = 64;

// Ends the run: one message, the key wiped, status 1. Calls into nothing
// else: what the stage called has removed what it made by then, and
// signals held then stay held, so that none replaces the message and the
// status.
[[noreturn]] static void fail(const char *message, const char *named = nullptr)
{
	print_message(message, named);
	release_buffer();
	exit(1);
}

// The two ways to the kernel's random bytes. From glibc 2.41 the C
// library's getrandom is served from the vDSO, in user space; the system
// call fills the buffer in the kernel. Which is faster for a large key
// depends on the processor.
using draw_way = ssize_t (*)(unsigned char *to, size_t size);

static ssize_t draw_by_library(unsigned char *to, size_t size)
{
	return getrandom(to, size, 0);
}

// On x86-64 the system calls go straight to the kernel, not through the C
// library's syscall: each function the tool imports costs every run, a
// default key's too, a symbol lookup at start-up.
static long system_call(long number, long first, long second, long third)
{
#if defined(__x86_64__) && defined(__LP64__)
	long result = 0;
	asm volatile("syscall"
		     : "=a"(result)
		     : "a"(number), "D"(first), "S"(second), "d"(third)
		     : "rcx", "r11", "memory");
	// cppcheck-suppress knownConditionTrueFalse ; the instruction sets it
	if (result < 0 && result > -4096) {
		errno = static_cast<int>(-result);
		return -1;
	}
	return result;
#else
	return syscall(number, first, second, third);
#endif
}

static ssize_t draw_by_system_call(unsigned char *to, size_t size)
{
	return system_call(SYS_getrandom, reinterpret_cast<long>(to), static_cast<long>(size), 0);
}

// getrandom may deliver fewer bytes than asked or be interrupted.
static bool fill_by(draw_way draw, unsigned char *key, size_t key_bytes)
{
	while (key_bytes > 0) {
		ssize_t got = draw(key, key_bytes);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		key += got;
		key_bytes -= static_cast<size_t>(got);
	}
	return true;
}

// A key this large is first drawn in timed pieces, each way in turn, and the
// rest the way whose quickest piece was quicker: the quickest is the one
// least disturbed by other work on the machine. A smaller key goes the C
// library's way, which is never slower for a few bytes.
static const size_t timed_piece = size_t {512} << 10;
static const size_t timed_rounds = 3;
static const size_t choose_from = size_t {16} << 20;

static int64_t nanoseconds_now()
{
	timespec now {};
#if defined(__x86_64__) && defined(__LP64__)
	system_call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now), 0);
#else
	// The C library's, which knows the width of time_t it was built for.
	clock_gettime(CLOCK_MONOTONIC, &now);
#endif
	return int64_t {now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Draws one piece; *quickest becomes how long it took, if that is less.
static bool timed_fill(draw_way draw, unsigned char *piece, int64_t *quickest)
{
	int64_t start = nanoseconds_now();
	bool drawn = fill_by(draw, piece, timed_piece);
	int64_t took = nanoseconds_now() - start;
	if (took < *quickest)
		*quickest = took;
	return drawn;
}

static bool fill_random(unsigned char *key, size_t key_bytes)
{
	if (key_bytes < choose_from)
		return fill_by(draw_by_library, key, key_bytes);
	size_t timed = 2 * timed_rounds * timed_piece;
	// Each page is touched first, so that neither way pays for the
	// other's page faults.
	auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	for (size_t at = 0; at < timed; at += page)
		key[at] = 0;
	int64_t by_library = INT64_MAX;
	int64_t by_system_call = INT64_MAX;
	for (size_t round = 0; round < timed_rounds; round++) {
		unsigned char *pieces = key + 2 * round * timed_piece;
		if (!timed_fill(draw_by_library, pieces, &by_library) ||
		    !timed_fill(draw_by_system_call, pieces + timed_piece, &by_system_call))
			return false;
	}
	draw_way faster = by_system_call < by_library ? draw_by_system_call : draw_by_library;
	return fill_by(faster, key + timed, key_bytes - timed);
}

// Puts the key file at path: whole and synced, or not at all. Another run
// may change the path while it is followed or replaced; the run then
// starts over on what is there now.
static replace_result put_key_file(const char *path, size_t file_size)
{
	for (int attempt = 0; attempt < target_attempts; attempt++) {
		output_target target = find_output_target(path);
		if (target.kind == target_kind::refused)
			return replace_result::not_opened;
		replace_result done = target.kind == target_kind::start_over
					  ? replace_result::start_over
					  : replace_file(&target, file_size);
		// Replacing may have stopped with signals held: the run goes
		// on, and a signal that came meanwhile ends it here, the
		// target untouched.
		if (done == replace_result::start_over ||
		    done == replace_result::write_in_place_instead)
			let_signals_in();
		if (done == replace_result::write_in_place_instead) {
			// The descriptor goes to writing in place, which closes
			// it unless it is standard output.
			int fd = target.fd;
			target.fd = -1;
			close_output_target(&target);
			return write_in_place(fd, file_size) ? replace_result::key_in_place
							     : replace_result::not_written;
		}
		close_output_target(&target);
		if (done != replace_result::start_over)
			return done;
	}
	return replace_result::not_written;
}

// The message a run that could not put its key file ends with.
static const char *failure_message(replace_result done)
{
	if (done == replace_result::not_opened)
		return "Error - could not open output file for writing - %s\n";
	if (done == replace_result::not_synced)
		return "Error - could not sync output file - %s\n";
	return "Error - could not write output file - %s\n";
}

// Puts the header "bits:" right before the key and starts the file there.
static size_t place_header(int32_t key_bits)
{
	char header[header_room + 1];
	auto header_size = static_cast<size_t>(snprintf(header, sizeof header, "%d:", key_bits));
	memcpy(buffer + header_room - header_size, header, header_size);
	start_buffer_at(header_room - header_size);
	return header_size;
}

// Fills the key from key_text, which then leaves memory, or from the
// secure random source.
static void fill_key(size_t key_bytes, char *key_text)
{
	if (!allocate_buffer(header_room + key_bytes)) {
		if (key_text != nullptr)
			explicit_bzero(key_text, strlen(key_text));
		fail("Error - memory error when allocating output buffer.\n");
	}
	unsigned char *key = buffer + header_room;
	if (key_text == nullptr) {
		if (!fill_random(key, key_bytes))
			fail("Error - could not read from the secure random source.\n");
		return;
	}
	bool decoded = decode_hex_key(key_text, key, key_bytes);
	// The text is part of the command line, which every local user may
	// read while the run is at work.
	explicit_bzero(key_text, strlen(key_text));
	if (!decoded)
		fail("Error - key given on command line contains non hex-digit characters.\n");
}

void write_key_file(const char *output_path, int32_t key_bits, char *key_text,
		    const unsigned char *key_read)
{
	auto key_bytes = static_cast<size_t>(key_bits) / 8;
	if (key_read == nullptr)
		fill_key(key_bytes, key_text);
	size_t header_size = place_header(key_bits);

	replace_result done = put_key_file(output_path, header_size + key_bytes);
	if (done != replace_result::key_in_place)
		fail(failure_message(done), output_path);
	release_buffer();
}
