// Hex digits decoded into key bytes: a key given whole on the command line,
// and one read from standard input in lines, piece by piece. One table
// gives each byte's value as a digit, or what else it is.
#include "hex_key.h"

#include <array>

// A hex digit's value; line_feed and carriage_return for the line ends;
// not_allowed for every other byte.
static constexpr int not_allowed = -1;
static constexpr int line_feed = -2;
static constexpr int carriage_return = -3;
static constexpr std::array<int, 256> byte_kinds = [] {
	std::array<int, 256> kinds {};
	kinds.fill(not_allowed);
	for (size_t c = 0; c < 10; c++)
		kinds['0' + c] = static_cast<int>(c);
	for (size_t c = 0; c < 6; c++) {
		kinds['a' + c] = static_cast<int>(10 + c);
		kinds['A' + c] = static_cast<int>(10 + c);
	}
	kinds['\n'] = line_feed;
	kinds['\r'] = carriage_return;
	return kinds;
}();

int hex_digit_value(unsigned char c)
{
	int kind = byte_kinds[c];
	return kind >= 0 ? kind : -1;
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

bool decode_key_lines(key_lines *lines, const unsigned char *text, size_t size, unsigned char *key,
		      size_t *key_bytes)
{
	// The count kept here, not behind the pointer, which a store of a
	// key byte could change as far as the compiler knows.
	size_t count = *key_bytes;
	bool ok = true;
	for (size_t i = 0; ok && i < size; i++) {
		int kind = byte_kinds[text[i]];
		if ((lines->after_carriage_return && kind != line_feed) || kind == not_allowed) {
			ok = false;
		} else if (kind == line_feed || kind == carriage_return) {
			lines->after_carriage_return = kind == carriage_return;
		} else if (lines->high < 0) {
			lines->high = kind;
		} else {
			key[count++] = static_cast<unsigned char>(lines->high << 4 | kind);
			lines->high = -1;
		}
	}
	*key_bytes = count;
	return ok;
}

size_t key_lines_digits(const key_lines *lines, size_t key_bytes)
{
	return 2 * key_bytes + (lines->high >= 0 ? 1 : 0);
}
