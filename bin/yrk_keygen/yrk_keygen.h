// yrk_keygen: writes a symmetric key to a key file.
#ifndef YRK_KEYGEN_H
#define YRK_KEYGEN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Stream for the usage text and every message; always standard error.
extern FILE *diag_stream;

// Standard descriptors (bit 1 << fd) that were closed when the tool started
// and were opened on /dev/null.
extern int reopened_descriptors;

// Writes message to diag_stream with named in place of its "%s", control
// bytes shown as \x and two hex digits so that a message stays one line.
void print_message(const char *message, const char *named = nullptr);

// Option scanner state: one left-to-right pass over the argument vector.
extern int32_t option_index;
extern const char *option_cursor;
extern const char *option_argument;

// Returns the next option letter, '?' for an unknown letter or a missing
// argument, or -1 once the options end.
int next_option(int argc, const char *const argv[], const char *option_string);

// Value of one hex digit, or -1 for any other byte.
int hex_digit_value(unsigned char c);

// Decodes key_bytes pairs of hex digits from text into key; false at the
// first pair that holds a byte that is not a hex digit.
bool decode_hex_key(const char *text, unsigned char *key, size_t key_bytes);

// Writes the key file; returns only once it is written, ends the process
// with status 1 on any failure.
void write_key_file(const char *output_path, int32_t key_bits, const char *key_text);

#endif
