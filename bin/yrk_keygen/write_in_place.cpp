// Writing in place: the key file goes through a descriptor as it is, for
// targets that cannot be replaced whole (hard-linked files, devices, FIFOs,
// standard output, files whose attributes cannot be carried over).
#include "write_in_place.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "held_signals.h"
#include "working_buffer.h"

// Claims the blocks for size bytes, so that a full disk or a file size
// limit fails here, before the old key's first byte changes. A filesystem
// that cannot reserve space is written all the same. The limit is asked
// first: space within the file's old length is not checked against it.
static bool reserve_space(int fd, size_t size)
{
	struct rlimit limit {};
	if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
	    size > limit.rlim_cur)
		return false;
	if (size == 0)
		return true;
	int done;
	while ((done = fallocate(fd, 0, 0, static_cast<off_t>(size))) != 0 && errno == EINTR) {
	}
	return done == 0 || errno == EOPNOTSUPP;
}

// Tries for a lock on the file this long before giving up: whoever else
// may read the file may hold one, and must not hold the run for ever.
static const int lock_tries = 500;
static const int lock_pause_ms = 10;

// Takes the file's lock, which other runs writing it in place take too, so
// that two runs at the same file, under one name or two, do not mix their
// key files. A filesystem without locks is written all the same.
static bool lock_file(int fd)
{
	for (int tries = 0; tries < lock_tries; tries++) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return errno == ENOLCK || errno == EOPNOTSUPP;
		poll(nullptr, 0, lock_pause_ms);
	}
	return false;
}

bool write_in_place(int fd, size_t file_size)
{
	struct stat st {};
	bool known = fstatat(fd, "", &st, AT_EMPTY_PATH) == 0;
	bool regular = known && S_ISREG(st.st_mode);
	bool durable = regular || (known && S_ISBLK(st.st_mode));
	// Standard output is written at its position, as the caller set it;
	// a file the run opened itself is written from its start.
	bool own = fd != STDOUT_FILENO;
	bool written;
	if (regular && own) {
		// The old length, as the lock found it, is what a failure
		// leaves.
		if (!lock_file(fd) || fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
			close(fd);
			return false;
		}
		// Signals wait while the old key is overwritten, so that none
		// leaves it half written. One that came before is let in
		// first, and ends the run with the file untouched.
		hold_signals();
		if (signal_arrived()) {
			let_signals_in();
			hold_signals();
		}
		// Over the old bytes, then cut to length: the file is never
		// emptied before the new key is known to fit.
		written = reserve_space(fd, file_size) && write_buffer(fd, file_size, 0);
		// A reservation, whole or part, may have lengthened the file.
		int cut = ftruncate(fd, written ? static_cast<off_t>(file_size) : st.st_size);
		written = written && cut == 0;
	} else {
		written = write_buffer(fd, file_size, -1);
	}
	if (durable && fsync(fd) != 0)
		written = false;
	if (own && close(fd) != 0)
		written = false;
	return written;
}
