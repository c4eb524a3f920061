// The successor. An unnamed one leaves nothing behind when the run is
// killed before it is in place; a named one exists where the filesystem
// offers no unnamed files or the kernel will not link them in. Nothing
// here ends the run: replacing decides, and removes the successor however
// it returns.
#include "successor.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "same_file.h"

// Hidden names drawn for one successor while the ones drawn are taken.
static const int name_draws = 16;
// Bytes of the target's name kept in a hidden name, which adds two dots
// and a tag of 16 digits, within NAME_MAX and with room to spare.
static const size_t name_kept = NAME_MAX - 24;

// Draws a hidden name beside the target into out, random so that nobody
// can take it first.
static void draw_hidden_name(char *out, const char *name, int draw)
{
	*out++ = '.';
	for (size_t i = 0; i < name_kept && name[i] != '\0'; i++)
		*out++ = name[i];
	*out++ = '.';
	uint64_t tag = 0;
	// Drawn as the key is; without a random source, tried in turn.
	if (syscall(SYS_getrandom, &tag, sizeof tag, GRND_NONBLOCK) != sizeof tag)
		tag = static_cast<unsigned>(draw);
	for (int i = 15; i >= 0; i--, tag >>= 4)
		out[i] = "0123456789abcdef"[tag & 15];
	out[16] = '\0';
}

// Draws a hidden name beside name into out and makes an entry under it
// with claim, exclusively; another name is drawn while the one drawn is
// taken. False, with errno set, when none could be made.
template <typename Claim> static bool claim_hidden_name(char *out, const char *name, Claim claim)
{
	for (int draw = 0; draw < name_draws; draw++) {
		draw_hidden_name(out, name, draw);
		if (claim())
			return true;
		if (errno != EEXIST)
			break;
	}
	return false;
}

// Gives the successor a hidden name in its folder with claim.
template <typename Claim>
static bool claim_successor_name(successor *s, const char *name, Claim claim)
{
	s->named = claim_hidden_name(s->name, name, claim);
	return s->named;
}

// The entry that keeps the private folder from being empty while it is
// held: a member may remove or replace an empty folder of another's in a
// folder without the sticky bit, but not one that holds something.
static const char folder_pin[] = ".pin";
// Private folders made in turn while a member removes or replaces each
// before the run has pinned it: a member who wins that race now and then
// costs a few, and only one who wins it every time, many times over, costs
// the run.
static const int folder_tries = 1024;

// What was opened under the private folder's name is the user's own
// private folder, not another moved there meanwhile.
static bool own_private_folder(const struct stat *st)
{
	return st->st_uid == geteuid() && (st->st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// A umask that takes the user's own bits leaves a folder the run cannot add
// to: they are given back (its set-group-ID bit stays). The folder is held
// by a path handle, which has no mode to change.
static bool give_own_bits(const successor *s, const struct stat *st)
{
	if ((st->st_mode & S_IRWXU) == S_IRWXU)
		return true;
	int folder = openat(s->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return false;
	bool given = fchmod(folder, (st->st_mode & 07777) | S_IRWXU) == 0;
	close(folder);
	return given;
}

// Makes one private folder under a new hidden name, opens it and pins it,
// in as few steps as it can: the fewer, the less time a member has to
// remove or replace it while it is empty. False, with errno set, when it
// could not be made; EPERM or ENOENT when a member removed or replaced it
// first, and nothing of it is left then but what the member took.
static bool make_pinned_folder(successor *s, const char *name)
{
	if (!claim_hidden_name(s->folder_name, name,
			       [s] { return mkdirat(s->into, s->folder_name, 0700) == 0; }))
		return false;
	s->folder = openat(s->into, s->folder_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat st {};
	if (s->folder < 0) {
		// Removed, or replaced by something else: not the run's.
		bool replaced = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
		int error = replaced ? EPERM : errno;
		if (!replaced)
			unlinkat(s->into, s->folder_name, AT_REMOVEDIR);
		s->folder = s->into;
		errno = error;
		return false;
	}
	if (fstat(s->folder, &st) != 0 || !own_private_folder(&st)) {
		close(s->folder);
		s->folder = s->into;
		errno = EPERM;
		return false;
	}
	// Removed or replaced now, before the pin: ENOENT.
	if (give_own_bits(s, &st) && mkdirat(s->folder, folder_pin, 0700) == 0)
		return true;
	int error = errno;
	s->in_private_folder = true;
	remove_private_folder(s);
	errno = error;
	return false;
}

// Others who may write the target's folder can then neither put a file of
// theirs at the successor's name, nor move the successor away (a folder
// goes to another folder only with write permission on itself), nor
// remove the folder or replace it by one of theirs. Until its pin is in, a
// member may do either: what was opened is checked to be the user's own
// private folder, and the run makes another while a member removes or
// replaces each.
bool make_private_folder(successor *s, const char *name)
{
	for (int tries = 0; tries < folder_tries; tries++) {
		if (make_pinned_folder(s, name)) {
			s->in_private_folder = true;
			return true;
		}
		if (errno != ENOENT && errno != EPERM)
			return false;
	}
	return false;
}

// The folder's name is removed only while it still leads to the folder
// held: another may have renamed it meanwhile and put something else there.
void remove_private_folder(successor *s)
{
	if (!s->in_private_folder)
		return;
	unlinkat(s->folder, folder_pin, AT_REMOVEDIR);
	struct stat own {};
	struct stat named {};
	if (fstat(s->folder, &own) == 0 &&
	    fstatat(s->into, s->folder_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_inode(&own, &named))
		unlinkat(s->into, s->folder_name, AT_REMOVEDIR);
	close(s->folder);
	s->folder = s->into;
	s->in_private_folder = false;
}

// Kept for the rest of the run: a kernel that refused to link one unnamed
// successor in refuses the next as well.
static bool unnamed_unlinkable;

bool unnamed_successors_linkable()
{
	return !unnamed_unlinkable;
}

// A named one is created exclusively, so that no file already at its name
// is ever written.
bool create_successor(successor *s, const char *name, bool may_name)
{
	s->fd = -1;
	if (!unnamed_unlinkable) {
		s->fd = openat(s->folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
		if (s->fd >= 0)
			return true;
		if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
			return false;
	}
	if (!may_name) {
		errno = EPERM;
		return false;
	}
	return claim_successor_name(s, name, [s] {
		s->fd = openat(s->folder, s->name,
			       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		return s->fd >= 0;
	});
}

// The kernel lets only some processes link a descriptor (root always),
// and says ENOENT to the others.
static bool link_descriptor(const successor *s, int folder, const char *name)
{
	return linkat(s->fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

bool link_successor(const successor *s, const char *name)
{
	return link_descriptor(s, s->into, name);
}

// name in the successor's folder is the successor itself.
static bool holds_successor(const successor *s, const char *name)
{
	struct stat own {};
	struct stat named {};
	return fstatat(s->fd, "", &own, AT_EMPTY_PATH) == 0 &&
	       fstatat(s->folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       same_inode(&own, &named);
}

// Links the unnamed successor in under name through the kernel's own
// /proc/self/fd. A /proc that is not the kernel's, as a chroot or container
// may have, could lead the link to any file: it is refused, and a name
// that is not the successor's own inode is removed. False, with errno set.
static bool link_through_proc(const successor *s, const char *name)
{
	int descriptors = openat(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (descriptors < 0 || !on_kernel_proc(descriptors)) {
		if (descriptors >= 0)
			close(descriptors);
		unnamed_unlinkable = true;
		errno = EPERM;
		return false;
	}
	char number[16];
	snprintf(number, sizeof number, "%d", s->fd);
	bool linked = linkat(descriptors, number, s->folder, name, AT_SYMLINK_FOLLOW) == 0;
	int error = errno;
	close(descriptors);
	if (!linked) {
		errno = error;
		return false;
	}
	if (holds_successor(s, name))
		return true;
	unlinkat(s->folder, name, 0);
	errno = EPERM;
	return false;
}

// By its descriptor where the kernel allows it, else through /proc.
bool name_successor(successor *s, const char *name)
{
	return claim_successor_name(s, name, [s] {
		return link_descriptor(s, s->folder, s->name) ||
		       (errno == ENOENT && link_through_proc(s, s->name));
	});
}

// A new name is taken only while it is still free, so that a file that
// appeared meanwhile is never replaced unseen.
bool rename_successor(successor *s, const char *name, bool new_name)
{
	// Whoever may write the successor's folder can put their own file at
	// the hidden name: it must not go in place as the key file.
	if (!holds_successor(s, s->name)) {
		errno = ESTALE;
		return false;
	}
	bool renamed;
	if (!new_name) {
		renamed = renameat2(s->folder, s->name, s->into, name, 0) == 0;
	} else if (renameat2(s->folder, s->name, s->into, name, RENAME_NOREPLACE) == 0) {
		renamed = true;
	} else {
		// Without RENAME_NOREPLACE a second link does the same.
		renamed = errno == EINVAL && linkat(s->folder, s->name, s->into, name, 0) == 0;
		if (renamed)
			unlinkat(s->folder, s->name, 0);
	}
	if (renamed)
		s->named = false;
	return renamed;
}

// Called on every return of replacing: each part goes only while it is
// still there.
void discard_successor(successor *s)
{
	if (s->named)
		unlinkat(s->folder, s->name, 0);
	s->named = false;
	if (s->fd >= 0)
		close(s->fd);
	s->fd = -1;
	remove_private_folder(s);
}
