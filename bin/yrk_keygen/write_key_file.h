// The key file stage (write_key_file.cpp).
#ifndef WRITE_KEY_FILE_H
#define WRITE_KEY_FILE_H

#include <cstddef>
#include <cstdint>

// Writes the key file; returns only once it is written, ends the process
// with status 1 on any failure. The key: the one read_key_input read into
// the working buffer, key_read; else decoded from key_text, which is wiped
// once decoded; else random.
void write_key_file(const char *output_path, int32_t key_bits, char *key_text,
		    const unsigned char *key_read = nullptr);

#endif
