// A key given on standard input: hex digits, in lines as `xxd -p` prints
// them, decoded into the working buffer as they arrive, so that no more
// than one read of the text is held beside the key, and a key of any
// length is read at the speed of its pipe. That piece is wiped once read.
// At a terminal, the run edits the lines itself (quiet_terminal.h,
// typed_lines.h), decodes each once it ends, and reads to the end of the
// input before it judges the key.
#include "read_key_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "hex_key.h"
#include "quiet_terminal.h"
#include "standard_descriptors.h"
#include "typed_lines.h"
#include "typing_hint.h"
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
static const char hung_up_message[] = "Error - terminal hung up before the key was ended.\n";

// Reads what standard input has now, size bytes at most, into to; 0 at its
// end, -1 when it cannot be read. A descriptor shared as non-blocking waits
// for input.
static ssize_t read_some(unsigned char *to, size_t size)
{
	for (;;) {
		ssize_t got = read(STDIN_FILENO, to, size);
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

// Decodes size bytes of text onto the key behind the header room; the
// message for what is wrong with them, or none.
static const char *decode_piece(const unsigned char *text, size_t size, key_lines *lines,
				size_t *key_bytes)
{
	// Room for every pair that this text may complete.
	if (!grow_buffer(header_room + *key_bytes + (size + 1) / 2))
		return "Error - memory error when allocating output buffer.\n";
	if (!decode_key_lines(lines, text, size, buffer + header_room, key_bytes))
		return non_hex_message;
	// A key past the longest is not read to its end.
	if (key_lines_digits(lines, *key_bytes) > longest_key_digits)
		return too_long_message;
	return nullptr;
}

// The message for what is wrong with the key once the input has ended, or
// none.
static const char *whole_key(const key_lines *lines, size_t key_bytes)
{
	if (lines->after_carriage_return)
		return non_hex_message;
	size_t digits = key_lines_digits(lines, key_bytes);
	if (digits == 0)
		return empty_message;
	if (digits % 2 != 0)
		return odd_message;
	return nullptr;
}

// Reads and decodes standard input to its end behind the header room;
// the message for what is wrong with it, or none.
static const char *read_key(unsigned char *piece, key_lines *lines, size_t *key_bytes)
{
	for (;;) {
		ssize_t got = read_some(piece, piece_size);
		if (got < 0)
			return cannot_read_message;
		if (got == 0)
			return whole_key(lines, *key_bytes);
		const char *message =
		    decode_piece(piece, static_cast<size_t>(got), lines, key_bytes);
		if (message != nullptr)
			return message;
	}
}

// Reads and decodes what is typed at a terminal whose line editing is off,
// to the end of the input, editing each line as the terminal's keys say
// and decoding it as it ends; the message for what is wrong, or none. The
// line typed so far is held at the start of piece, what was read and not
// yet edited after it.
//
// The input is read to its end whatever is wrong with it: what is typed or
// pasted after a fault would otherwise reach the shell once the run has
// ended, to be shown, run and kept in its history. After the first fault
// the lines are still edited, so that the input ends where the user ends
// it, but only wiped. A read at a terminal gives nothing only once it has
// hung up: no end the user gave, and nothing is judged.
static const char *read_typed_key(unsigned char *piece, key_lines *lines, size_t *key_bytes)
{
	const char *message = nullptr;
	size_t held = 0;
	bool literal = false;
	// Part of the line was decoded before: the line is not empty, though
	// nothing of it is held.
	bool line_begun = false;
	for (;;) {
		// A line longer than piece: its start is decoded, and can no
		// longer be erased.
		if (held == piece_size) {
			if (message == nullptr)
				message = decode_piece(piece, held, lines, key_bytes);
			held = 0;
			line_begun = true;
		}
		ssize_t got = read_some(piece + held, piece_size - held);
		// Read each time: the keys may have changed while the run was
		// stopped.
		struct termios keys {};
		if (got <= 0 || tcgetattr(STDIN_FILENO, &keys) != 0)
			return hung_up_message;
		size_t end = held + static_cast<size_t>(got);
		size_t next = held;
		while (next < end) {
			line_state state = edit_line(&keys, piece, &held, piece[next++], &literal);
			if (state == input_ended && !line_begun)
				return message != nullptr ? message : whole_key(lines, *key_bytes);
			if (state == line_open)
				continue;
			if (message == nullptr)
				message = decode_piece(piece, held, lines, key_bytes);
			// What was read after the line goes to the start, and the
			// line's digits are wiped.
			size_t rest = end - next;
			memmove(piece, piece + next, rest);
			explicit_bzero(piece + rest, end - rest);
			end = rest;
			next = 0;
			held = 0;
			line_begun = false;
		}
	}
}

// Reads the key as read_key does; at a terminal, with its echo and line
// editing off, never with them on.
static const char *read_key_unseen(unsigned char *piece, key_lines *lines, size_t *key_bytes)
{
	// A standard input the tool found closed is none to read from.
	if ((reopened_descriptors & 1 << STDIN_FILENO) != 0)
		return cannot_read_message;
	quiet_result terminal = quiet_terminal();
	if (terminal == echo_stays_on)
		return cannot_read_message;
	if (terminal == echo_off)
		show_typing_hint();
	const char *message = terminal == echo_off ? read_typed_key(piece, lines, key_bytes)
						   : read_key(piece, lines, key_bytes);
	restore_terminal();
	return message;
}

const char *read_key_input(int32_t *key_bits)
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
	if (message == nullptr)
		*key_bits = static_cast<int32_t>(digits * 4);
	return message;
}
