// A key given on standard input (read_key_input.cpp).
#ifndef READ_KEY_INPUT_H
#define READ_KEY_INPUT_H

#include <cstddef>
#include <cstdint>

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
// working buffer, at a terminal with its echo off: nullptr, its length in
// bits in *key_bits and where it is in *key. Else the message for an input
// that is unreadable, empty, too long, an odd number of digits or holds
// anything else, the buffer wiped and released.
const char *read_key_input(int32_t *key_bits, unsigned char **key);

#endif
