// Test support: a scratch folder, and the test process in a private mount
// namespace on request.
#ifndef PRIVATE_MOUNTS_H
#define PRIVATE_MOUNTS_H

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

// A scratch folder, and the test process in a private mount namespace on
// request: mounts made there are seen by the tool's runs and go with the
// namespace when the test leaves it.
class private_mounts : public scratch_folder
{
protected:
	int home_namespace = -1;
	int home_folder = -1;

	// Enters a private mount namespace; the reason why not, or "".
	std::string enter_private_mounts()
	{
		if (geteuid() != 0)
			return "mounting a filesystem needs root";
		home_namespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
		home_folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (home_namespace < 0 || home_folder < 0)
			return std::string("the mount namespace cannot be kept: ") +
			       strerror(errno);
		if (unshare(CLONE_NEWNS) != 0) {
			close(home_namespace);
			home_namespace = -1;
			return std::string("no private mount namespace: ") + strerror(errno);
		}
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("mounts cannot be made private: ") + strerror(errno);
		return "";
	}

	void TearDown() override
	{
		if (home_namespace >= 0) {
			// Back in the first namespace, the private one and its
			// mounts go away.
			EXPECT_EQ(setns(home_namespace, CLONE_NEWNS), 0) << strerror(errno);
			EXPECT_EQ(fchdir(home_folder), 0);
			close(home_namespace);
		}
		if (home_folder >= 0)
			close(home_folder);
		scratch_folder::TearDown();
	}
};

#endif
