// The path is followed one name at a time on folder descriptors, never as
// joined text, and each name is pinned once and inspected on its
// descriptor, so that no other local user can steer the key anywhere on
// the path by changing it between two looks, whatever the kernel's
// fs.protected_* switches say, and root is held to the rules too.
#include "walk_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "path_text.h"
#include "same_file.h"
#include "walk_rules.h"
#include "working_folder.h"

// The walk holds at most two descriptors, both in its state: the folder it
// stands on and the entry a step pinned. A step that refuses just returns
// with them held, and walk_path closes both at its one way out, so that no
// refusal can leak one.
static void close_pin(walk_state *at)
{
	if (at->pinned >= 0)
		close(at->pinned);
	at->pinned = -1;
}

// Stands on the folder pinned, which is entry.
static void stand_on(walk_state *at, const struct stat *entry)
{
	if (at->folder >= 0)
		close(at->folder);
	at->folder = at->pinned;
	at->pinned = -1;
	at->in = *entry;
	pass_through(at, entry);
}

// What one name of the path turned out to be.
enum class step : unsigned char {
	go_on,   // a folder or a link: the walk goes on
	found,   // the last name: the end is filled in
	refused, // no place for a key file, or a step the rules forbid: at->why says which
};

// Stops the walk for why.
static step refuse(walk_state *at, refusal why)
{
	at->why = why;
	return step::refused;
}

// Looks at what the entry just pinned (or not, when negative) is: *entry,
// and whether the path may go there.
static inline refusal look_at(walk_state *at, const struct stat *folder, struct stat *entry)
{
	int fd = at->pinned;
	refusal why = refusal::unreachable;
	if (fd >= 0 && fstatat(fd, "", entry, AT_EMPTY_PATH) == 0) {
		meet_owner(at, entry->st_uid);
		why = may_step(at, folder, entry, fd);
	}
	if (why == refusal::none && !served_by_trusted(at, fd, entry))
		why = refusal::served_by_other_user;
	return why;
}

// Opens the folder text leads to from where the walk stands ("/", ".",
// "..", or a folder the kernel finds through a /proc link) and stands on
// it.
static step step_to_folder(walk_state *at, const char *text)
{
	at->pinned = openat(at->folder, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat entry {};
	refusal why = look_at(at, nullptr, &entry);
	if (why != refusal::none)
		return refuse(at, why);
	bool up = strcmp(text, "..") == 0;
	if (up && !may_climb(at, &entry))
		return refuse(at, refusal::climbs_to_other_user);
	// Only a ".." back up the way the path came keeps the way it came.
	if (up && came_down_from(at, &entry))
		go_back_up(at);
	else if (strcmp(text, ".") != 0)
		at->kept = 0;
	stand_on(at, &entry);
	return step::go_on;
}

// Comes down into the folder pinned, entry, from the one the walk stands
// on.
static step come_down_into(walk_state *at, const struct stat *entry)
{
	if (open_to_moves(&at->in))
		at->movable = true;
	come_down(at);
	stand_on(at, entry);
	return step::go_on;
}

// Stands on the working folder as an absolute path to it would: from the
// root, each folder down to it a step (working_folder.h).
static step step_to_working_folder(walk_state *at)
{
	int folders[max_depth];
	int count = climb_to_root(folders);
	if (count == 0)
		return refuse(at, refusal::unreachable);
	step done = step::go_on;
	// Below the last folder of the user's or root's, a folder whose owner
	// the walk cannot tell.
	bool no_ones_below = false;
	for (int i = 0; i < count; i++) {
		if (done != step::go_on) {
			close(folders[i]);
			continue;
		}
		at->pinned = folders[i];
		struct stat entry {};
		refusal why = look_at(at, i == 0 ? nullptr : &at->in, &entry);
		if (why != refusal::none)
			done = refuse(at, why);
		else if (i == 0)
			stand_on(at, &entry);
		else
			done = come_down_into(at, &entry);
		if (!known(at, entry.st_uid))
			no_ones_below = true;
		else if (entry.st_uid == at->user || entry.st_uid == 0)
			no_ones_below = false;
	}
	// By its name such a folder leads on only to its owner's entries; but
	// its owner may move it, with the user in it, to any folder of theirs,
	// so where it stands now says nothing of where the user meant to work.
	// One that may be anyone's (in a user namespace, another user's shows
	// as no one's) leaves the rest of the path open to moves. The user's
	// own folders and root's stand where they were put: no one else may
	// move a folder they may not write to another.
	if (done == step::go_on && at->other != no_user)
		done = refuse(at, refusal::entered_other_users_folder);
	if (done == step::go_on && no_ones_below)
		at->movable = true;
	return done;
}

// The path ends at entry, pinned, in the folder the walk stands on.
static step found(walk_state *at, const struct stat *entry, bool through_proc)
{
	path_end *end = at->end;
	end->exists = true;
	end->through_proc = through_proc;
	end->settled = settled(at);
	end->fresh_only = fresh_only(at, entry);
	end->entry = *entry;
	end->pinned = at->pinned;
	at->pinned = -1;
	return step::found;
}

// Follows a descriptor link of the kernel's /proc, which names no path (a
// pipe, a deleted file): the kernel follows it to the open file itself.
static step follow_proc_link(walk_state *at, bool last)
{
	const char *name = at->end->name;
	if (!last)
		return step_to_folder(at, name);
	at->pinned = openat(at->folder, name, O_PATH | O_CLOEXEC);
	struct stat entry {};
	refusal why = look_at(at, nullptr, &entry);
	if (why != refusal::none)
		return refuse(at, why);
	if (S_ISDIR(entry.st_mode))
		return refuse(at, refusal::no_file_name);
	return found(at, &entry, true);
}

// Follows the link pinned, which is entry: its text is read through the
// pin and put in front of what is left of the path, and the pin closed
// before the next step.
static step follow_link(walk_state *at, const struct stat *entry, bool last)
{
	pass_through(at, entry);
	if (on_kernel_proc(at->folder)) {
		close_pin(at);
		return follow_proc_link(at, last);
	}
	at->links++;
	bool put = at->links <= max_links && put_link_text(at);
	close_pin(at);
	if (!put)
		return refuse(at,
			      at->links > max_links ? refusal::too_many_links : refusal::bad_link);
	// An absolute link starts again from the root folder.
	if (at->todo[at->rest] == '/')
		return step_to_folder(at, "/");
	return step::go_on;
}

// Looks at the end's name in the folder the walk stands on, pinned once
// with O_PATH|O_NOFOLLOW and inspected on that descriptor; last tells
// whether it is the path's last name.
static step follow_name(walk_state *at, bool last)
{
	const char *name = at->end->name;
	if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return last ? refuse(at, refusal::no_file_name) : step_to_folder(at, name);
	at->pinned = openat(at->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (at->pinned < 0 && last && errno == ENOENT) {
		// Nothing there yet: a new file, if this is its name.
		at->end->exists = false;
		at->end->fresh_only = fresh_only(at, nullptr);
		return step::found;
	}
	struct stat entry {};
	refusal why = look_at(at, &at->in, &entry);
	if (why != refusal::none)
		return refuse(at, why);
	if (movable_kind(at, &entry) || (last && moved_in_at_end(at, &entry)))
		return refuse(at, refusal::moved_in);
	if (S_ISLNK(entry.st_mode)) {
		if (shared(&at->in))
			at->movable = true;
		return follow_link(at, &entry, last);
	}
	if (S_ISDIR(entry.st_mode) && !last)
		return come_down_into(at, &entry);
	if (!S_ISDIR(entry.st_mode) && last)
		return found(at, &entry, false);
	return refuse(at, last ? refusal::no_file_name : refusal::not_a_folder);
}

refusal walk_path(const char *path, path_end *end)
{
	end->pinned = -1;
	size_t length = strlen(path);
	if (length == 0 || length > max_todo)
		return length == 0 ? refusal::no_file_name : refusal::bad_path;
	// Filled in field by field: the path's buffer is left as it is.
	walk_state at;
	at.folder = AT_FDCWD;
	at.pinned = -1;
	at.user = geteuid();
	at.unknown = overflow_uid();
	at.unknown_asked = false;
	at.other = no_user;
	at.top = 0;
	at.kept = 0;
	at.served_known = false;
	at.served = 0;
	at.links = 0;
	at.rest = max_todo - length;
	memcpy(at.todo + at.rest, path, length + 1);
	at.end = end;
	at.why = refusal::none;
	at.movable = false;
	step done = path[0] == '/' ? step_to_folder(&at, "/") : step_to_working_folder(&at);
	bool last = false;
	while (done == step::go_on) {
		refusal why = take_name(&at, &last);
		done = why != refusal::none ? refuse(&at, why) : follow_name(&at, last);
	}
	if (done != step::found) {
		close_pin(&at);
		if (at.folder >= 0)
			close(at.folder);
		return at.why;
	}
	end->folder = at.folder;
	return refusal::none;
}
