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

// Hex digits in lines, decoded piece by piece as they arrive: a line feed,
// or a carriage return and a line feed, is skipped, and a pair of digits
// may be split across pieces and lines.
struct key_lines {
	int high;                   // the first digit of a pair, or -1
	bool after_carriage_return; // a carriage return waits for its line feed
};
// Appends the bytes that the size bytes of text complete to key at
// *key_bytes, which has room for (size + 1) / 2 more; false at a byte that
// is neither a hex digit nor part of a line end. A carriage return that
// ends the whole text is no line end: after_carriage_return tells.
bool decode_key_lines(key_lines *lines, const unsigned char *text, size_t size, unsigned char *key,
		      size_t *key_bytes);
// The number of digits decoded so far.
size_t key_lines_digits(const key_lines *lines, size_t key_bytes);

// Reads the key given as hex digits on standard input into the key file's
// working buffer and returns its length in bits; at a terminal, with its
// echo off. Ends the process with status 1, with one message, when the
// input is unreadable, empty, too long, an odd number of digits or holds
// anything else.
int32_t read_key_input();

// Writes the key file; returns only once it is written, ends the process
// with status 1 on any failure. The key: decoded from key_text, which is
// wiped once decoded; else the one read_key_input left; else random.
void write_key_file(const char *output_path, int32_t key_bits, char *key_text);

#endif
