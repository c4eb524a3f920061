// Key file stage: header and key assembled in one buffer, written in one go.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "yrk_keygen.h"

// Key bytes must not outlive the buffer: explicit_bzero is never elided.
static void release_buffer(unsigned char *buffer, size_t size)
{
	explicit_bzero(buffer, size);
	free(buffer);
}

[[noreturn]] __attribute__((format(printf, 3, 4))) static void
fail(unsigned char *buffer, size_t size, const char *message, ...)
{
	va_list args;
	va_start(args, message);
	// The analyzer loses track of va_start once fail is inlined.
	vfprintf(diag_stream, message, args); // NOLINT(clang-analyzer-valist.Uninitialized)
	va_end(args);
	release_buffer(buffer, size);
	exit(1);
}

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

static bool write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t put = write(fd, data, size);
		if (put < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += put;
		size -= static_cast<size_t>(put);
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

void write_key_file(const char *output_path, int32_t key_bits, const char *key_text)
{
	size_t key_bytes = static_cast<size_t>(key_bits) / 8;
	size_t header_size = decimal_digits(key_bits) + 1;
	size_t file_size = header_size + key_bytes;
	// One more byte for the terminator that formatting the header writes.
	size_t buffer_size = file_size + 1;

	auto *buffer = static_cast<unsigned char *>(calloc(1, buffer_size));
	if (buffer == nullptr) {
		fprintf(diag_stream, "Error - memory error when allocating output buffer.\n");
		exit(1);
	}
	snprintf(reinterpret_cast<char *>(buffer), header_size + 1, "%d:", key_bits);
	unsigned char *key = buffer + header_size;

	if (key_text != nullptr && !decode_hex_key(key_text, key, key_bytes))
		fail(buffer, buffer_size,
		     "Error - key given on command line contains non hex-digit characters.\n");
	if (key_text == nullptr && !fill_random(key, key_bytes))
		fail(buffer, buffer_size,
		     "Error - could not read from the secure random source.\n");

	// A new key file is private to its owner; an existing one keeps its
	// mode. The path is followed as given so that links and devices
	// such as /dev/stdout work.
	int fd = open(output_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
	if (fd < 0)
		fail(buffer, buffer_size, "Error - could not open output file for writing - %s\n",
		     output_path);
	bool written = write_all(fd, buffer, file_size);
	if (close(fd) != 0)
		written = false;
	if (!written)
		fail(buffer, buffer_size, "Error - could not write output file - %s\n",
		     output_path);
	release_buffer(buffer, buffer_size);
}
