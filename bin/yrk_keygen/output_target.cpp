// Output target: the entry a key file goes to, found one symbolic link at a
// time on folder descriptors, never as joined text, so that every hop is
// checked and a name swapped under the run cannot move the key elsewhere.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "key_file.h"
#include "yrk_keygen.h"

// The setting (0, 1 or 2) of one of the kernel's fs.protected_* switches.
static int protection_level(const char *file)
{
	int fd = openat(AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
	char level = '0';
	if (fd >= 0) {
		if (read(fd, &level, 1) != 1)
			level = '0';
		close(fd);
	}
	return level - '0';
}

// A sticky folder that others may write: anyone may plant an entry there.
// The kernel counts group-writable ones too for files and FIFOs when its
// switch for them is set to 2.
static bool shared_folder(const struct stat *folder, mode_t type)
{
	if ((folder->st_mode & S_ISVTX) == 0)
		return false;
	if ((folder->st_mode & S_IWOTH) != 0)
		return true;
	if ((folder->st_mode & S_IWGRP) == 0 || S_ISLNK(type))
		return false;
	return protection_level(S_ISFIFO(type) ? "/proc/sys/fs/protected_fifos"
					       : "/proc/sys/fs/protected_regular") >= 2;
}

// The kernel's rules for sticky shared folders, kept whether its switches
// are on or off (a group-writable folder counts where they are at 2): a
// file, FIFO or link there that belongs neither to the user nor to the
// folder's owner may have been planted by anyone, and is neither written
// nor followed. Root is held to them too.
static bool planted(const struct stat *folder, const struct stat *entry)
{
	if (!S_ISREG(entry->st_mode) && !S_ISFIFO(entry->st_mode) && !S_ISLNK(entry->st_mode))
		return false;
	return entry->st_uid != geteuid() && entry->st_uid != folder->st_uid &&
	       shared_folder(folder, entry->st_mode);
}

// Links followed in one search for the target, as the kernel counts them.
static int hops;

// Reads the link name in folder into text (PATH_MAX bytes); false when
// it is no longer a link. Ends the run past 40 links.
static bool read_link(int folder, const char *name, char *text, const char *path)
{
	ssize_t got = readlinkat(folder, name, text, PATH_MAX);
	if (++hops > 40 || (got < 0 && errno != ENOENT && errno != EINVAL) || got == PATH_MAX)
		fail(cannot_open_message, path);
	if (got < 0)
		return false;
	text[got] = '\0';
	return true;
}

// Copies the component of text that begins at *at into name and moves
// *at past it; false when none is left.
static bool next_component(const char *text, size_t length, size_t *at, char *name,
			   const char *path)
{
	while (*at < length && text[*at] == '/')
		++*at;
	size_t begin = *at;
	while (*at < length && text[*at] != '/')
		++*at;
	if (*at == begin)
		return false;
	if (*at - begin > NAME_MAX)
		fail(cannot_open_message, path);
	memcpy(name, text + begin, *at - begin);
	name[*at - begin] = '\0';
	return true;
}

// The descriptors in /proc are links that name no path (a pipe, a deleted
// file): the kernel follows them to the open file itself.
static bool in_proc(int folder)
{
	struct statfs fs {
	};
	return fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows the first length bytes of text from the folder base (or from
// the root, for an absolute text) to a folder, one component at a time:
// each link met is checked, read and followed in turn, not left to the
// kernel, whose own checks may be switched off; only the descriptor links
// of /proc, which name no path, are. Returns the folder (O_PATH).
static int follow_folders(int base, const char *text, size_t length, const char *path)
{
	int folder = openat(base, length > 0 && text[0] == '/' ? "/" : ".",
			    O_PATH | O_DIRECTORY | O_CLOEXEC);
	char name[NAME_MAX + 1];
	for (size_t at = 0; folder >= 0 && next_component(text, length, &at, name, path);) {
		if (strcmp(name, ".") == 0)
			continue;
		struct stat in {
		}, entry{};
		if (fstatat(folder, "", &in, AT_EMPTY_PATH) != 0 ||
		    fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || planted(&in, &entry))
			fail(cannot_open_message, path);
		int next;
		if (S_ISLNK(entry.st_mode) && in_proc(folder)) {
			// The kernel follows it to the folder it is open on.
			next = openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		} else if (S_ISLNK(entry.st_mode)) {
			char link[PATH_MAX];
			if (!read_link(folder, name, link, path))
				fail(cannot_open_message, path);
			next = follow_folders(folder, link, strlen(link), path);
		} else {
			next = openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		}
		close(folder);
		folder = next;
	}
	if (folder < 0)
		fail(cannot_open_message, path);
	return folder;
}

// Opens the folder part of text, relative to base; *name is the last
// component. Ends the run when there is no such folder, or no name in it
// that a file could have.
static int open_folder(int base, const char *text, const char **name, const char *path)
{
	const char *slash = strrchr(text, '/');
	*name = slash == nullptr ? text : slash + 1;
	if (**name == '\0' || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0)
		fail(cannot_open_message, path);
	size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - text) + 1;
	return follow_folders(base, text, length, path);
}

// The target is the very file standard output is open on: the key file
// goes there as a stream. One the tool found closed is no place for it.
static bool is_standard_output(const struct stat *entry, bool through_proc, const char *name,
			       const char *path)
{
	struct stat out {
	};
	if (fstatat(STDOUT_FILENO, "", &out, AT_EMPTY_PATH) != 0 || out.st_dev != entry->st_dev ||
	    out.st_ino != entry->st_ino)
		return false;
	if ((reopened_descriptors & 1 << STDOUT_FILENO) == 0)
		return true;
	// The tool's own /dev/null stands in for a closed standard output:
	// named as descriptor 1 it is refused, named otherwise it is a device.
	if (through_proc && strcmp(name, "1") == 0)
		fail(cannot_open_message, path);
	return false;
}

output_target find_output_target(const char *path)
{
	output_target target{target_kind::moved, -1, nullptr, -1, {}};
	// Link texts, in turn: a name points into the one read last.
	static char texts[2][PATH_MAX];
	int turn = 0;
	const char *text = path;
	int base = AT_FDCWD;
	hops = 0;
	for (;;) {
		const char *name = nullptr;
		int folder = open_folder(base, text, &name, path);
		if (base != AT_FDCWD)
			close(base);
		struct stat in {
		}, entry{};
		if (fstatat(folder, "", &in, AT_EMPTY_PATH) != 0)
			fail(cannot_open_message, path);
		if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				fail(cannot_open_message, path);
			target = {target_kind::new_file, folder, name, -1, {}};
			return target;
		}
		// A second name of a file in a shared folder may have been made
		// by anyone who could link it: written in place, every name of
		// the file would get the key.
		if (planted(&in, &entry) || S_ISDIR(entry.st_mode) ||
		    (S_ISREG(entry.st_mode) && entry.st_nlink > 1 &&
		     shared_folder(&in, entry.st_mode)))
			fail(cannot_open_message, path);
		bool through_proc = S_ISLNK(entry.st_mode) && in_proc(folder);
		if (S_ISLNK(entry.st_mode) && !through_proc) {
			char *link = texts[turn ^= 1];
			if (!read_link(folder, name, link, path)) {
				close(folder);
				return target;
			}
			// A relative link is read from the folder it stands in.
			base = folder;
			text = link;
			continue;
		}
		if (through_proc && fstatat(folder, name, &entry, 0) != 0)
			fail(cannot_open_message, path);
		if (is_standard_output(&entry, through_proc, name, path)) {
			target = {target_kind::standard_output, folder, name, STDOUT_FILENO, entry};
			return target;
		}
		// Opening for writing keeps the system's rule of who may change
		// the file: one the user may not write is never replaced.
		int follow = through_proc ? 0 : O_NOFOLLOW;
		int fd = openat(folder, name, O_WRONLY | follow | O_NOCTTY | O_CLOEXEC);
		if (fd < 0 && errno != ENOENT && errno != ELOOP)
			fail(cannot_open_message, path);
		target = {target_kind::moved, folder, name, fd, {}};
		// A file with no name left was replaced after it was looked up.
		if (fd < 0 || fstatat(fd, "", &target.st, AT_EMPTY_PATH) != 0 ||
		    target.st.st_dev != entry.st_dev || target.st.st_ino != entry.st_ino ||
		    (!through_proc && target.st.st_nlink == 0)) {
			close_output_target(&target);
			target.kind = target_kind::moved;
			return target;
		}
		// A file reached through /proc has no name here to replace.
		target.kind = S_ISREG(entry.st_mode) && !through_proc ? target_kind::regular
								      : target_kind::stream;
		return target;
	}
}

bool target_unchanged(const output_target *target)
{
	struct stat now {
	};
	return fstatat(target->folder, target->name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
	       now.st_dev == target->st.st_dev && now.st_ino == target->st.st_ino;
}

void close_output_target(output_target *target)
{
	// Standard output is the caller's, and stays open for it.
	if (target->fd >= 0 && target->fd != STDOUT_FILENO)
		close(target->fd);
	if (target->folder >= 0)
		close(target->folder);
	target->fd = -1;
	target->folder = -1;
}
