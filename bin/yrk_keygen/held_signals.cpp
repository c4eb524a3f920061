// Held signals: while a key file is put in place, signals wait, so that an
// interrupt cannot leave a hidden successor behind or end a run whose key is
// half written; one that came meanwhile is let in while the target is still
// untouched. While the terminal's echo is off, a signal that ends the run
// first puts it back.
#include "held_signals.h"

#include <csignal>
#include <iterator>

// The run's own mask, kept while every signal is held.
static sigset_t run_mask;
static bool held;

void hold_signals()
{
	if (held)
		return;
	held = true;
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &run_mask);
}

void let_signals_in()
{
	if (!held)
		return;
	held = false;
	sigprocmask(SIG_SETMASK, &run_mask, nullptr);
}

// Let in, the signal would change nothing: the caller set it to be
// ignored, or that is its default.
static bool ignored(int number)
{
	struct sigaction action {};
	if (sigaction(number, nullptr, &action) != 0)
		return false;
	if (action.sa_handler == SIG_IGN)
		return true;
	return action.sa_handler == SIG_DFL &&
	       (number == SIGCHLD || number == SIGCONT || number == SIGURG || number == SIGWINCH);
}

// Only what the run's own mask lets in counts: a signal that whoever
// started the run had blocked stays pending through any number of runs and
// ends none of them.
bool signal_arrived()
{
	sigset_t pending;
	if (sigpending(&pending) != 0)
		return false;
	for (int number = 1; number < NSIG; number++)
		if (sigismember(&pending, number) == 1 && sigismember(&run_mask, number) == 0 &&
		    !ignored(number))
			return true;
	return false;
}

// The signals a user or the system sends to end a run, and what the run
// had for them.
static const int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
static struct sigaction ending_before[std::size(ending_signals)];
static void (*volatile ending_undo)();

// The ending signals, SIGTTOU, so that undoing a terminal's settings from
// the background is not stopped, and SIGCONT, whose handler may redo them.
static sigset_t undoing_mask()
{
	sigset_t mask;
	sigemptyset(&mask);
	for (int number : ending_signals)
		sigaddset(&mask, number);
	sigaddset(&mask, SIGTTOU);
	sigaddset(&mask, SIGCONT);
	return mask;
}

// Undoes, then ends the run by the signal itself, so that whoever started
// it sees what ended it.
static void undo_and_end(int number)
{
	ending_undo();
	struct sigaction action {};
	action.sa_handler = SIG_DFL;
	sigaction(number, &action, nullptr);
	sigset_t just;
	sigemptyset(&just);
	sigaddset(&just, number);
	sigprocmask(SIG_UNBLOCK, &just, nullptr);
	raise(number);
}

void undo_before_ending(void (*undo)())
{
	ending_undo = undo;
	struct sigaction action {};
	action.sa_handler = undo_and_end;
	action.sa_mask = undoing_mask();
	for (size_t i = 0; i < std::size(ending_signals); i++) {
		if (sigaction(ending_signals[i], nullptr, &ending_before[i]) != 0 ||
		    ending_before[i].sa_handler == SIG_IGN)
			continue;
		sigaction(ending_signals[i], &action, nullptr);
	}
}

void undo_now()
{
	sigset_t mask = undoing_mask();
	sigset_t before;
	sigprocmask(SIG_BLOCK, &mask, &before);
	ending_undo();
	for (size_t i = 0; i < std::size(ending_signals); i++)
		if (ending_before[i].sa_handler != SIG_IGN)
			sigaction(ending_signals[i], &ending_before[i], nullptr);
	sigprocmask(SIG_SETMASK, &before, nullptr);
}
