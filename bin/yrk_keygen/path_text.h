// What is left of a walk's path (path_text.cpp): take_name() takes the
// next name off it at each step, and put_link_text() puts a link's text in
// front of it when the walk follows one.
#ifndef PATH_TEXT_H
#define PATH_TEXT_H

#include <climits>
#include <cstddef>

#include "walk_rules.h"

// What is left of the path to follow, links put in front of it as they are
// met: the path and its links, expanded, fit in this.
const size_t max_todo = size_t {4} * PATH_MAX;

// What is left of the path: todo + rest, up to its terminating null.
struct path_left {
	char todo[max_todo + 1];
	size_t rest;
};

// Takes the next name off what is left of the path into name; *last
// tells whether it is the last. refusal::none, or why the path leads to
// no key file's name.
refusal take_name(path_left *left, char (&name)[NAME_MAX + 1], bool *last);

// Puts the text of the link pinned in fd in front of what is left of the
// path; false when it does not fit or cannot be read.
bool put_link_text(path_left *left, int fd);

#endif
