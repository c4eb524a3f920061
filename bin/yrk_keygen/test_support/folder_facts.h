// Test support: what identifies an entry and what it holds, and every
// entry under a folder, to tell whether a run changed anything.
#ifndef FOLDER_FACTS_H
#define FOLDER_FACTS_H

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <tuple>
#include <vector>

#include "scratch_folder.h"

// What identifies an entry and what it holds: a regular file's bytes, a
// symbolic link's text, and any access control list.
struct entry_facts {
	dev_t dev = 0;
	ino_t ino = 0;
	mode_t mode = 0; // type and permission bits
	uid_t uid = 0;
	gid_t gid = 0;
	nlink_t links = 0;
	std::string bytes;
	std::string attributes; // every extended attribute: name=value lines
	int flags = 0;          // inode flags
	bool operator==(const entry_facts &) const = default;
};

inline void PrintTo(const entry_facts &f, std::ostream *os)
{
	*os << "{inode " << f.ino << ", mode 0" << std::oct << f.mode << std::dec << ", owner "
	    << f.uid << ":" << f.gid << ", links " << f.links << ", " << f.bytes.size() << " bytes";
	if (f.bytes.size() <= 64)
		*os << " " << testing::PrintToString(f.bytes);
	if (!f.attributes.empty())
		*os << ", attributes " << testing::PrintToString(f.attributes);
	if (f.flags != 0)
		*os << ", inode flags 0x" << std::hex << f.flags << std::dec;
	*os << "}";
}

// Every extended attribute of the entry at path, not following a final
// symbolic link, as sorted "name=value" lines.
inline std::string attributes(const std::string &path)
{
	std::vector<char> names(65536);
	ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
	std::vector<std::string> lines;
	for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(&names[at])) + 1) {
		std::vector<char> value(65536);
		ssize_t got = lgetxattr(path.c_str(), &names[at], value.data(), value.size());
		lines.push_back(std::string(&names[at]) + "=" +
				std::string(value.data(), got > 0 ? static_cast<size_t>(got) : 0));
	}
	std::sort(lines.begin(), lines.end());
	std::string all;
	for (const auto &line : lines)
		all += line + "\n";
	return all;
}

// Facts of the entry at path, not following a final symbolic link; an
// entry with inode 0 when there is none.
inline entry_facts facts(const std::string &path)
{
	entry_facts f;
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0)
		return f;
	f = {st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_nlink, "", "", 0};
	if (S_ISREG(st.st_mode))
		f.bytes = read_file(path);
	if (S_ISLNK(st.st_mode)) {
		char text[PATH_MAX];
		ssize_t got = readlink(path.c_str(), text, sizeof text);
		f.bytes.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
	}
	f.attributes = attributes(path);
	if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
		int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		// Flags the filesystem keeps for itself (extents, inline data)
		// are not the file's own.
		if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &f.flags) == 0)
			f.flags &= FS_FL_USER_MODIFIABLE;
		else
			f.flags = 0;
		if (fd >= 0)
			close(fd);
	}
	return f;
}

// Every entry under folder, hidden ones too, by its path relative to
// folder; symbolic links are not followed.
inline std::map<std::string, entry_facts> snapshot(const std::string &folder,
						   const std::string &prefix = "")
{
	std::map<std::string, entry_facts> entries;
	for (const auto &name : list_folder(folder)) {
		std::string path = folder + "/" + name;
		entry_facts f = facts(path);
		entries[prefix + name] = f;
		if (S_ISDIR(f.mode))
			entries.merge(snapshot(path, prefix + name + "/"));
	}
	return entries;
}

#endif
