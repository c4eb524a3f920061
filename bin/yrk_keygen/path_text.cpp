// The path is kept as text from the first name still to follow to its
// end, at the end of a buffer, so that a link's text goes in front of it
// without moving what is left.
#include "path_text.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A last name followed by a slash must be a folder, so it is no key file's
// name.
refusal take_name(walk_state *at, bool *last)
{
	const char *left = at->todo + at->rest;
	while (*left == '/')
		left++;
	size_t length = 0;
	while (left[length] != '\0' && left[length] != '/')
		length++;
	if (length == 0)
		return refusal::no_file_name;
	if (length > NAME_MAX)
		return refusal::bad_name;
	memcpy(at->end->name, left, length);
	at->end->name[length] = '\0';
	left += length;
	at->rest = static_cast<size_t>(left - at->todo);
	size_t slashes = 0;
	while (left[slashes] == '/')
		slashes++;
	*last = left[slashes] == '\0';
	return *last && slashes > 0 ? refusal::no_file_name : refusal::none;
}

bool put_link_text(walk_state *at)
{
	char text[PATH_MAX];
	ssize_t got = readlinkat(at->pinned, "", text, sizeof text);
	if (got <= 0 || got == sizeof text || static_cast<size_t>(got) + 1 > at->rest)
		return false;
	if (at->todo[at->rest] != '\0')
		at->todo[--at->rest] = '/';
	at->rest -= static_cast<size_t>(got);
	memcpy(at->todo + at->rest, text, static_cast<size_t>(got));
	return true;
}
