// A key typed at a terminal stays off the screen, out of its scrollback
// and of whatever records the session: echo is off while the key is read,
// and the terminal's settings are put back however the read ends, a
// signal that ends the run among them. Line editing is off too, so that
// each byte reaches the run as it is typed: a line the terminal held until
// Enter would be read by the shell, shown and run as a command, once the
// run is stopped or killed.
#include "quiet_terminal.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

#include "held_signals.h"

static const tcflag_t echo_flags = ECHO | ECHONL;

// Echo, line editing and Ctrl-Z off, each read given what has been typed.
static void make_quiet(struct termios *settings)
{
	settings->c_lflag &= ~(echo_flags | ICANON);
	settings->c_cc[VMIN] = 1;
	settings->c_cc[VTIME] = 0;
	// Ctrl-Z would stop the run, and the shell would give the terminal
	// back with its echo on, for the rest of the key to show once the run
	// goes on. It is a byte like any other instead, and no hex digit.
	settings->c_cc[VSUSP] = _POSIX_VDISABLE;
}

static bool is_quiet(const struct termios *settings)
{
	return (settings->c_lflag & (echo_flags | ICANON)) == 0 && settings->c_cc[VMIN] == 1 &&
	       settings->c_cc[VTIME] == 0 && settings->c_cc[VSUSP] == _POSIX_VDISABLE;
}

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
	pid_t group = tcgetpgrp(STDIN_FILENO);
	bool foreground = group == getpgrp();
	// Only the run's controlling terminal (whose group can be read) stops
	// a change from the background; on another terminal a change under way
	// may have been made.
	if (changed == 0 && (changing == 0 || (!foreground && group != -1)))
		return;
	tcsetattr(STDIN_FILENO, foreground ? TCSAFLUSH : TCSANOW, &before);
	changed = 0;
}

// What the run had for SIGCONT.
static struct sigaction continue_before;

// Stopped (SIGSTOP, or a SIGTSTP sent to it), the run finds the terminal
// as the shell left it when it was brought back, echo and line editing on:
// those become the settings to put back, and the run's own go back on
// before the rest of the key is typed; what was typed meanwhile was shown,
// and is discarded. What the run read before the stop it keeps. In the
// background it waits, stopped by its read, until it is brought to the
// foreground. Safe in a signal handler.
static void quiet_again(int)
{
	struct termios now {};
	if (changed == 0 || !in_foreground() || tcgetattr(STDIN_FILENO, &now) != 0)
		return;
	if (is_quiet(&now))
		return;
	before = now;
	make_quiet(&now);
	tcsetattr(STDIN_FILENO, TCSAFLUSH, &now);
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
	make_quiet(&quiet);
	undo_before_ending(put_back);
	struct sigaction on_continue {};
	on_continue.sa_handler = quiet_again;
	on_continue.sa_flags = SA_RESTART;
	sigfillset(&on_continue.sa_mask);
	// Moved to the background meanwhile, it waits rather than change
	// another job's terminal.
	sigdelset(&on_continue.sa_mask, SIGTTOU);
	sigaction(SIGCONT, &on_continue, &continue_before);
	changing = 1;
	bool done = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
	changed = done ? 1 : 0;
	// A change may be made in part.
	struct termios now {};
	if (!done || tcgetattr(STDIN_FILENO, &now) != 0 || !is_quiet(&now)) {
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
	sigaction(SIGCONT, &continue_before, nullptr);
	changing = 0;
	changed = 0;
}
