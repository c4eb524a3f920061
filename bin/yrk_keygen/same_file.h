// Two checks on open files that the walk, the output target and replacing
// all make; each a single call, kept inline.
#ifndef SAME_FILE_H
#define SAME_FILE_H

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

// a and b describe the same file.
inline bool same_inode(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The folder fd is on is the kernel's own procfs, whose descriptor links
// lead to the open files themselves; a /proc that a chroot or container
// made of something else could lead anywhere.
inline bool on_kernel_proc(int fd)
{
	struct statfs fs {};
	return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

#endif
