// FUSE mounts on the path: a FUSE file system is served by a process of
// whoever mounted it, which sees every byte written there and answers
// every question about what it holds, owners and modes included. Only the
// user's own and root's are trusted. Who mounted one is read from the
// kernel's mountinfo, and only once a FUSE file system is met, so that a
// path without one costs no more than a look at its file systems.
#include "fuse_mounts.h"

#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "decimal_number.h"
#include "kernel_proc.h"
#include "user_namespace.h"

// Which line of mountinfo is the mount's: its number, where the kernel
// tells it (statx, Linux 5.8), and the device of its file system, which
// for FUSE is that file system's alone, so that any of its mounts names
// the same mounting user.
struct mount_mark {
	bool by_id;
	unsigned long long id;
	unsigned long long major;
	unsigned long long minor;
};

// The field after the one at text, or nullptr at the end of the line;
// sep is what ends a field.
static const char *next_field(const char *text, char sep)
{
	const char *end = strchr(text, sep);
	return end != nullptr ? end + 1 : nullptr;
}

// text starts with word.
static bool starts_with(const char *text, const char *word)
{
	while (*word != '\0' && *text == *word) {
		text++;
		word++;
	}
	return *word == '\0';
}

// The mounting user among the file system's own options, which end the
// line: *owner, and false when the number cannot be read. A FUSE file
// system that names none (virtiofs) is the machine's, which only root can
// mount.
static bool user_in_options(const char *options, uid_t *owner)
{
	const char *option = options;
	while (option != nullptr && !starts_with(option, "user_id="))
		option = next_field(option, ',');
	unsigned long long uid = 0;
	if (option != nullptr) {
		option += sizeof "user_id=" - 1;
		if (!read_decimal(&option, &uid) || uid >= static_cast<uid_t>(-1))
			return false;
	}
	*owner = static_cast<uid_t>(uid);
	return true;
}

// Moves past the character c at *text; false when another stands there.
static bool read_past(const char **text, char c)
{
	if (**text != c)
		return false;
	(*text)++;
	return true;
}

// What is kept of one line of mountinfo as it streams past: its start,
// which holds the mount's number and device, and the field being read,
// which at the line's end is the file system's own options. The names in
// between may be of any length (a deep mount point, each of its spaces
// written as four bytes) and are not needed.
struct line_scan {
	char head[96];
	size_t head_length;
	char field[4096];
	size_t field_length;
	bool field_whole;
	int fields;    // fields ended so far
	int after_end; // fields ended since the one that ends the optional fields, or -1
};

// Starts the next line.
static void start_line(line_scan *scan)
{
	scan->head_length = 0;
	scan->field_length = 0;
	scan->field_whole = true;
	scan->fields = 0;
	scan->after_end = -1;
}

// Takes in c, a character of the line other than its line feed.
static void scan_char(line_scan *scan, char c)
{
	if (scan->head_length < sizeof scan->head - 1)
		scan->head[scan->head_length++] = c;
	if (c != ' ') {
		if (scan->field_length + 1 < sizeof scan->field)
			scan->field[scan->field_length++] = c;
		else
			scan->field_whole = false;
		return;
	}
	// Spaces in names are written as escapes: a field "-" past the first
	// three only ever ends the optional fields.
	bool dash = scan->field_length == 1 && scan->field[0] == '-';
	if (scan->after_end >= 0)
		scan->after_end++;
	else if (dash && scan->fields >= 3)
		scan->after_end = 0;
	scan->fields++;
	scan->field_length = 0;
	scan->field_whole = true;
}

// Whether the line just scanned is the mount's; when it is, *owner is who
// mounted it.
static bool owner_on_line(line_scan *scan, const mount_mark *mark, uid_t *owner)
{
	scan->head[scan->head_length] = '\0';
	scan->field[scan->field_length] = '\0';
	unsigned long long id = 0, parent = 0, major = 0, minor = 0;
	const char *at = scan->head;
	if (!read_decimal(&at, &id) || !read_past(&at, ' ') || !read_decimal(&at, &parent) ||
	    !read_past(&at, ' ') || !read_decimal(&at, &major) || !read_past(&at, ':') ||
	    !read_decimal(&at, &minor) || *at != ' ')
		return false;
	if ((mark->by_id && id != mark->id) || major != mark->major || minor != mark->minor)
		return false;
	// The file system's type and source follow the end of the optional
	// fields, and its own options end the line.
	return scan->after_end == 2 && scan->field_whole && user_in_options(scan->field, owner);
}

// Finds the mount's line in the mountinfo open in fd, however long it is;
// false when it is not there or cannot be read.
static bool find_owner(int fd, const mount_mark *mark, uid_t *owner)
{
	char chunk[4096];
	line_scan scan {};
	start_line(&scan);
	for (;;) {
		ssize_t got = read(fd, chunk, sizeof chunk);
		if (got <= 0)
			return false;
		for (ssize_t i = 0; i < got; i++) {
			if (chunk[i] != '\n') {
				scan_char(&scan, chunk[i]);
				continue;
			}
			if (owner_on_line(&scan, mark, owner))
				return true;
			start_line(&scan);
		}
	}
}

// Who mounted the file system fd is on, as the user namespace it was
// mounted in knows them, from the kernel's own mountinfo only: another
// /proc could name anyone. False when it cannot be told.
static bool mounting_user(int fd, uid_t *owner)
{
	struct statx about {};
	if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &about) != 0)
		return false;
	// An emulator may claim the number and leave it 0, which no mount a
	// user can reach has: the device alone then finds the line.
	mount_mark mark {(about.stx_mask & STATX_MNT_ID) != 0 && about.stx_mnt_id != 0,
			 about.stx_mnt_id, about.stx_dev_major, about.stx_dev_minor};
	int info = open_kernel_proc("/proc/self/mountinfo", O_RDONLY);
	if (info < 0)
		return false;
	bool found = find_owner(info, &mark, owner);
	close(info);
	return found;
}

// The mounting user's number is the user's own, or root's, in the
// namespace the mount was made in, which the run cannot name: the run's
// own or one above it. So the number must mean the same in both: the
// user's own number only where the run's namespace maps every uid, as the
// machine's own does (a map of the user's number to itself tells nothing
// of the maps above it, and a chain of namespaces can make another user's
// number the user's own); root's where 0 is root above too, or the user is
// root in the run's namespace (a mount made there is the user's own, one
// made above it root's). And no mount may come from a namespace below,
// whose numbers mean anyone.
static bool own_or_root(uid_t owner, uid_t user)
{
	if (owner != user && owner != 0)
		return false;
	bool same = owner == user && user != 0 ? maps_every_uid() && same_uid_above(user)
					       : user == 0 || same_uid_above(0);
	return same && mounts_from_here_or_above();
}

bool served_by_others(int fd, uid_t user)
{
	struct statfs fs {};
	if (fstatfs(fd, &fs) != 0)
		return true;
	if (fs.f_type != FUSE_SUPER_MAGIC)
		return false;
	uid_t owner = 0;
	return !mounting_user(fd, &owner) || !own_or_root(owner, user);
}
