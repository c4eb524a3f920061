// Writing in place (write_in_place.cpp).
#ifndef WRITE_IN_PLACE_H
#define WRITE_IN_PLACE_H

#include <cstddef>

// Writes the key file through fd as it is, and closes fd unless it is
// standard output: a file the run opened from its start, standard output at
// its position; a regular file gets its space reserved before it changes.
// False on a failure.
bool write_in_place(int fd, size_t file_size);

#endif
