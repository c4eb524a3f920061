// The rules each step of a walk (walk_path.cpp) is checked against, and
// where the walk stands; walk_rules.cpp says why each rule holds. Most are
// pure functions of what the walk read; overflow_uid, meet_owner,
// mount_root and served_by_trusted ask the kernel, and where it cannot
// tell, take the cautious answer. None fails.
//
// The calling sequence, for a walk_state at:
//
// - overflow_uid() once, into at.unknown, before the first step.
// - Each entry a step pins: meet_owner() with its owner, then may_step(),
//   then served_by_trusted().
// - A name in the folder the walk stands on: movable_kind(), and at the
//   path's last name moved_in_at_end(); a refusal::moved_in when either
//   holds.
// - A link followed: at.movable once shared() holds for the folder it
//   stands in, then pass_through() with it.
// - Down into a folder: at.movable once open_to_moves() holds for the
//   folder it leaves, come_down(), then pass_through() with the folder.
// - Up by "..": may_climb(), then go_back_up() when came_down_from() holds,
//   then pass_through() with the folder.
// - At the path's end: settled() and fresh_only().
//
// known(), shared(), open_to_moves() and mount_root() are what the others
// are made of.
#ifndef WALK_RULES_H
#define WALK_RULES_H

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk_path.h"

// Links followed in one search, as the kernel counts them.
const int max_links = 40;
// What is left of the path to follow, links put in front of it as they are
// met: the path and its links, expanded, fit in this.
const size_t max_todo = size_t {4} * PATH_MAX;
// No other user stands behind the path so far.
const uid_t no_user = static_cast<uid_t>(-1);
// The overflow uid where the kernel does not say.
const uid_t default_overflow = 65534;

// Folders the path came down through that the walk keeps for its ".."
// steps: a deeper path forgets the outermost ones, and a ".." to those is
// judged as if the path had not come that way.
const int max_came = 64;

// A folder by its file system and inode.
struct place {
	dev_t dev;
	ino_t ino;
};

// Where the walk stands: a folder, pinned, what it is, whose entries the
// path has passed through, the folders it came down through, how many links
// it has followed, and what is left of the path to follow.
struct walk_state {
	int folder;           // O_PATH descriptor, AT_FDCWD before the first step
	int pinned;           // O_PATH descriptor of the entry a step looks at, or -1
	struct stat in;       // what folder is
	uid_t user;           // who makes the run
	uid_t unknown;        // the overflow uid: an owner the namespace does not map
	bool unknown_asked;   // whether the namespace maps every owner was asked
	uid_t other;          // the other user whose link or folder the path passed, or no_user
	place came[max_came]; // the folders the path came down through
	int top;              // where the next goes in came
	int kept;             // how many of them are kept
	// The file system last found served by the kernel, the user or root.
	bool served_known;
	dev_t served;
	int links;
	// What is left of the path, todo + rest, links put in front of it as
	// they are met.
	char todo[max_todo + 1];
	size_t rest;
	path_end *end; // filled in as the walk goes
	refusal why;   // why the walk stopped, once it is refused
	// The path took a folder out of a folder open to moves, or a link out
	// of any folder others may write: anyone who may write that one may
	// have moved in what the rest of the path leads to.
	bool movable;
};

// The uid the kernel shows for owners the run's user namespace does not
// map; default_overflow where it cannot be read.
uid_t overflow_uid();

// Notes that the walk met an entry of owner uid. The first time that is
// the overflow uid, asks whether the run's user namespace maps every uid:
// where it does, that uid is from then on known.
void meet_owner(walk_state *at, uid_t uid);

// An owner the walk can tell: not the overflow uid, unless the user
// namespace maps every uid.
bool known(const walk_state *at, uid_t uid);

// A folder users other than its owner may write.
bool shared(const struct stat *folder);

// A shared folder without the sticky bit.
bool open_to_moves(const struct stat *folder);

// The entry pinned in fd is the root of a mount other than its folder's:
// where the kernel does not say, its device is not the folder's; where fd
// cannot be looked at, true.
bool mount_root(int fd, const struct stat *folder, const struct stat *entry);

// Whether the path may go from where it stands to entry, pinned in fd and
// found in folder (none for a folder reached by "..", or the root an
// absolute link starts from): refusal::none, or why not.
refusal may_step(const walk_state *at, const struct stat *folder, const struct stat *entry, int fd);

// Past what at->movable says the path took, entry is neither a folder nor
// a file.
bool movable_kind(const walk_state *at, const struct stat *entry);

// Notes that the path goes down from the folder the walk stands on.
void come_down(walk_state *at);

// The path came down to the folder the walk stands on from folder.
bool came_down_from(const walk_state *at, const struct stat *folder);

// Notes that the path climbs to where it came from: one ".." the way back.
void go_back_up(walk_state *at);

// ".." may climb to folder: one of the user's or root's, or of the other
// user the path already passed, or, of an owner the walk cannot tell, one
// back up the way the path came down.
bool may_climb(const walk_state *at, const struct stat *folder);

// The file system entry, pinned in fd, is on is the kernel's, or served by
// the user or root; false where its server cannot be told.
bool served_by_trusted(walk_state *at, int fd, const struct stat *entry);

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and not open to moves.
bool settled(const walk_state *at);

// Only a new private file of the user's may go at the path's end, entry
// there (none when the name is free): so in a folder others may write (for
// a FIFO or device there, only without the sticky bit), beyond a folder
// taken out of one open to moves, for a file of an owner the walk cannot
// tell, and for a second name of a file in a folder of such an owner.
bool fresh_only(const walk_state *at, const struct stat *entry);

// At the path's end, entry, in a folder others may write, sticky or not,
// is anything but a file, a folder, or the user's own FIFO or device that
// no one else may open.
bool moved_in_at_end(const walk_state *at, const struct stat *entry);

// Notes that the path passed through entry, a link or a folder: from one of
// a user other than root and the user, only that user's entries are
// trusted; from a link of an owner the walk cannot tell, only the user's
// own; a folder of such an owner changes nothing.
void pass_through(walk_state *at, const struct stat *entry);

#endif
