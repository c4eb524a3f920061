// Key file stage: header and key assembled in one buffer, then put on disk
// whole. A key file is often the only copy of a secret, so a regular file is
// never rewritten in place: its successor is written beside it, synced, and
// renamed over it. Targets that cannot be replaced faithfully (devices,
// pipes, hard links, attributes or owners the run cannot carry over) are
// written in place, and standard output is written as a stream.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <linux/fs.h>
#include <unistd.h>

#include "yrk_keygen.h"

// The working buffer: header, key, and the terminator that formatting the
// header writes. Every way out of this stage wipes and releases it.
static unsigned char *buffer;
static size_t buffer_size;
static size_t buffer_mapping;
// A named temporary file beside the target, removed by any failure.
static int temp_folder = -1;
static char temp_name[NAME_MAX + 1];

static const size_t huge_page = size_t{2} << 20;

// An anonymous mapping comes zero-filled. Large keys go on huge pages: a
// 64 MiB key would otherwise cost 16,384 page faults, more than drawing its
// bytes. The part-filled end stays on small pages, which keeps the peak
// within a page of the key.
static bool allocate_buffer(size_t size)
{
	bool huge = size >= 4 * huge_page;
	auto page = huge ? static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 1;
	size_t rounded = (size + page - 1) / page * page;
	size_t slack = huge ? huge_page : 0;
	void *block = mmap(nullptr, rounded + slack, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (block == MAP_FAILED)
		return false;
	auto *first = static_cast<unsigned char *>(block);
	size_t head =
	    huge ? (huge_page - reinterpret_cast<uintptr_t>(first) % huge_page) % huge_page : 0;
	if (head > 0)
		munmap(first, head);
	if (slack > head)
		munmap(first + head + rounded, slack - head);
	buffer = first + head;
	buffer_size = size;
	buffer_mapping = rounded;
	// Only advice: without huge pages the buffer still works.
	if (huge)
		madvise(buffer, rounded, MADV_HUGEPAGE);
	return true;
}

// Key bytes must not outlive the buffer: explicit_bzero is never elided.
static void release_buffer()
{
	explicit_bzero(buffer, buffer_size);
	munmap(buffer, buffer_mapping);
	buffer = nullptr;
}

// Ends the run: one message, no temporary file left, the key wiped.
[[noreturn]] static void fail(const char *message, const char *named = nullptr)
{
	print_message(message, named);
	if (temp_name[0] != '\0')
		unlinkat(temp_folder, temp_name, 0);
	release_buffer();
	exit(1);
}

int hex_digit_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool decode_hex_key(const char *text, unsigned char *key, size_t key_bytes)
{
	for (size_t i = 0; i < key_bytes; i++) {
		// The low digit is read only once the high one is known to be
		// a digit, so a short text is never read past its end.
		int high = hex_digit_value(static_cast<unsigned char>(text[2 * i]));
		if (high < 0)
			return false;
		int low = hex_digit_value(static_cast<unsigned char>(text[2 * i + 1]));
		if (low < 0)
			return false;
		key[i] = static_cast<unsigned char>(high << 4 | low);
	}
	return true;
}

// getrandom may deliver fewer bytes than asked or be interrupted.
static bool fill_random(unsigned char *key, size_t key_bytes)
{
	while (key_bytes > 0) {
		ssize_t got = getrandom(key, key_bytes, 0);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		key += got;
		key_bytes -= static_cast<size_t>(got);
	}
	return true;
}

static bool write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t put = write(fd, data, size);
		if (put < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += put;
		size -= static_cast<size_t>(put);
	}
	return true;
}

static size_t decimal_digits(int32_t value)
{
	size_t digits = 1;
	while (value >= 10) {
		value /= 10;
		digits++;
	}
	return digits;
}

// Writes the key file through fd as it is, at its position; a regular file
// is emptied first when truncate is set, and synced afterwards.
static void write_in_place(int fd, const char *path, size_t file_size, bool truncate)
{
	struct stat st {
	};
	bool regular = fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode);
	bool written = (!truncate || !regular || ftruncate(fd, 0) == 0) &&
		       write_all(fd, buffer, file_size) && (!regular || fsync(fd) == 0);
	if (fd != STDOUT_FILENO && close(fd) != 0)
		written = false;
	if (!written)
		fail("Error - could not write output file - %s\n", path);
}

// True when path names the very file that standard output is open on: the
// key file then goes to standard output as a stream. A standard output the
// tool found closed is not one to write to.
static bool is_standard_output(const char *path)
{
	struct stat out {
	}, named{};
	if (fstatat(STDOUT_FILENO, "", &out, AT_EMPTY_PATH) != 0 ||
	    fstatat(AT_FDCWD, path, &named, 0) != 0 || out.st_dev != named.st_dev ||
	    out.st_ino != named.st_ino)
		return false;
	if ((reopened_descriptors & 1 << STDOUT_FILENO) != 0)
		fail("Error - could not open output file for writing - %s\n", path);
	return true;
}

// Length of the folder part of path, up to and including its last '/'.
static size_t folder_part(const char *path)
{
	size_t length = 0;
	for (size_t i = 0; path[i] != '\0'; i++)
		if (path[i] == '/')
			length = i + 1;
	return length;
}

// Follows the symbolic links that path ends in, so that a link stays a link
// and the file it leads to is replaced in that file's own folder. Splits the
// result into folder and name; false when it cannot be told.
static bool find_target(const char *path, char *folder, const char **name)
{
	static char target[PATH_MAX];
	const char *current = path;
	for (int hops = 0;; hops++) {
		char link[PATH_MAX];
		ssize_t got = readlink(current, link, sizeof link);
		if (got < 0 && (errno == EINVAL || errno == ENOENT))
			break; // not a link, or nothing there yet
		if (got < 0 || hops == 40 || static_cast<size_t>(got) == sizeof link)
			return false;
		link[got] = '\0';
		// A relative link is read from the link's own folder.
		size_t keep = link[0] == '/' ? 0 : folder_part(current);
		if (keep + static_cast<size_t>(got) >= sizeof target)
			return false;
		if (current != target)
			memcpy(target, current, keep);
		memcpy(target + keep, link, static_cast<size_t>(got) + 1);
		current = target;
	}
	size_t length = folder_part(current);
	*name = current + length;
	if (**name == '\0' || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0 ||
	    length >= PATH_MAX)
		return false;
	// A bare name lives in "."; the root folder keeps its slash.
	if (length == 0) {
		folder[0] = '.';
		folder[1] = '\0';
		return true;
	}
	size_t keep = length == 1 ? 1 : length - 1;
	memcpy(folder, current, keep);
	folder[keep] = '\0';
	return true;
}

// Writes value in decimal at out; returns the end.
static char *put_decimal(char *out, unsigned value)
{
	char digits[16];
	int count = 0;
	do
		digits[count++] = static_cast<char>('0' + value % 10);
	while ((value /= 10) != 0);
	while (count > 0)
		*out++ = digits[--count];
	return out;
}

// Writes value in hex at out, low digit last; returns the end.
static char *put_hex(char *out, uint64_t value, int digits)
{
	for (int i = digits - 1; i >= 0; i--) {
		out[i] = "0123456789abcdef"[value & 15];
		value >>= 4;
	}
	return out + digits;
}

// A hidden name beside the target for its successor, ".name.xxxxxxxxxxxxxxxx",
// random so that nobody can take it first; exclusive creation keeps it
// from being taken over.
static void make_temp_name(const char *name, int try_number)
{
	char *out = temp_name;
	*out++ = '.';
	for (size_t i = 0; i < NAME_MAX - 24 && name[i] != '\0'; i++)
		*out++ = name[i];
	*out++ = '.';
	uint64_t tag = 0;
	// Without a random source the names are tried in turn.
	if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != sizeof tag)
		tag = static_cast<unsigned>(try_number);
	*put_hex(out, tag, 16) = '\0';
}

// Holds back every signal that can be held while a named successor exists,
// so that an interrupt cannot leave it behind; hold(false) lets them in.
// Holding twice, or letting in what is not held, changes nothing.
static void hold_signals(bool hold)
{
	static sigset_t saved;
	static bool held;
	if (hold == held)
		return;
	held = hold;
	sigset_t all;
	sigfillset(&all);
	if (hold)
		sigprocmask(SIG_SETMASK, &all, &saved);
	else
		sigprocmask(SIG_SETMASK, &saved, nullptr);
}

static bool signal_arrived()
{
	sigset_t pending;
	return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

// Opens a new file in folder for the key file: an unnamed one where the
// filesystem offers it, so that a run killed before it is named leaves
// nothing behind; else a hidden named one, created exclusively.
static int create_successor(int folder, const char *name)
{
	int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
	for (int tries = 0; tries < 16; tries++) {
		make_temp_name(name, tries);
		temp_folder = folder;
		fd = openat(folder, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
			    0600);
		if (fd >= 0)
			return fd;
		temp_name[0] = '\0';
		if (errno != EEXIST)
			break;
	}
	return -1;
}

// Gives the unnamed successor fd the name new_name in folder; false with
// errno set when it cannot.
static bool link_successor(int fd, int folder, const char *new_name)
{
	char self[32] = "/proc/self/fd/";
	*put_decimal(self + 14, static_cast<unsigned>(fd)) = '\0';
	if (linkat(AT_FDCWD, self, folder, new_name, AT_SYMLINK_FOLLOW) == 0)
		return true;
	// Without /proc the descriptor itself may be linked.
	return errno == ENOENT && linkat(fd, "", folder, new_name, AT_EMPTY_PATH) == 0;
}

// Gives the unnamed successor a hidden name, ready for the rename.
static bool name_successor(int fd, int folder, const char *name)
{
	for (int tries = 0; tries < 16; tries++) {
		make_temp_name(name, tries);
		temp_folder = folder;
		if (link_successor(fd, folder, temp_name))
			return true;
		temp_name[0] = '\0';
		if (errno != EEXIST)
			break;
	}
	return false;
}

// Removes a successor that will not be used.
static void discard_successor(int fd, int folder)
{
	if (temp_name[0] != '\0')
		unlinkat(folder, temp_name, 0);
	temp_name[0] = '\0';
	close(fd);
}

// Inode flags and extended attributes (ACLs, labels, user attributes) go
// with the inode: a file that carries any is not replaced.
static const int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
				 FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
				 FS_NOCOW_FL | FS_DIRSYNC_FL;

static bool has_attributes(int fd)
{
	int flags = 0;
	return flistxattr(fd, nullptr, 0) > 0 ||
	       (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & carried_flags) != 0);
}

static bool can_replace(int fd, const struct stat *st)
{
	return S_ISREG(st->st_mode) && st->st_nlink == 1 && !has_attributes(fd);
}

// Gives the successor the old file's owner and group, and drops an access
// control list it took from the folder; false when that cannot be done.
static bool carry_owner(int fd, const struct stat *old)
{
	struct stat now {
	};
	if (fstatat(fd, "", &now, AT_EMPTY_PATH) != 0)
		return false;
	if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
	    fchown(fd, old->st_uid, old->st_gid) != 0)
		return false;
	if (flistxattr(fd, nullptr, 0) > 0)
		fremovexattr(fd, "system.posix_acl_access");
	return flistxattr(fd, nullptr, 0) <= 0;
}

// Gives the successor the old file's mode exactly; false when the system
// will not (a set-group-ID bit for a group the user is not in).
static bool carry_mode(int fd, const struct stat *old)
{
	struct stat now {
	};
	return fchmod(fd, old->st_mode & 07777) == 0 && fstatat(fd, "", &now, AT_EMPTY_PATH) == 0 &&
	       (now.st_mode & 07777) == (old->st_mode & 07777);
}

enum class outcome {
	replaced,     // the key file is in place, synced
	write_inside, // the target cannot be replaced faithfully; nothing changed
	moved,        // the target changed under the run; nothing changed
};

// Stops replacing: removes the successor fd, if any, lets signals in and
// closes folder; the caller goes on as result says.
static outcome give_up(int fd, int folder, outcome result)
{
	if (fd >= 0)
		discard_successor(fd, folder);
	hold_signals(false);
	close(folder);
	return result;
}

// A folder that only accepts new names keeps every old one: a successor
// could be neither renamed over the target nor removed.
static bool append_only(int folder)
{
	int flags = 0;
	return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Writes the key file as the successor of name in folder_path (of old, when
// the file exists) and puts it in place: a new name is linked in, an old one
// renamed over. Ends the run on a failure, never changing the target.
static outcome replace_file(const char *folder_path, const char *name, const struct stat *old,
			    const char *path, size_t file_size)
{
	const char *cannot = old == nullptr
				 ? "Error - could not open output file for writing - %s\n"
				 : "Error - could not write output file - %s\n";
	// Syncing the folder needs it open for reading; a folder that may be
	// searched but not read is made durable by syncing the filesystem.
	int folder = openat(AT_FDCWD, folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool readable = folder >= 0;
	if (!readable)
		folder = openat(AT_FDCWD, folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		fail(cannot, path);
	struct stat now {
	};
	if (old != nullptr && (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
			       now.st_dev != old->st_dev || now.st_ino != old->st_ino))
		return give_up(-1, folder, outcome::moved);
	if (old != nullptr && readable && append_only(folder))
		return give_up(-1, folder, outcome::write_inside);

	hold_signals(true);
	int fd = create_successor(folder, name);
	if (fd < 0) {
		// A folder the user may not add to still lets a file the user
		// may write be written in place.
		bool denied = errno == EACCES || errno == EPERM || errno == EROFS;
		if (old == nullptr || !denied)
			fail(cannot, path);
		return give_up(-1, folder, outcome::write_inside);
	}
	bool named = temp_name[0] != '\0';
	if (!named)
		hold_signals(false);
	if (old != nullptr && !carry_owner(fd, old))
		return give_up(fd, folder, outcome::write_inside);
	if (!write_all(fd, buffer, file_size))
		fail("Error - could not write output file - %s\n", path);
	if (old != nullptr && !carry_mode(fd, old))
		return give_up(fd, folder, outcome::write_inside);
	if (fsync(fd) != 0)
		fail("Error - could not write output file - %s\n", path);

	if (!named) {
		hold_signals(true);
	} else if (signal_arrived()) {
		// A signal held back while a named successor was written is
		// let in before the target is touched: if it ends the run, the
		// target stays as it was.
		return give_up(fd, folder, outcome::moved);
	}
	if (!named && old == nullptr) {
		// A new name is linked in directly; a name that appeared
		// meanwhile belongs to another run and is replaced in turn.
		if (!link_successor(fd, folder, name)) {
			if (errno != EEXIST)
				fail(cannot, path);
			return give_up(fd, folder, outcome::moved);
		}
	} else if (!named && !name_successor(fd, folder, name)) {
		fail("Error - could not write output file - %s\n", path);
	}
	if ((named || old != nullptr) && renameat(folder, temp_name, folder, name) != 0) {
		int error = errno;
		unlinkat(folder, temp_name, 0);
		temp_name[0] = '\0';
		// A mount point or a busy file is written in place instead.
		if (old == nullptr || (error != EBUSY && error != EXDEV))
			fail("Error - could not write output file - %s\n", path);
		return give_up(fd, folder, outcome::write_inside);
	}
	temp_name[0] = '\0';
	hold_signals(false);

	bool synced = readable ? fsync(folder) == 0 : syncfs(fd) == 0;
	if (close(fd) != 0)
		synced = false;
	close(folder);
	if (!synced)
		fail("Error - could not write output file - %s\n", path);
	return outcome::replaced;
}

// Puts the key file at path: whole and synced, or not at all.
static void put_key_file(const char *path, size_t file_size)
{
	if (is_standard_output(path)) {
		write_in_place(STDOUT_FILENO, path, file_size, false);
		return;
	}
	char folder[PATH_MAX];
	const char *name = nullptr;
	// Another run may replace the target between the open and the
	// rename; the run then starts over on the file now there.
	for (int attempt = 0; attempt < 8; attempt++) {
		// Opening for writing first keeps the old rule of who may
		// change the file: a file the user may not write is never
		// replaced.
		int fd = openat(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
		if (fd >= 0) {
			struct stat old {
			};
			if (fstatat(fd, "", &old, AT_EMPTY_PATH) != 0 || !can_replace(fd, &old) ||
			    !find_target(path, folder, &name)) {
				write_in_place(fd, path, file_size, true);
				return;
			}
			outcome done = replace_file(folder, name, &old, path, file_size);
			if (done == outcome::write_inside)
				write_in_place(fd, path, file_size, true);
			else
				close(fd);
			if (done != outcome::moved)
				return;
			continue;
		}
		if (errno != ENOENT || !find_target(path, folder, &name)) {
			// Nothing that can be replaced: the open says why.
			fd = openat(AT_FDCWD, path,
				    O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0600);
			if (fd < 0)
				fail("Error - could not open output file for writing - %s\n", path);
			write_in_place(fd, path, file_size, true);
			return;
		}
		if (replace_file(folder, name, nullptr, path, file_size) == outcome::replaced)
			return;
	}
	fail("Error - could not write output file - %s\n", path);
}

void write_key_file(const char *output_path, int32_t key_bits, const char *key_text)
{
	size_t key_bytes = static_cast<size_t>(key_bits) / 8;
	size_t header_size = decimal_digits(key_bits) + 1;
	size_t file_size = header_size + key_bytes;

	if (!allocate_buffer(file_size + 1)) {
		print_message("Error - memory error when allocating output buffer.\n");
		exit(1);
	}
	snprintf(reinterpret_cast<char *>(buffer), header_size + 1, "%d:", key_bits);
	unsigned char *key = buffer + header_size;

	if (key_text != nullptr && !decode_hex_key(key_text, key, key_bytes))
		fail("Error - key given on command line contains non hex-digit characters.\n");
	if (key_text == nullptr && !fill_random(key, key_bytes))
		fail("Error - could not read from the secure random source.\n");

	put_key_file(output_path, file_size);
	release_buffer();
}
