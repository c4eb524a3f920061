// Walking a path (walk_path.cpp) to where a key file may go: walk_path()
// finds the folder that holds the path's last name and what is there, each
// step checked against the rules (walk_rules.h), a relative path's from
// the root down through the working folder (working_folder.h), or says why
// the path leads nowhere a key file may go (refusal, walk_rules.h). The
// caller closes end.folder and, when it is not -1, end.pinned.
#ifndef WALK_PATH_H
#define WALK_PATH_H

#include <climits>
#include <sys/stat.h>

#include "walk_rules.h"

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
// refusal::none when path leads somewhere a key file may go, and end says
// where; else why not, with no descriptor left open.
refusal walk_path(const char *path, path_end *end);
#endif
