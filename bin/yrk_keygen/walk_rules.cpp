// The walk's rules (walk_rules.h), and why each holds. Another local user
// is the one to guard against:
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
//   file of the user's (output target). A link of the user's on any other
//   step there may lead anywhere the user may write: beyond it, as beyond
//   a folder taken out of a folder without the sticky bit, a link or FIFO
//   is not followed and only a new private file goes at the path's end.
// - Without the sticky bit there, anyone who may write the folder may have
//   renamed any entry onto any name: a link there is not followed on any
//   step, and a FIFO, device or socket there is refused. Beyond a folder
//   taken out of such a folder the rest of the path may have been moved in
//   whole: a link or FIFO there is not followed, and only a new private
//   file goes at its end.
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
// - ".." leads wherever the folder the walk stands on now is, and another
//   user who may write the folder above it may have moved it into their
//   own: it climbs only to a folder of someone the path already trusts, or
//   back up the way the path came down.
#include "walk_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse_mounts.h"
#include "user_namespace.h"

// Asked only once the overflow uid is met, so that a walk that meets no
// such owner reads no more of /proc.
void meet_owner(rules_state *at, uid_t uid)
{
	if (uid != at->unknown || at->unknown_asked)
		return;
	at->unknown_asked = true;
	if (maps_every_uid())
		at->unknown = no_user;
}

// An entry that cannot be looked at is taken for one, so that it is refused
// rather than trusted. Kernels older than 5.8 do not tell mount roots
// apart; the device then tells all but a mount of the folder's own file
// system.
bool mount_root(int fd, const struct stat *folder, const struct stat *entry)
{
	struct statx about {};
	if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &about) != 0)
		return true;
	if ((about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
		return (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
	return entry->st_dev != folder->st_dev;
}

refusal may_step(const rules_state *at, const struct stat *folder, const struct stat *entry, int fd)
{
	uid_t owner = entry->st_uid;
	bool own_file = S_ISREG(entry->st_mode) && owner == at->user && known(at, owner) &&
			entry->st_nlink == 1;
	if (folder != nullptr && shared(folder)) {
		if (!known(at, owner) || (owner != at->user && owner != folder->st_uid))
			return refusal::planted;
		if (!S_ISDIR(entry->st_mode) && entry->st_nlink > 1)
			return refusal::second_name;
		if (open_to_moves(folder) && !S_ISDIR(entry->st_mode) && !S_ISREG(entry->st_mode))
			return refusal::moved_in;
		if (mount_root(fd, folder, entry))
			return refusal::mount_root;
	}
	if (at->other == no_user || (owner == at->other && known(at, owner)) || own_file)
		return refusal::none;
	return refusal::beyond_other_user;
}

bool movable_kind(const rules_state *at, const struct stat *entry)
{
	return at->movable && !S_ISDIR(entry->st_mode) && !S_ISREG(entry->st_mode);
}

bool came_down_from(const rules_state *at, const struct stat *folder)
{
	const place *last = &at->came[(at->top + max_came - 1) % max_came];
	return at->kept > 0 && last->dev == folder->st_dev && last->ino == folder->st_ino;
}

// An owner that shows as the overflow uid may be anyone: only the way the
// path came down tells that it leads where the path had been.
bool may_climb(const rules_state *at, const struct stat *folder)
{
	uid_t owner = folder->st_uid;
	if (!known(at, owner))
		return came_down_from(at, folder);
	return owner == at->user || owner == 0 || owner == at->other;
}

// The last file system found trusted is kept, so that a path that stays on
// one file system is asked about once.
bool served_by_trusted(rules_state *at, int fd, const struct stat *entry)
{
	if (at->served_known && entry->st_dev == at->served)
		return true;
	if (served_by_others(fd, at->user))
		return false;
	at->served_known = true;
	at->served = entry->st_dev;
	return true;
}

bool settled(const rules_state *at)
{
	uid_t owner = at->in.st_uid;
	return known(at, owner) && (owner == at->user || owner == 0) && !open_to_moves(&at->in);
}

bool fresh_only(const rules_state *at, const struct stat *entry)
{
	// A FIFO or device that gets this far is written where it stands.
	bool file = entry == nullptr || S_ISREG(entry->st_mode);
	return open_to_moves(&at->in) || at->movable || (file && shared(&at->in)) ||
	       (entry != nullptr && S_ISREG(entry->st_mode) &&
		(!known(at, entry->st_uid) || (!known(at, at->in.st_uid) && entry->st_nlink > 1)));
}

// A folder of an owner the walk cannot tell is passed through, as "/",
// /home and /usr show so in every user namespace; a link of one may have
// been anyone's.
void pass_through(rules_state *at, const struct stat *entry)
{
	if (!known(at, entry->st_uid)) {
		if (S_ISLNK(entry->st_mode))
			at->other = at->user;
		return;
	}
	if (entry->st_uid != 0 && entry->st_uid != at->user)
		at->other = entry->st_uid;
}

// Others may open a FIFO or device with any of these bits.
static const mode_t others_may_open = (S_IRWXG | S_IRWXO) & ~(S_IXGRP | S_IXOTH);

// Whoever may write the folder may have moved in anything of theirs or the
// user's from anywhere they may write; a FIFO or device of the user's own
// that no one else may open hands the key to no one else, wherever it came
// from.
bool moved_in_at_end(const rules_state *at, const struct stat *entry)
{
	mode_t kind = entry->st_mode & S_IFMT;
	if (!shared(&at->in) || kind == S_IFREG || kind == S_IFDIR)
		return false;
	bool special = kind == S_IFIFO || kind == S_IFCHR || kind == S_IFBLK;
	return !special || !known(at, entry->st_uid) || entry->st_uid != at->user ||
	       (entry->st_mode & others_may_open) != 0;
}

void start_rules(rules_state *rules)
{
	rules->user = geteuid();
	rules->unknown = overflow_uid();
	rules->unknown_asked = false;
	rules->other = no_user;
	rules->top = 0;
	rules->kept = 0;
	rules->served_known = false;
	rules->served = 0;
	rules->movable = false;
	rules->no_ones_below = false;
}

// The server is asked last, and only of an entry the rest allow.
refusal meet_entry(rules_state *rules, const struct stat *entry, int fd, reached how)
{
	meet_owner(rules, entry->st_uid);
	refusal why = may_step(rules, how == reached::otherwise ? nullptr : &rules->in, entry, fd);
	if (why == refusal::none && !served_by_trusted(rules, fd, entry))
		why = refusal::served_by_other_user;
	if (why == refusal::none && how != reached::otherwise &&
	    (movable_kind(rules, entry) ||
	     (how == reached::last_name && moved_in_at_end(rules, entry))))
		why = refusal::moved_in;
	return why;
}

// The folders come down through are kept in a ring: the next goes at top,
// over the outermost, so that a deep path costs no more than max_came of
// them. Only a ".." back up the way the path came keeps the way it came.
refusal enter_folder(rules_state *rules, const struct stat *folder, way how)
{
	if (how == way::up && !may_climb(rules, folder))
		return refusal::climbs_to_other_user;
	if (how == way::up && came_down_from(rules, folder)) {
		rules->top = (rules->top + max_came - 1) % max_came;
		rules->kept--;
	} else if (how == way::down) {
		if (open_to_moves(&rules->in))
			rules->movable = true;
		rules->came[rules->top] = {rules->in.st_dev, rules->in.st_ino};
		rules->top = (rules->top + 1) % max_came;
		if (rules->kept < max_came)
			rules->kept++;
	} else if (how != way::stay) {
		rules->kept = 0;
	}
	rules->in = *folder;
	pass_through(rules, folder);
	if (!known(rules, folder->st_uid))
		rules->no_ones_below = true;
	else if (folder->st_uid == rules->user || folder->st_uid == 0)
		rules->no_ones_below = false;
	return refusal::none;
}

void follow_link_rules(rules_state *rules, const struct stat *link)
{
	if (shared(&rules->in))
		rules->movable = true;
	pass_through(rules, link);
}

// By its name another user's folder leads on only to their own entries;
// but they may move it, with the user in it, to any folder of theirs, so
// where it stands says nothing of where the user meant to work. One of an
// owner the walk cannot tell (in a user namespace, another user's shows
// so) may be anyone's: the rest of the path is open to moves. The user's
// own folders and root's stay where they were put: no one else may move a
// folder they may not write to another.
refusal from_working_folder(rules_state *rules)
{
	if (rules->other != no_user)
		return refusal::entered_other_users_folder;
	if (rules->no_ones_below)
		rules->movable = true;
	return refusal::none;
}
