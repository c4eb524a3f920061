// What to type at a terminal where nothing typed is shown (typing_hint.cpp).
#ifndef TYPING_HINT_H
#define TYPING_HINT_H

// Once the echo of standard input, a terminal, is off: one line on that
// terminal saying how to end the key, with the end-of-input key the
// terminal has, or what to do where it has none. The line goes to standard
// error when that is the same terminal, else to the controlling terminal
// when standard input is it, and nowhere else.
void show_typing_hint();

#endif
