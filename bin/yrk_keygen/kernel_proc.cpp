// What the run learns from /proc (the overflow uid, the uid map, who
// mounted a file system, the run's namespaces) decides whom it trusts, so
// it is taken only from the kernel's own file at that name. A /proc made of
// something else, or another file bound over the one asked for (as whoever
// set up a mount namespace may have done: another proc file over
// /proc/sys/kernel/overflowuid names one owner for every unmapped one), is
// as good as none, and the caller takes its cautious answer.
#include "kernel_proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_file.h"

// The root folder of every proc file system.
const unsigned long long proc_root_ino = 1;

// The mount at /proc, when it is the root of a proc file system; 0 where it
// is not, or where the kernel does not tell (before Linux 5.8).
static unsigned long long proc_mount()
{
	struct statx about {};
	if (statx(AT_FDCWD, "/proc", AT_SYMLINK_NOFOLLOW, STATX_MNT_ID | STATX_INO, &about) != 0 ||
	    (about.stx_mask & STATX_MNT_ID) == 0 || about.stx_ino != proc_root_ino ||
	    (about.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
		return 0;
	return about.stx_mnt_id;
}

// Anything bound over the file or a folder on its way is a mount of its
// own: the file is the kernel's own at that name when it is on the very
// mount /proc is, and that one is a proc file system's root.
int open_kernel_proc(const char *path, int flags)
{
	int fd = openat(AT_FDCWD, path, flags | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct statx about {};
	unsigned long long top = proc_mount();
	if (top == 0 || !on_kernel_proc(fd) ||
	    statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &about) != 0 ||
	    (about.stx_mask & STATX_MNT_ID) == 0 || about.stx_mnt_id != top) {
		close(fd);
		return -1;
	}
	return fd;
}
