// Writing in place: the key file goes through a descriptor as it is, for
// targets that cannot be replaced whole (hard-linked files, devices, FIFOs,
// standard output, files whose attributes cannot be carried over).
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "key_file.h"

bool write_buffer(int fd, size_t size, off_t at)
{
	const unsigned char *data = buffer;
	while (size > 0) {
		ssize_t put = at < 0 ? write(fd, data, size) : pwrite(fd, data, size, at);
		if (put < 0 && errno == EINTR)
			continue;
		// A descriptor shared as non-blocking, such as a pipe, waits
		// for room.
		if (put < 0 && errno == EAGAIN) {
			pollfd ready = {fd, POLLOUT, 0};
			if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
				continue;
			return false;
		}
		// A write that takes nothing would never end.
		if (put <= 0)
			return false;
		data += put;
		size -= static_cast<size_t>(put);
		if (at >= 0)
			at += put;
	}
	return true;
}

// Claims the blocks for size bytes, so that a full disk or a file size
// limit fails here, before the old key's first byte changes. A filesystem
// that cannot reserve space is written all the same.
static bool reserve_space(int fd, size_t size)
{
	if (size == 0)
		return true;
	int done;
	while ((done = fallocate(fd, 0, 0, static_cast<off_t>(size))) != 0 && errno == EINTR) {
	}
	return done == 0 || errno == EOPNOTSUPP;
}

void write_in_place(int fd, const char *path, size_t file_size, bool from_start)
{
	struct stat st {
	};
	bool known = fstatat(fd, "", &st, AT_EMPTY_PATH) == 0;
	bool regular = known && S_ISREG(st.st_mode);
	bool durable = regular || (known && S_ISBLK(st.st_mode));
	bool written;
	if (regular && from_start) {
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
	if (fd != STDOUT_FILENO && close(fd) != 0)
		written = false;
	if (!written)
		fail(cannot_write_message, path);
}
