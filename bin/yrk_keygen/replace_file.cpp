// Replacing a file: the key file is written to a successor in the target's
// own folder (in a private folder of the run's there, where others may move
// names), given what goes with the old inode, synced and put in place with
// one link or rename, so that the path holds the old file or the new one,
// whole. Nothing here ends the run: it says what happened, and
// put_key_file decides what follows.
#include "replace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "carry_inode.h"
#include "held_signals.h"
#include "successor.h"
#include "working_buffer.h"

// Removes the successor when the scope that made it ends, whichever return
// it takes; nothing is left to remove once it is in place and closed.
static void remove_successor(successor *s)
{
	if (s->named || s->fd >= 0 || s->in_private_folder)
		discard_successor(s);
}

// A step of replacing that the system refused (permission, a filesystem
// without the feature, a busy or mounted-on target), rather than one that
// failed (an I/O error, no space).
static bool system_refused(int error)
{
	switch (error) {
	case EPERM:      // not the user's to give, or to change
	case EACCES:     // the folder or the file is not the user's to change
	case EROFS:      // a read-only filesystem or folder
	case EOPNOTSUPP: // the filesystem lacks what is asked of it
	case ENOTTY:     // no inode flags here
	case EINVAL:     // a flag, name or value this filesystem does not take
	case E2BIG:      // an attribute list too long to give
	case ERANGE:     // an attribute too large to give
	case ENODATA:    // an attribute gone while it was read
	case EBUSY:      // the target is in use or a mount point
	case EXDEV:      // the target is mounted on its own
		return true;
	default:
		return false;
	}
}

// A step on the old file stopped with errno. A refusal by the system where
// only a new private file may go means that file could not be made; on any
// other target it is told apart from a target another run replaced
// meanwhile, which is looked at again.
static replace_result stopped(const output_target *target)
{
	if (!system_refused(errno))
		return replace_result::not_written;
	if (target->fresh)
		return replace_result::not_made;
	return target_unchanged(target) ? replace_result::system_refused
					: replace_result::cut_short;
}

// Puts the successor in place of the target, with signals held; one of
// four cases. True once it is; else *failed says what happened: a new name
// taken meanwhile, or an unnamed successor that cannot be linked here, cuts
// replacing short.
static bool put_in_place(successor *s, const output_target *target, replace_result *failed)
{
	bool over_old = target->kind == target_kind::regular;
	bool put;
	if (!over_old && !s->named) {
		// A new name, an unnamed successor: linked in under the name
		// while it is free. A process that may not link a descriptor
		// names it first and renames it, as a named one.
		put = link_successor(s, target->name) ||
		      (errno == ENOENT && name_successor(s, target->name) &&
		       rename_successor(s, target->name, true));
	} else if (!over_old) {
		// A new name, a named successor: renamed to it while it is free.
		put = rename_successor(s, target->name, true);
	} else if (!s->named) {
		// An old file, an unnamed successor: named, then renamed over it.
		if (!name_successor(s, target->name)) {
			*failed = unnamed_successors_linkable() ? replace_result::not_written
								: replace_result::cut_short;
			return false;
		}
		put = rename_successor(s, target->name, false);
	} else {
		// An old file, a named successor: renamed over it.
		put = rename_successor(s, target->name, false);
	}
	if (put)
		return true;
	// Where an unnamed file cannot be linked in, the next look makes a
	// named successor.
	if ((!over_old && errno == EEXIST) || (!s->named && !unnamed_successors_linkable()))
		*failed = replace_result::cut_short;
	else if (over_old)
		*failed = stopped(target);
	// A new name the successor never reached was never made.
	else
		*failed = s->named ? replace_result::not_written : replace_result::not_made;
	return false;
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

// Writes the successor, with what goes with the old inode where that is
// carried, and syncs it. False with *failed when it could not.
static bool fill_successor(const successor *s, const output_target *target, size_t file_size,
			   replace_result *failed)
{
	// Where others may have moved in what stands at the name, nothing of
	// it is carried over: the key file is a new private file of the user's.
	bool carry = target->kind == target_kind::regular && !target->fresh;
	// Who may read it is settled before its first byte: a step that
	// fails leaves no byte of the key behind.
	if (carry && !carry_before_first_byte(s->fd, target->fd, &target->st)) {
		*failed = stopped(target);
		return false;
	}
	*failed = replace_result::not_written;
	if (target->fresh && !make_private(s->fd))
		return false;
	if (!write_buffer(s->fd, file_size, -1))
		return false;
	if (carry && !carry_after_last_byte(s->fd, target->fd, &target->st)) {
		*failed = stopped(target);
		return false;
	}
	return fsync(s->fd) == 0;
}

// The successor needs a private folder where others may write the folder
// and it is not sticky: they may rename and replace every name in it, the
// successor's too. A folder that cannot be looked at gets one as well.
static bool needs_private_folder(int folder)
{
	struct stat st {};
	return fstat(folder, &st) != 0 ||
	       ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0);
}

// Opens the successor, in a private folder of the run's where others may
// move names in the target's folder, so that no name of the run's there
// holds the key before it is in place. An append-only folder lets no one
// move or remove a name, and would keep the private folder for ever.
static bool open_successor(successor *s, const output_target *target, bool append)
{
	if (target->fresh && !append && needs_private_folder(target->folder) &&
	    !make_private_folder(s, target->name))
		return false;
	return create_successor(s, target->name, !append);
}

// Replaces the target with signals held from the successor's making; they
// are let in again by replace_file, once the successor is gone.
static replace_result replace_held(output_target *target, size_t file_size, bool append)
{
	bool over_old = target->kind == target_kind::regular;
	bool readable = open_for_sync(target);
	successor s __attribute__((cleanup(remove_successor))) = {
	    -1, target->folder, target->folder, false, {}, false, {}};
	hold_signals();
	if (!open_successor(&s, target, append)) {
		// A folder the user may not add to still lets a file the user
		// may write be written in place.
		return over_old ? stopped(target) : replace_result::not_made;
	}
	// A signal may end the run while nothing of it has a name.
	if (!s.named && !s.in_private_folder)
		let_signals_in();
	replace_result failed = replace_result::not_written;
	if (!fill_successor(&s, target, file_size, &failed))
		return failed;

	// Signals are held from here to the end of the run. One that came
	// before is let in while the target is untouched: if it ends the run,
	// the target stays as it was. One that comes later finds the run
	// finishing, and goes with it unanswered.
	hold_signals();
	if (signal_arrived() || (over_old && !target_unchanged(target)))
		return replace_result::cut_short;
	if (!put_in_place(&s, target, &failed))
		return failed;
	remove_private_folder(&s);

	// The new key is in place from here on; only its durability is left.
	bool synced = readable ? fsync(target->folder) == 0 : syncfs(s.fd) == 0;
	if (close(s.fd) != 0)
		synced = false;
	s.fd = -1;
	return synced ? replace_result::replaced : replace_result::not_synced;
}

replace_result replace_file(output_target *target, size_t file_size, bool append)
{
	replace_result done = replace_held(target, file_size, append);
	// The run goes on to another look or to writing in place: a signal
	// that came meanwhile ends it here, the target untouched.
	if (done == replace_result::cut_short || done == replace_result::system_refused)
		let_signals_in();
	return done;
}
