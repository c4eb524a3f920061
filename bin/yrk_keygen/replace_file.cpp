// Replacing a file: the key file is written to a successor in the target's
// own folder (in a private folder of the run's there, where others may move
// names), given what goes with the old inode, synced and put in place with
// one link or rename, so that the path holds the old file or the new one,
// whole. The successor never outlives replacing: it is removed when the
// scope that made it ends, whichever return it takes, and once it is in place
// there is nothing left of it to remove but its private folder. Nothing
// here ends the run: it says what happened, and the stage decides.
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

// A key file is often the only copy of a secret, so a regular file is
// replaced whole; only targets that cannot be are written in place:
// devices, FIFOs, hard links, standard output, files reached through /proc,
// and files whose owner, mode, attributes or inode flags the user may not
// give a new file, in a folder the user may not add to or that is
// append-only, or that the system will not rename over.
//
// Decides whether target is written in place instead: error is what the
// step of replacing that stopped met, or 0 before the first, and append
// tells whether the folder only accepts new names. False while replacing
// may go on, or must fail; else *instead says what becomes of the target:
// written in place; refused as if it could not be opened, where only a new
// private file may go; or looked at again, when the file at the name is no
// longer the one opened, as another run replaced it meanwhile and writing
// into it would leave the key nowhere.
static bool in_place_instead(const output_target *target, bool append, int error,
			     replace_result *instead)
{
	// Standard output is the caller's, at its position.
	if (target->kind == target_kind::standard_output) {
		*instead = replace_result::write_in_place_instead;
		return true;
	}
	// Every other name of a hard-linked file would keep the old key, and
	// a hidden name could not be removed from an append-only folder.
	bool regular = target->kind == target_kind::regular;
	bool in_place = target->kind == target_kind::no_name_to_replace ||
			(regular && (target->st.st_nlink != 1 || append || system_refused(error)));
	if (!in_place)
		return false;
	if (target->fresh)
		*instead = replace_result::not_opened;
	else if (regular && !target_unchanged(target))
		*instead = replace_result::start_over;
	else
		*instead = replace_result::write_in_place_instead;
	return true;
}

// What becomes of a target whose replacing stopped at a step that met
// error: written in place instead, or the run fails with failed.
static replace_result stopped(const output_target *target, int error, replace_result failed)
{
	replace_result instead = failed;
	in_place_instead(target, false, error, &instead);
	return instead;
}

// Puts the successor in place of the target, with signals held; one of
// four cases. A new name taken meanwhile is looked at again; an old file
// the system will not rename over (a mount point, a busy file) is written
// in place; any other failure ends the run.
static replace_result put_in_place(successor *s, const output_target *target)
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
		if (!name_successor(s, target->name))
			return unnamed_successors_linkable() ? replace_result::not_written
							     : replace_result::start_over;
		put = rename_successor(s, target->name, false);
	} else {
		// An old file, a named successor: renamed over it.
		put = rename_successor(s, target->name, false);
	}
	if (put)
		return replace_result::key_in_place;
	if (!over_old && errno == EEXIST)
		return replace_result::start_over;
	// Where an unnamed file cannot be linked in, the next look makes a
	// named successor.
	if (!s->named && !unnamed_successors_linkable())
		return replace_result::start_over;
	if (over_old)
		return stopped(target, errno, replace_result::not_written);
	// A new name the successor never reached was never opened.
	return s->named ? replace_result::not_written : replace_result::not_opened;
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

// Writes the successor, with what goes with the old inode where that is
// carried, and syncs it.
static replace_result fill_successor(const successor *s, const output_target *target,
				     size_t file_size)
{
	// Where others may have moved in what stands at the name, nothing of
	// it is carried over: the key file is a new private file of the user's.
	bool carry = target->kind == target_kind::regular && !target->fresh;
	// Who may read it is settled before its first byte: a step that
	// fails leaves no byte of the key behind.
	if (carry && !carry_before_first_byte(s->fd, target->fd, &target->st))
		return stopped(target, errno, replace_result::not_written);
	if (target->fresh && !make_private(s->fd))
		return replace_result::not_written;
	if (!write_buffer(s->fd, file_size, -1))
		return replace_result::not_written;
	if (carry && !carry_after_last_byte(s->fd, target->fd, &target->st))
		return stopped(target, errno, replace_result::not_written);
	if (fsync(s->fd) != 0)
		return replace_result::not_written;
	return replace_result::key_in_place;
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

replace_result replace_file(output_target *target, size_t file_size)
{
	// A hidden name could not be removed from an append-only folder.
	// Standard output is written where it stands, whatever its folder.
	bool append = target->kind != target_kind::standard_output && append_only(target->folder);
	replace_result instead = replace_result::write_in_place_instead;
	if (in_place_instead(target, append, 0, &instead))
		return instead;
	bool over_old = target->kind == target_kind::regular;
	bool readable = open_for_sync(target);
	successor s __attribute__((cleanup(remove_successor))) = {
	    -1, target->folder, target->folder, false, {}, false, {}};
	hold_signals();
	if (!open_successor(&s, target, append)) {
		// A folder the user may not add to still lets a file the user
		// may write be written in place.
		if (!over_old)
			return replace_result::not_opened;
		return stopped(target, errno, replace_result::not_written);
	}
	// A signal may end the run while nothing of it has a name.
	if (!s.named && !s.in_private_folder)
		let_signals_in();
	replace_result filled = fill_successor(&s, target, file_size);
	if (filled != replace_result::key_in_place)
		return filled;

	// Signals are held from here to the end of the run. One that came
	// before is let in while the target is untouched: if it ends the run,
	// the target stays as it was. One that comes later finds the run
	// finishing, and goes with it unanswered.
	hold_signals();
	if (signal_arrived() || (over_old && !target_unchanged(target)))
		return replace_result::start_over;
	replace_result put = put_in_place(&s, target);
	if (put != replace_result::key_in_place)
		return put;
	remove_private_folder(&s);

	// The new key is in place from here on; only its durability is left.
	bool synced = readable ? fsync(target->folder) == 0 : syncfs(s.fd) == 0;
	if (close(s.fd) != 0)
		synced = false;
	s.fd = -1;
	return synced ? replace_result::key_in_place : replace_result::not_synced;
}
