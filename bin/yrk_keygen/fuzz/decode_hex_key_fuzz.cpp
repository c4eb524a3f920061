// Decodes the input as a key text and compares with a plain reading of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex_key.h"

static int reference_digit(unsigned char c)
{
	const char *digits = "0123456789abcdef0123456789ABCDEF";
	const char *at = c != 0 ? strchr(digits, c) : nullptr;
	return at == nullptr ? -1 : static_cast<int>(at - digits) % 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.substr(0, strlen(text.c_str()));
	size_t key_bytes = text.size() / 2;
	// Exact-size buffer, so a write past the key is caught.
	std::vector<unsigned char> key(key_bytes);
	bool ok = decode_hex_key(text.c_str(), key.data(), key_bytes);

	bool all_digits = true;
	for (size_t i = 0; i < key_bytes * 2; i++)
		all_digits &= reference_digit(static_cast<unsigned char>(text[i])) >= 0;
	if (ok != all_digits)
		abort();
	for (size_t i = 0; ok && i < key_bytes; i++) {
		int expected = reference_digit(static_cast<unsigned char>(text[2 * i])) * 16 +
			       reference_digit(static_cast<unsigned char>(text[2 * i + 1]));
		if (key[i] != expected)
			abort();
	}
	return 0;
}
