// What goes with the old inode: a replaced key file keeps the owner, group,
// inode flags, extended attributes (access control lists, labels) and mode
// of the file it replaces, or it is not replaced at all. All of it is given
// before the key's first byte, so that the key never sits in a file whose
// readers are not yet settled; writing then only takes away what the system
// takes from any written file, and that is given back after.
#include "carry_inode.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// The filesystem does not offer inode flags or extended attributes at all:
// a file there has none to carry.
static bool not_offered(int error)
{
	return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENODATA;
}

// Whether the system kept what a step it let through asked for; when it
// did not, errno is set to EPERM.
static bool kept(bool same)
{
	if (!same)
		errno = EPERM;
	return same;
}

// Inode flags that go with a file and that its owner may set. Immutable
// and append-only files cannot be opened for writing at all.
static const int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
				 FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
				 FS_NOCOW_FL | FS_NOCOMP_FL | FS_DIRSYNC_FL;

// Reads the flags of fd that go with a file into *flags; a filesystem
// without inode flags has none. False, with errno set, on another error.
static bool inode_flags(int fd, int *flags)
{
	*flags = 0;
	if (ioctl(fd, FS_IOC_GETFLAGS, flags) == 0) {
		*flags &= carried_flags;
		return true;
	}
	*flags = 0;
	return not_offered(errno);
}

// Sets the successor's flags as the old file has them, before its first
// byte: some (no copy-on-write, data journalling) only take on an empty
// file.
static bool carry_flags(int fd, int old_fd)
{
	int want = 0, have = 0, all = 0;
	if (!inode_flags(old_fd, &want) || !inode_flags(fd, &have))
		return false;
	if (have == want)
		return true;
	if (ioctl(fd, FS_IOC_GETFLAGS, &all) != 0)
		return false;
	all = (all & ~carried_flags) | want;
	if (ioctl(fd, FS_IOC_SETFLAGS, &all) != 0 || !inode_flags(fd, &have))
		return false;
	// Some filesystems take flags they then do not keep.
	return kept(have == want);
}

// Names of fd's extended attributes into names; their total size, or -1.
static ssize_t attribute_names(int fd, char *names, size_t size)
{
	ssize_t got = flistxattr(fd, names, size);
	return got < 0 && not_offered(errno) ? 0 : got;
}

static bool has_name(const char *names, ssize_t size, const char *name)
{
	for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1)
		if (strcmp(names + at, name) == 0)
			return true;
	return false;
}

// The old file has file capabilities, which a write to the successor
// takes away: given again after its last byte.
static bool has_capability;
static const char capability[] = "security.capability";

// Gives the successor the old file's extended attributes (access control
// lists, labels, user attributes) and removes those it has that the old
// file lacks, such as entries of the folder's default list.
static bool carry_attributes(int fd, int old_fd)
{
	static char old_names[XATTR_LIST_MAX], new_names[XATTR_LIST_MAX];
	static char value[XATTR_SIZE_MAX];
	ssize_t old_size = attribute_names(old_fd, old_names, sizeof old_names);
	ssize_t new_size = attribute_names(fd, new_names, sizeof new_names);
	if (old_size < 0 || new_size < 0)
		return false;
	has_capability = has_name(old_names, old_size, capability);
	for (ssize_t at = 0; at < old_size;
	     at += static_cast<ssize_t>(strlen(old_names + at)) + 1) {
		const char *name = old_names + at;
		ssize_t got = fgetxattr(old_fd, name, value, sizeof value);
		if (got < 0 || fsetxattr(fd, name, value, static_cast<size_t>(got), 0) != 0)
			return false;
	}
	for (ssize_t at = 0; at < new_size;
	     at += static_cast<ssize_t>(strlen(new_names + at)) + 1) {
		const char *name = new_names + at;
		if (!has_name(old_names, old_size, name) && fremovexattr(fd, name) != 0)
			return false;
	}
	return true;
}

// Gives the successor the old file's owner and group.
static bool carry_owner(int fd, const struct stat *old)
{
	struct stat now {};
	return fstatat(fd, "", &now, AT_EMPTY_PATH) == 0 &&
	       ((now.st_uid == old->st_uid && now.st_gid == old->st_gid) ||
		fchown(fd, old->st_uid, old->st_gid) == 0);
}

// Gives the successor the old file's mode exactly. The system may take a
// mode and not keep all of it (a set-group-ID bit for a group the user is
// not in).
static bool carry_mode(int fd, const struct stat *old)
{
	struct stat now {};
	if (fchmod(fd, old->st_mode & 07777) != 0 || fstatat(fd, "", &now, AT_EMPTY_PATH) != 0)
		return false;
	return kept((now.st_mode & 07777) == (old->st_mode & 07777));
}

// Gives the successor the old file's file capabilities again.
static bool carry_capability(int fd, int old_fd)
{
	static char value[XATTR_SIZE_MAX];
	ssize_t got = fgetxattr(old_fd, capability, value, sizeof value);
	return got >= 0 && fsetxattr(fd, capability, value, static_cast<size_t>(got), 0) == 0;
}

bool carry_before_first_byte(int fd, int old_fd, const struct stat *old)
{
	// Changing the owner clears set-ID bits, and a list of entries sets
	// the group's bits: the mode comes last.
	return carry_owner(fd, old) && carry_flags(fd, old_fd) && carry_attributes(fd, old_fd) &&
	       carry_mode(fd, old);
}

bool carry_after_last_byte(int fd, int old_fd, const struct stat *old)
{
	// A write clears set-ID bits (unless the writer may keep them) and
	// file capabilities; neither says who may read the file. An old file
	// with none of them needs no call here.
	if ((old->st_mode & (S_ISUID | S_ISGID)) != 0 && !carry_mode(fd, old))
		return false;
	return !has_capability || carry_capability(fd, old_fd);
}

bool make_private(int fd)
{
	// A default list of the folder gave the new file entries of its own.
	// Its mode bits are private already: the file was made 0600, narrowed
	// by the umask or by that list.
	return fremovexattr(fd, "system.posix_acl_access") == 0 || not_offered(errno);
}
