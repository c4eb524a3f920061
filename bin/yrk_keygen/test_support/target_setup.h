// Test support for the replacing and writing in place tests: targets set
// up in the scratch folder, what a case needs and what becomes of its
// target.
#ifndef TARGET_SETUP_H
#define TARGET_SETUP_H

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "scratch_folder.h"
#include "test_keys.h"
#include "test_users.h"

// Helpers for setting up targets; d is the scratch folder.
inline std::string in(const std::string &d, const std::string &name)
{
	return d + "/" + name;
}

inline void old_file(const std::string &d, const std::string &name, mode_t mode)
{
	write_file(in(d, name), old_key, mode);
	ASSERT_EQ(chmod(in(d, name).c_str(), mode), 0);
}

inline void make_folder(const std::string &d, const std::string &name, mode_t mode = 0755)
{
	ASSERT_EQ(mkdir(in(d, name).c_str(), 0700), 0);
	ASSERT_EQ(chmod(in(d, name).c_str(), mode), 0);
}

inline void make_link(const std::string &d, const std::string &text, const std::string &name)
{
	ASSERT_EQ(symlink(text.c_str(), in(d, name).c_str()), 0);
}

inline void give(const std::string &d, const std::string &name, uid_t uid, gid_t gid)
{
	ASSERT_EQ(lchown(in(d, name).c_str(), uid, gid), 0);
}

// Gives an entry to whoever makes the run: nobody when the tests run as
// root, else the test's own user.
inline void to_runner(const std::string &d, const std::string &name)
{
	if (geteuid() == 0)
		give(d, name, second_user, second_group);
}

inline void folder_mode(const std::string &d, mode_t mode)
{
	ASSERT_EQ(chmod(d.c_str(), mode), 0);
}

// What a case needs beyond a scratch folder.
enum class needs { nothing, root, acls, attributes, devices, mounts };

// What becomes of the target.
enum class outcome {
	replaced, // a new file, synced and renamed over the old one, or created
	in_place, // the same inode, truncated and written
	refused,  // cannot be opened for writing: left exactly as it was
};

#endif
