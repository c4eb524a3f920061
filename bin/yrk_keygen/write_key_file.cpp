// Key file stage: header and key assembled in one buffer, then put on disk
// whole. A key file is often the only copy of a secret, so a regular file is
// never rewritten in place: its successor is written beside it, synced, and
// renamed over it. Targets that cannot be replaced faithfully (devices,
// pipes, hard links, ACLs, owners the run cannot carry over) are written in
// place, and standard output is written as a stream.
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
#include <sys/xattr.h>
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

// True when path names the very file that standard output is open on for
// writing: the key file then goes to standard output as a stream.
static bool is_standard_output(const char *path)
{
	struct stat out {
	}, named{};
	int flags = fcntl(STDOUT_FILENO, F_GETFL);
	return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
	       fstatat(STDOUT_FILENO, "", &out, AT_EMPTY_PATH) == 0 &&
	       fstatat(AT_FDCWD, path, &named, 0) == 0 && out.st_dev == named.st_dev &&
	       out.st_ino == named.st_ino;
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

// A hidden name beside the target for its successor, ".name.pid-try";
// exclusive creation, not the name, keeps it from being taken over.
static void make_temp_name(const char *name, int try_number)
{
	char *out = temp_name;
	*out++ = '.';
	for (size_t i = 0; name[i] != '\0' && i < NAME_MAX - 24; i++)
		*out++ = name[i];
	*out++ = '.';
	out = put_decimal(out, static_cast<unsigned>(getpid()));
	*out++ = '-';
	*put_decimal(out, static_cast<unsigned>(try_number)) = '\0';
}

// Opens a new file in folder for the key file: an unnamed one where the
// filesystem offers it, so that a run killed before the rename leaves
// nothing behind; else a hidden named one, created exclusively.
static int create_successor(int folder, const char *name)
{
	int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (fd >= 0)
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

// Gives an unnamed successor a hidden name, ready for the rename.
static bool link_successor(int fd, int folder, const char *name)
{
	char self[32] = "/proc/self/fd/";
	*put_decimal(self + 14, static_cast<unsigned>(fd)) = '\0';
	for (int tries = 0; tries < 16; tries++) {
		make_temp_name(name, tries);
		temp_folder = folder;
		if (linkat(AT_FDCWD, self, folder, temp_name, AT_SYMLINK_FOLLOW) == 0 ||
		    linkat(fd, "", folder, temp_name, AT_EMPTY_PATH) == 0)
			return true;
		temp_name[0] = '\0';
		if (errno != EEXIST)
			break;
	}
	return false;
}

static bool has_acl(int fd)
{
	return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
}

// Gives the successor the old file's owner, group and mode; false when
// they cannot all be carried over.
static bool carry_over(int fd, const struct stat *old)
{
	struct stat now {
	};
	if (fstatat(fd, "", &now, AT_EMPTY_PATH) != 0 || has_acl(fd))
		return false;
	if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
	    fchown(fd, old->st_uid, old->st_gid) != 0)
		return false;
	return fchmod(fd, old->st_mode & 07777) == 0;
}

// Writes the key file as the successor of name in folder (of old, when
// the file exists) and renames it into place. False, with nothing changed,
// when the target cannot be replaced faithfully; ends the run on a failure.
static bool replace_file(const char *folder_path, const char *name, const struct stat *old,
			 const char *path, size_t file_size)
{
	// Syncing the folder needs it open for reading; a folder that may be
	// searched but not read is made durable by syncing the filesystem.
	int folder = openat(AT_FDCWD, folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool readable = folder >= 0;
	if (!readable)
		folder = openat(AT_FDCWD, folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return false;
	struct stat now {
	};
	if (old != nullptr && (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
			       now.st_dev != old->st_dev || now.st_ino != old->st_ino)) {
		close(folder);
		return false;
	}
	int fd = create_successor(folder, name);
	if (fd < 0) {
		close(folder);
		return false;
	}
	if (old != nullptr && !carry_over(fd, old)) {
		if (temp_name[0] != '\0')
			unlinkat(folder, temp_name, 0);
		temp_name[0] = '\0';
		close(fd);
		close(folder);
		return false;
	}
	if (!write_all(fd, buffer, file_size) || fsync(fd) != 0)
		fail("Error - could not write output file - %s\n", path);

	// From the link to the rename a signal would leave the hidden name
	// behind; it waits until the new file is in place.
	sigset_t all, saved;
	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &saved);
	if (temp_name[0] == '\0' && !link_successor(fd, folder, name))
		fail("Error - could not write output file - %s\n", path);
	if (renameat(folder, temp_name, folder, name) != 0) {
		int error = errno;
		unlinkat(folder, temp_name, 0);
		temp_name[0] = '\0';
		// A mount point or a busy file is written in place instead.
		if (error != EBUSY && error != EXDEV)
			fail("Error - could not write output file - %s\n", path);
		sigprocmask(SIG_SETMASK, &saved, nullptr);
		close(fd);
		close(folder);
		return false;
	}
	temp_name[0] = '\0';
	sigprocmask(SIG_SETMASK, &saved, nullptr);

	bool synced = readable ? fsync(folder) == 0 : syncfs(fd) == 0;
	if (close(fd) != 0)
		synced = false;
	close(folder);
	if (!synced)
		fail("Error - could not write output file - %s\n", path);
	return true;
}

static bool can_replace(int fd, const struct stat *st)
{
	return S_ISREG(st->st_mode) && st->st_nlink == 1 && !has_acl(fd);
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
	// Opening for writing first keeps the old rule of who may change the
	// file: a file the user may not write is never replaced.
	int fd = openat(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd >= 0) {
		struct stat old {
		};
		if (fstatat(fd, "", &old, AT_EMPTY_PATH) == 0 && can_replace(fd, &old) &&
		    find_target(path, folder, &name) &&
		    replace_file(folder, name, &old, path, file_size)) {
			close(fd);
			return;
		}
		write_in_place(fd, path, file_size, true);
		return;
	}
	if (errno == ENOENT && find_target(path, folder, &name) &&
	    replace_file(folder, name, nullptr, path, file_size))
		return;
	fd = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0600);
	if (fd < 0)
		fail("Error - could not open output file for writing - %s\n", path);
	write_in_place(fd, path, file_size, true);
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
