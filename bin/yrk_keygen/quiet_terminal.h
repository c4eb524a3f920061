// A key typed at a terminal stays off the screen (quiet_terminal.cpp):
// echo off while it is read, the terminal's settings put back after.
#ifndef QUIET_TERMINAL_H
#define QUIET_TERMINAL_H

// What quiet_terminal found on standard input.
enum quiet_result {
	not_a_terminal, // nothing to do
	echo_off,       // a terminal, its echo off until restore_terminal
	echo_stays_on,  // a terminal whose echo could not be turned off
};
// Turns off the echo of standard input, and Ctrl-Z, when it is a terminal;
// line editing and Ctrl-C stay as they were. Until restore_terminal, an
// interrupt, quit, hang-up or termination puts the settings back before it
// ends the run, and a run stopped and brought back to the foreground turns
// the echo off again.
quiet_result quiet_terminal();
// Puts back the terminal's settings as quiet_terminal found them, and
// discards what was typed and not read, which no one saw; nothing when
// quiet_terminal changed nothing.
void restore_terminal();

#endif
