// A key typed at a terminal stays off the screen, out of its scrollback
// and of whatever records the session: echo is off while the key is read,
// and the terminal's settings are put back however the read ends, a
// signal that ends the run among them.
#include "quiet_terminal.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

#include "held_signals.h"

static const tcflag_t echo_flags = ECHO | ECHONL;

// The settings as they were, and how far the change went: under way, and
// made. Read by the signal handler.
static struct termios before;
static volatile sig_atomic_t changing;
static volatile sig_atomic_t changed;

static bool in_foreground()
{
	return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Safe in a signal handler; SIGTTOU is held by the caller, so that a run
// moved to the background still puts the settings back. A change still
// under way when the run is not in the foreground was stopped by SIGTTOU
// before it was made: the terminal is another job's, and is left alone.
// What was typed and not read goes, so that the shell never runs it; in
// the background it is another job's input, and stays.
static void put_back()
{
	bool foreground = in_foreground();
	if (changed == 0 && (changing == 0 || !foreground))
		return;
	tcsetattr(STDIN_FILENO, foreground ? TCSAFLUSH : TCSANOW, &before);
}

quiet_result quiet_terminal()
{
	if (isatty(STDIN_FILENO) != 1)
		return not_a_terminal;
	// From the background, SIGTTOU stops the run here, as SIGTTIN would
	// stop its first read, until it is brought to the foreground: the
	// settings to put back are the ones the terminal has then, not the
	// shell's. Typed before the echo went off, text was shown: it is
	// discarded, not taken for part of the key.
	if (tcflush(STDIN_FILENO, TCIFLUSH) != 0 || tcgetattr(STDIN_FILENO, &before) != 0)
		return echo_stays_on;
	struct termios quiet = before;
	quiet.c_lflag &= ~echo_flags;
	// Ctrl-Z would stop the run, and the shell would give the terminal
	// back with its echo on, for the rest of the key to show once the run
	// goes on. It is a byte like any other instead, and no hex digit.
	quiet.c_cc[VSUSP] = _POSIX_VDISABLE;
	undo_before_ending(put_back);
	changing = 1;
	bool done = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
	changed = done ? 1 : 0;
	// A change may be made in part.
	struct termios now {};
	if (!done || tcgetattr(STDIN_FILENO, &now) != 0 || (now.c_lflag & echo_flags) != 0) {
		restore_terminal();
		return echo_stays_on;
	}
	return echo_off;
}

void restore_terminal()
{
	if (changing == 0)
		return;
	undo_now();
	changing = 0;
	changed = 0;
}
