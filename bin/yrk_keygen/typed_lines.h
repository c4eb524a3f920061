// The run's own line editing of a key typed at a terminal whose line
// editing is off (typed_lines.cpp).
#ifndef TYPED_LINES_H
#define TYPED_LINES_H

#include <cstddef>
#include <termios.h>

// What a byte typed left of the line.
enum line_state : unsigned char { line_open, line_ended, input_ended };

// Edits the line of *held bytes at the start of line with the byte c, as
// the terminal's keys say; *literal holds whether the byte before was
// Ctrl-V, and is false before the first byte. The line has room for one
// byte more. input_ended is the end-of-input key at the start of a line.
line_state edit_line(const struct termios *keys, unsigned char *line, size_t *held, unsigned char c,
		     bool *literal);

// Whether the terminal's end-of-input key can end the input: it is set,
// the terminal itself does not take it (a signal or flow control key, a
// carriage return or line feed it turns into another byte or drops), and
// the line editing takes no other key before it.
bool input_can_end(const struct termios *keys);

#endif
