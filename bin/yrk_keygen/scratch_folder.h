// Test support: a fresh folder per test, and reading and writing its files.
#ifndef SCRATCH_FOLDER_H
#define SCRATCH_FOLDER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	std::ofstream(path, std::ios::binary) << bytes;
	chmod(path.c_str(), mode);
}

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

class scratch_folder : public testing::Test
{
protected:
	std::string dir;
	void SetUp() override
	{
		char pattern[] = "/tmp/yrk_keygen_test.XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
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
