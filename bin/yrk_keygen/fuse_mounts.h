// FUSE mounts (fuse_mounts.cpp): who serves the file system a file is on.
#ifndef FUSE_MOUNTS_H
#define FUSE_MOUNTS_H

#include <sys/types.h>

// The file system fd is on is a FUSE file system that neither user nor
// root mounted, in the namespace it was mounted in; or one whose mounting
// user cannot be read from the kernel's mountinfo, or whose namespace's
// numbers may not mean what they mean to the run (user_namespace.h).
bool served_by_others(int fd, uid_t user);

#endif
