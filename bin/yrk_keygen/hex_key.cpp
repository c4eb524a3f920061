// Hex digits decoded into key bytes: a key given whole on the command line,
// and one read from standard input in lines, piece by piece. One table
// gives each byte's value as a digit, or what else it is.
#include "hex_key.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <endian.h>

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

// Eight digits, four pairs, at once, or false with nothing stored when any
// of the eight bytes is no digit. Each byte is tested against the ranges
// of digits and of letters (either case) in its own eighth of the word,
// with no carry between them, as all are below 0x80.
static bool decode_four_pairs(const unsigned char *text, unsigned char *key)
{
	const uint64_t ones = 0x0101010101010101;
	uint64_t x = 0;
	memcpy(&x, text, sizeof x);
	x = le64toh(x);
	uint64_t y = x | 0x20 * ones;
	uint64_t digit = (x + 0x50 * ones) & ~(x + 0x46 * ones);
	uint64_t letter = (y + 0x1f * ones) & ~(y + 0x19 * ones);
	if ((x & 0x80 * ones) != 0 || ((digit | letter) & 0x80 * ones) != 0x80 * ones)
		return false;
	// Digits give their low four bits; 'a' and 'A' give 1, and 9 more.
	uint64_t value = (x & 0x0f * ones) + ((letter & 0x80 * ones) >> 7) * 9;
	// Each pair, first digit first, becomes one byte in the low half of
	// its sixteen bits, and the four bytes are then drawn together.
	uint64_t bytes = ((value << 4) | (value >> 8)) & 0x00ff00ff00ff00ff;
	bytes = (bytes | bytes >> 8) & 0x0000ffff0000ffff;
	auto packed = htole32(static_cast<uint32_t>(bytes | bytes >> 16));
	memcpy(key, &packed, sizeof packed);
	return true;
}

// One byte that is not a plain pair of digits: a digit that starts or
// ends a pair, or a line end.
static bool decode_byte(key_lines *lines, int kind, unsigned char *key, size_t *key_bytes)
{
	if (lines->after_carriage_return && kind != line_feed)
		return false;
	lines->after_carriage_return = kind == carriage_return;
	if (kind == line_feed || kind == carriage_return)
		return true;
	if (kind == not_allowed)
		return false;
	if (lines->high < 0) {
		lines->high = kind;
		return true;
	}
	key[(*key_bytes)++] = static_cast<unsigned char>(lines->high << 4 | kind);
	lines->high = -1;
	return true;
}

bool decode_key_lines(key_lines *lines, const unsigned char *text, size_t size, unsigned char *key,
		      size_t *key_bytes)
{
	// The count kept here, not behind the pointer, which a store of a
	// key byte could change as far as the compiler knows.
	size_t count = *key_bytes;
	size_t i = 0;
	bool ok = true;
	while (ok && i < size) {
		bool in_pair = lines->high >= 0 || lines->after_carriage_return;
		// The common case, pair after pair within a line, goes
		// without the line state, four pairs at a time where it can.
		while (!in_pair && i + 8 <= size && decode_four_pairs(text + i, key + count)) {
			count += 4;
			i += 8;
		}
		if (!in_pair && i + 1 < size) {
			int high = byte_kinds[text[i]];
			int low = byte_kinds[text[i + 1]];
			if ((high | low) >= 0) {
				key[count++] = static_cast<unsigned char>(high << 4 | low);
				i += 2;
				continue;
			}
		}
		if (i < size)
			ok = decode_byte(lines, byte_kinds[text[i++]], key, &count);
	}
	*key_bytes = count;
	return ok;
}

size_t key_lines_digits(const key_lines *lines, size_t key_bytes)
{
	return 2 * key_bytes + (lines->high >= 0 ? 1 : 0);
}
