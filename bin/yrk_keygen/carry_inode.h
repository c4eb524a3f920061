// What goes with the old inode (carry_inode.cpp): owner and group, inode
// flags, extended attributes and mode, all before the successor's first
// byte, so that nothing that says who may read it changes once the key is
// in it; after its last byte only what the write itself took away (set-ID
// bits, file capabilities) is given back. Only replacing uses it, on a
// successor (successor.h) that takes the place of an old file:
//
//	carry_before_first_byte(), the key file written, carry_after_last_byte()
//
// or, where the key file must be a new private file of the user's,
// make_private(), then the key file written. Each is false, with errno set,
// when it could not be done; none ends the run.
#ifndef CARRY_INODE_H
#define CARRY_INODE_H

#include <sys/stat.h>

// Each gives the successor fd what the old file old_fd (described by old)
// has.
bool carry_before_first_byte(int fd, int old_fd, const struct stat *old);
bool carry_after_last_byte(int fd, int old_fd, const struct stat *old);
// Makes the successor fd, made 0600, private to the user: no access control
// entries (such as those of the folder's default list).
bool make_private(int fd);
#endif
