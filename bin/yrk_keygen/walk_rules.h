// The rules each step of a walk (walk_path.cpp) is checked against
// (walk_rules.cpp), and where the walk stands. Most are pure functions of
// what the walk read; overflow_uid, meet_owner, mount_root and
// served_by_trusted ask the kernel. The rules:
// - In a folder that users other than its owner may write, an entry that
//   belongs neither to the user nor to the folder's owner may have been
//   planted: it is neither written, nor followed, nor replaced; nor is a
//   second name of a file or link there, which anyone who could link it
//   may have made, nor the root of another mount, whose owner whoever
//   mounted it chose.
// - Whoever may write the folder, sticky or not, may have moved any entry
//   of the user's onto the key's name there (the sticky bit only stops
//   them moving it out): a link at that name is not followed, a FIFO or
//   device there is taken only when it is the user's own and no one else
//   may open it, and a file there is only ever replaced by a new private
//   file of the user's (output target).
// - Without the sticky bit there, anyone who may write the folder may have
//   renamed any entry onto any name: a link there is not followed on any
//   step, and a FIFO, device or socket there is refused.
// - The overflow uid, which stands for every owner a user namespace does
//   not map, is nobody the walk knows: never the user, root or a folder's
//   owner. Such a link leads on only to the user's own entries; such a
//   folder is passed through ("/", /home and /usr show so in every user
//   namespace), each entry in it judged on its own. A ".." climbs to such a
//   folder only back up the way the path came down, and a file that shows
//   it, or a second name in a folder that shows it, is only ever replaced
//   by a new private file of the user's. Only in a namespace that maps
//   every uid (the machine's own) is it a real account (nobody), as any
//   other.
// - A FUSE file system is served by whoever mounted it, who sees every
//   byte written there: only the user's own and root's are on the path.
// - Once the path passes through a link or a folder of another user who is
//   not root, it leads on only to that user's own entries, or to a file of
//   the user's own with one link.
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
	// The path took a folder out of a folder open to moves: anyone who may
	// write that one may have moved in what the rest of the path leads to.
	bool movable;
};

// The uid the kernel shows for owners the run's user namespace does not
// map, from the kernel's own /proc only: another /proc could name anyone.
uid_t overflow_uid();

// Notes that the walk met an entry of owner uid. The first time that is
// the overflow uid, asks whether the run's user namespace maps every uid,
// as the machine's own does: there it is a real account's (nobody), and
// from then on known. A walk that meets no such owner never asks.
void meet_owner(walk_state *at, uid_t uid);

// An owner the walk can tell: not the overflow uid, unless the user
// namespace maps every uid.
bool known(const walk_state *at, uid_t uid);

// A folder users other than its owner may write: anyone may have planted
// an entry there.
bool shared(const struct stat *folder);

// A shared folder without the sticky bit: anyone who may write it may
// rename any entry in it onto any name.
bool open_to_moves(const struct stat *folder);

// The entry pinned in fd is the root of a mount other than its folder's.
// Where the kernel cannot tell, a device other than the folder's says so.
bool mount_root(int fd, const struct stat *folder, const struct stat *entry);

// Whether the path may go from where it stands to entry, pinned in fd and
// found in folder (none for a folder reached by "..", or the root an
// absolute link starts from): refusal::none, or why not.
refusal may_step(const walk_state *at, const struct stat *folder, const struct stat *entry, int fd);

// Beyond a folder taken out of a folder open to moves, the rest of the
// path may have been moved in whole: a link or FIFO there is not followed,
// and only a new private file goes at its end.
bool movable_kind(const walk_state *at, const struct stat *entry);

// Notes that the path goes down from the folder the walk stands on. The
// folders are kept in a ring: the next goes at top, over the outermost.
void come_down(walk_state *at);

// The path came down to the folder the walk stands on from folder.
bool came_down_from(const walk_state *at, const struct stat *folder);

// Notes that the path climbs to where it came from: one ".." the way back.
void go_back_up(walk_state *at);

// ".." leads wherever the folder the walk stands on now is, and another
// user who may write the folder above it may have moved it into their own:
// it climbs only to a folder of the user's or root's, or of the other user
// the path already passed, or, as an owner that shows as the overflow uid
// may be anyone, to one of those back up the way the path came down.
bool may_climb(const walk_state *at, const struct stat *folder);

// The file system entry, pinned in fd, is on is the kernel's, or served by
// the user or root. The last one found so is kept, so that a path that
// stays on one file system asks once.
bool served_by_trusted(walk_state *at, int fd, const struct stat *entry);

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and others may not write it, or it is sticky.
bool settled(const walk_state *at);

// Only a new private file of the user's may go at the path's end, entry
// there (none when the name is free): in a folder others may write, sticky
// or not, they may have moved in whatever file stands there; a file of an
// owner the walk cannot tell may be anyone's; and a second name in a folder
// of such an owner may be anyone's link to a file of the user's.
bool fresh_only(const walk_state *at, const struct stat *entry);

// At the path's end, entry in a folder others may write, sticky or not,
// may have been moved in from anywhere they may write: anything but a file,
// a folder, or the user's own FIFO or device that no one else may open.
bool moved_in_at_end(const walk_state *at, const struct stat *entry);

// Notes that the path passed through entry: from a link or folder of a
// user other than root and the user, only that user's entries are trusted;
// from a link of an owner the walk cannot tell, only the user's own.
void pass_through(walk_state *at, const struct stat *entry);

#endif
