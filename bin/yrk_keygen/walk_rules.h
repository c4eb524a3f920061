// The rules each step of a walk (walk_path.cpp) is checked against, what
// they keep of the walk so far, and why a path leads nowhere a key file may
// go; walk_rules.cpp says why each rule holds. Most are pure functions of
// what the walk read; overflow_uid, meet_owner, mount_root and
// served_by_trusted ask the kernel, and where it cannot tell, take the
// cautious answer. None fails.
//
// The walk tells the rules of its moments, and they set what they decide
// in their own state, which nothing else changes. The calling sequence,
// for a rules_state rules:
//
// - start_rules() before the first step.
// - Each entry a step pins: meet_entry(), refusal::none or why the path
//   may not go there.
// - A folder stood on: enter_folder(), refusal::none or why not, the way
//   it was reached said.
// - A link followed: follow_link_rules() before its text is read.
// - For a relative path, once the walk stands on the working folder, come
//   down to it from the root: from_working_folder().
// - At the path's end, with the entry there or none: settled() and
//   fresh_only().
//
// The rest are what those are made of, each on its own for the tests. A
// new rule is a check in the moment it belongs to, and its case in
// walk_rules_test.cpp.
#ifndef WALK_RULES_H
#define WALK_RULES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "user_namespace.h"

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

// No other user stands behind the path so far.
const uid_t no_user = static_cast<uid_t>(-1);

// Folders the path came down through that the walk keeps for its ".."
// steps: a deeper path forgets the outermost ones, and a ".." to those is
// judged as if the path had not come that way.
const int max_came = 64;

// A folder by its file system and inode.
struct place {
	dev_t dev;
	ino_t ino;
};

// What the rules keep of the walk: the folder it stands on, whose entries
// the path has passed through, the folders it came down through, and the
// file system last found trusted.
struct rules_state {
	struct stat in;       // the folder the walk stands on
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
	// The path took a folder out of a folder open to moves, or a link out
	// of any folder others may write: anyone who may write that one may
	// have moved in what the rest of the path leads to.
	bool movable;
	// Since the last folder of the user's or root's the walk stood on, it
	// stood on one of an owner it cannot tell.
	bool no_ones_below;
};

// How an entry was reached: by a name in the folder the walk stands on
// (the path's last or not), or otherwise ("/", ".", "..", the working
// folder's first, a folder or file the kernel finds through a /proc link).
enum class reached : unsigned char { name, last_name, otherwise };

// How the walk comes to stand on a folder: down by a name, up by "..",
// staying by ".", or anew ("/", a /proc link's folder, the working folder's
// first).
enum class way : unsigned char { down, up, stay, anew };

// Sets rules for a walk by the run's user that has taken no step yet.
void start_rules(rules_state *rules);

// The entry pinned in fd, looked at as *entry, met as how says:
// refusal::none when the path may go there (meet_owner(), may_step(),
// served_by_trusted(), and for a name movable_kind(), at the last
// moved_in_at_end()), else why not.
refusal meet_entry(rules_state *rules, const struct stat *entry, int fd, reached how);

// The walk stands on folder, reached the way how says: refusal::none (the
// way down kept for "..", movable once it leaves a folder open to
// moves, pass_through()), or why it may not (may_climb() for "..").
refusal enter_folder(rules_state *rules, const struct stat *folder, way how);

// The walk follows link, a name in the folder it stands on: movable
// once that folder is shared(), pass_through().
void follow_link_rules(rules_state *rules, const struct stat *link);

// A relative path starts where the walk stands, the working folder, come
// down to from the root: refusal::none (movable where no_ones_below), or
// refusal::entered_other_users_folder past another user's folder.
refusal from_working_folder(rules_state *rules);

// Notes that the walk met an entry of owner uid. The first time that is
// the overflow uid, asks whether the run's user namespace maps every uid:
// where it does, that uid is from then on known.
void meet_owner(rules_state *at, uid_t uid);

// An owner the walk can tell: not the overflow uid, unless the user
// namespace maps every uid.
inline bool known(const rules_state *at, uid_t uid)
{
	return uid != at->unknown;
}

// A folder users other than its owner may write.
inline bool shared(const struct stat *folder)
{
	return (folder->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A shared folder without the sticky bit.
inline bool open_to_moves(const struct stat *folder)
{
	return shared(folder) && (folder->st_mode & S_ISVTX) == 0;
}

// The entry pinned in fd is the root of a mount other than its folder's:
// where the kernel does not say, its device is not the folder's; where fd
// cannot be looked at, true.
bool mount_root(int fd, const struct stat *folder, const struct stat *entry);

// Whether the path may go from where it stands to entry, pinned in fd and
// found in folder (none for a folder reached by "..", or the root an
// absolute link starts from): refusal::none, or why not.
refusal may_step(const rules_state *at, const struct stat *folder, const struct stat *entry,
		 int fd);

// Past what at->movable says the path took, entry is neither a folder nor
// a file.
bool movable_kind(const rules_state *at, const struct stat *entry);

// The path came down to the folder the walk stands on from folder.
bool came_down_from(const rules_state *at, const struct stat *folder);

// ".." may climb to folder: one of the user's or root's, or of the other
// user the path already passed, or, of an owner the walk cannot tell, one
// back up the way the path came down.
bool may_climb(const rules_state *at, const struct stat *folder);

// The file system entry, pinned in fd, is on is the kernel's, or served by
// the user or root; false where its server cannot be told.
bool served_by_trusted(rules_state *at, int fd, const struct stat *entry);

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and not open to moves.
bool settled(const rules_state *at);

// Only a new private file of the user's may go at the path's end, entry
// there (none when the name is free): so in a folder others may write (for
// a FIFO or device there, only without the sticky bit), beyond a folder
// taken out of one open to moves, for a file of an owner the walk cannot
// tell, and for a second name of a file in a folder of such an owner.
bool fresh_only(const rules_state *at, const struct stat *entry);

// At the path's end, entry, in a folder others may write, sticky or not,
// is anything but a file, a folder, or the user's own FIFO or device that
// no one else may open.
bool moved_in_at_end(const rules_state *at, const struct stat *entry);

// Notes that the path passed through entry, a link or a folder: from one of
// a user other than root and the user, only that user's entries are
// trusted; from a link of an owner the walk cannot tell, only the user's
// own; a folder of such an owner changes nothing.
void pass_through(rules_state *at, const struct stat *entry);

#endif
