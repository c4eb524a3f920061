// Walking a path: followed one name at a time on folder descriptors, never
// as joined text. Each name is pinned once and inspected on its descriptor,
// and each step is checked against the rules below, so that no other local
// user can steer the key anywhere on the path, whatever the kernel's
// fs.protected_* switches say, and root is held to them too:
// - In a folder that users other than its owner may write, an entry that
//   belongs neither to the user nor to the folder's owner may have been
//   planted: it is neither written, nor followed, nor replaced; nor is a
//   second name of a file or link there, which anyone who could link it
//   may have made, nor the root of another mount, whose owner whoever
//   mounted it chose.
// - Without the sticky bit there, anyone who may write the folder may have
//   renamed any entry onto any name: a link there is not followed, and a
//   FIFO, device or socket there is refused. A file there is only ever
//   replaced by a new private file of the user's (output target).
// - The overflow uid, which stands for every owner a user namespace does
//   not map, is nobody the walk knows: never the user, root or a folder's
//   owner. Such a link leads on only to the user's own entries; such a
//   folder is passed through ("/", /home and /usr show so in every user
//   namespace), each entry in it judged on its own.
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
// The overflow uid where the kernel does not say.
static const uid_t default_overflow = 65534;

// Where the walk stands: a folder, pinned, what it is, whose entries the
// path has passed through, and how many links it has followed.
struct walk_state {
	int folder;     // O_PATH descriptor, AT_FDCWD before the first step
	struct stat in; // what folder is
	uid_t user;     // who makes the run
	uid_t unknown;  // the overflow uid: an owner the namespace does not map
	uid_t other;    // the other user whose link or folder the path passed, or no_user
	int links;
	// The path took a folder out of a folder open to moves: anyone who may
	// write that one may have moved in what the rest of the path leads to.
	bool movable;
};

// The uid the kernel shows for owners the run's user namespace does not
// map, from the kernel's own /proc only: another /proc could name anyone.
static uid_t overflow_uid()
{
	int fd = openat(AT_FDCWD, "/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return default_overflow;
	char text[16] = {};
	ssize_t got = on_kernel_proc(fd) ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	uid_t uid = 0;
	for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++)
		uid = uid * 10 + static_cast<uid_t>(text[i] - '0');
	return got > 0 && text[0] >= '0' && text[0] <= '9' ? uid : default_overflow;
}

// An owner the walk can tell: not the overflow uid.
static bool known(const walk_state *at, uid_t uid)
{
	return uid != at->unknown;
}

// A folder users other than its owner may write: anyone may have planted
// an entry there.
static bool shared(const struct stat *folder)
{
	return (folder->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A shared folder without the sticky bit: anyone who may write it may
// rename any entry in it onto any name.
static bool open_to_moves(const struct stat *folder)
{
	return shared(folder) && (folder->st_mode & S_ISVTX) == 0;
}

// The entry pinned in fd is the root of a mount other than its folder's.
// Where the kernel cannot tell, a device other than the folder's says so.
static bool mount_root(int fd, const struct stat *folder, const struct stat *entry)
{
	struct statx about {};
	if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &about) != 0)
		return true;
	if ((about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
		return (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
	return entry->st_dev != folder->st_dev;
}

// The path may go from where it stands to entry, pinned in fd and found in
// folder (none for a folder reached by "..", or the root an absolute link
// starts from).
static bool may_step(const walk_state *at, const struct stat *folder, const struct stat *entry,
		     int fd)
{
	uid_t owner = entry->st_uid;
	bool own_file = S_ISREG(entry->st_mode) && owner == at->user && known(at, owner) &&
			entry->st_nlink == 1;
	if (folder != nullptr && shared(folder)) {
		if (!known(at, owner) || (owner != at->user && owner != folder->st_uid))
			return false;
		if (!S_ISDIR(entry->st_mode) && entry->st_nlink > 1)
			return false;
		if (open_to_moves(folder) && !S_ISDIR(entry->st_mode) && !S_ISREG(entry->st_mode))
			return false;
		if (mount_root(fd, folder, entry))
			return false;
	}
	return at->other == no_user || (owner == at->other && known(at, owner)) || own_file;
}

// ".." leads wherever the folder the walk stands on now is, and another
// user who may write the folder above it may have moved it into their own:
// it climbs only to a folder of the user's or root's, or of the other user
// the path already passed, or to one that shows the overflow uid and that
// others may not write.
static bool may_climb(const walk_state *at, const struct stat *folder)
{
	uid_t owner = folder->st_uid;
	if (!known(at, owner))
		return !shared(folder);
	return owner == at->user || owner == 0 || owner == at->other;
}

// Beyond a folder taken out of a folder open to moves, the rest of the
// path may have been moved in whole: a link or FIFO there is not followed,
// and only a new private file goes at its end.
static bool movable_kind(const walk_state *at, const struct stat *entry)
{
	return at->movable && !S_ISDIR(entry->st_mode) && !S_ISREG(entry->st_mode);
}

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and others may not write it, or it is sticky.
static bool settled(const walk_state *at)
{
	uid_t owner = at->in.st_uid;
	return known(at, owner) && (owner == at->user || owner == 0) && !open_to_moves(&at->in);
}

// Notes that the path passed through entry: from a link or folder of a
// user other than root and the user, only that user's entries are trusted;
// from a link of an owner the walk cannot tell, only the user's own.
static void pass_through(walk_state *at, const struct stat *entry)
{
	if (!known(at, entry->st_uid)) {
		if (S_ISLNK(entry->st_mode))
			at->other = at->user;
		return;
	}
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
	bool up = strcmp(text, "..") == 0;
	if (fd < 0 || fstatat(fd, "", &entry, AT_EMPTY_PATH) != 0 ||
	    !may_step(at, nullptr, &entry, fd) || (up && !may_climb(at, &entry))) {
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

// The path ends at entry, pinned in fd, in the folder the walk stands on.
static step found(const walk_state *at, int fd, const struct stat *entry, bool through_proc,
		  path_end *end)
{
	end->exists = true;
	end->through_proc = through_proc;
	end->settled = settled(at);
	end->fresh_only = open_to_moves(&at->in) || at->movable;
	end->entry = *entry;
	end->pinned = fd;
	return step::found;
}

// Follows a descriptor link of the kernel's /proc, which names no path (a
// pipe, a deleted file): the kernel follows it to the open file itself.
static step follow_proc_link(walk_state *at, const char *name, bool last, path_end *end)
{
	if (!last)
		return step_to_folder(at, name) ? step::go_on : step::refused;
	int fd = openat(at->folder, name, O_PATH | O_CLOEXEC);
	struct stat entry {};
	if (fd < 0 || fstatat(fd, "", &entry, AT_EMPTY_PATH) != 0 ||
	    !may_step(at, nullptr, &entry, fd) || S_ISDIR(entry.st_mode)) {
		if (fd >= 0)
			close(fd);
		return step::refused;
	}
	return found(at, fd, &entry, true, end);
}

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
		end->fresh_only = open_to_moves(&at->in) || at->movable;
		return last && errno == ENOENT ? step::found : step::refused;
	}
	struct stat entry {};
	bool allowed = fstatat(pinned, "", &entry, AT_EMPTY_PATH) == 0 &&
		       may_step(at, &at->in, &entry, pinned) && !movable_kind(at, &entry);
	if (allowed && S_ISDIR(entry.st_mode) && !last) {
		if (open_to_moves(&at->in))
			at->movable = true;
		stand_on(at, pinned, &entry);
		return step::go_on;
	}
	if (allowed && !S_ISDIR(entry.st_mode) && !S_ISLNK(entry.st_mode) && last)
		return found(at, pinned, &entry, false, end);
	if (!allowed || !S_ISLNK(entry.st_mode)) {
		close(pinned);
		return step::refused;
	}
	pass_through(at, &entry);
	if (on_kernel_proc(at->folder)) {
		close(pinned);
		return follow_proc_link(at, name, last, end);
	}
	// The text is read through the pin.
	bool fine = ++at->links <= max_links && put_link_text(pinned, todo, rest);
	close(pinned);
	if (!fine)
		return step::refused;
	// An absolute link starts again from the root folder.
	if (todo[*rest] == '/' && !step_to_folder(at, "/"))
		return step::refused;
	return step::go_on;
}

bool walk_path(const char *path, path_end *end)
{
	char todo[max_todo + 1];
	size_t length = strlen(path);
	end->pinned = -1;
	if (length == 0 || length > max_todo)
		return false;
	size_t rest = max_todo - length;
	memcpy(todo + rest, path, length + 1);
	walk_state at = {AT_FDCWD, {}, geteuid(), overflow_uid(), no_user, 0, false};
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
