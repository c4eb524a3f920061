// What the rooms of the key file stage offer the stage (write_key_file.cpp),
// which fills the working buffer, finds the output target, hands the buffer
// to replacing or to writing in place, and ends the run when one of them
// could not do its part. Replacing's own helpers have headers of their own
// (successor.h, carry_inode.h).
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
// the rooms have removed what they made by the time the stage calls it,
// and signals held then stay held, so that none replaces the message and
// the status.
[[noreturn]] void fail(const char *message, const char *named = nullptr);

// Held signals (held_signals.cpp): hold_signals holds back every signal
// that can be held, let_signals_in lets them in again; holding twice, or
// letting in what is not held, changes nothing. signal_arrived tells
// whether one came meanwhile that the run's own mask lets in and that would
// end or stop the run.
void hold_signals();
void let_signals_in();
bool signal_arrived();
// While something must be undone before the run may end, such as a
// terminal's echo turned off: an interrupt, quit, hang-up or termination
// calls undo, which must be safe in a signal handler, and then ends the run
// as it would have, by that signal. Those the run was started ignoring stay
// ignored. undo_now undoes, with those signals and SIGTTOU held, and puts
// back what the run had for them; one that came meanwhile then ends the run.
void undo_before_ending(void (*undo)());
void undo_now();

// a and b describe the same file.
inline bool same_inode(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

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
// Why a path leads nowhere a key file may go.
enum class refusal : unsigned char {
	none,         // the walk found the path's end
	bad_path,     // longer than the walk holds
	bad_name,     // a name longer than NAME_MAX
	no_file_name, // the path ends at a folder: "/", ".", "..", a slash after the last name
	not_a_folder, // a name before the last is neither a folder nor a link
	unreachable,  // a name that could not be opened or looked at: not there, not searchable
	bad_link,     // a link whose text cannot be read or does not fit
	too_many_links,
	// In a folder users other than its owner may write: an entry neither
	// the user's nor the folder owner's, or of an owner the user
	// namespace does not map.
	planted,
	second_name, // there, a second name of a file or link
	moved_in,    // there, without the sticky bit, or beyond a folder taken from
		     // such a folder: a link, FIFO, device or socket
	mount_root,  // there, the root of another mount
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
};
// refusal::none when path leads somewhere a key file may go, and end says
// where; else why not.
refusal walk_path(const char *path, path_end *end);
// FUSE mounts (fuse_mounts.cpp): the file system fd is on is a FUSE file
// system that neither user nor root mounted, or one whose mounting user
// cannot be read from the kernel's mountinfo.
bool served_by_others(int fd, uid_t user);

// Output target (output_target.cpp): the entry the key file goes to at the
// end of the path.
enum class target_kind : unsigned char {
	new_file,        // nothing there yet: name is free in folder
	regular,         // a regular file, open for writing in fd
	written_through, // a FIFO, a device, or a file reached through /proc: open in fd
	standard_output, // the file standard output is open on
	moved,           // the path changed while it was followed: look again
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
// key file may go (see the protection rules there).
output_target find_output_target(const char *path);
// The name the target was found under still leads to the same file.
bool target_unchanged(const output_target *target);
// Closes what the target holds open, except standard output.
void close_output_target(output_target *target);

// Replacing a file (replace_file.cpp): a successor written in the target's
// folder, given what goes with the old inode, synced and put in place; or,
// for a target that cannot be replaced whole, the word to write it in place
// instead. The successor never outlives the call. The target's folder
// descriptor may be exchanged for one of the same folder that can also be
// synced. Signals may be held when it returns: the stage lets them in when
// the run goes on, and keeps them held when it fails, so that none
// replaces the failure's message and status.
enum class replace_result : unsigned char {
	replaced,               // the key file is in place and durable
	write_in_place_instead, // the target cannot be replaced faithfully; nothing changed
	// The target changed under the run, or a signal came; nothing changed:
	// look the path up again.
	start_over,
	// The run cannot go on: the target untouched (not_opened: a new name,
	// or one where only a new private file may go, could not be made;
	// not_written: any other step failed), or the new key in place but
	// not known to be durable (not_synced).
	not_opened,
	not_written,
	not_synced,
};
replace_result replace_file(output_target *target, size_t file_size);

// Writing in place (write_in_place.cpp): through fd as it is, which it
// closes unless it is standard output: a file the run opened from its
// start, standard output at its position; a regular file gets its space
// reserved before it changes. False on a failure.
bool write_in_place(int fd, size_t file_size);
#endif
