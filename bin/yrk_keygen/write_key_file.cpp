// Key file stage: header and key assembled in one buffer, then put at the
// path (put_key_file.cpp decides how). The stage ends the run when what it
// called could not do its part.
#include "write_key_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag_stream.h"
#include "hex_key.h"
#include "put_key_file.h"
#include "working_buffer.h"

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

// The key comes from the getrandom system call, the kernel's generator that
// head -c reads through /dev/urandom. glibc 2.41 and later serve the C
// library's getrandom from the vDSO, whose generator took 1.3 to 1.7 times
// as long for a large key; a short draw costs the same either way. The call
// may deliver fewer bytes than asked or be interrupted.
static bool fill_random(unsigned char *key, size_t key_bytes)
{
	while (key_bytes > 0) {
		long got = syscall(SYS_getrandom, key, key_bytes, 0);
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

// The message a run that could not put its key file ends with.
static const char *failure_message(put_result done)
{
	if (done == put_result::not_opened)
		return "Error - could not open output file for writing - %s\n";
	if (done == put_result::not_synced)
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

	put_result done = put_key_file(output_path, header_size + key_bytes);
	if (done != put_result::key_in_place)
		fail(failure_message(done), output_path);
	release_buffer();
}
