// The key file stage (write_key_file.cpp).
#ifndef WRITE_KEY_FILE_H
#define WRITE_KEY_FILE_H

#include <cstddef>
#include <cstdint>

// Where the key comes from.
enum class key_origin : unsigned char {
	random,         // drawn from the secure random source
	command_line,   // the hex digits of text, wiped once decoded
	standard_input, // already in the working buffer, where read_key_input put it
};
struct key_source {
	key_origin origin;
	char *text; // the digits given on the command line, else nullptr
};

// Writes the key file of key_bits bits from source: nullptr once it is
// written, else the message for what failed, with output_path in place of
// its "%s". The caller then prints the message, if any, and releases the
// working buffer (release_buffer()), and nothing else: after a failure
// signals may stay held, so that none replaces the message and the status.
const char *write_key_file(const char *output_path, int32_t key_bits, key_source source);
// Wipes a key text given on the command line, which every local user may
// read while the run is at work: one a later -k replaced, at once.
void wipe_key_text(char *text);

#endif
