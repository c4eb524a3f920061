// A key given on standard input: hex digits, in lines as `xxd -p` prints
// them, decoded into the working buffer as they arrive, so that no more
// than one read of the text is held beside the key, and a key of any
// length is read at the speed of its pipe. That piece is wiped once read.
#include "read_key_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "diag_stream.h"
#include "hex_key.h"
#include "quiet_terminal.h"
#include "standard_descriptors.h"
#include "working_buffer.h"

// The longest key, 2147483640 bits, in digits.
static const size_t longest_key_digits = size_t {INT32_MAX} / 8 * 2;
// What one read takes: a pipe's whole buffer, as Linux sizes it.
static const size_t piece_size = size_t {64} << 10;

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
