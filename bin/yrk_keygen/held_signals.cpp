// Held signals: while a key file is put in place, signals wait, so that an
// interrupt cannot leave a hidden successor behind or end a run whose key is
// half written; one that came meanwhile is let in while the target is still
// untouched.
#include <csignal>

#include "key_file.h"

// The run's own mask, kept while every signal is held.
static sigset_t run_mask;
static bool held;

// Holds back every signal that can be held while a named successor exists,
// so that an interrupt cannot leave it behind. Holding twice changes
// nothing.
void hold_signals()
{
	if (held)
		return;
	held = true;
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &run_mask);
}

// Lets in again what hold_signals held; letting in what is not held
// changes nothing.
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

// A signal that the run's own mask lets in and that came while signals
// were held, and would end or stop the run. One that whoever started the
// run had blocked stays pending through any number of runs and ends none
// of them.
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
