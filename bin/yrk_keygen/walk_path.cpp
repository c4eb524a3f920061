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

// Links followed in one search, as the kernel counts them.
const int max_links = 40;

// Where the walk stands: a folder, the entry a step pinned, how many links
// it has followed, what is left of the path to follow, and what the rules
// keep of the way so far (theirs alone to change).
struct walk_state {
	int folder; // O_PATH descriptor, AT_FDCWD before the first step
	int pinned; // O_PATH descriptor of the entry a step looks at, or -1
	int links;
	path_left path;
	path_end *end; // filled in as the walk goes
	refusal why;   // why the walk stopped, once it is refused
	rules_state rules;
};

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

// Stands on the folder pinned, which is entry, reached the way how says,
// where the rules allow.
static step stand_on(walk_state *at, const struct stat *entry, way how)
{
	refusal why = enter_folder(&at->rules, entry, how);
	if (why != refusal::none)
		return refuse(at, why);
	if (at->folder >= 0)
		close(at->folder);
	at->folder = at->pinned;
	at->pinned = -1;
	return step::go_on;
}

// Looks at what the entry just pinned (or not, when negative) is: *entry,
// and whether the rules let the path go there, met as how says.
static inline refusal look_at(walk_state *at, struct stat *entry, reached how)
{
	int fd = at->pinned;
	if (fd < 0 || fstatat(fd, "", entry, AT_EMPTY_PATH) != 0)
		return refusal::unreachable;
	return meet_entry(&at->rules, entry, fd, how);
}

// Opens the folder text leads to from where the walk stands ("/", ".",
// "..", or a folder the kernel finds through a /proc link) and stands on
// it.
static step step_to_folder(walk_state *at, const char *text)
{
	at->pinned = openat(at->folder, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct stat entry {};
	refusal why = look_at(at, &entry, reached::otherwise);
	if (why != refusal::none)
		return refuse(at, why);
	if (strcmp(text, "..") == 0)
		return stand_on(at, &entry, way::up);
	return stand_on(at, &entry, strcmp(text, ".") == 0 ? way::stay : way::anew);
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
	for (int i = 0; i < count; i++) {
		if (done != step::go_on) {
			close(folders[i]);
			continue;
		}
		at->pinned = folders[i];
		struct stat entry {};
		refusal why = look_at(at, &entry, i == 0 ? reached::otherwise : reached::name);
		if (why != refusal::none)
			done = refuse(at, why);
		else
			done = stand_on(at, &entry, i == 0 ? way::anew : way::down);
	}
	refusal why = done == step::go_on ? from_working_folder(&at->rules) : refusal::none;
	return why == refusal::none ? done : refuse(at, why);
}

// The path ends at entry, pinned, in the folder the walk stands on.
static step found(walk_state *at, const struct stat *entry, bool through_proc)
{
	path_end *end = at->end;
	end->exists = true;
	end->through_proc = through_proc;
	end->settled = settled(&at->rules);
	end->fresh_only = fresh_only(&at->rules, entry);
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
	refusal why = look_at(at, &entry, reached::otherwise);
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
	follow_link_rules(&at->rules, entry);
	if (on_kernel_proc(at->folder)) {
		close_pin(at);
		return follow_proc_link(at, last);
	}
	at->links++;
	bool put = at->links <= max_links && put_link_text(&at->path, at->pinned);
	close_pin(at);
	if (!put)
		return refuse(at,
			      at->links > max_links ? refusal::too_many_links : refusal::bad_link);
	// An absolute link starts again from the root folder.
	if (at->path.todo[at->path.rest] == '/')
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
		at->end->fresh_only = fresh_only(&at->rules, nullptr);
		return step::found;
	}
	struct stat entry {};
	refusal why = look_at(at, &entry, last ? reached::last_name : reached::name);
	if (why != refusal::none)
		return refuse(at, why);
	if (S_ISLNK(entry.st_mode))
		return follow_link(at, &entry, last);
	if (S_ISDIR(entry.st_mode) && !last)
		return stand_on(at, &entry, way::down);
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
	start_rules(&at.rules);
	at.links = 0;
	at.path.rest = max_todo - length;
	memcpy(at.path.todo + at.path.rest, path, length + 1);
	at.end = end;
	at.why = refusal::none;
	step done = path[0] == '/' ? step_to_folder(&at, "/") : step_to_working_folder(&at);
	bool last = false;
	while (done == step::go_on) {
		refusal why = take_name(&at.path, end->name, &last);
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
