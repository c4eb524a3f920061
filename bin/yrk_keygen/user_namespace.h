// The run's user namespace (user_namespace.cpp), as the kernel's own /proc
// tells it; where it cannot be told, each answers false.
#ifndef USER_NAMESPACE_H
#define USER_NAMESPACE_H

#include <sys/types.h>

// The overflow uid where the kernel does not say.
const uid_t default_overflow = 65534;

// The uid the kernel shows for owners the run's user namespace does not
// map; default_overflow where it cannot be read.
uid_t overflow_uid();

// The run's user namespace maps every uid, as the machine's own does.
bool maps_every_uid();

// uid is the same number in the user namespace above the run's: the run's
// map takes it to itself, as in the machine's own namespace.
bool same_uid_above(uid_t uid);

// Every mount in the run's mount namespace was made in the run's user
// namespace or one above it: the mount namespace belongs to one of them.
bool mounts_from_here_or_above();

#endif
