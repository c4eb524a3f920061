// The run's user namespace: which uids it maps, and to what, from
// /proc/self/uid_map, and which user namespace its mount namespace belongs
// to. A FUSE file system shows its mounting user as the namespace it was
// mounted in knows them, which need not be the run's: another user's uid
// above can be the user's own number in a namespace below (unshare -U
// --map-user), and a map of a number to itself says nothing of the maps
// above it. So fuse_mounts.cpp tells a mount the user's own only where the
// run's namespace maps every uid, and trusts none from a namespace below.
#include "user_namespace.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "decimal_number.h"
#include "kernel_proc.h"
#include "same_file.h"

// From the kernel's own /proc only: another /proc, or another file bound
// over this one, could name anyone.
uid_t overflow_uid()
{
	int fd = open_kernel_proc("/proc/sys/kernel/overflowuid", O_RDONLY);
	if (fd < 0)
		return default_overflow;
	char text[16] = {};
	ssize_t got = read(fd, text, sizeof text - 1);
	close(fd);
	const char *at = text;
	unsigned long long uid = 0;
	if (got <= 0 || !read_decimal(&at, &uid) || uid > static_cast<uid_t>(-1))
		return default_overflow;
	return static_cast<uid_t>(uid);
}

// One range of the map: the first uid inside, the first above, how many.
struct uid_range {
	unsigned long long inside;
	unsigned long long above;
	unsigned long long count;
};

// A map that fills this is of many ranges, which no full one needs.
const size_t map_room = 1024;

// Reads the run's uid map into text; false where it cannot be.
static bool read_uid_map(char (&text)[map_room])
{
	int fd = open_kernel_proc("/proc/self/uid_map", O_RDONLY);
	if (fd < 0)
		return false;
	ssize_t got = read(fd, text, map_room - 1);
	close(fd);
	if (got <= 0 || static_cast<size_t>(got) == map_room - 1)
		return false;
	text[got] = '\0';
	return true;
}

// Reads the number at *at, past the spaces the kernel pads it with and the
// line feed before it, and moves past it; false when there is none.
static bool next_number(const char **at, unsigned long long *value)
{
	while (**at == ' ' || **at == '\n')
		(*at)++;
	return read_decimal(at, value);
}

// Reads the next range at *at; false at the end.
static bool next_range(const char **at, uid_range *range)
{
	return next_number(at, &range->inside) && next_number(at, &range->above) &&
	       next_number(at, &range->count);
}

// The kernel keeps the map's ranges apart: counts that add up to every uid
// leave no owner unmapped.
bool maps_every_uid()
{
	char text[map_room];
	if (!read_uid_map(text))
		return false;
	unsigned long long mapped = 0;
	const char *at = text;
	uid_range range {};
	while (next_range(&at, &range))
		mapped += range.count;
	return mapped == static_cast<uid_t>(-1);
}

bool same_uid_above(uid_t uid)
{
	char text[map_room];
	if (!read_uid_map(text))
		return false;
	const char *at = text;
	uid_range range {};
	while (next_range(&at, &range))
		if (uid >= range.inside && uid - range.inside < range.count)
			return range.inside == range.above;
	return false;
}

// The one namespace file of kind in the kernel's own /proc/self/ns.
static int open_namespace(int folder, const char *kind)
{
	int fd = openat(folder, kind, O_RDONLY | O_CLOEXEC);
	struct statfs fs {};
	if (fd >= 0 && (fstatfs(fd, &fs) != 0 || fs.f_type != NSFS_MAGIC)) {
		close(fd);
		fd = -1;
	}
	return fd;
}

// Only whoever holds every power in a user namespace can mount in a mount
// namespace, so each mount there was made in the namespace the mount
// namespace belongs to or one above it. The kernel names that namespace
// only when it is the run's or below; one above it is out of the run's
// reach (EPERM).
bool mounts_from_here_or_above()
{
	int folder = open_kernel_proc("/proc/self/ns", O_PATH | O_DIRECTORY);
	if (folder < 0)
		return false;
	int mounts = open_namespace(folder, "mnt");
	int users = open_namespace(folder, "user");
	close(folder);
	int owner = mounts >= 0 && users >= 0 ? ioctl(mounts, NS_GET_USERNS) : -1;
	bool above = mounts >= 0 && users >= 0 && owner < 0 && errno == EPERM;
	struct stat own {};
	struct stat run {};
	bool here = owner >= 0 && fstatat(owner, "", &own, AT_EMPTY_PATH) == 0 &&
		    fstatat(users, "", &run, AT_EMPTY_PATH) == 0 && same_inode(&own, &run);
	const int opened[] = {mounts, users, owner};
	for (int fd : opened)
		if (fd >= 0)
			close(fd);
	return here || above;
}
