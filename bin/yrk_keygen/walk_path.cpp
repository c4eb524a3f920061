// Walking a path: followed one name at a time on folder descriptors, never
// as joined text. Each name is pinned once and inspected on its descriptor,
// and each step is checked against the rules below, so that no other local
// user can steer the key anywhere on the path, whatever the kernel's
// fs.protected_* switches say, and root is held to them too:
// - In a folder that users other than its owner may write, an entry that
//   belongs neither to the user nor to the folder's owner may have been
//   planted: it is neither written, nor followed, nor replaced; nor is a
//   second name of a file or link there, which anyone who could link it
//   may have made.
// - Once the path passes through a link or a folder of another user who is
//   not root, it leads on only to that user's own entries, or to a file of
//   the user's own with one link.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key_file.h"

// Links followed in one search, as the kernel counts them.
static const int max_links = 40;
// What is left of the path to follow, links put in front of it as they are
// met: the path and its links, expanded, fit in this.
static const size_t max_todo = size_t {4} * PATH_MAX;
// No other user stands behind the path so far.
static const uid_t no_user = static_cast<uid_t>(-1);

// Where the walk stands: a folder, pinned, what it is, whose entries the
// path has passed through, and how many links it has followed.
struct walk_state {
	int folder;     // O_PATH descriptor, AT_FDCWD before the first step
	struct stat in; // what folder is
	uid_t user;     // who makes the run
	uid_t other;    // the other user whose link or folder the path passed, or no_user
	int links;
};

// A folder users other than its owner may write: anyone may have planted
// an entry there.
static bool shared(const struct stat *folder)
{
	return (folder->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The path may go from where it stands to entry, found in folder (none for
// a folder reached by "..", or the root an absolute link starts from).
static bool may_step(const walk_state *at, const struct stat *folder, const struct stat *entry)
{
	bool own_file =
	    S_ISREG(entry->st_mode) && entry->st_uid == at->user && entry->st_nlink == 1;
	if (folder != nullptr && shared(folder) &&
	    ((entry->st_uid != at->user && entry->st_uid != folder->st_uid) ||
	     (!S_ISDIR(entry->st_mode) && entry->st_nlink > 1)))
		return false;
	return at->other == no_user || entry->st_uid == at->other || own_file;
}

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and others may not write it, or it is sticky.
static bool settled(const walk_state *at)
{
	return (at->in.st_uid == at->user || at->in.st_uid == 0) &&
	       (!shared(&at->in) || (at->in.st_mode & S_ISVTX) != 0);
}

// Notes that the path passed through entry: from a link or folder of a
// user other than root and the user, only that user's entries are trusted.
static void pass_through(walk_state *at, const struct stat *entry)
{
	if (entry->st_uid != 0 && entry->st_uid != at->user)
		at->other = entry->st_uid;
}

// Stands on the folder fd, which is entry.
static void stand_on(walk_state *at, int fd, const struct stat *entry)
{
	if (at->folder >= 0)
		close(at->folder);
	at->folder = fd;
	at->in = *entry;
	pass_through(at, entry);
}

// Opens the folder text leads to from where the walk stands ("/", ".",
// "..", or a folder the kernel finds through a /proc link) and stands on
// it; false when there is none or the step is not allowed.
static bool step_to_folder(walk_state *at, const char *text)
{
	int fd = openat(at->folder, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat entry {};
	if (fd < 0 || fstatat(fd, "", &entry, AT_EMPTY_PATH) != 0 ||
	    !may_step(at, nullptr, &entry)) {
		if (fd >= 0)
			close(fd);
		return false;
	}
	stand_on(at, fd, &entry);
	return true;
}

// Takes the next name off the text that is left, todo + *at, into name;
// false when none is left. *last tells whether it is the last; a last name
// followed by a slash must be a folder, so it is no key file's name.
static bool take_name(const char *todo, size_t *at, char *name, bool *last)
{
	while (todo[*at] == '/')
		++*at;
	size_t length = 0;
	while (todo[*at + length] != '\0' && todo[*at + length] != '/')
		length++;
	if (length == 0 || length > NAME_MAX)
		return false;
	memcpy(name, todo + *at, length);
	name[length] = '\0';
	*at += length;
	size_t slashes = 0;
	while (todo[*at + slashes] == '/')
		slashes++;
	*last = todo[*at + slashes] == '\0';
	return !*last || slashes == 0;
}

// Puts the text of link in front of what is left, todo + *at; false when
// it does not fit or cannot be read.
static bool put_link_text(int link, char *todo, size_t *at)
{
	char text[PATH_MAX];
	ssize_t got = readlinkat(link, "", text, sizeof text);
	if (got <= 0 || got == sizeof text || static_cast<size_t>(got) + 1 > *at)
		return false;
	if (todo[*at] != '\0')
		todo[--*at] = '/';
	*at -= static_cast<size_t>(got);
	memcpy(todo + *at, text, static_cast<size_t>(got));
	return true;
}

// What one name of the path turned out to be.
enum class step : unsigned char {
	go_on,   // a folder or a link: the walk goes on
	found,   // the last name: the end is filled in
	refused, // no place for a key file, or a step the rules forbid
};

// Looks at name in the folder the walk stands on, pinned once with
// O_PATH|O_NOFOLLOW and inspected on that descriptor; last tells whether
// it is the path's last name. A link's text is put in front of todo.
static step follow_name(walk_state *at, const char *name, bool last, char *todo, size_t *rest,
			path_end *end)
{
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return !last && step_to_folder(at, name) ? step::go_on : step::refused;
	int pinned = openat(at->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (pinned < 0) {
		// Nothing there yet: a new file, if this is its name.
		end->exists = false;
		return last && errno == ENOENT ? step::found : step::refused;
	}
	struct stat entry {};
	if (fstatat(pinned, "", &entry, AT_EMPTY_PATH) != 0 || !may_step(at, &at->in, &entry)) {
		close(pinned);
		return step::refused;
	}
	if (S_ISDIR(entry.st_mode) && !last) {
		stand_on(at, pinned, &entry);
		return step::go_on;
	}
	// The descriptors in /proc are links that name no path (a pipe, a
	// deleted file): the kernel follows them to the open file itself.
	bool through_proc = S_ISLNK(entry.st_mode) && on_kernel_proc(at->folder);
	bool link = S_ISLNK(entry.st_mode) && !through_proc;
	bool fine = link ? ++at->links <= max_links && put_link_text(pinned, todo, rest) : true;
	close(pinned);
	if (S_ISLNK(entry.st_mode))
		pass_through(at, &entry);
	if (!fine || S_ISDIR(entry.st_mode))
		return step::refused;
	if (link)
		return todo[*rest] != '/' || step_to_folder(at, "/") ? step::go_on : step::refused;
	// The kernel follows a /proc link to what it is open on.
	if (through_proc && !last)
		return step_to_folder(at, name) ? step::go_on : step::refused;
	if (!last || (through_proc && (fstatat(at->folder, name, &entry, 0) != 0 ||
				       !may_step(at, nullptr, &entry))))
		return step::refused;
	end->exists = true;
	end->through_proc = through_proc;
	end->settled = settled(at);
	end->entry = entry;
	return step::found;
}

bool walk_path(const char *path, path_end *end)
{
	char todo[max_todo + 1];
	size_t length = strlen(path);
	if (length == 0 || length > max_todo)
		return false;
	size_t rest = max_todo - length;
	memcpy(todo + rest, path, length + 1);
	walk_state at = {AT_FDCWD, {}, geteuid(), no_user, 0};
	if (!step_to_folder(&at, path[0] == '/' ? "/" : "."))
		return false;
	step done = step::go_on;
	for (bool last = false; done == step::go_on;) {
		if (!take_name(todo, &rest, end->name, &last))
			done = step::refused;
		else
			done = follow_name(&at, end->name, last, todo, &rest, end);
	}
	if (done != step::found) {
		close(at.folder);
		return false;
	}
	end->folder = at.folder;
	return true;
}
