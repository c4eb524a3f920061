// Walking a path (walk_path.cpp) to where a key file may go: walk_path()
// finds the folder that holds the path's last name and what is there, each
// step checked against the rules (walk_rules.h), a relative path's from
// the root down through the working folder (working_folder.h), or says why
// the path leads nowhere a key file may go. The caller closes end.folder
// and, when it is not -1, end.pinned.
#ifndef WALK_PATH_H
#define WALK_PATH_H

#include <climits>
#include <sys/stat.h>

struct path_end {
	int folder;              // descriptor (O_PATH) of the folder that holds name
	char name[NAME_MAX + 1]; // the path's last name
	bool exists;             // false: the name is free
	bool through_proc;       // a /proc descriptor link, which the kernel follows
	bool settled;            // no other user may put another entry at name
	// Others may write the folder, sticky or not: they may have moved in
	// whatever stands at name, so only a new file of the user's own,
	// private to the user, may go there.
	bool fresh_only;
	struct stat entry; // what name leads to, when it exists, as checked
	int pinned;        // O_PATH descriptor of that entry, or -1: while it is
			   // open, its inode number is no other file's
};
// Why a path leads nowhere a key file may go.
enum class refusal : unsigned char {
	none,         // the walk found the path's end
	bad_path,     // longer than the walk holds
	bad_name,     // a name longer than NAME_MAX
	no_file_name, // the path ends at a folder: "/", ".", "..", a slash after the last name
	not_a_folder, // a name before the last is neither a folder nor a link
	// A name that could not be opened or looked at: not there, not
	// searchable; or a working folder that cannot be placed.
	unreachable,
	bad_link, // a link whose text cannot be read or does not fit
	too_many_links,
	// In a folder users other than its owner may write: an entry neither
	// the user's nor the folder owner's, or of an owner the user
	// namespace does not map.
	planted,
	second_name, // there, a second name of a file or link
	// There, without the sticky bit, or beyond a folder taken from such a
	// folder: a link, FIFO, device or socket; there at the path's end,
	// sticky or not: a link, socket, or a FIFO or device that is not the
	// user's own or that others may open.
	moved_in,
	mount_root, // there, the root of another mount
	// Past another user's link or folder: an entry neither that user's
	// nor a file of the user's own with one link.
	beyond_other_user,
	// A ".." up to a folder of another user who is not root, whose folder
	// the path did not pass, or that shows the overflow uid and that the
	// path did not come down through: they may have moved the folder it
	// leaves.
	climbs_to_other_user,
	// On a FUSE file system that a user other than the user and root
	// mounted, or whose mounting user cannot be read.
	served_by_other_user,
	// A relative path from a working folder in or below a folder of
	// another user who is not root: they may have moved it there, from
	// wherever the user went into it.
	entered_other_users_folder,
};
// refusal::none when path leads somewhere a key file may go, and end says
// where; else why not, with no descriptor left open.
refusal walk_path(const char *path, path_end *end);
#endif
