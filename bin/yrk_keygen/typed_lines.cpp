// The run's own line editing of a key typed at a terminal: with the
// terminal's line editing off, so that no typed line waits in the terminal
// for the shell, the run does what the terminal would have done with each
// key, with the keys the terminal has now.
#include "typed_lines.h"

#include <unistd.h>

// What a byte typed at the terminal does to the line being typed.
enum typed_action : unsigned char {
	add_byte,    // joins the line
	take_next,   // the next byte joins the line, whatever it is
	erase_char,  // erases the character before
	erase_word,  // erases the word before
	erase_line,  // erases the line
	end_line,    // joins the line and ends it
	end_of_file, // ends the line, or the input at the start of one
};

// Whether c is the terminal's key which; a key set to _POSIX_VDISABLE is
// none.
static bool is_key(const struct termios *keys, int which, unsigned char c)
{
	return keys->c_cc[which] != _POSIX_VDISABLE && c == keys->c_cc[which];
}

// The keys as the terminal's line editing knows them, in its order: the
// extended ones only with IEXTEN. The terminal itself has already made
// Enter a line feed or not (ICRNL, IGNCR, INLCR), and taken Ctrl-C and the
// other signal keys.
static typed_action action_of(const struct termios *keys, unsigned char c)
{
	bool extended = (keys->c_lflag & IEXTEN) != 0;
	if (is_key(keys, VERASE, c))
		return erase_char;
	if (is_key(keys, VKILL, c))
		return erase_line;
	if (extended && is_key(keys, VWERASE, c))
		return erase_word;
	if (extended && is_key(keys, VLNEXT, c))
		return take_next;
	if (c == '\n')
		return end_line;
	if (is_key(keys, VEOF, c))
		return end_of_file;
	if (is_key(keys, VEOL, c) || (extended && is_key(keys, VEOL2, c)))
		return end_line;
	return add_byte;
}

bool input_can_end(const struct termios *keys)
{
	unsigned char c = keys->c_cc[VEOF];
	bool signals = (keys->c_lflag & ISIG) != 0;
	bool flow = (keys->c_iflag & IXON) != 0;
	bool by_terminal = (signals && (is_key(keys, VINTR, c) || is_key(keys, VQUIT, c) ||
					is_key(keys, VSUSP, c))) ||
			   (flow && (is_key(keys, VSTART, c) || is_key(keys, VSTOP, c))) ||
			   (c == '\r' && (keys->c_iflag & (IGNCR | ICRNL)) != 0) ||
			   (c == '\n' && (keys->c_iflag & INLCR) != 0);
	return c != _POSIX_VDISABLE && !by_terminal && action_of(keys, c) == end_of_file;
}

static bool is_word_byte(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       c == '_';
}

// The length of the line of length bytes once erase_char, erase_word or
// erase_line has erased from its end, as the terminal's own line editing
// would: a character is all the bytes of one in UTF-8 (IUTF8), and a word
// the letters, digits and '_' before the cursor with what follows them.
static size_t erased_length(const struct termios *keys, const unsigned char *line, size_t length,
			    typed_action action)
{
	bool utf8 = (keys->c_iflag & IUTF8) != 0;
	bool in_word = false;
	while (length > 0) {
		size_t start = length - 1;
		while (utf8 && start > 0 && (line[start] & 0xc0) == 0x80)
			start--;
		if (utf8 && (line[start] & 0xc0) == 0x80)
			break;
		if (action == erase_word) {
			if (is_word_byte(line[start]))
				in_word = true;
			else if (in_word)
				break;
		}
		length = start;
		if (action == erase_char)
			break;
	}
	return length;
}

line_state edit_line(const struct termios *keys, unsigned char *line, size_t *held, unsigned char c,
		     bool *literal)
{
	typed_action action = *literal ? add_byte : action_of(keys, c);
	*literal = action == take_next;
	switch (action) {
	case add_byte:
		line[(*held)++] = c;
		return line_open;
	case take_next:
		return line_open;
	case erase_char:
	case erase_word:
	case erase_line:
		*held = erased_length(keys, line, *held, action);
		return line_open;
	case end_line:
		line[(*held)++] = c;
		return line_ended;
	case end_of_file:
		break;
	}
	return *held == 0 ? input_ended : line_ended;
}
