// Decodes the input as hex digits in lines, in pieces of the sizes its first
// byte picks, and compares with a plain reading of the whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex_key.h"

static int reference_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The digits of text with its line ends left out; false at a byte that is
// neither. A carriage return at the very end is left waiting.
static bool reference_digits(const std::string &text, std::string *digits, bool *waiting)
{
	*waiting = false;
	for (size_t i = 0; i < text.size(); i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == '\n')
			continue;
		if (c == '\r' && i + 1 == text.size()) {
			*waiting = true;
			continue;
		}
		if (c == '\r' && text[i + 1] == '\n') {
			i++;
			continue;
		}
		if (reference_digit(c) < 0)
			return false;
		digits->push_back(static_cast<char>(c));
	}
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t piece = data[0] % 16 + 1;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

	key_lines lines {-1, false};
	std::vector<unsigned char> key;
	size_t key_bytes = 0;
	bool ok = true;
	for (size_t at = 0; ok && at < text.size(); at += piece) {
		size_t length = std::min(piece, text.size() - at);
		// Exactly the room promised, so a write past it is caught.
		std::vector<unsigned char> room(key_bytes + (length + 1) / 2);
		std::copy(key.begin(), key.begin() + static_cast<long>(key_bytes), room.begin());
		ok = decode_key_lines(&lines,
				      reinterpret_cast<const unsigned char *>(text.data()) + at,
				      length, room.data(), &key_bytes);
		if (key_bytes > room.size())
			abort();
		key.swap(room);
	}

	std::string digits;
	bool waiting = false;
	if (ok != reference_digits(text, &digits, &waiting))
		abort();
	if (!ok)
		return 0;
	if (key_lines_digits(&lines, key_bytes) != digits.size() ||
	    key_bytes != digits.size() / 2 || lines.after_carriage_return != waiting)
		abort();
	for (size_t i = 0; i < key_bytes; i++) {
		int expected = reference_digit(static_cast<unsigned char>(digits[2 * i])) * 16 +
			       reference_digit(static_cast<unsigned char>(digits[2 * i + 1]));
		if (key[i] != expected)
			abort();
	}
	return 0;
}
