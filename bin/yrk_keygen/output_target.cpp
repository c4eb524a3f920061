// Output target: what the key file goes to at the end of the path: a new
// name, a file opened for writing, one written through its descriptor, or
// standard output itself.
#include "output_target.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_file.h"
#include "standard_descriptors.h"
#include "walk_path.h"

// The target is the very file standard output is open on: the key file
// goes there through it. One the tool found closed is no place for it.
static bool is_standard_output(const struct stat *entry, bool through_proc, const char *name,
			       bool *refused)
{
	struct stat out {};
	if (fstatat(STDOUT_FILENO, "", &out, AT_EMPTY_PATH) != 0 || !same_inode(&out, entry))
		return false;
	if ((reopened_descriptors & 1 << STDOUT_FILENO) == 0)
		return true;
	// The tool's own /dev/null stands in for a closed standard output:
	// named as descriptor 1 it is refused, named otherwise it is a device.
	*refused = through_proc && strcmp(name, "1") == 0;
	return false;
}

// Only the user's own FIFO that no one else may open, where nobody else
// may swap in another, is waited on for a reader: any other FIFO someone
// else could hold open, or full, for ever.
static bool may_wait(const path_end *end)
{
	const struct stat *entry = &end->entry;
	return S_ISFIFO(entry->st_mode) && entry->st_uid == geteuid() &&
	       (entry->st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0 && end->settled;
}

// Opens the end of the path, where the walk found and pinned entry, for
// writing: opening keeps the system's rule of who may change the file, so
// one the user may not write is never replaced. False when it cannot; a
// target of kind start_over when the name no longer leads to the entry.
static bool open_target(output_target *target, const path_end *end)
{
	const struct stat *entry = &end->entry;
	bool through_proc = end->through_proc;
	bool refused = false;
	// Where others may have moved in a file that is also standard output,
	// it is not written through: it is replaced like any other.
	if (!end->fresh_only && is_standard_output(entry, through_proc, target->name, &refused)) {
		target->kind = target_kind::standard_output;
		target->fd = STDOUT_FILENO;
		target->st = *entry;
		return true;
	}
	if (refused || (end->fresh_only && !S_ISREG(entry->st_mode)))
		return false;
	int follow = through_proc ? 0 : O_NOFOLLOW;
	int wait = may_wait(end) ? 0 : O_NONBLOCK;
	target->fd =
	    openat(target->folder, target->name, O_WRONLY | follow | wait | O_NOCTTY | O_CLOEXEC);
	if (target->fd < 0 && errno != ENOENT && errno != ELOOP)
		return false;
	// The pin keeps the inode the rules checked alive, so no other file
	// can have its number: the same number is the same file. A file with
	// no name left was replaced after it was looked up.
	struct stat opened {};
	if (target->fd < 0 || fstatat(target->fd, "", &opened, AT_EMPTY_PATH) != 0 ||
	    !same_inode(&opened, entry) || (!through_proc && opened.st_nlink == 0)) {
		target->kind = target_kind::start_over;
		return true;
	}
	// Owner and mode are those the rules were checked on; the links are
	// counted now, so that a name added meanwhile also sees the key.
	target->st = *entry;
	target->st.st_nlink = opened.st_nlink;
	// A file reached through /proc has no name here to replace.
	bool regular = S_ISREG(entry->st_mode) && !through_proc;
	target->kind = regular ? target_kind::regular : target_kind::no_name_to_replace;
	return true;
}

output_target find_output_target(const char *path)
{
	path_end end {};
	output_target target {target_kind::refused, -1, {}, -1, {}, false};
	if (walk_path(path, &end) != refusal::none)
		return target;
	target.kind = target_kind::new_file;
	target.folder = end.folder;
	target.fresh = end.fresh_only;
	memcpy(target.name, end.name, sizeof target.name);
	bool opened = !end.exists || open_target(&target, &end);
	// Held until the target is open, and no longer.
	if (end.pinned >= 0)
		close(end.pinned);
	if (!opened) {
		close_output_target(&target);
		target.kind = target_kind::refused;
	}
	return target;
}

bool target_unchanged(const output_target *target)
{
	struct stat now {};
	return fstatat(target->folder, target->name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
	       same_inode(&now, &target->st);
}

void close_output_target(output_target *target)
{
	// Standard output is the caller's, and stays open for it.
	if (target->fd >= 0 && target->fd != STDOUT_FILENO)
		close(target->fd);
	if (target->folder >= 0)
		close(target->folder);
	target->fd = -1;
	target->folder = -1;
}
