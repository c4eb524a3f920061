// Output target: the entry a key file goes to, found one symbolic link at a
// time on folder descriptors, never as joined text, so that every hop is
// checked and a name swapped under the run cannot move the key elsewhere.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key_file.h"
#include "yrk_keygen.h"

bool is_standard_output(const char *path)
{
	struct stat out {
	}, named{};
	if (fstat(STDOUT_FILENO, &out) != 0 || fstatat(AT_FDCWD, path, &named, 0) != 0 ||
	    out.st_dev != named.st_dev || out.st_ino != named.st_ino)
		return false;
	// A standard output the tool found closed is not one to write to.
	if ((reopened_descriptors & 1 << STDOUT_FILENO) != 0)
		fail(cannot_open_message, path);
	return true;
}

// The setting (0, 1 or 2) of one of the kernel's fs.protected_* switches.
static int protection_level(const char *file)
{
	int fd = open(file, O_RDONLY | O_CLOEXEC);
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

// The kernel's rules for sticky shared folders, kept whatever its switches
// say: a file, FIFO or link there that belongs neither to the user nor to
// the folder's owner may have been planted by anyone, and is neither
// written nor followed. Root is held to them too.
static bool planted(const struct stat *folder, const struct stat *entry)
{
	if (!S_ISREG(entry->st_mode) && !S_ISFIFO(entry->st_mode) && !S_ISLNK(entry->st_mode))
		return false;
	return entry->st_uid != geteuid() && entry->st_uid != folder->st_uid &&
	       shared_folder(folder, entry->st_mode);
}

// Opens the folder part of text, relative to base, the kernel resolving
// it with its own checks; *name is the last component. Ends the run when
// there is no such folder, or no name in it a file could have.
static int open_folder(int base, const char *text, const char **name, const char *path)
{
	static char folder_text[PATH_MAX];
	const char *slash = strrchr(text, '/');
	*name = slash == nullptr ? text : slash + 1;
	if (**name == '\0' || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0)
		fail(cannot_open_message, path);
	size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - text) + 1;
	if (length >= sizeof folder_text)
		fail(cannot_open_message, path);
	memcpy(folder_text, text, length);
	folder_text[length] = '\0';
	int folder =
	    openat(base, length == 0 ? "." : folder_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		fail(cannot_open_message, path);
	return folder;
}

output_target find_output_target(const char *path)
{
	output_target target{target_kind::moved, -1, nullptr, -1, {}};
	// Link texts, alternately: a name points into the one read last.
	static char texts[2][PATH_MAX];
	const char *text = path;
	int base = AT_FDCWD;
	// At most 40 links, as the kernel follows.
	for (int hops = 0;; hops++) {
		const char *name = nullptr;
		int folder = open_folder(base, text, &name, path);
		if (base != AT_FDCWD)
			close(base);
		struct stat in {
		}, entry{};
		if (fstat(folder, &in) != 0)
			fail(cannot_open_message, path);
		if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				fail(cannot_open_message, path);
			target = {target_kind::new_file, folder, name, -1, {}};
			return target;
		}
		if (planted(&in, &entry) || S_ISDIR(entry.st_mode))
			fail(cannot_open_message, path);
		if (S_ISLNK(entry.st_mode)) {
			char *link = texts[hops % 2];
			ssize_t got = readlinkat(folder, name, link, PATH_MAX);
			if (hops == 40 || (got < 0 && errno != ENOENT && errno != EINVAL) ||
			    got == PATH_MAX)
				fail(cannot_open_message, path);
			if (got < 0) {
				// No longer a link: look again.
				close(folder);
				return target;
			}
			link[got] = '\0';
			// A relative link is read from the folder it stands in.
			base = folder;
			text = link;
			continue;
		}
		// Opening for writing keeps the system's rule of who may change
		// the file: one the user may not write is never replaced.
		int fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
		if (fd < 0 && errno != ENOENT && errno != ELOOP)
			fail(cannot_open_message, path);
		target = {target_kind::moved, folder, name, fd, {}};
		if (fd < 0 || fstat(fd, &target.st) != 0 || target.st.st_dev != entry.st_dev ||
		    target.st.st_ino != entry.st_ino) {
			close_output_target(&target);
			target.kind = target_kind::moved;
			return target;
		}
		target.kind = S_ISREG(entry.st_mode) ? target_kind::regular : target_kind::stream;
		return target;
	}
}

void close_output_target(output_target *target)
{
	if (target->fd >= 0)
		close(target->fd);
	if (target->folder >= 0)
		close(target->folder);
	target->fd = -1;
	target->folder = -1;
}
