// The working folder is wherever the user last went, which says nothing of
// how they got there: another user may have made or moved in the folder of
// that name before they entered it, or moved a folder of theirs onto it.
// So a relative path is judged as its absolute path would be, every folder
// from the root down a step. The folders are found by climbing ".." on
// descriptors from the working folder itself, not by its name (which may
// lead elsewhere by the time it is walked), so that the folders judged are
// those the run uses; and through no C library call the run does not make
// anyway.
#include "working_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_file.h"

// Turns the climb, bottom first, into the way down, root first.
static void turn_round(int (&folders)[max_depth], int count)
{
	for (int low = 0, high = count - 1; low < high; low++, high--) {
		int fd = folders[low];
		folders[low] = folders[high];
		folders[high] = fd;
	}
}

// The climb ends at the run's root, whose ".." is itself. Any other folder
// that is its own ".." is the top of a tree the run's root is not in (a
// detached mount, a working folder left outside a chroot), and a removed
// folder (no links left) still climbs to where it was: the working folder
// has no place under the root.
int climb_to_root(int (&folders)[max_depth])
{
	struct stat root {};
	if (fstatat(AT_FDCWD, "/", &root, 0) != 0)
		return 0;
	int count = 0;
	bool top = false;
	struct stat here {};
	struct stat below {};
	int fd = openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	while (fd >= 0) {
		folders[count++] = fd;
		if (fstatat(fd, "", &here, AT_EMPTY_PATH) != 0 || here.st_nlink == 0 ||
		    (count > 1 && same_inode(&here, &below)))
			break;
		if (same_inode(&here, &root)) {
			top = true;
			break;
		}
		if (count == max_depth)
			break;
		below = here;
		fd = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
	}
	if (!top) {
		while (count > 0)
			close(folders[--count]);
		return 0;
	}
	turn_round(folders, count);
	return count;
}
