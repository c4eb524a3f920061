// Test support for the replacing and writing in place tests: the keys, the
// kinds of successor, runs of the tool under strace, and
// helpers that set up targets in the scratch folder.
#ifndef TARGET_SETUP_H
#define TARGET_SETUP_H

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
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

#include "run_tool.h"
#include "syscall_filter.h"
#include "test_users.h"
#include "folder_facts.h"
#include "private_mounts.h"

inline bool wrapped()
{
	return getenv("YRK_KEYGEN_WRAPPER") != nullptr;
}

// The key file the tool writes for a key given as hex digits.
inline std::string key_file(const std::string &hex)
{
	std::string bytes = std::to_string(hex.size() * 4) + ":";
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	return bytes;
}

inline std::string repeated(const std::string &text, size_t times)
{
	std::string all;
	for (size_t i = 0; i < times; i++)
		all += text;
	return all;
}

inline std::string repeated_hex(unsigned value, size_t bytes)
{
	char pair[3];
	snprintf(pair, sizeof pair, "%02x", value & 0xff);
	return repeated(pair, bytes);
}

const std::string old_key = key_file("0123456789abcdef");
const std::string new_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";
const std::string new_key = key_file(new_hex);

// Makes the run the second user's, with none of root's supplementary
// groups left.
inline void become_second_user()
{
	if (setgroups(0, nullptr) != 0 || setgid(second_group) != 0 || setuid(second_user) != 0)
		_exit(124);
}

// Where the successor of the target is made before the rename: an unnamed
// file, or (where the filesystem has none) a hidden named one.
enum class successor { unnamed, named };

inline std::string successor_label(successor kind)
{
	return kind == successor::unnamed ? "unnamed_successor" : "named_successor";
}

inline void PrintTo(successor kind, std::ostream *os)
{
	*os << successor_label(kind);
}

// Why runs in folder cannot be made to use the named successor, or "".
inline std::string named_successor_unavailable(const std::string &folder)
{
	if (wrapped())
		return "the filter would also apply to the wrapper";
	if (filter_arch == 0)
		return "no seccomp architecture known for this machine";
	pid_t pid = fork();
	if (pid == 0) {
		refuse_unnamed_files();
		int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
		_exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 1);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		return "unnamed files cannot be refused by a system call filter here";
	return "";
}

// First one setup, then the other, in the child before exec.
inline std::function<void()> both(std::function<void()> first, std::function<void()> second)
{
	return [first, second] {
		if (first)
			first();
		if (second)
			second();
	};
}

inline std::function<void()> successor_setup(successor kind)
{
	if (kind == successor::named)
		return refuse_unnamed_files;
	return {};
}

// Why the tool cannot be traced here, or "".
inline std::string tracing_unavailable()
{
	if (wrapped())
		return "the trace would show the wrapper's calls, not the tool's";
	if (system("command -v strace > /dev/null 2>&1") != 0)
		return "strace is not installed";
	if (geteuid() != 0)
		return "the tool makes itself non-dumpable: only root may trace it";
	return "";
}

// Starts the tool with args in folder under strace with strace_options;
// standard error to err_path. The leak checker cannot run under a tracer;
// every other run of a sanitized build checks for leaks.
inline pid_t start_traced(const std::string &folder, std::vector<std::string> strace_options,
			  const std::vector<std::string> &args, const std::string &err_path,
			  const std::function<void()> &child_setup = {})
{
	const char *options = getenv("ASAN_OPTIONS");
	std::string untraced_checks =
	    (options != nullptr ? std::string(options) + ":" : "") + "detect_leaks=0";
	std::vector<std::string> words = {"strace"};
	words.insert(words.end(), strace_options.begin(), strace_options.end());
	words.push_back(tool_path());
	words.insert(words.end(), args.begin(), args.end());
	return start(folder, words, err_path, both(child_setup, [untraced_checks] {
			     setenv("ASAN_OPTIONS", untraced_checks.c_str(), 1);
		     }));
}

// The same, waiting for the run: its status.
inline int run_traced(const std::string &folder, const std::vector<std::string> &strace_options,
		      const std::vector<std::string> &args, const std::string &err_path,
		      const std::function<void()> &child_setup = {})
{
	return wait_for(start_traced(folder, strace_options, args, err_path, child_setup));
}

// A folder outside the scratch folder for standard error and traces, so
// that the scratch folder holds only what the tool leaves.
class capture_folder
{
public:
	std::string dir;
	capture_folder()
	{
		std::string pattern = scratch_pattern("yrk_keygen_capture");
		if (mkdtemp(pattern.data()) != nullptr)
			dir = pattern;
	}
	~capture_folder()
	{
		if (!dir.empty()) {
			EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
		}
	}
	capture_folder(const capture_folder &) = delete;
	capture_folder &operator=(const capture_folder &) = delete;
};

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

// What a case needs beyond a scratch folder.
enum class needs { nothing, root, acls, attributes, devices, mounts };

// What becomes of the target.
enum class outcome {
	replaced, // a new file, synced and renamed over the old one, or created
	in_place, // the same inode, truncated and written
	refused,  // cannot be opened for writing: left exactly as it was
};

// Fixtures whose tests are spread over more than one file: runs at the same
// time, and runs read from a trace.
using replace_concurrent = scratch_folder;
using replace_traced = scratch_folder;

#endif
