#include "walk_rules.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse_mounts.h"
#include "same_file.h"

// The uid the kernel shows for owners the run's user namespace does not
// map, from the kernel's own /proc only: another /proc could name anyone.
uid_t overflow_uid()
{
	int fd = openat(AT_FDCWD, "/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return default_overflow;
	char text[16] = {};
	ssize_t got = on_kernel_proc(fd) ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	uid_t uid = 0;
	for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; i++)
		uid = uid * 10 + static_cast<uid_t>(text[i] - '0');
	return got > 0 && text[0] >= '0' && text[0] <= '9' ? uid : default_overflow;
}

// The run's user namespace maps every uid, as the machine's own does, from
// the kernel's own /proc only. The kernel keeps the map's ranges apart:
// counts that add up to every uid leave no owner unmapped. Where it cannot
// be told, it does not.
static bool maps_every_uid()
{
	int fd = openat(AT_FDCWD, "/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// A map that fills this is of many ranges, which no full one needs.
	char text[1024];
	ssize_t got = on_kernel_proc(fd) ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	if (got <= 0 || got == sizeof text - 1)
		return false;
	text[got] = '\0';
	// Each line: the first uid inside, the first outside, how many.
	unsigned long long mapped = 0;
	const char *at = text;
	for (int field = 1;; field++) {
		char *end = nullptr;
		unsigned long long number = strtoull(at, &end, 10);
		if (end == at)
			break;
		if (field % 3 == 0)
			mapped += number;
		at = end;
	}
	return mapped == static_cast<uid_t>(-1);
}

void meet_owner(walk_state *at, uid_t uid)
{
	if (uid != at->unknown || at->unknown_asked)
		return;
	at->unknown_asked = true;
	if (maps_every_uid())
		at->unknown = no_user;
}

// An owner the walk can tell: not the overflow uid.
bool known(const walk_state *at, uid_t uid)
{
	return uid != at->unknown;
}

// A folder users other than its owner may write: anyone may have planted
// an entry there.
bool shared(const struct stat *folder)
{
	return (folder->st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A shared folder without the sticky bit: anyone who may write it may
// rename any entry in it onto any name.
bool open_to_moves(const struct stat *folder)
{
	return shared(folder) && (folder->st_mode & S_ISVTX) == 0;
}

// The entry pinned in fd is the root of a mount other than its folder's.
// Where the kernel cannot tell, a device other than the folder's says so.
bool mount_root(int fd, const struct stat *folder, const struct stat *entry)
{
	struct statx about {};
	if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &about) != 0)
		return true;
	if ((about.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
		return (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
	return entry->st_dev != folder->st_dev;
}

// Whether the path may go from where it stands to entry, pinned in fd and
// found in folder (none for a folder reached by "..", or the root an
// absolute link starts from): refusal::none, or why not.
refusal may_step(const walk_state *at, const struct stat *folder, const struct stat *entry, int fd)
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

// Beyond a folder taken out of a folder open to moves, the rest of the
// path may have been moved in whole: a link or FIFO there is not followed,
// and only a new private file goes at its end.
bool movable_kind(const walk_state *at, const struct stat *entry)
{
	return at->movable && !S_ISDIR(entry->st_mode) && !S_ISREG(entry->st_mode);
}

// Notes that the path goes down from the folder the walk stands on. The
// folders are kept in a ring: the next goes at top, over the outermost.
void come_down(walk_state *at)
{
	at->came[at->top] = {at->in.st_dev, at->in.st_ino};
	at->top = (at->top + 1) % max_came;
	if (at->kept < max_came)
		at->kept++;
}

// The path came down to the folder the walk stands on from folder.
bool came_down_from(const walk_state *at, const struct stat *folder)
{
	const place *last = &at->came[(at->top + max_came - 1) % max_came];
	return at->kept > 0 && last->dev == folder->st_dev && last->ino == folder->st_ino;
}

// Notes that the path climbs to where it came from: one ".." the way back.
void go_back_up(walk_state *at)
{
	at->top = (at->top + max_came - 1) % max_came;
	at->kept--;
}

// ".." leads wherever the folder the walk stands on now is, and another
// user who may write the folder above it may have moved it into their own:
// it climbs only to a folder of the user's or root's, or of the other user
// the path already passed, or, as an owner that shows as the overflow uid
// may be anyone, to one of those back up the way the path came down.
bool may_climb(const walk_state *at, const struct stat *folder)
{
	uid_t owner = folder->st_uid;
	if (!known(at, owner))
		return came_down_from(at, folder);
	return owner == at->user || owner == 0 || owner == at->other;
}

// The file system entry, pinned in fd, is on is the kernel's, or served by
// the user or root. The last one found so is kept, so that a path that
// stays on one file system asks once.
bool served_by_trusted(walk_state *at, int fd, const struct stat *entry)
{
	if (at->served_known && entry->st_dev == at->served)
		return true;
	if (served_by_others(fd, at->user))
		return false;
	at->served_known = true;
	at->served = entry->st_dev;
	return true;
}

// No other user may put another entry in the folder the walk stands on:
// it is the user's or root's, and others may not write it, or it is sticky.
bool settled(const walk_state *at)
{
	uid_t owner = at->in.st_uid;
	return known(at, owner) && (owner == at->user || owner == 0) && !open_to_moves(&at->in);
}

bool fresh_only(const walk_state *at, const struct stat *entry)
{
	// A FIFO or device that gets this far is written where it stands.
	bool file = entry == nullptr || S_ISREG(entry->st_mode);
	return open_to_moves(&at->in) || at->movable || (file && shared(&at->in)) ||
	       (entry != nullptr && S_ISREG(entry->st_mode) &&
		(!known(at, entry->st_uid) || (!known(at, at->in.st_uid) && entry->st_nlink > 1)));
}

// Notes that the path passed through entry: from a link or folder of a
// user other than root and the user, only that user's entries are trusted;
// from a link of an owner the walk cannot tell, only the user's own.
void pass_through(walk_state *at, const struct stat *entry)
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

bool moved_in_at_end(const walk_state *at, const struct stat *entry)
{
	mode_t kind = entry->st_mode & S_IFMT;
	if (!shared(&at->in) || kind == S_IFREG || kind == S_IFDIR)
		return false;
	bool special = kind == S_IFIFO || kind == S_IFCHR || kind == S_IFBLK;
	return !special || !known(at, entry->st_uid) || entry->st_uid != at->user ||
	       (entry->st_mode & others_may_open) != 0;
}
