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
refusal take_name(path_left *path, char (&name)[NAME_MAX + 1], bool *last)
{
	const char *left = path->todo + path->rest;
	while (*left == '/')
		left++;
	size_t length = 0;
	while (left[length] != '\0' && left[length] != '/')
		length++;
	if (length == 0)
		return refusal::no_file_name;
	if (length > NAME_MAX)
		return refusal::bad_name;
	memcpy(name, left, length);
	name[length] = '\0';
	left += length;
	path->rest = static_cast<size_t>(left - path->todo);
	size_t slashes = 0;
	while (left[slashes] == '/')
		slashes++;
	*last = left[slashes] == '\0';
	return *last && slashes > 0 ? refusal::no_file_name : refusal::none;
}

bool put_link_text(path_left *path, int fd)
{
	char text[PATH_MAX];
	ssize_t got = readlinkat(fd, "", text, sizeof text);
	if (got <= 0 || got == sizeof text || static_cast<size_t>(got) + 1 > path->rest)
		return false;
	if (path->todo[path->rest] != '\0')
		path->todo[--path->rest] = '/';
	path->rest -= static_cast<size_t>(got);
	memcpy(path->todo + path->rest, text, static_cast<size_t>(got));
	return true;
}
