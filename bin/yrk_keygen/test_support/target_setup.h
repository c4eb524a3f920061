// Test support for the replacing and writing in place tests: targets set
// up in the scratch folder, helper by helper or as a list of entries, what a
// case needs and what becomes of its target.
#ifndef TARGET_SETUP_H
#define TARGET_SETUP_H

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "filesystem_probes.h"
#include "folder_facts.h"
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

// Who an entry is given to: mine leaves it to the test's own user (lchown
// takes -1 for "unchanged"); runner gives it to whoever makes the run, as
// to_runner does; the rest name a user and a group.
struct owner {
	uid_t uid;
	gid_t gid;
};
constexpr owner mine {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
constexpr owner runner {static_cast<uid_t>(-2), static_cast<gid_t>(-2)};
constexpr owner them {second_user, second_group}; // nobody, a second real user
constexpr owner third {65533, 65533};             // a third user
constexpr owner root_team {0, second_group};      // root's, in the second user's group
constexpr owner roots {0, 0};

// An entry of a target, made by make_entries in the order given, so that a
// table's row sets up its target in one line. Names are under the scratch
// folder; a link's text that starts with "@" starts with its path.
enum class made : unsigned char {
	scratch,        // the scratch folder's own mode
	folder,         // a folder
	file,           // a file holding the old key
	link,           // a symbolic link to `to`
	second_name,    // a hard link to the file `to`
	fifo,           // a FIFO
	null_device,    // a character device like /dev/null
	unix_socket,    // a socket bound to the name
	acl,            // `to` added to the entry's access control list
	default_acl,    // `to` added to a folder's default list
	attribute,      // a user attribute set
	no_dump,        // the no-dump inode flag set
	has_attributes, // asserts the entry has extended attributes
	bound,          // `to`, made anew as the entry is, bind-mounted over it
	mode,           // an entry made before given its owner and mode now
};

struct entry {
	made kind;
	std::string name;
	mode_t mode = 0;
	std::string to = {};
	owner who = mine;
};

inline entry scratch(mode_t mode)
{
	return {made::scratch, "", mode};
}
inline entry folder(const std::string &name, mode_t mode = 0755, owner who = mine)
{
	return {made::folder, name, mode, "", who};
}
inline entry file(const std::string &name, mode_t mode, owner who = mine)
{
	return {made::file, name, mode, "", who};
}
inline entry link_at(const std::string &name, const std::string &text, owner who = mine)
{
	return {made::link, name, 0, text, who};
}
inline entry second_name(const std::string &name, const std::string &of)
{
	return {made::second_name, name, 0, of};
}
inline entry fifo(const std::string &name, mode_t mode, owner who = mine)
{
	return {made::fifo, name, mode, "", who};
}
inline entry mode_of(const std::string &name, mode_t mode, owner who = mine)
{
	return {made::mode, name, mode, "", who};
}
inline entry with(made kind, const std::string &name, const std::string &to = "")
{
	return {kind, name, 0, to};
}

// Makes e in the scratch folder d.
inline void make_entry(const std::string &d, const entry &e)
{
	std::string path = in(d, e.name);
	std::string to = e.to.starts_with("@") ? d + e.to.substr(1) : e.to;
	switch (e.kind) {
	case made::scratch:
		return folder_mode(d, e.mode);
	case made::folder:
		ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << e.name;
		break;
	case made::file:
		write_file(path, old_key, 0600);
		break;
	case made::link:
		ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0) << e.name;
		break;
	case made::second_name:
		ASSERT_EQ(link(in(d, to).c_str(), path.c_str()), 0) << e.name;
		return;
	case made::fifo:
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << e.name;
		break;
	case made::null_device:
		ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << e.name;
		return;
	case made::unix_socket: {
		sockaddr_un address {};
		address.sun_family = AF_UNIX;
		ASSERT_LT(path.size(), sizeof address.sun_path);
		memcpy(address.sun_path, path.c_str(), path.size() + 1);
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
		close(fd);
		return;
	}
	case made::acl:
	case made::default_acl: {
		std::string option = e.kind == made::acl ? "-m " : "-d -m ";
		ASSERT_EQ(system(("setfacl " + option + to + " '" + path + "'").c_str()), 0);
		return;
	}
	case made::attribute:
		ASSERT_EQ(setxattr(path.c_str(), "user.note", "x", 1, 0), 0) << e.name;
		return;
	case made::no_dump:
		ASSERT_TRUE(set_no_dump(path)) << e.name;
		return;
	case made::has_attributes:
		ASSERT_NE(facts(path).attributes, "") << e.name;
		return;
	case made::bound:
		if (S_ISDIR(facts(path).mode)) {
			ASSERT_EQ(mkdir(in(d, to).c_str(), 0755), 0) << to;
		} else {
			write_file(in(d, to), "bind-mounted", 0600);
		}
		ASSERT_EQ(mount(in(d, to).c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
		    << strerror(errno);
		return;
	case made::mode:
		break;
	}
	// Given away first, then its mode: a change of owner clears set-ID bits.
	owner who = e.who;
	if (who.uid == runner.uid)
		who = geteuid() == 0 ? them : mine;
	ASSERT_EQ(lchown(path.c_str(), who.uid, who.gid), 0) << e.name;
	if (e.kind != made::link) {
		ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << e.name;
	}
}

inline void make_entries(const std::string &d, const std::vector<entry> &entries)
{
	for (const entry &e : entries) {
		make_entry(d, e);
		if (testing::Test::HasFatalFailure())
			return;
	}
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
