// A key typed at a terminal stays off the screen and in the run
// (quiet_terminal.cpp): echo and line editing off while it is read, the
// terminal's settings put back after.
#ifndef QUIET_TERMINAL_H
#define QUIET_TERMINAL_H

// What quiet_terminal found on standard input.
enum quiet_result : unsigned char {
	not_a_terminal, // nothing to do
	echo_off,       // a terminal, echo and line editing off until restore_terminal
	echo_stays_on,  // a terminal whose echo or line editing could not be turned off
};
// Turns off the echo of standard input, its line editing (canonical mode:
// each read then returns what has been typed, one byte or more, and the
// caller edits lines itself, as the terminal's settings say) and Ctrl-Z,
// when it is a terminal; Ctrl-C stays as it was. Until restore_terminal,
// an interrupt, quit, hang-up or termination puts the settings back before
// it ends the run, and a run stopped and brought back to the foreground
// turns them off again.
quiet_result quiet_terminal();
// Puts back the terminal's settings as quiet_terminal found them, and
// discards what was typed and not read, which no one saw; nothing when
// quiet_terminal changed nothing.
void restore_terminal();

#endif
