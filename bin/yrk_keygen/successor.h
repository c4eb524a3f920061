// The successor (successor.cpp): the new file that takes a replaced
// target's place, made in the target's folder or, where others may move
// and replace names there, in a private folder of the run's own in it
// (private_folder.cpp). Only replacing uses it.
//
// The calling sequence:
//
// - make_private_folder() first, where it is needed.
// - create_successor() opens it.
// - The caller writes the key file through s.fd and syncs it.
// - A new name: link_successor() links an unnamed successor in while the
//   name is free; where the kernel will not, name_successor() and then
//   rename_successor(..., true). A named one goes by rename_successor(...,
//   true) alone.
// - An old file: name_successor() for an unnamed successor, then
//   rename_successor(..., false) over the old file.
// - remove_private_folder() once it is in place, and discard_successor()
//   whenever replacing returns, which does nothing once all is gone.
//
// Each step is false, with errno set, when it could not be done; none ends
// the run.
#ifndef SUCCESSOR_H
#define SUCCESSOR_H

#include <climits>

struct successor {
	int fd;                         // open for writing, or -1
	int folder;                     // where it is made: into, or the private folder
	int into;                       // the target's folder, where it goes in place
	bool named;                     // has the hidden name below in folder
	char name[NAME_MAX + 1];        // ".name.xxxxxxxxxxxxxxxx", while named
	bool in_private_folder;         // folder is a private folder of the run's in into
	char folder_name[NAME_MAX + 1]; // its name there, while it is
};
// Makes a private folder (0700) beside name in s->into, held open in
// s->folder and kept from being empty, for the successor to be made in;
// another under another name while a member removes or replaces each
// before it is kept so, a bounded number of times. False, with errno set,
// when none could be made.
bool make_private_folder(successor *s, const char *name);
// Empties the private folder, if any, and removes it when it is still
// under its name.
void remove_private_folder(successor *s);
// Opens the successor of name in s->folder: unnamed where the filesystem
// offers it, else, if may_name, under a hidden name.
bool create_successor(successor *s, const char *name, bool may_name);
// Links the unnamed successor in under name in the target's folder by its
// descriptor alone, which the kernel allows some processes (root always);
// errno ENOENT where not.
bool link_successor(const successor *s, const char *name);
// Gives the unnamed successor a hidden name beside name.
bool name_successor(successor *s, const char *name);
// Renames the named successor to name in the target's folder: over the
// file there, or to a new name only while it is still free; ESTALE when its
// hidden name no longer holds it. Once true, it has no hidden name left.
bool rename_successor(successor *s, const char *name, bool new_name);
// Removes the successor's hidden name, if it has one, closes it, and
// removes its private folder.
void discard_successor(successor *s);
// False once an unnamed successor could be linked in neither by its
// descriptor nor through the kernel's /proc: every later successor of the
// run is made under a hidden name from the start.
bool unnamed_successors_linkable();
#endif
