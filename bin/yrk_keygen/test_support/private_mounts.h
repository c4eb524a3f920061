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
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <vector>

#include "scratch_folder.h"

// The exit status of a child that runs step, or -1.
inline int status_of_child(const std::function<int()> &step)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(step());
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Why a process cannot have a private mount namespace here, or "": tried
// in a child, which alone makes one. In a chroot whose / is no mount
// point, as a plain chroot's is, mounts cannot be made private (EINVAL).
inline std::string private_mounts_unavailable()
{
	if (geteuid() != 0)
		return "mounting a filesystem needs root";
	int error = status_of_child([] {
		if (unshare(CLONE_NEWNS) != 0)
			return errno;
		return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ? errno : 0;
	});
	if (error == 0)
		return "";
	return std::string("no private mount namespace here: ") +
	       (error < 0 ? "the child that tried failed" : strerror(error));
}

// Whether this process's root is the root of the mount namespace ns: it is
// not in a chroot, where entering the namespace again would move the
// process out of the chroot. Looked at from a child, which alone enters it.
inline bool root_of_namespace(int ns)
{
	struct stat here {};
	if (stat("/", &here) != 0)
		return false;
	return status_of_child([ns, &here] {
		       struct stat there {};
		       return setns(ns, CLONE_NEWNS) == 0 && stat("/", &there) == 0 &&
				      there.st_dev == here.st_dev && there.st_ino == here.st_ino
				  ? 0
				  : 1;
	       }) == 0;
}

// A scratch folder, and the test process in a private mount namespace on
// request: mounts made there are seen by the tool's runs and go with the
// namespace when the test leaves it. The namespace is entered only where
// leaving it returns the process to the root it had: never in a chroot,
// whose root the first namespace does not have.
class private_mounts : public scratch_folder
{
protected:
	int home_namespace = -1;
	int home_folder = -1;
	std::string top; // the scratch folder, once the test works below it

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
		if (!root_of_namespace(home_namespace)) {
			close(home_namespace);
			home_namespace = -1;
			return "the tests run in a chroot: a private mount namespace could not "
			       "be left without leaving the chroot";
		}
		if (unshare(CLONE_NEWNS) != 0) {
			close(home_namespace);
			home_namespace = -1;
			return std::string("no private mount namespace: ") + strerror(errno);
		}
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("mounts cannot be made private: ") + strerror(errno);
		// A filesystem mounted on the scratch folder itself would be the
		// root of another mount in TMPDIR, which others may write: the
		// tool refuses a path through it, relative or not. So the test
		// works one folder down, in a folder of root's.
		top = dir;
		dir += "/mounts";
		if (chmod(top.c_str(), 0755) != 0 || mkdir(dir.c_str(), 0700) != 0)
			return std::string("no folder for mounts: ") + strerror(errno);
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
		if (!top.empty())
			dir = top;
		scratch_folder::TearDown();
	}
};

#endif
