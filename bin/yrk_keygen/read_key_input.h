// A key given on standard input (read_key_input.cpp).
#ifndef READ_KEY_INPUT_H
#define READ_KEY_INPUT_H

#include <cstddef>
#include <cstdint>

// Reads the key given as hex digits on standard input into the key file's
// working buffer, header_room bytes in, at a terminal with its echo off and
// to the end of the input: nullptr, and its length in bits in *key_bits.
// Else the message for an input that is unreadable, empty, too long, an odd
// number of digits or holds anything else, or a terminal that hung up
// before its end. Either way the caller releases the buffer.
const char *read_key_input(int32_t *key_bits);

#endif
