// What is left of a walk's path (path_text.cpp): take_name() takes the
// next name off it at each step, and put_link_text() puts a link's text in
// front of it when the walk follows one.
#ifndef PATH_TEXT_H
#define PATH_TEXT_H

#include "walk_rules.h"

// Takes the next name off what is left of the path into the end's name;
// *last tells whether it is the last. refusal::none, or why the path
// leads to no key file's name.
refusal take_name(walk_state *at, bool *last);

// Puts the text of the link pinned in front of what is left of the path;
// false when it does not fit or cannot be read.
bool put_link_text(walk_state *at);

#endif
