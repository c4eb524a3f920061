// Putting the key file at a path. A key file is often the only copy of a
// secret, so a regular file is replaced whole; only targets that cannot be
// are written in place: devices, FIFOs, hard links, standard output, files
// reached through /proc, and files whose owner, mode, attributes or inode
// flags the user may not give a new file, in a folder the user may not add
// to or that is append-only, or that the system will not rename over. Where
// only a new private file may go, such a target is refused instead.
#include "put_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "output_target.h"
#include "replace_file.h"
#include "write_in_place.h"

// Looks at a path that others keep changing this many times before giving
// up. Each look again means another run put its key file in place (a run
// loses to each of the others at most once) or someone who may write the
// folder changed the path: many runs at one file all finish.
static const int target_attempts = 64;

enum class way : unsigned char { replaced_whole, written_in_place, refused };

// A folder that only accepts new names keeps every old one: a successor
// could be neither renamed over the target nor removed. Asked of the
// folder's handle, which needs no permission to read it.
static bool append_only(int folder)
{
	struct statx about {};
	return statx(folder, "", AT_EMPTY_PATH, 0, &about) == 0 &&
	       (about.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// How target is written: before replacing, and again once the system
// refused a step of replacing it (replacing_refused).
static way way_to_write(const output_target *target, bool append, bool replacing_refused)
{
	// Standard output is the caller's, at its position.
	if (target->kind == target_kind::standard_output)
		return way::written_in_place;
	// Every other name of a hard-linked file would keep the old key, and
	// a hidden name could not be removed from an append-only folder.
	bool regular = target->kind == target_kind::regular;
	bool in_place = target->kind == target_kind::no_name_to_replace ||
			(regular && (target->st.st_nlink != 1 || append || replacing_refused));
	if (!in_place)
		return way::replaced_whole;
	return target->fresh ? way::refused : way::written_in_place;
}

// What a replacing that ended says for the run.
static put_result put_result_of(replace_result done)
{
	if (done == replace_result::replaced)
		return put_result::key_in_place;
	if (done == replace_result::not_synced)
		return put_result::not_synced;
	if (done == replace_result::not_made)
		return put_result::not_opened;
	return put_result::not_written;
}

// Puts the key file at the target found on one look at the path. False
// when the path must be looked at again; else *result says how it ended.
static bool put_at_target(output_target *target, size_t file_size, put_result *result)
{
	// Standard output is written where it stands, whatever its folder.
	bool append = target->kind != target_kind::standard_output && append_only(target->folder);
	way how = way_to_write(target, append, false);
	if (how == way::replaced_whole) {
		replace_result done = replace_file(target, file_size, append);
		if (done == replace_result::cut_short)
			return false;
		if (done != replace_result::system_refused) {
			*result = put_result_of(done);
			return true;
		}
		// Replacing found the file at the name still the one opened.
		how = way_to_write(target, append, true);
	} else if (how == way::written_in_place && target->kind == target_kind::regular &&
		   !target_unchanged(target)) {
		// Another run replaced it meanwhile: writing into it would
		// leave the key nowhere.
		return false;
	}
	if (how == way::refused) {
		*result = put_result::not_opened;
		return true;
	}
	// The descriptor goes to writing in place, which closes it unless it
	// is standard output.
	int fd = target->fd;
	target->fd = -1;
	close_output_target(target);
	*result =
	    write_in_place(fd, file_size) ? put_result::key_in_place : put_result::not_written;
	return true;
}

put_result put_key_file(const char *path, size_t file_size)
{
	for (int attempt = 0; attempt < target_attempts; attempt++) {
		output_target target = find_output_target(path);
		if (target.kind == target_kind::refused)
			return put_result::not_opened;
		put_result result = put_result::not_written;
		bool ended = target.kind != target_kind::start_over &&
			     put_at_target(&target, file_size, &result);
		close_output_target(&target);
		if (ended)
			return result;
	}
	return put_result::not_written;
}
