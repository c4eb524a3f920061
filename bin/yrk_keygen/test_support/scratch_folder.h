// Test support: a fresh folder per test, and reading and writing its files.
#ifndef SCRATCH_FOLDER_H
#define SCRATCH_FOLDER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A template for mkdtemp or mkstemp: <folder>/<prefix>.XXXXXX, in TMPDIR
// when it names a folder by its full path, as for every program, else in
// /tmp. Tests run the tool as other users there: TMPDIR must be a folder
// every user may search, as /tmp is.
inline std::string scratch_pattern(const std::string &prefix)
{
	const char *given = getenv("TMPDIR");
	std::string folder = given != nullptr && given[0] == '/' ? given : "/tmp";
	return folder + "/" + prefix + ".XXXXXX";
}

// A file's bytes; those read before an error, none when it cannot be
// opened. Another process's /proc entries fail their read (ESRCH) once it
// has ended: that is an answer too, not an exception.
inline std::string read_file(const std::string &path)
{
	std::string bytes;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return bytes;
	char chunk[4096];
	ssize_t got = 0;
	while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
		bytes.append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
	close(fd);
	return bytes;
}

// What the open file fd holds now, from its start; fd is closed. A test
// holds a file open so as to see what became of it once its name has gone
// to another.
inline std::string read_and_close(int fd)
{
	std::string bytes;
	char chunk[4096];
	ssize_t got = 0;
	while ((got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(bytes.size()))) > 0 ||
	       (got < 0 && errno == EINTR))
		bytes.append(chunk, got > 0 ? static_cast<size_t>(got) : 0);
	close(fd);
	return bytes;
}

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	std::ofstream(path, std::ios::binary) << bytes;
	chmod(path.c_str(), mode);
}

// Folders are read with 64-bit offsets and inode numbers: readdir on a
// 32-bit machine otherwise fails on large ones (EOVERFLOW), as on some
// filesystems and under an emulator.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8,
	      "build the tests with _FILE_OFFSET_BITS=64");

// Names in a folder, without "." and "..", sorted.
inline std::vector<std::string> list_folder(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string name = e->d_name;
			if (name != "." && name != "..")
				names.push_back(name);
		}
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

// An entry expected in a folder. A file: its exact leading bytes, how many
// random bytes follow, and its mode. A folder: its mode, and it is empty.
struct file_state {
	std::string name;
	std::string bytes;
	size_t random_bytes;
	mode_t mode;
};

// The folder holds exactly these entries, each as described.
inline void expect_files(const std::string &dir, const std::vector<file_state> &files)
{
	std::vector<std::string> names;
	for (const auto &f : files)
		names.push_back(f.name);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(list_folder(dir), names);
	for (const auto &f : files) {
		SCOPED_TRACE(f.name);
		std::string path = dir + "/" + f.name;
		struct stat st {};
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, f.mode);
		if (S_ISDIR(st.st_mode)) {
			EXPECT_EQ(list_folder(path), std::vector<std::string> {});
			continue;
		}
		std::string bytes = read_file(path);
		EXPECT_EQ(bytes.size(), f.bytes.size() + f.random_bytes);
		EXPECT_EQ(bytes.substr(0, f.bytes.size()), f.bytes);
	}
}

class scratch_folder : public testing::Test
{
protected:
	std::string dir;
	void SetUp() override
	{
		std::string pattern = scratch_pattern("yrk_keygen_test");
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}
	void TearDown() override
	{
		// Read-only folders made by a test go too.
		std::string command = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
		EXPECT_EQ(system(command.c_str()), 0);
	}
	std::string path(const std::string &name) const { return dir + "/" + name; }
};

#endif
