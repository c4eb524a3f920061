// FUSE mounts (fuse_mounts.cpp): who serves the file system a file is on.
#ifndef FUSE_MOUNTS_H
#define FUSE_MOUNTS_H

#include <sys/types.h>

// The file system fd is on is a FUSE file system that neither user nor
// root mounted, or one whose mounting user cannot be read from the
// kernel's mountinfo.
bool served_by_others(int fd, uid_t user);

#endif
