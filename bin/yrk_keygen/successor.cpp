// The successor. An unnamed one leaves nothing behind when the run is
// killed before it is in place; a named one exists where the filesystem
// offers no unnamed files or the kernel will not link them in. Nothing
// here ends the run: replacing decides, and removes the successor however
// it returns.
#include "successor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hidden_name.h"
#include "same_file.h"

// Gives the successor a hidden name in its folder with claim.
template <typename Claim>
static bool claim_successor_name(successor *s, const char *name, Claim claim)
{
	s->named = claim_hidden_name(s->name, name, claim);
	return s->named;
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
