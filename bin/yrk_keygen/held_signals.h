// Held signals (held_signals.cpp).
#ifndef HELD_SIGNALS_H
#define HELD_SIGNALS_H

// hold_signals holds back every signal that can be held, let_signals_in
// lets them in again; holding twice, or letting in what is not held,
// changes nothing. signal_arrived tells whether one came meanwhile that the
// run's own mask lets in and that would end or stop the run.
void hold_signals();
void let_signals_in();
bool signal_arrived();
// While something must be undone before the run may end, such as a
// terminal's echo turned off: an interrupt, quit, hang-up or termination
// calls undo, which must be safe in a signal handler, and then ends the run
// as it would have, by that signal. Those the run was started ignoring stay
// ignored. undo_now undoes, with those signals and SIGTTOU held, and puts
// back what the run had for them; one that came meanwhile then ends the run.
void undo_before_ending(void (*undo)());
void undo_now();

#endif
