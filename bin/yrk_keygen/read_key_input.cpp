// A key given on standard input: hex digits, in lines as `xxd -p` prints
// them, decoded into the working buffer as they arrive, so that no more
// than one read of the text is held beside the key, and a key of any
// length is read at the speed of its pipe. That piece is wiped once read.
#include "read_key_input.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <poll.h>
#include <unistd.h>

#include "diag_stream.h"
#include "quiet_terminal.h"
#include "working_buffer.h"

// The longest key, 2147483640 bits, in digits.
static const size_t longest_key_digits = size_t {INT32_MAX} / 8 * 2;
// What one read takes: a pipe's whole buffer, as Linux sizes it.
static const size_t piece_size = size_t {64} << 10;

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

static const char cannot_read_message[] = "Error - could not read key from standard input.\n";
static const char non_hex_message[] =
    "Error - key given on standard input contains non hex-digit characters.\n";
static const char too_long_message[] =
    "Error - key given on standard input is longer than 2147483640 bits.\n";
static const char empty_message[] = "Error - key given on standard input is empty.\n";
static const char odd_message[] =
    "Error - key given on standard input does not make whole bytes.\n";
// At a terminal, where nothing shows what is typed, and the end of input is
// not obvious.
static const char terminal_hint[] =
    "Type the key in hex digits (not shown), then Enter and Ctrl-D.\n";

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

// Reads what standard input has now into piece; 0 at its end, -1 when it
// cannot be read. A descriptor shared as non-blocking waits for input.
static ssize_t read_piece(unsigned char *piece)
{
	for (;;) {
		ssize_t got = read(STDIN_FILENO, piece, piece_size);
		if (got >= 0)
			return got;
		if (errno == EAGAIN) {
			pollfd ready = {STDIN_FILENO, POLLIN, 0};
			if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
				continue;
		}
		if (errno != EINTR)
			return -1;
	}
}

// Reads and decodes standard input to its end behind the header room;
// the message for what is wrong with it, or none.
static const char *read_key(unsigned char *piece, key_lines *lines, size_t *key_bytes)
{
	// A standard input the tool found closed is none to read from.
	if ((reopened_descriptors & 1 << STDIN_FILENO) != 0)
		return cannot_read_message;
	for (;;) {
		ssize_t got = read_piece(piece);
		if (got < 0)
			return cannot_read_message;
		if (got == 0)
			break;
		auto size = static_cast<size_t>(got);
		// Room for every pair that this piece may complete.
		if (!grow_buffer(header_room + *key_bytes + (size + 1) / 2))
			return "Error - memory error when allocating output buffer.\n";
		if (!decode_key_lines(lines, piece, size, buffer + header_room, key_bytes))
			return non_hex_message;
		// A key past the longest is not read to its end.
		if (key_lines_digits(lines, *key_bytes) > longest_key_digits)
			return too_long_message;
	}
	if (lines->after_carriage_return)
		return non_hex_message;
	size_t digits = key_lines_digits(lines, *key_bytes);
	if (digits == 0)
		return empty_message;
	if (digits % 2 != 0)
		return odd_message;
	return nullptr;
}

// Reads the key as read_key does; at a terminal, with its echo off, never
// with it on.
static const char *read_key_unseen(unsigned char *piece, key_lines *lines, size_t *key_bytes)
{
	quiet_result terminal = quiet_terminal();
	if (terminal == echo_stays_on)
		return cannot_read_message;
	if (terminal == echo_off && isatty(STDERR_FILENO) == 1)
		fputs(terminal_hint, diag_stream);
	const char *message = read_key(piece, lines, key_bytes);
	restore_terminal();
	return message;
}

const char *read_key_input(int32_t *key_bits, unsigned char **key)
{
	if (!allocate_buffer(header_room + piece_size / 2))
		return "Error - memory error when allocating output buffer.\n";
	unsigned char piece[piece_size];
	key_lines lines {-1, false};
	size_t key_bytes = 0;
	const char *message = read_key_unseen(piece, &lines, &key_bytes);
	explicit_bzero(piece, sizeof piece);
	size_t digits = key_lines_digits(&lines, key_bytes);
	explicit_bzero(&lines, sizeof lines);
	if (message != nullptr) {
		release_buffer();
		return message;
	}
	*key_bits = static_cast<int32_t>(digits * 4);
	*key = buffer + header_room;
	return nullptr;
}
