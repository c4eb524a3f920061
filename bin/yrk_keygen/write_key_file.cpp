// Key file stage: header and key assembled in one buffer, then put at the
// path (put_key_file.cpp decides how). The stage returns what went wrong
// to the driver, which alone ends the run.
#include "write_key_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "hex_key.h"
#include "put_key_file.h"
#include "working_buffer.h"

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

static const char non_hex_message[] =
    "Error - key given on command line contains non hex-digit characters.\n";

void wipe_key_text(char *text)
{
	explicit_bzero(text, strlen(text));
}

// Puts the key behind the header room of the buffer, as its source says;
// the message for what failed, or none. A key text leaves memory whether
// or not it could be decoded.
static const char *fill_key(size_t key_bytes, key_source source)
{
	if (source.origin == key_origin::standard_input)
		return nullptr;
	bool allocated = allocate_buffer(header_room + key_bytes);
	unsigned char *key = buffer + header_room;
	if (source.origin == key_origin::command_line) {
		bool decoded = allocated && decode_hex_key(source.text, key, key_bytes);
		wipe_key_text(source.text);
		if (allocated && !decoded)
			return non_hex_message;
	}
	if (!allocated)
		return "Error - memory error when allocating output buffer.\n";
	if (source.origin == key_origin::random && !fill_random(key, key_bytes))
		return "Error - could not read from the secure random source.\n";
	return nullptr;
}

const char *write_key_file(const char *output_path, int32_t key_bits, key_source source)
{
	auto key_bytes = static_cast<size_t>(key_bits) / 8;
	const char *message = fill_key(key_bytes, source);
	if (message != nullptr)
		return message;
	size_t header_size = place_header(key_bits);

	put_result done = put_key_file(output_path, header_size + key_bytes);
	return done == put_result::key_in_place ? nullptr : failure_message(done);
}
