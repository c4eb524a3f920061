// Replacing a file: the key file is written to a successor in the target's
// own folder, given what goes with the old inode, synced and put in place
// with one link or rename, so that the path holds the old file or the new
// one, whole. The successor never outlives replacing: every way out of it
// removes and closes the successor first.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key_file.h"

// Ends the run from replacing: the successor goes first. Signals stay as
// they are, so that none held replaces the message and the status.
[[noreturn]] static void abandon(successor *s, const char *message, const char *path)
{
	discard_successor(s);
	fail(message, path);
}

// Stops replacing, the target unchanged: the successor goes and signals
// are let in; the caller goes on as result says.
static replace_result give_up(successor *s, replace_result result)
{
	discard_successor(s);
	hold_signals(false);
	return result;
}

// Stops replacing a target that cannot be replaced whole, the target
// unchanged: it is written in place instead, unless only a new private
// file may go there, and then the run ends as if it could not be opened.
static replace_result in_place_or_refused(successor *s, const output_target *target,
					  const char *path)
{
	if (target->fresh)
		abandon(s, cannot_open_message, path);
	return give_up(s, replace_result::write_inside);
}

// Puts the successor in place of the target, with signals held; one of
// four cases. A new name taken meanwhile is looked at again; an old file
// the system will not rename over (a mount point, a busy file) is written
// in place; any other failure ends the run.
static replace_result put_in_place(successor *s, const output_target *target, const char *path)
{
	bool old = target->kind == target_kind::regular;
	bool put;
	if (!old && !s->named) {
		// A new name, an unnamed successor: linked in under the name
		// while it is free. A process that may not link a descriptor
		// names it first and renames it, as a named one.
		put = link_successor(s, target->name) ||
		      (errno == ENOENT && name_successor(s, target->name) &&
		       rename_successor(s, target->name, true));
	} else if (!old) {
		// A new name, a named successor: renamed to it while it is free.
		put = rename_successor(s, target->name, true);
	} else if (!s->named) {
		// An old file, an unnamed successor: named, then renamed over it.
		if (!name_successor(s, target->name)) {
			if (!unnamed_successors_linkable())
				return give_up(s, replace_result::start_over);
			abandon(s, cannot_write_message, path);
		}
		put = rename_successor(s, target->name, false);
	} else {
		// An old file, a named successor: renamed over it.
		put = rename_successor(s, target->name, false);
	}
	if (put)
		return replace_result::replaced;
	if (!old && errno == EEXIST)
		return give_up(s, replace_result::start_over);
	// Where an unnamed file cannot be linked in, the next look makes a
	// named successor.
	if (!s->named && !unnamed_successors_linkable())
		return give_up(s, replace_result::start_over);
	if (old && system_refused(errno))
		return in_place_or_refused(s, target, path);
	// A new name the successor never reached was never opened.
	abandon(s, !old && !s->named ? cannot_open_message : cannot_write_message, path);
}

// A folder that only accepts new names keeps every old one: a successor
// could be neither renamed over the target nor removed. Asked of the
// folder's handle, which needs no permission to read it.
static bool append_only(int folder)
{
	struct statx about {};
	return statx(folder, "", AT_EMPTY_PATH, 0, &about) == 0 &&
	       (about.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Syncing the folder needs it open for reading: the target's folder
// descriptor is exchanged for one that is, if it can be. A folder that may
// be searched but not read is made durable by syncing the filesystem.
static bool open_for_sync(output_target *target)
{
	int folder = openat(target->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return false;
	close(target->folder);
	target->folder = folder;
	return true;
}

replace_result replace_file(output_target *target, const char *path, size_t file_size)
{
	const struct stat *old = target->kind == target_kind::regular ? &target->st : nullptr;
	// Where others may have moved in what stands at the name, nothing of
	// it is carried over: the key file is a new private file of the user's.
	const struct stat *carried = target->fresh ? nullptr : old;
	successor s = {-1, target->folder, false, {}};
	// Every other name of a hard-linked file would keep the old key.
	if (old != nullptr && old->st_nlink != 1)
		return in_place_or_refused(&s, target, path);
	bool readable = open_for_sync(target);
	// A hidden name could not be removed from an append-only folder.
	bool append = append_only(target->folder);
	if (old != nullptr && append)
		return in_place_or_refused(&s, target, path);

	s.folder = target->folder;
	hold_signals(true);
	if (!create_successor(&s, target->name, !append)) {
		// A folder the user may not add to still lets a file the user
		// may write be written in place.
		if (old == nullptr || !system_refused(errno))
			abandon(&s, old == nullptr ? cannot_open_message : cannot_write_message,
				path);
		return in_place_or_refused(&s, target, path);
	}
	if (!s.named)
		hold_signals(false);
	if (carried != nullptr && !carry_before_first_byte(s.fd, target->fd, carried)) {
		if (!system_refused(errno))
			abandon(&s, cannot_write_message, path);
		return give_up(&s, replace_result::write_inside);
	}
	if (!write_buffer(s.fd, file_size, -1))
		abandon(&s, cannot_write_message, path);
	if (carried != nullptr && !carry_after_last_byte(s.fd, target->fd, carried)) {
		if (!system_refused(errno))
			abandon(&s, cannot_write_message, path);
		return give_up(&s, replace_result::write_inside);
	}
	if (target->fresh && !make_private(s.fd))
		abandon(&s, cannot_write_message, path);
	if (fsync(s.fd) != 0)
		abandon(&s, cannot_write_message, path);

	// Signals are held from here to the end of the run. One that came
	// before is let in while the target is untouched: if it ends the run,
	// the target stays as it was. One that comes later finds the run
	// finishing, and goes with it unanswered.
	hold_signals(true);
	if (signal_arrived() || (old != nullptr && !target_unchanged(target)))
		return give_up(&s, replace_result::start_over);
	replace_result put = put_in_place(&s, target, path);
	if (put != replace_result::replaced)
		return put;

	// The new key is in place from here on; only its durability is left.
	bool synced = readable ? fsync(target->folder) == 0 : syncfs(s.fd) == 0;
	if (close(s.fd) != 0)
		synced = false;
	if (!synced)
		fail("Error - could not sync output file - %s\n", path);
	return replace_result::replaced;
}
