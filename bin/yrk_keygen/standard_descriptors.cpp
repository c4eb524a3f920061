// Standard descriptors: one the tool was started without is opened on
// /dev/null, so that no file of the tool's becomes standard output or error.
#include "standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>

int reopened_descriptors = 0;

bool open_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		if (openat(AT_FDCWD, "/dev/null", O_RDWR) != fd)
			return false;
		reopened_descriptors |= 1 << fd;
	}
	return true;
}
