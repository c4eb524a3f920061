// Replacing a file: the key file is written to a successor in the target's
// own folder, given what goes with the old inode (owner, group, mode,
// extended attributes, inode flags), synced, and put in place with one link
// or rename, so that the path holds the old file or the new one, whole.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "key_file.h"

// A named successor beside the target, removed by any way out.
static int temp_folder = -1;
static char temp_name[NAME_MAX + 1];

void discard_named_successor()
{
	if (temp_name[0] != '\0')
		unlinkat(temp_folder, temp_name, 0);
	temp_name[0] = '\0';
}

// Writes value in decimal at out; returns the end.
static char *put_decimal(char *out, unsigned value)
{
	char digits[16];
	int count = 0;
	do
		digits[count++] = static_cast<char>('0' + value % 10);
	while ((value /= 10) != 0);
	while (count > 0)
		*out++ = digits[--count];
	return out;
}

// A hidden name beside the target for its successor, ".name.xxxxxxxxxxxxxxxx",
// random so that nobody can take it first.
static void make_temp_name(const char *name, int try_number)
{
	char *out = temp_name;
	*out++ = '.';
	for (size_t i = 0; i < NAME_MAX - 24 && name[i] != '\0'; i++)
		*out++ = name[i];
	*out++ = '.';
	uint64_t tag = 0;
	// Without a random source the names are tried in turn.
	if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != sizeof tag)
		tag = static_cast<unsigned>(try_number);
	for (int i = 15; i >= 0; i--, tag >>= 4)
		out[i] = "0123456789abcdef"[tag & 15];
	out[16] = '\0';
}

// Makes a hidden name in folder for the successor of name with claim, which
// creates an entry under temp_name exclusively; another name is tried while
// the one drawn is taken. The name stays in temp_name, for every way out to
// remove; false, with errno set, when none could be made.
template <typename Claim> static bool claim_hidden_name(int folder, const char *name, Claim claim)
{
	for (int tries = 0; tries < 16; tries++) {
		make_temp_name(name, tries);
		temp_folder = folder;
		if (claim())
			return true;
		temp_name[0] = '\0';
		if (errno != EEXIST)
			break;
	}
	return false;
}

// Holds back every signal that can be held while a named successor exists,
// so that an interrupt cannot leave it behind; hold(false) lets them in.
// Holding twice, or letting in what is not held, changes nothing.
static sigset_t run_mask;
static void hold_signals(bool hold)
{
	static bool held;
	if (hold == held)
		return;
	held = hold;
	sigset_t all;
	sigfillset(&all);
	if (hold)
		sigprocmask(SIG_SETMASK, &all, &run_mask);
	else
		sigprocmask(SIG_SETMASK, &run_mask, nullptr);
}

// Let in, the signal would change nothing: the caller set it to be
// ignored, or that is its default.
static bool ignored(int number)
{
	struct sigaction action {
	};
	if (sigaction(number, nullptr, &action) != 0)
		return false;
	if (action.sa_handler == SIG_IGN)
		return true;
	return action.sa_handler == SIG_DFL &&
	       (number == SIGCHLD || number == SIGCONT || number == SIGURG || number == SIGWINCH);
}

// A signal that the run's own mask lets in and that came while signals
// were held, and would end or stop the run. One that whoever started the
// run had blocked stays pending through any number of runs and ends none
// of them.
static bool signal_arrived()
{
	sigset_t pending;
	if (sigpending(&pending) != 0)
		return false;
	for (int number = 1; number < NSIG; number++)
		if (sigismember(&pending, number) == 1 && sigismember(&run_mask, number) == 0 &&
		    !ignored(number))
			return true;
	return false;
}

// Opens a new file in folder for the key file: an unnamed one where the
// filesystem offers it, so that a run killed before it is named leaves
// nothing behind; else, if may_name, a hidden named one, created
// exclusively.
static int create_successor(int folder, const char *name, bool may_name)
{
	int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
	if (!may_name) {
		errno = EPERM;
		return -1;
	}
	claim_hidden_name(folder, name, [&] {
		fd = openat(folder, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
			    0600);
		return fd >= 0;
	});
	return fd;
}

// Gives the unnamed successor fd the name new_name in folder; false with
// errno set when it cannot.
static bool link_successor(int fd, int folder, const char *new_name)
{
	char self[32] = "/proc/self/fd/";
	*put_decimal(self + 14, static_cast<unsigned>(fd)) = '\0';
	if (linkat(AT_FDCWD, self, folder, new_name, AT_SYMLINK_FOLLOW) == 0)
		return true;
	// Without /proc the descriptor itself may be linked.
	return errno == ENOENT && linkat(fd, "", folder, new_name, AT_EMPTY_PATH) == 0;
}

// Gives the unnamed successor a hidden name, ready for the rename.
static bool name_successor(int fd, int folder, const char *name)
{
	return claim_hidden_name(folder, name,
				 [&] { return link_successor(fd, folder, temp_name); });
}

// Puts the named successor in place of name; a new name only while it is
// still free, so that a file that appeared meanwhile is never replaced
// unseen.
static bool rename_successor(int folder, const char *name, bool new_name)
{
	if (!new_name)
		return renameat2(folder, temp_name, folder, name, 0) == 0;
	if (renameat2(folder, temp_name, folder, name, RENAME_NOREPLACE) == 0)
		return true;
	// Without RENAME_NOREPLACE a second link does the same.
	if (errno != EINVAL || linkat(folder, temp_name, folder, name, 0) != 0)
		return false;
	unlinkat(folder, temp_name, 0);
	return true;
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
	return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL;
}

// Sets the successor's flags as the old file has them, before its first
// byte: some (no copy-on-write, data journalling) only take on an empty
// file. False, with errno set, when the system will not or cannot.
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
	errno = EPERM;
	return have == want;
}

// Names of fd's extended attributes into names; their total size, or -1.
static ssize_t attribute_names(int fd, char *names, size_t size)
{
	ssize_t got = flistxattr(fd, names, size);
	return got < 0 && (errno == ENOTSUP || errno == ENODATA) ? 0 : got;
}

static bool has_name(const char *names, ssize_t size, const char *name)
{
	for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1)
		if (strcmp(names + at, name) == 0)
			return true;
	return false;
}

// Gives the successor the old file's extended attributes (access control
// lists, labels, user attributes) and removes those it has that the old
// file lacks, such as entries of the folder's default list. False when the
// system will not; the set is then written in place.
static bool carry_attributes(int fd, int old_fd)
{
	static char old_names[XATTR_LIST_MAX], new_names[XATTR_LIST_MAX];
	static char value[XATTR_SIZE_MAX];
	ssize_t old_size = attribute_names(old_fd, old_names, sizeof old_names);
	ssize_t new_size = attribute_names(fd, new_names, sizeof new_names);
	if (old_size < 0 || new_size < 0)
		return false;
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

// Gives the successor the old file's owner and group; false when the
// system will not.
static bool carry_owner(int fd, const struct stat *old)
{
	struct stat now {
	};
	return fstatat(fd, "", &now, AT_EMPTY_PATH) == 0 &&
	       ((now.st_uid == old->st_uid && now.st_gid == old->st_gid) ||
		fchown(fd, old->st_uid, old->st_gid) == 0);
}

// Gives the successor the old file's mode exactly; false when the system
// will not (a set-group-ID bit for a group the user is not in).
static bool carry_mode(int fd, const struct stat *old)
{
	struct stat now {
	};
	if (fchmod(fd, old->st_mode & 07777) != 0 || fstatat(fd, "", &now, AT_EMPTY_PATH) != 0)
		return false;
	errno = EPERM;
	return (now.st_mode & 07777) == (old->st_mode & 07777);
}

// A folder that only accepts new names keeps every old one: a successor
// could be neither renamed over the target nor removed. Asked of the
// folder's handle, which needs no permission to read it.
static bool append_only(int folder)
{
	struct statx about {
	};
	return statx(folder, "", AT_EMPTY_PATH, 0, &about) == 0 &&
	       (about.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// What the old inode has could not be given to the successor. Where the
// system refused, the file is written in place; any other failure (an
// I/O error) ends the run, the old file untouched.
static replace_result not_carried(const char *path)
{
	int error = errno;
	if (error != EPERM && error != EACCES && error != EOPNOTSUPP && error != ENOTTY &&
	    error != EINVAL && error != E2BIG && error != ERANGE && error != ENODATA &&
	    error != EROFS)
		fail(cannot_write_message, path);
	return replace_result::write_inside;
}

// Stops replacing: removes the successor fd, if any, lets signals in and
// closes the folder opened for syncing; the caller goes on as result says.
static replace_result give_up(int fd, int sync_folder, replace_result result)
{
	discard_named_successor();
	if (fd >= 0)
		close(fd);
	hold_signals(false);
	if (sync_folder >= 0)
		close(sync_folder);
	return result;
}

replace_result replace_file(const output_target *target, const char *path, size_t file_size)
{
	const struct stat *old = target->kind == target_kind::regular ? &target->st : nullptr;
	// Every other name of a hard-linked file would keep the old key.
	if (old != nullptr && old->st_nlink != 1)
		return replace_result::write_inside;
	const char *cannot = old == nullptr ? cannot_open_message : cannot_write_message;
	// Syncing the folder needs it open for reading; a folder that may be
	// searched but not read is made durable by syncing the filesystem.
	int sync_folder = openat(target->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int folder = sync_folder >= 0 ? sync_folder : target->folder;
	// A hidden name could not be removed from an append-only folder.
	bool append = append_only(folder);
	if (old != nullptr && append)
		return give_up(-1, sync_folder, replace_result::write_inside);

	hold_signals(true);
	int fd = create_successor(folder, target->name, !append);
	if (fd < 0) {
		// A folder the user may not add to still lets a file the user
		// may write be written in place.
		bool denied = errno == EACCES || errno == EPERM || errno == EROFS;
		if (old == nullptr || !denied)
			fail(cannot, path);
		return give_up(-1, sync_folder, replace_result::write_inside);
	}
	bool named = temp_name[0] != '\0';
	if (!named)
		hold_signals(false);
	if (old != nullptr && (!carry_owner(fd, old) || !carry_flags(fd, target->fd)))
		return give_up(fd, sync_folder, not_carried(path));
	if (!write_buffer(fd, file_size, -1))
		fail(cannot_write_message, path);
	if (old != nullptr && (!carry_attributes(fd, target->fd) || !carry_mode(fd, old)))
		return give_up(fd, sync_folder, not_carried(path));
	if (fsync(fd) != 0)
		fail(cannot_write_message, path);

	// Signals are held from here to the end of the run. One that came
	// before is let in while the target is untouched: if it ends the run,
	// the target stays as it was. One that comes later finds the run
	// finishing, and goes with it unanswered.
	hold_signals(true);
	if (signal_arrived())
		return give_up(fd, sync_folder, replace_result::moved);
	if (old != nullptr && !target_unchanged(target))
		return give_up(fd, sync_folder, replace_result::moved);
	if (!named && old == nullptr) {
		// A new name is linked in directly; a name that appeared
		// meanwhile is looked at again.
		if (!link_successor(fd, folder, target->name)) {
			if (errno != EEXIST)
				fail(cannot, path);
			return give_up(fd, sync_folder, replace_result::moved);
		}
	} else if (!named && !name_successor(fd, folder, target->name)) {
		fail(cannot_write_message, path);
	}
	if ((named || old != nullptr) && !rename_successor(folder, target->name, old == nullptr)) {
		// A name that appeared meanwhile is looked at again; a mount
		// point or a busy file is written in place instead.
		int error = errno;
		if (old == nullptr && error == EEXIST)
			return give_up(fd, sync_folder, replace_result::moved);
		if (old == nullptr || (error != EBUSY && error != EXDEV))
			fail(cannot_write_message, path);
		return give_up(fd, sync_folder, replace_result::write_inside);
	}
	temp_name[0] = '\0';

	// The new key is in place from here on; only its durability is left.
	bool synced = sync_folder >= 0 ? fsync(sync_folder) == 0 : syncfs(fd) == 0;
	if (close(fd) != 0)
		synced = false;
	if (sync_folder >= 0)
		close(sync_folder);
	if (!synced)
		fail("Error - could not sync output file - %s\n", path);
	return replace_result::replaced;
}
