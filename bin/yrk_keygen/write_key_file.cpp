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
#include <sys/random.h>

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

// getrandom may deliver fewer bytes than asked or be interrupted.
static bool fill_random(unsigned char *key, size_t key_bytes)
{
	while (key_bytes > 0) {
		ssize_t got = getrandom(key, key_bytes, 0);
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
