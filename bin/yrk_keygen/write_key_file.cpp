// Key file stage: header and key assembled in one buffer, then handed to
// the output target. A key file is often the only copy of a secret, so a
// regular file is replaced whole; only targets that cannot be are written
// in place: devices, FIFOs, hard links, standard output, files reached
// through /proc, and files whose owner, mode, attributes or inode flags the
// user may not give a new file, in a folder the user may not add to or
// that is append-only, or that the system will not rename over.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>
#include <unistd.h>

#include "key_file.h"
#include "yrk_keygen.h"

// Looks at a path that others keep changing this many times before giving
// up. Each start over means another run put its key file in place (a run
// loses to each of the others at most once) or someone who may write the
// folder changed the path: many runs at one file all finish.
static const int target_attempts = 64;

int hex_digit_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool decode_hex_key(const char *text, unsigned char *key, size_t key_bytes)
{
	for (size_t i = 0; i < key_bytes; i++) {
		// The low digit is read only once the high one is known to be
		// a digit, so a short text is never read past its end.
		int high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
		if (high < 0)
			return false;
		int low = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
		if (low < 0)
			return false;
		key[i] = static_cast<unsigned char>(high << 4 | low);
	}
	return true;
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

static size_t decimal_digits(int32_t value)
{
	size_t digits = 1;
	while (value >= 10) {
		value /= 10;
		digits++;
	}
	return digits;
}

// Puts the key file at path: whole and synced, or not at all. Another run
// may change the path while it is followed or replaced; the run then
// starts over on what is there now.
static void put_key_file(const char *path, size_t file_size)
{
	for (int attempt = 0; attempt < target_attempts; attempt++) {
		output_target target = find_output_target(path);
		if (target.kind == target_kind::standard_output) {
			close_output_target(&target);
			write_in_place(STDOUT_FILENO, path, file_size, false);
			return;
		}
		replace_result done = replace_result::start_over;
		if (target.kind == target_kind::new_file || target.kind == target_kind::regular)
			done = replace_file(&target, path, file_size);
		else if (target.kind == target_kind::stream)
			done = replace_result::write_inside;
		// A file another run replaced meanwhile is no longer the one
		// at the path: writing into it would leave the key nowhere.
		if (done == replace_result::write_inside && target.kind == target_kind::regular &&
		    !target_unchanged(&target))
			done = replace_result::start_over;
		if (done == replace_result::write_inside) {
			// The descriptor goes to writing in place, which closes it.
			int fd = target.fd;
			target.fd = -1;
			close_output_target(&target);
			write_in_place(fd, path, file_size, true);
			return;
		}
		close_output_target(&target);
		if (done == replace_result::replaced)
			return;
	}
	fail(cannot_write_message, path);
}

void write_key_file(const char *output_path, int32_t key_bits, const char *key_text)
{
	size_t key_bytes = static_cast<size_t>(key_bits) / 8;
	size_t header_size = decimal_digits(key_bits) + 1;
	size_t file_size = header_size + key_bytes;

	if (!allocate_buffer(file_size + 1)) {
		print_message("Error - memory error when allocating output buffer.\n");
		exit(1);
	}
	snprintf(reinterpret_cast<char *>(buffer), header_size + 1, "%d:", key_bits);
	unsigned char *key = buffer + header_size;

	if (key_text != nullptr && !decode_hex_key(key_text, key, key_bytes))
		fail("Error - key given on command line contains non hex-digit characters.\n");
	if (key_text == nullptr && !fill_random(key, key_bytes))
		fail("Error - could not read from the secure random source.\n");

	put_key_file(output_path, file_size);
	release_buffer();
}
