// Test support: why a folder's filesystem cannot hold what a case needs
// (access control lists, user attributes and inode flags, devices), or "".
#ifndef FILESYSTEM_PROBES_H
#define FILESYSTEM_PROBES_H

#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "folder_facts.h"
#include "scratch_folder.h"

// Why access control lists cannot be set on files in folder, or "".
inline std::string acls_unavailable(const std::string &folder)
{
	if (system("command -v setfacl > /dev/null 2>&1") != 0)
		return "setfacl is not installed";
	std::string probe = folder + "/.acl_probe";
	write_file(probe, "", 0600);
	int status = system(("setfacl -m u:65534:r '" + probe + "' 2> /dev/null").c_str());
	bool kept = facts(probe).attributes.find("system.posix_acl_access=") != std::string::npos;
	unlink(probe.c_str());
	if (status != 0 || !kept)
		return "the filesystem of " + folder + " keeps no access control lists";
	return "";
}

// Sets the no-dump inode flag on path; false where the filesystem has none.
inline bool set_no_dump(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int flags = 0;
	bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
		   (flags |= FS_NODUMP_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
	if (fd >= 0)
		close(fd);
	return set;
}

// Why user attributes and inode flags cannot be set in folder, or "".
inline std::string attributes_unavailable(const std::string &folder)
{
	std::string probe = folder + "/.attribute_probe";
	write_file(probe, "", 0600);
	bool xattr = setxattr(probe.c_str(), "user.probe", "x", 1, 0) == 0;
	bool flags = set_no_dump(probe);
	unlink(probe.c_str());
	if (!xattr || !flags)
		return "the filesystem of " + folder + " keeps no user attributes or inode flags";
	return "";
}

inline std::string devices_unavailable(const std::string &folder)
{
	if (geteuid() != 0)
		return "making a device node needs root";
	struct statvfs fs {};
	if (statvfs(folder.c_str(), &fs) != 0 || (fs.f_flag & ST_NODEV) != 0)
		return "devices cannot be opened on the filesystem of " + folder;
	return "";
}

#endif
