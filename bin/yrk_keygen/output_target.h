// The output target (output_target.cpp): the entry the key file goes to
// at the end of the path.
#ifndef OUTPUT_TARGET_H
#define OUTPUT_TARGET_H

#include <climits>
#include <sys/stat.h>

enum class target_kind : unsigned char {
	new_file, // nothing there yet: name is free in folder
	regular,  // a regular file, open for writing in fd
	// A FIFO, a device, or a file reached through /proc, open in fd: no
	// regular file's name here that a new file could take.
	no_name_to_replace,
	standard_output, // the file standard output is open on
	start_over,      // the path changed while it was followed: look again
	refused,         // the path leads nowhere a key file may go
};
struct output_target {
	target_kind kind;
	int folder;              // descriptor of the folder that holds name
	char name[NAME_MAX + 1]; // last component, inside the folder
	int fd;                  // the target open for writing, or -1 (never closed
				 // when it is standard output)
	struct stat st;          // what fd is open on, as the walk checked it
	bool fresh;              // only a new private file may go to name
};
// Finds the target of path; one of kind refused when path leads nowhere a
// key file may go (walk_path.h says why a path does).
output_target find_output_target(const char *path);
// The name the target was found under still leads to the same file.
bool target_unchanged(const output_target *target);
// Closes what the target holds open, except standard output.
void close_output_target(output_target *target);

#endif
