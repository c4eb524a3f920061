// Hex digits decoded into key bytes (hex_key.cpp): from the command line
// and from standard input, with one digit table.
#ifndef HEX_KEY_H
#define HEX_KEY_H

#include <cstddef>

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

#endif
