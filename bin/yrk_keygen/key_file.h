// The rooms of the key file stage and what each offers the others. The stage
// (write_key_file.cpp) fills the working buffer, finds the output target and
// hands the buffer to replacing or to writing in place. Rooms call downward
// only: the stage calls the target, replacing and writing in place;
// replacing calls what goes with the old inode; all of them may end the run
// through the way out, which sits beside the buffer it wipes.
#ifndef KEY_FILE_H
#define KEY_FILE_H

#include <climits>
#include <cstddef>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

// Working buffer and the way out (working_buffer.cpp): header and key in
// one zero-filled mapping, on huge pages when large. buffer points at the
// key file's first byte. release_buffer wipes it.
extern unsigned char *buffer;
bool allocate_buffer(size_t size);
// Makes the buffer at least size bytes long, keeping what it holds; false
// when there is no memory for it.
bool grow_buffer(size_t size);
// The key file starts offset bytes into the buffer.
void start_buffer_at(size_t offset);
void release_buffer();
// The key's place in the buffer: after room for the longest header, which
// is put right before the key once its length is known, as it is only at
// the end of a key read from standard input.
const size_t header_room = sizeof "2147483640:" - 1;
// Writes the first size bytes of the buffer to fd at offset at, or at its
// position when at is negative; false on a failure. Waits for room only on
// standard output: a target the run opened itself without waiting, such as
// a FIFO another user may hold open, fails when it is full.
bool write_buffer(int fd, size_t size, off_t at);
// Ends the run: one message, the key wiped, status 1. Calls into no room:
// whoever made a file on the way cleans it up before calling, and signals
// held then stay held, so that none replaces the message and the status.
[[noreturn]] void fail(const char *message, const char *named = nullptr);
// Messages that more than one room gives.
extern const char cannot_open_message[];
extern const char cannot_write_message[];

// Held signals (held_signals.cpp): hold_signals(true) holds back every
// signal that can be held, hold_signals(false) lets them in again; holding
// twice, or letting in what is not held, changes nothing. signal_arrived
// tells whether one came meanwhile that the run's own mask lets in and that
// would end or stop the run.
void hold_signals(bool hold);
bool signal_arrived();

// The folder fd is on the kernel's own procfs, whose descriptor links lead
// to the open files themselves; a /proc that a chroot or container made of
// something else could lead anywhere.
inline bool on_kernel_proc(int fd)
{
	struct statfs fs {};
	return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Walking a path (walk_path.cpp): followed one name at a time on folder
// descriptors, each step checked against the rules there.
struct path_end {
	int folder;              // descriptor (O_PATH) of the folder that holds name
	char name[NAME_MAX + 1]; // the path's last name
	bool exists;             // false: the name is free
	bool through_proc;       // a /proc descriptor link, which the kernel follows
	bool settled;            // no other user may put another entry at name
	// Others may write the folder and it is not sticky: they may have
	// moved in whatever stands at name, so only a new file of the user's
	// own, private to the user, may go there.
	bool fresh_only;
	struct stat entry; // what name leads to, when it exists, as checked
	int pinned;        // O_PATH descriptor of that entry, or -1: while it is
			   // open, its inode number is no other file's
};
// False when path leads nowhere a key file may go.
bool walk_path(const char *path, path_end *end);

// Output target (output_target.cpp): the entry the key file goes to at the
// end of the path.
enum class target_kind : unsigned char {
	new_file,        // nothing there yet: name is free in folder
	regular,         // a regular file, open for writing in fd
	stream,          // a FIFO, a device, or a file reached through /proc: open in fd
	standard_output, // the file standard output is open on
	moved,           // the path changed while it was followed: look again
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
// Finds the target of path; ends the run with the open message when path
// leads nowhere a key file may go (see the protection rules there).
output_target find_output_target(const char *path);
// The name the target was found under still leads to the same file.
bool target_unchanged(const output_target *target);
// Closes what the target holds open, except standard output.
void close_output_target(output_target *target);

// Replacing a file (replace_file.cpp): a successor written in the target's
// folder, given what goes with the old inode, synced and put in place. The
// successor never outlives the call. The target's folder descriptor may be
// exchanged for one of the same folder that can also be synced.
enum class replace_result : unsigned char {
	replaced,     // the key file is in place and durable
	write_inside, // the target cannot be replaced faithfully; nothing changed
	// The target changed under the run, or a signal came; nothing changed:
	// look the path up again.
	start_over,
};
replace_result replace_file(output_target *target, const char *path, size_t file_size);

// The successor (successor.cpp): the new file that takes a replaced
// target's place, made in its folder. Each step is false, with errno set,
// when it could not be done; replacing removes the successor on every way
// out.
struct successor {
	int fd;                  // open for writing, or -1
	int folder;              // the target's folder, where it is made
	bool named;              // has the hidden name below in folder
	char name[NAME_MAX + 1]; // ".name.xxxxxxxxxxxxxxxx", while named
};
// Opens the successor of name in s->folder: unnamed where the filesystem
// offers it, else, if may_name, under a hidden name.
bool create_successor(successor *s, const char *name, bool may_name);
// Links the unnamed successor in under name by its descriptor alone, which
// the kernel allows some processes (root always); errno ENOENT where not.
bool link_successor(const successor *s, const char *name);
// Gives the unnamed successor a hidden name beside name.
bool name_successor(successor *s, const char *name);
// Renames the named successor to name: over the file there, or to a new
// name only while it is still free; ESTALE when its hidden name no longer
// holds it.
bool rename_successor(successor *s, const char *name, bool new_name);
// Removes the successor's hidden name, if it has one, and closes it.
void discard_successor(successor *s);
// False once an unnamed successor could be linked in neither by its
// descriptor nor through the kernel's /proc: every later successor of the
// run is made under a hidden name from the start.
bool unnamed_successors_linkable();
// name in the successor's folder is the successor itself.
bool holds_successor(const successor *s, const char *name);

// What goes with the old inode (carry_inode.cpp): owner and group and inode
// flags before the successor's first byte, extended attributes and mode
// after its last. Each gives the successor fd what the old file old_fd
// (described by old) has; false, with errno set, when it could not.
bool carry_before_first_byte(int fd, int old_fd, const struct stat *old);
bool carry_after_last_byte(int fd, int old_fd, const struct stat *old);
// Makes the successor fd, made 0600, private to the user: no access control
// entries (such as those of the folder's default list). False, with errno
// set, when it could not.
bool make_private(int fd);
// The rule for a replacement that could not go on: the system refused
// (permission, a filesystem without the feature, a busy or mounted-on
// target), and the file is written in place instead; or the step failed
// (an I/O error, no space), and the run ends with the old file untouched.
bool system_refused(int error);

// Writing in place (write_in_place.cpp): through fd as it is, at its
// position, or from its start; a regular file gets its space reserved
// before it changes. Ends the run on a failure.
void write_in_place(int fd, const char *path, size_t file_size, bool from_start);
#endif
