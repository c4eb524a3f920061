// The rooms of the key file stage and what each offers the others. The stage
// (write_key_file.cpp) fills the working buffer, finds the output target and
// hands the buffer to replacing or to writing in place. Every failure ends
// the run through fail(), which wipes the key and removes a named successor.
#ifndef KEY_FILE_H
#define KEY_FILE_H

#include <climits>
#include <cstddef>
#include <sys/stat.h>

// The stage: one message, the key wiped, no successor left, status 1.
[[noreturn]] void fail(const char *message, const char *named = nullptr);
// Messages of the stage that more than one room gives.
extern const char cannot_open_message[];
extern const char cannot_write_message[];

// Working buffer (working_buffer.cpp): header and key in one zero-filled
// mapping, on huge pages when large. release_buffer wipes it.
extern unsigned char *buffer;
bool allocate_buffer(size_t size);
void release_buffer();

// Output target (output_target.cpp): the entry the key file goes to, found
// on folder descriptors, link by link.
enum class target_kind {
	new_file,        // nothing there yet: name is free in folder
	regular,         // a regular file, open for writing in fd
	stream,          // a FIFO, a device, or a file reached through /proc: open in fd
	standard_output, // the file standard output is open on
	moved,           // the path changed while it was followed: look again
};
struct output_target {
	target_kind kind;
	int folder;              // descriptor (O_PATH) of the folder that holds name
	char name[NAME_MAX + 1]; // last component, inside the folder
	int fd;                  // the target open for writing, or -1 (never closed
				 // when it is standard output)
	struct stat st;          // what fd is open on
};
// Finds the target of path; ends the run with the open message when path
// leads nowhere a key file may go (see the protection rules there).
output_target find_output_target(const char *path);
// The name the target was found under still leads to the same file.
bool target_unchanged(const output_target *target);
void close_output_target(output_target *target);

// Replacing a file (replace_file.cpp): a successor written in the target's
// folder, given what goes with the old inode, synced and put in place.
enum class replace_result {
	replaced,     // the key file is in place and durable
	write_inside, // the target cannot be replaced faithfully; nothing changed
	moved,        // the target changed under the run; nothing changed
};
replace_result replace_file(const output_target *target, const char *path, size_t file_size);
// Removes a named successor that exists; for the way out.
void discard_named_successor();

// Writing in place (write_in_place.cpp): through fd as it is, at its
// position, or from its start; a regular file gets its space reserved
// before it changes. Ends the run on a failure.
void write_in_place(int fd, const char *path, size_t file_size, bool from_start);
// Writes the first size bytes of the buffer to fd at offset at, or at its
// position when at is negative; false on a failure.
bool write_buffer(int fd, size_t size, off_t at);

#endif
