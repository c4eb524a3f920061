// Key files reach the disk whole or not at all. A regular file, or a new
// path, gets a successor written beside it, synced and renamed over it;
// targets that cannot be replaced faithfully are written in place; a file
// the user may not write is left alone. Proved on real filesystems: links,
// owners, busy and odd targets, a full filesystem, a file size limit, runs
// at the same time, runs killed at random moments, and the system calls.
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

namespace
{

// A second user and their group, in the place of nobody: the tool takes
// the overflow uid (65534, nobody's), which stands for every owner a user
// namespace does not map, for no one it knows.
const uid_t second_user = 61001;
const gid_t second_group = 61000;

bool wrapped()
{
	return getenv("YRK_KEYGEN_WRAPPER") != nullptr;
}

// The key file the tool writes for a key given as hex digits.
std::string key_file(const std::string &hex)
{
	std::string bytes = std::to_string(hex.size() * 4) + ":";
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
	return bytes;
}

std::string repeated(const std::string &text, size_t times)
{
	std::string all;
	for (size_t i = 0; i < times; i++)
		all += text;
	return all;
}

std::string repeated_hex(unsigned value, size_t bytes)
{
	char pair[3];
	snprintf(pair, sizeof pair, "%02x", value & 0xff);
	return repeated(pair, bytes);
}

const std::string old_key = key_file("0123456789abcdef");
const std::string new_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";
const std::string new_key = key_file(new_hex);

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

void PrintTo(const entry_facts &f, std::ostream *os)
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
std::string attributes(const std::string &path)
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
entry_facts facts(const std::string &path)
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
std::map<std::string, entry_facts> snapshot(const std::string &folder,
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

// Makes the run the second user's, with none of root's supplementary
// groups left.
void become_second_user()
{
	if (setgroups(0, nullptr) != 0 || setgid(second_group) != 0 || setuid(second_user) != 0)
		_exit(124);
}

// Makes every open of an unnamed file fail with EOPNOTSUPP in this process
// and the programs it runs, as on a filesystem without O_TMPFILE.
void refuse_unnamed_files()
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
	    // The flags' low word: O_TMPFILE lies within it.
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
	    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

// Where the successor of the target is made before the rename: an unnamed
// file, or (where the filesystem has none) a hidden named one.
enum class successor { unnamed, named };

std::string successor_label(successor kind)
{
	return kind == successor::unnamed ? "unnamed_successor" : "named_successor";
}

void PrintTo(successor kind, std::ostream *os)
{
	*os << successor_label(kind);
}

// Why runs in folder cannot be made to use the named successor, or "".
std::string named_successor_unavailable(const std::string &folder)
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
std::function<void()> both(std::function<void()> first, std::function<void()> second)
{
	return [first, second] {
		if (first)
			first();
		if (second)
			second();
	};
}

std::function<void()> successor_setup(successor kind)
{
	if (kind == successor::named)
		return refuse_unnamed_files;
	return {};
}

// Starts words (a program looked up on the search path and its arguments)
// in folder with umask 022, standard output discarded and standard error
// to err_path (discarded when empty); child_setup runs just before exec.
pid_t start(const std::string &folder, std::vector<std::string> words,
	    const std::string &err_path = "", const std::function<void()> &child_setup = {})
{
	std::vector<char *> argv = argv_of(words);
	pid_t pid = fork();
	if (pid == 0) {
		int out = open("/dev/null", O_WRONLY);
		int err = err_path.empty()
			      ? out
			      : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
		    chdir(folder.c_str()) != 0)
			_exit(125);
		umask(022);
		if (child_setup)
			child_setup();
		execvp(argv[0], argv.data());
		_exit(126);
	}
	return pid;
}

// Why the tool cannot be traced here, or "".
std::string tracing_unavailable()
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
pid_t start_traced(const std::string &folder, std::vector<std::string> strace_options,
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
int run_traced(const std::string &folder, const std::vector<std::string> &strace_options,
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
		char pattern[] = "/tmp/yrk_keygen_capture.XXXXXX";
		if (mkdtemp(pattern) != nullptr)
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

// Helpers for setting up targets; d is the scratch folder.
std::string in(const std::string &d, const std::string &name)
{
	return d + "/" + name;
}

void old_file(const std::string &d, const std::string &name, mode_t mode)
{
	write_file(in(d, name), old_key, mode);
	ASSERT_EQ(chmod(in(d, name).c_str(), mode), 0);
}

void make_folder(const std::string &d, const std::string &name, mode_t mode = 0755)
{
	ASSERT_EQ(mkdir(in(d, name).c_str(), 0700), 0);
	ASSERT_EQ(chmod(in(d, name).c_str(), mode), 0);
}

void make_link(const std::string &d, const std::string &text, const std::string &name)
{
	ASSERT_EQ(symlink(text.c_str(), in(d, name).c_str()), 0);
}

void give(const std::string &d, const std::string &name, uid_t uid, gid_t gid)
{
	ASSERT_EQ(lchown(in(d, name).c_str(), uid, gid), 0);
}

// Gives an entry to whoever makes the run: nobody when the tests run as
// root, else the test's own user.
void to_runner(const std::string &d, const std::string &name)
{
	if (geteuid() == 0)
		give(d, name, second_user, second_group);
}

void folder_mode(const std::string &d, mode_t mode)
{
	ASSERT_EQ(chmod(d.c_str(), mode), 0);
}

// Why access control lists cannot be set on files in folder, or "".
std::string acls_unavailable(const std::string &folder)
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
bool set_no_dump(const std::string &path)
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
std::string attributes_unavailable(const std::string &folder)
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

std::string devices_unavailable(const std::string &folder)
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

struct target_case {
	const char *name;
	needs need;
	void (*prepare)(const std::string &d);
	bool as_nobody;     // as root, nobody makes the run
	std::string output; // "@" stands for the scratch folder
	outcome result;
	std::string written; // the entry that holds the key afterwards
};

const target_case target_cases[] = {
    // Replaced: the old file's owner, group and mode carried over, links
    // kept, the new file in the folder of the file the links lead to.
    {"regular_file", needs::nothing, [](const std::string &d) { old_file(d, "k.bin", 0640); },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"new_file", needs::nothing, [](const std::string &) {}, false, "new.bin", outcome::replaced,
     "new.bin"},
    {"absolute_path", needs::nothing, [](const std::string &d) { old_file(d, "k.bin", 0604); },
     false, "@/k.bin", outcome::replaced, "k.bin"},
    {"link_to_file", needs::nothing,
     [](const std::string &d) {
	     old_file(d, "target", 0640);
	     make_link(d, "target", "link");
     },
     false, "link", outcome::replaced, "target"},
    {"absolute_link", needs::nothing,
     [](const std::string &d) {
	     old_file(d, "target", 0640);
	     make_link(d, in(d, "target"), "link");
     },
     false, "link", outcome::replaced, "target"},
    {"relative_link_into_subfolder", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "sub/target", 0640);
	     make_link(d, "sub/target", "link");
     },
     false, "link", outcome::replaced, "sub/target"},
    {"link_in_subfolder_pointing_up", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "target", 0640);
	     make_link(d, "../target", "sub/link");
     },
     false, "sub/link", outcome::replaced, "target"},
    {"chain_of_links", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "target", 0640);
	     make_link(d, "b", "a");
	     make_link(d, "sub/c", "b");
	     make_link(d, "../target", "sub/c");
     },
     false, "a", outcome::replaced, "target"},
    {"link_through_linked_folder", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "sub/k.bin", 0640);
	     make_link(d, "sub", "linked");
     },
     false, "linked/k.bin", outcome::replaced, "sub/k.bin"},
    {"dangling_link", needs::nothing, [](const std::string &d) { make_link(d, "new.bin", "link"); },
     false, "link", outcome::replaced, "new.bin"},
    {"dangling_link_into_subfolder", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     make_link(d, "sub/new.bin", "link");
     },
     false, "link", outcome::replaced, "sub/new.bin"},
    {"dangling_chain_of_links", needs::nothing,
     [](const std::string &d) {
	     make_link(d, "b", "a");
	     make_link(d, in(d, "new.bin"), "b");
     },
     false, "a", outcome::replaced, "new.bin"},
    {"other_owner_and_group", needs::root,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     give(d, "k.bin", second_user, second_group);
     },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"special_mode_bits", needs::root,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     give(d, "k.bin", second_user, second_group);
	     ASSERT_EQ(chmod(in(d, "k.bin").c_str(), 07640), 0);
     },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"no_permission_bits", needs::root, [](const std::string &d) { old_file(d, "k.bin", 0); },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"file_group_in_setgid_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     give(d, "sub", 0, second_group);
	     ASSERT_EQ(chmod(in(d, "sub").c_str(), 02755), 0);
	     old_file(d, "sub/k.bin", 0644);
	     give(d, "sub/k.bin", 0, 0);
     },
     false, "sub/k.bin", outcome::replaced, "sub/k.bin"},
    {"own_file_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0777);
	     old_file(d, "k.bin", 0600);
	     to_runner(d, "k.bin");
     },
     true, "k.bin", outcome::replaced, "k.bin"},
    {"new_file_as_nobody", needs::root, [](const std::string &d) { folder_mode(d, 0777); }, true,
     "new.bin", outcome::replaced, "new.bin"},
    // A drop folder: the user may create and rename files in it but not
    // list it.
    {"folder_searchable_not_readable", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "sub");
	     old_file(d, "sub/k.bin", 0600);
	     to_runner(d, "sub/k.bin");
	     to_runner(d, "sub");
	     ASSERT_EQ(chmod(in(d, "sub").c_str(), 0300), 0);
     },
     true, "sub/k.bin", outcome::replaced, "sub/k.bin"},
    {"new_file_in_folder_searchable_not_readable", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "sub");
	     to_runner(d, "sub");
	     ASSERT_EQ(chmod(in(d, "sub").c_str(), 0300), 0);
     },
     true, "sub/new.bin", outcome::replaced, "sub/new.bin"},

    // What goes with the inode is carried over to the successor.
    {"access_control_list", needs::acls,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     ASSERT_EQ(system(("setfacl -m u:65534:r '" + in(d, "k.bin") + "'").c_str()), 0);
     },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"user_attribute", needs::attributes,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     ASSERT_EQ(setxattr(in(d, "k.bin").c_str(), "user.note", "x", 1, 0), 0);
     },
     false, "k.bin", outcome::replaced, "k.bin"},
    {"inode_flag", needs::attributes,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     ASSERT_TRUE(set_no_dump(in(d, "k.bin")));
     },
     false, "k.bin", outcome::replaced, "k.bin"},
    // A file made in a folder with a default list, or one whose inode
    // flags pass to new files, is replaced like any other.
    {"file_made_in_folder_with_default_acl", needs::acls,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     ASSERT_EQ(system(("setfacl -d -m u:65534:r '" + in(d, "sub") + "'").c_str()), 0);
	     old_file(d, "sub/k.bin", 0640);
	     ASSERT_NE(facts(in(d, "sub/k.bin")).attributes, "");
     },
     false, "sub/k.bin", outcome::replaced, "sub/k.bin"},
    {"inode_flag_from_folder", needs::attributes,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     ASSERT_TRUE(set_no_dump(in(d, "sub")));
	     old_file(d, "sub/k.bin", 0640);
     },
     false, "sub/k.bin", outcome::replaced, "sub/k.bin"},
    // The folder's default list would give the successor entries that
    // the old file never had; they are dropped.
    {"folder_with_default_acl", needs::acls,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "sub/k.bin", 0640);
	     ASSERT_EQ(system(("setfacl -d -m u:65534:r '" + in(d, "sub") + "'").c_str()), 0);
     },
     false, "sub/k.bin", outcome::replaced, "sub/k.bin"},

    // Written in place: the same inode, every name of it shows the key.
    {"hard_link", needs::nothing,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     ASSERT_EQ(link(in(d, "k.bin").c_str(), in(d, "other.bin").c_str()), 0);
     },
     false, "k.bin", outcome::in_place, "k.bin"},
    {"link_to_hard_linked_file", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "sub");
	     old_file(d, "sub/k.bin", 0640);
	     ASSERT_EQ(link(in(d, "sub/k.bin").c_str(), in(d, "other.bin").c_str()), 0);
	     make_link(d, "sub/k.bin", "link");
     },
     false, "link", outcome::in_place, "sub/k.bin"},
    // The system drops a set-group-ID bit that nobody sets on a file of a
    // group nobody is not in.
    {"set_group_id_not_carried_over", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "own", 0755);
	     to_runner(d, "own");
	     old_file(d, "own/k.bin", 02660);
	     give(d, "own/k.bin", second_user, 1);
	     ASSERT_EQ(chmod(in(d, "own/k.bin").c_str(), 02660), 0);
     },
     true, "own/k.bin", outcome::in_place, "own/k.bin"},
    {"owner_not_carried_over", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "own", 0755);
	     to_runner(d, "own");
	     old_file(d, "own/k.bin", 0666);
     },
     true, "own/k.bin", outcome::in_place, "own/k.bin"},
    {"group_not_carried_over", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "own", 0755);
	     to_runner(d, "own");
	     old_file(d, "own/k.bin", 0660);
	     give(d, "own/k.bin", second_user, 0);
     },
     true, "own/k.bin", outcome::in_place, "own/k.bin"},
    // Without root the test's own user makes the run: a folder of its own
    // without write permission stops it just as well.
    {"folder_not_writable", needs::nothing,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "sub");
	     old_file(d, "sub/k.bin", 0666);
	     ASSERT_EQ(chmod(in(d, "sub").c_str(), 0555), 0);
     },
     true, "sub/k.bin", outcome::in_place, "sub/k.bin"},
    {"device", needs::devices,
     [](const std::string &d) {
	     ASSERT_EQ(mknod(in(d, "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
     },
     false, "null", outcome::in_place, "null"},
    // rename gives EBUSY for a mount point.
    {"busy_target", needs::mounts,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     write_file(in(d, "source.bin"), "bind-mounted", 0600);
	     ASSERT_EQ(mount(in(d, "source.bin").c_str(), in(d, "k.bin").c_str(), nullptr, MS_BIND,
			     nullptr),
		       0)
		 << strerror(errno);
     },
     false, "k.bin", outcome::in_place, "k.bin"},

    // Refused: a file the user may not write is never replaced, even in a
    // folder where the user may create files.
    {"read_only_file", needs::nothing,
     [](const std::string &d) {
	     folder_mode(d, 0777);
	     old_file(d, "k.bin", 0444);
	     to_runner(d, "k.bin");
     },
     true, "k.bin", outcome::refused, ""},
    {"read_only_file_through_link", needs::nothing,
     [](const std::string &d) {
	     folder_mode(d, 0777);
	     old_file(d, "k.bin", 0444);
	     to_runner(d, "k.bin");
	     make_link(d, "k.bin", "link");
     },
     true, "link", outcome::refused, ""},
    {"socket", needs::nothing,
     [](const std::string &d) {
	     sockaddr_un address{};
	     address.sun_family = AF_UNIX;
	     std::string path = in(d, "k.sock");
	     ASSERT_LT(path.size(), sizeof address.sun_path);
	     memcpy(address.sun_path, path.c_str(), path.size() + 1);
	     int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	     ASSERT_GE(fd, 0);
	     EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	     close(fd);
     },
     false, "k.sock", outcome::refused, ""},
    {"dangling_link_into_missing_folder", needs::nothing,
     [](const std::string &d) { make_link(d, "missing/k.bin", "link"); }, false, "link",
     outcome::refused, ""},

    // In a sticky folder that others may write, as /tmp, anyone may plant
    // an entry: what belongs neither to the runner nor to the folder's
    // owner is neither written nor followed, whatever fs.protected_* say
    // and for root too. Root runs; nobody, a second real user, plants.
    {"planted_file_in_sticky_folder", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 01777);
	     old_file(d, "k.bin", 0666);
	     give(d, "k.bin", second_user, second_group);
     },
     false, "k.bin", outcome::refused, ""},
    {"planted_file_through_own_link", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     old_file(d, "tmp/k.bin", 0666);
	     give(d, "tmp/k.bin", second_user, second_group);
	     make_link(d, "tmp/k.bin", "link");
     },
     false, "link", outcome::refused, ""},
    {"planted_link_to_own_file", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 01777);
	     old_file(d, "mine.bin", 0600);
	     make_link(d, "mine.bin", "k.bin");
	     give(d, "k.bin", second_user, second_group);
     },
     false, "k.bin", outcome::refused, ""},
    {"planted_link_into_their_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "theirs", 0777);
	     give(d, "theirs", second_user, second_group);
	     make_folder(d, "tmp", 01777);
	     make_link(d, "../theirs/k.bin", "tmp/k.bin");
	     give(d, "tmp/k.bin", second_user, second_group);
     },
     false, "tmp/k.bin", outcome::refused, ""},
    {"planted_link_behind_own_link", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     old_file(d, "mine.bin", 0600);
	     make_link(d, "../mine.bin", "tmp/k.bin");
	     give(d, "tmp/k.bin", second_user, second_group);
	     make_link(d, "tmp/k.bin", "link");
     },
     false, "link", outcome::refused, ""},
    {"planted_link_as_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "theirs", 0777);
	     give(d, "theirs", second_user, second_group);
	     old_file(d, "theirs/k.bin", 0666);
	     give(d, "theirs/k.bin", second_user, second_group);
	     make_folder(d, "tmp", 01777);
	     make_link(d, "../theirs", "tmp/keys");
	     give(d, "tmp/keys", second_user, second_group);
     },
     false, "tmp/keys/k.bin", outcome::refused, ""},
    {"planted_link_to_standard_output", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     make_link(d, "/dev/stdout", "tmp/k.bin");
	     give(d, "tmp/k.bin", second_user, second_group);
     },
     false, "tmp/k.bin", outcome::refused, ""},
    // A second name another user may have made for a file of the runner.
    {"hard_link_in_sticky_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     old_file(d, "notes.txt", 0666);
	     ASSERT_EQ(link(in(d, "notes.txt").c_str(), in(d, "tmp/k.bin").c_str()), 0);
     },
     false, "tmp/k.bin", outcome::refused, ""},
    // A second name of root's own link, which anyone may make where
    // fs.protected_hardlinks is 0.
    {"hard_linked_link_in_sticky_folder", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0644);
	     make_link(d, in(d, "mine.bin"), "mine.link");
	     make_folder(d, "tmp", 01777);
	     ASSERT_EQ(link(in(d, "mine.link").c_str(), in(d, "tmp/k.bin").c_str()), 0);
     },
     false, "tmp/k.bin", outcome::refused, ""},
    // As nobody, against a third user's file.
    {"planted_file_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 01777);
	     old_file(d, "k.bin", 0666);
	     give(d, "k.bin", 65533, 65533);
     },
     true, "k.bin", outcome::refused, ""},
    // The folder's owner, the runner's own entries, and folders others may
    // not write are trusted as before.
    {"file_of_sticky_folders_owner", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     give(d, "tmp", second_user, second_group);
	     old_file(d, "tmp/k.bin", 0640);
	     give(d, "tmp/k.bin", second_user, second_group);
     },
     false, "tmp/k.bin", outcome::replaced, "tmp/k.bin"},
    {"link_of_sticky_folders_owner", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     give(d, "tmp", second_user, second_group);
	     old_file(d, "tmp/target", 0640);
	     give(d, "tmp/target", second_user, second_group);
	     make_link(d, "target", "tmp/k.bin");
	     give(d, "tmp/k.bin", second_user, second_group);
     },
     false, "tmp/k.bin", outcome::replaced, "tmp/target"},
    {"own_file_and_link_in_sticky_folder", needs::nothing,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     old_file(d, "tmp/k.bin", 0600);
	     make_link(d, "k.bin", "tmp/link");
     },
     false, "tmp/link", outcome::replaced, "tmp/k.bin"},
    {"other_users_file_in_sticky_folder_others_cannot_write", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01755);
	     old_file(d, "tmp/k.bin", 0640);
	     give(d, "tmp/k.bin", second_user, second_group);
     },
     false, "tmp/k.bin", outcome::replaced, "tmp/k.bin"},

    // Anywhere on the path, not only in sticky folders: in a folder others
    // may write, what belongs neither to the runner nor to the folder's
    // owner may have been planted, folders included; and once the path
    // passes a link or folder of another user than root and the runner, it
    // leads on only to that user's own entries or to a file of the
    // runner's own with one link. Root runs; nobody plants; 65533 is a
    // third user.
    {"their_folder_in_sticky_folder_link_to_root_file", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "tmp", 01777);
	     make_folder(d, "tmp/work", 0755);
	     give(d, "tmp/work", second_user, second_group);
	     make_link(d, in(d, "mine.bin"), "tmp/work/k.bin");
	     give(d, "tmp/work/k.bin", second_user, second_group);
     },
     false, "tmp/work/k.bin", outcome::refused, ""},
    {"their_folder_in_sticky_folder_their_file", needs::root,
     [](const std::string &d) {
	     make_folder(d, "tmp", 01777);
	     make_folder(d, "tmp/work", 0755);
	     give(d, "tmp/work", second_user, second_group);
	     old_file(d, "tmp/work/k.bin", 0644);
	     give(d, "tmp/work/k.bin", second_user, second_group);
     },
     false, "tmp/work/k.bin", outcome::refused, ""},
    {"their_link_in_their_folder_to_root_file", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "theirs", 0755);
	     give(d, "theirs", second_user, second_group);
	     make_link(d, in(d, "mine.bin"), "theirs/k.bin");
	     give(d, "theirs/k.bin", second_user, second_group);
     },
     false, "theirs/k.bin", outcome::refused, ""},
    {"their_relative_link_up_to_root_file", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "theirs", 0755);
	     give(d, "theirs", second_user, second_group);
	     make_link(d, "../mine.bin", "theirs/k.bin");
	     give(d, "theirs/k.bin", second_user, second_group);
     },
     false, "theirs/k.bin", outcome::refused, ""},
    {"their_dangling_link_into_root_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "etc", 0755);
	     make_folder(d, "theirs", 0755);
	     give(d, "theirs", second_user, second_group);
	     make_link(d, in(d, "etc/new.bin"), "theirs/k.bin");
	     give(d, "theirs/k.bin", second_user, second_group);
     },
     false, "theirs/k.bin", outcome::refused, ""},
    {"their_link_to_third_users_file", needs::root,
     [](const std::string &d) {
	     make_folder(d, "third", 0755);
	     give(d, "third", 65533, 65533);
	     old_file(d, "third/k.bin", 0644);
	     give(d, "third/k.bin", 65533, 65533);
	     make_folder(d, "theirs", 0755);
	     give(d, "theirs", second_user, second_group);
	     make_link(d, "../third/k.bin", "theirs/k.bin");
	     give(d, "theirs/k.bin", second_user, second_group);
     },
     false, "theirs/k.bin", outcome::refused, ""},
    // Made by root here; where fs.protected_hardlinks is 0 the other user
    // can make it alike.
    {"their_hard_link_to_root_file", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "theirs", 0755);
	     give(d, "theirs", second_user, second_group);
	     ASSERT_EQ(link(in(d, "mine.bin").c_str(), in(d, "theirs/k.bin").c_str()), 0);
     },
     false, "theirs/k.bin", outcome::refused, ""},
    {"members_link_in_group_sticky_folder", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "team", 01770);
	     give(d, "team", 0, second_group);
	     make_link(d, "../mine.bin", "team/k.bin");
	     give(d, "team/k.bin", second_user, second_group);
     },
     false, "team/k.bin", outcome::refused, ""},
    {"their_link_in_world_writable_folder", needs::root,
     [](const std::string &d) {
	     old_file(d, "mine.bin", 0600);
	     make_folder(d, "drop", 0777);
	     make_link(d, "../mine.bin", "drop/k.bin");
	     give(d, "drop/k.bin", second_user, second_group);
     },
     false, "drop/k.bin", outcome::refused, ""},
    {"their_file_in_world_writable_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "drop", 0777);
	     old_file(d, "drop/k.bin", 0644);
	     give(d, "drop/k.bin", second_user, second_group);
     },
     false, "drop/k.bin", outcome::refused, ""},
    // A user, not root, in a group folder: another member's file.
    {"members_file_in_group_folder_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "team", 02775);
	     give(d, "team", 0, second_group);
	     old_file(d, "team/k.bin", 0666);
	     give(d, "team/k.bin", 65533, second_group);
     },
     true, "team/k.bin", outcome::refused, ""},
    // An absolute link starts again from the root folder, which their link
    // may not lead to: root names the user's file itself instead.
    {"root_through_users_own_absolute_link", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     old_file(d, "home/k.bin", 0600);
	     give(d, "home/k.bin", second_user, second_group);
	     make_link(d, in(d, "home/k.bin"), "home/link");
	     give(d, "home/link", second_user, second_group);
     },
     false, "home/link", outcome::refused, ""},

    // What careful users do keeps working under those rules.
    {"root_rotates_services_key", needs::root,
     [](const std::string &d) {
	     make_folder(d, "etc", 0755);
	     make_folder(d, "etc/svc", 0755);
	     old_file(d, "etc/svc/key.bin", 0640);
	     give(d, "etc/svc/key.bin", second_user, second_group);
     },
     false, "etc/svc/key.bin", outcome::replaced, "etc/svc/key.bin"},
    {"root_new_file_in_users_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0700);
	     give(d, "home", second_user, second_group);
     },
     false, "home/new.bin", outcome::replaced, "home/new.bin"},
    {"root_replaces_users_file", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     old_file(d, "home/k.bin", 0600);
	     give(d, "home/k.bin", second_user, second_group);
     },
     false, "home/k.bin", outcome::replaced, "home/k.bin"},
    {"root_rotates_own_file_in_users_folder", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     old_file(d, "home/k.bin", 0600);
     },
     false, "home/k.bin", outcome::replaced, "home/k.bin"},
    {"root_through_users_own_relative_link", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     make_folder(d, "home/keys", 0700);
	     give(d, "home/keys", second_user, second_group);
	     old_file(d, "home/keys/k.bin", 0600);
	     give(d, "home/keys/k.bin", second_user, second_group);
	     make_link(d, "keys/k.bin", "home/link");
	     give(d, "home/link", second_user, second_group);
     },
     false, "home/link", outcome::replaced, "home/keys/k.bin"},
    {"roots_link_to_users_file", needs::root,
     [](const std::string &d) {
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     old_file(d, "home/k.bin", 0600);
	     give(d, "home/k.bin", second_user, second_group);
	     make_link(d, in(d, "home/k.bin"), "alternative");
     },
     false, "alternative", outcome::replaced, "home/k.bin"},
    {"users_own_links_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "home", 0755);
	     give(d, "home", second_user, second_group);
	     old_file(d, "home/k.bin", 0600);
	     give(d, "home/k.bin", second_user, second_group);
	     make_link(d, "k.bin", "home/relative");
	     give(d, "home/relative", second_user, second_group);
	     make_link(d, in(d, "home/relative"), "home/absolute");
	     give(d, "home/absolute", second_user, second_group);
     },
     true, "home/absolute", outcome::replaced, "home/k.bin"},
    {"own_file_in_group_folder_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "team", 02775);
	     give(d, "team", 0, second_group);
	     old_file(d, "team/k.bin", 0600);
	     give(d, "team/k.bin", second_user, second_group);
     },
     true, "team/k.bin", outcome::replaced, "team/k.bin"},
    {"new_file_in_group_folder_as_nobody", needs::root,
     [](const std::string &d) {
	     folder_mode(d, 0755);
	     make_folder(d, "team", 02775);
	     give(d, "team", 0, second_group);
     },
     true, "team/new.bin", outcome::replaced, "team/new.bin"},

    // A link whose text, joined to its folder's path, is longer than any
    // path may be: followed on descriptors all the same.
    {"link_longer_than_a_path_when_joined", needs::nothing,
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     make_link(d, repeated("./", 500) + "k.bin", "link");
     },
     false, repeated("./", 1600) + "link", outcome::replaced, "k.bin"},
};

void PrintTo(const target_case &c, std::ostream *os)
{
	*os << c.name;
}

class replace_target : public private_mounts,
		       public testing::WithParamInterface<std::tuple<target_case, successor>>
{
protected:
	// Why the case cannot run here, or "".
	std::string unavailable(needs need)
	{
		switch (need) {
		case needs::nothing:
			return "";
		case needs::root:
			return geteuid() == 0 ? "" : "needs root to give files other owners";
		case needs::acls:
			return acls_unavailable(dir);
		case needs::attributes:
			return attributes_unavailable(dir);
		case needs::devices:
			return devices_unavailable(dir);
		case needs::mounts:
			return enter_private_mounts();
		}
		return "unknown need";
	}
};

TEST_P(replace_target, key_file_reaches_the_right_file_whole)
{
	const auto &[c, kind] = GetParam();
	std::string why = unavailable(c.need);
	if (why.empty() && kind == successor::named)
		why = named_successor_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	c.prepare(dir);
	if (HasFatalFailure())
		return;
	bool by_nobody = c.as_nobody && geteuid() == 0;
	std::function<void()> setup =
	    both(by_nobody ? become_second_user : std::function<void()> {}, successor_setup(kind));
	std::string output = c.output;
	if (output[0] == '@')
		output = dir + output.substr(1);

	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", output, "-k", new_hex}, setup);
	auto after = snapshot(dir);
	EXPECT_EQ(r.out, "");
	auto expected = before;

	if (c.result == outcome::refused) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, cannot_open(output));
		EXPECT_EQ(after, expected);
		return;
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	ASSERT_TRUE(after.count(c.written)) << c.written << " is missing";
	const entry_facts &now = after[c.written];
	if (c.result == outcome::in_place) {
		// Every name of the inode shows the key; nothing else changes.
		ASSERT_TRUE(before.count(c.written));
		entry_facts old = before[c.written];
		for (auto &[name, f] : expected) {
			if (f.dev != old.dev || f.ino != old.ino || !S_ISREG(f.mode))
				continue;
			f.bytes = new_key;
			// Any write by a user outside the file's group clears
			// its set-group-ID bit.
			if (by_nobody && f.gid != second_group)
				f.mode &= ~static_cast<mode_t>(S_ISGID);
		}
	} else if (before.count(c.written)) {
		// A new inode with the old owner, group, mode and list.
		entry_facts &e = expected[c.written];
		EXPECT_NE(now.ino, e.ino) << "not replaced";
		e.ino = now.ino;
		e.bytes = new_key;
	} else {
		// Created 0600 under umask 022, owned by whoever made the run.
		expected[c.written] = {now.dev,
				       now.ino,
				       S_IFREG | 0600,
				       by_nobody ? second_user : geteuid(),
				       by_nobody ? second_group : getegid(),
				       1,
				       new_key,
				       "",
				       0};
	}
	// Anything else (a hidden successor left behind, a link replaced by a
	// file) shows as a difference here.
	EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, replace_target,
			 testing::Combine(testing::ValuesIn(target_cases),
					  testing::Values(successor::unnamed, successor::named)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).name) + "_" +
					successor_label(std::get<1>(info.param));
			 });

// Streams named as the target are written as they are, at their position.
using replace_stream = scratch_folder;

TEST_F(replace_stream, fifo_gets_the_key_file)
{
	ASSERT_EQ(mkfifo(path("k.fifo").c_str(), 0600), 0);
	// Held open for reading and writing, the FIFO never blocks the run
	// and keeps what it writes until read here.
	int fifo = open(path("k.fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fifo, 0);
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", "k.fifo", "-k", new_hex});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	char bytes[4096];
	ssize_t got = read(fifo, bytes, sizeof bytes);
	EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0), new_key);
	EXPECT_EQ(read(fifo, bytes, sizeof bytes), -1) << "more than one key file";
	close(fifo);
	EXPECT_EQ(snapshot(dir), before);
}

// Makes fd the child's descriptor 3, open across exec.
void as_descriptor_3(int fd)
{
	if (fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(fd, 3) != 3)
		_exit(124);
}

// A descriptor named through /proc is written as it is open, whether it
// is a pipe or a file no longer in any folder.
TEST_F(replace_stream, descriptor_by_its_proc_name)
{
	int pipe_ends[2];
	ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
	tool_result r = run_tool(dir, {"-o", "/dev/fd/3", "-k", new_hex},
				 [&] { as_descriptor_3(pipe_ends[1]); });
	close(pipe_ends[1]);
	char bytes[4096];
	ssize_t got = read(pipe_ends[0], bytes, sizeof bytes);
	close(pipe_ends[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0), new_key);

	old_file(dir, "gone.bin", 0600);
	int gone = open(path("gone.bin").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(gone, 0);
	ASSERT_EQ(unlink(path("gone.bin").c_str()), 0);
	r = run_tool(dir, {"-o", "/proc/self/fd/3", "-k", new_hex}, [&] { as_descriptor_3(gone); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	char held[64] = {};
	got = pread(gone, held, sizeof held, 0);
	close(gone);
	EXPECT_EQ(std::string(held, got > 0 ? static_cast<size_t>(got) : 0), new_key);
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {});
}

// A folder named through a descriptor link in /proc is the folder the
// descriptor is open on, never a folder named like the link's text.
TEST_F(replace_stream, folder_by_its_proc_name)
{
	make_folder(dir, "job");
	int job = open(path("job").c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(job, 0);
	tool_result r =
	    run_tool(dir, {"-o", "/dev/fd/3/k.bin", "-k", new_hex}, [&] { as_descriptor_3(job); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(path("job/k.bin")), new_key);

	// Gone, with a folder named as its link now reads: nothing is written.
	ASSERT_EQ(unlink(path("job/k.bin").c_str()), 0);
	ASSERT_EQ(rmdir(path("job").c_str()), 0);
	make_folder(dir, "job (deleted)", 0777);
	auto before = snapshot(dir);
	r = run_tool(dir, {"-o", "/dev/fd/3/k.bin", "-k", new_hex}, [&] { as_descriptor_3(job); });
	close(job);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("/dev/fd/3/k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

// Standard output a pipe its other users made non-blocking: the run waits
// for room rather than failing part way.
TEST_F(replace_stream, non_blocking_pipe)
{
	int pipe_ends[2];
	ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
	std::vector<std::string> words = tool_words({"-o", "/dev/stdout", "-l", "8000000"});
	std::vector<char *> argv = argv_of(words);
	pid_t pid = fork();
	if (pid == 0) {
		if (dup2(pipe_ends[1], 1) != 1)
			_exit(124);
		execv(argv[0], argv.data());
		_exit(126);
	}
	ASSERT_GT(pid, 0);
	close(pipe_ends[1]);
	std::string bytes;
	char chunk[65536];
	for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
		bytes.append(chunk, static_cast<size_t>(got));
	close(pipe_ends[0]);
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(bytes.size(), 8u + 1000000u);
	EXPECT_EQ(bytes.substr(0, 8), "8000000:");
}

// With standard output closed, the tool's own stand-in for it is refused
// only when named as descriptor 1; another descriptor the caller opened
// on /dev/null is written as usual.
TEST_F(replace_stream, dev_null_by_descriptor_with_standard_output_closed)
{
	auto closed_out_null_3 = [] {
		int null = open("/dev/null", O_WRONLY);
		if (null < 0 || dup2(null, 3) != 3 || close(1) != 0)
			_exit(124);
	};
	tool_result r = run_tool(dir, {"-o", "/dev/fd/3", "-k", new_hex}, closed_out_null_3);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	r = run_tool(dir, {"-o", "/dev/fd/1", "-k", new_hex}, closed_out_null_3);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("/dev/fd/1"));
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {});
}

// Standard output sent to a key file: whether the run names it as
// /dev/stdout or by its path, the file is written through standard output,
// never replaced.
TEST_F(replace_stream, standard_output_file)
{
	for (const char *output : {"/dev/stdout", "k.bin"}) {
		SCOPED_TRACE(output);
		old_file(dir, "k.bin", 0640);
		auto before = snapshot(dir);
		std::string target = path("k.bin");
		tool_result r = run_tool(dir, {"-o", output, "-k", new_hex}, [&] {
			int fd = open(target.c_str(), O_WRONLY | O_TRUNC);
			if (fd < 0 || dup2(fd, 1) < 0)
				_exit(124);
		});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		auto expected = before;
		expected["k.bin"].bytes = new_key;
		EXPECT_EQ(snapshot(dir), expected);
		ASSERT_EQ(unlink(target.c_str()), 0);
	}
}

// Real faults while the key file is written: it does not fit.
class replace_fault : public private_mounts, public testing::WithParamInterface<successor>
{
protected:
	// The run fails with the write message, and nothing in the folder
	// changes: for an existing key file and for a new path.
	void expect_write_fails(const std::vector<std::string> &args,
				const std::function<void()> &child_setup)
	{
		for (const char *target : {"k.bin", "new.bin"}) {
			SCOPED_TRACE(target);
			auto before = snapshot(dir);
			std::vector<std::string> all = {"-o", target};
			all.insert(all.end(), args.begin(), args.end());
			tool_result r = run_tool(dir, all, child_setup);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, cannot_write(target));
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(snapshot(dir), before);
		}
	}

	// A key that fits is written: replacing k.bin, or creating new.bin.
	void expect_fitting_key_written(const std::vector<std::string> &args, size_t file_size,
					const std::function<void()> &child_setup)
	{
		for (const char *target : {"k.bin", "new.bin"}) {
			SCOPED_TRACE(target);
			entry_facts old = facts(path(target));
			std::vector<std::string> all = {"-o", target};
			all.insert(all.end(), args.begin(), args.end());
			tool_result r = run_tool(dir, all, child_setup);
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.err, "");
			entry_facts now = facts(path(target));
			EXPECT_EQ(now.bytes.size(), file_size);
			EXPECT_EQ(now.mode, old.ino != 0 ? old.mode : S_IFREG | 0600);
			EXPECT_NE(now.ino, old.ino);
		}
	}
};

TEST_P(replace_fault, file_size_limit)
{
	if (GetParam() == successor::named) {
		std::string why = named_successor_unavailable(dir);
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	old_file(dir, "k.bin", 0640);
	// SIGXFSZ keeps its default action here: the tool ignores it itself.
	auto limited = both(
	    [] {
		    rlimit limit {1000, 1000};
		    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
			    _exit(124);
	    },
	    successor_setup(GetParam()));
	expect_write_fails({"-l", "16384"}, limited);
	expect_write_fails({"-l", "8000"}, limited);
	expect_fitting_key_written({"-l", "7936"}, 997, limited);
}

// A hard-linked key file, written in place, already longer than the file
// size limit: the space within its old length needs no new blocks, so the
// limit is asked before the first byte, which would otherwise be the only
// one of the old key's bytes to change.
TEST_P(replace_fault, file_size_limit_in_place)
{
	write_file(path("k.bin"), key_file(repeated_hex(0x5a, 2048)), 0640);
	ASSERT_EQ(link(path("k.bin").c_str(), path("k2.bin").c_str()), 0);
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", "k.bin", "-l", "16384"},
				 both(
				     [] {
					     rlimit limit {1000, 1000};
					     if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
						     _exit(124);
				     },
				     successor_setup(GetParam())));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_write("k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

TEST_P(replace_fault, full_filesystem)
{
	std::string why = enter_private_mounts();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0)
	    << strerror(errno);
	if (GetParam() == successor::named) {
		why = named_successor_unavailable(dir);
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	old_file(dir, "k.bin", 0640);
	// Fill the filesystem, then give back 64 KiB.
	int filler = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(filler, 0);
	std::string chunk(65536, 'f');
	off_t size = 0;
	for (ssize_t put; (put = write(filler, chunk.data(), chunk.size())) > 0;)
		size += put;
	EXPECT_EQ(errno, ENOSPC);
	ASSERT_GT(size, 65536);
	ASSERT_EQ(ftruncate(filler, size - 65536), 0);
	close(filler);

	// 128 KiB does not fit; 16 KiB does, twice.
	expect_write_fails({"-l", "1048576"}, successor_setup(GetParam()));
	expect_fitting_key_written({"-l", "131072"}, 16391, successor_setup(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(successors, replace_fault,
			 testing::Values(successor::unnamed, successor::named),
			 [](const auto &info) { return successor_label(info.param); });

// No inode left for a successor and no room for the key: the run fails
// and the old key file stays as it was.
using replace_exhausted = private_mounts;

TEST_F(replace_exhausted, no_free_inodes_and_no_space)
{
	std::string why = enter_private_mounts();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,nr_inodes=8,mode=0700"), 0)
	    << strerror(errno);
	old_file(dir, "k.bin", 0640);
	int filler = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(filler, 0);
	std::string chunk(65536, 'f');
	while (write(filler, chunk.data(), chunk.size()) > 0) {
	}
	EXPECT_EQ(errno, ENOSPC);
	close(filler);
	for (int i = 0;; i++) {
		int fd = open(path("empty" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
		if (fd < 0) {
			ASSERT_EQ(errno, ENOSPC);
			break;
		}
		close(fd);
	}

	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", "k.bin", "-l", "1048576"});
	EXPECT_EQ(r.status, 1);
	// Either message fits: no successor could be opened, or its key not
	// written.
	EXPECT_TRUE(r.err == cannot_write("k.bin") || r.err == cannot_open("k.bin")) << r.err;
	EXPECT_EQ(snapshot(dir), before);
}

// Reads path whole; false when it cannot be opened.
bool read_whole(const std::string &path, std::string &bytes)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bytes.clear();
	char chunk[65536];
	for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
		bytes.append(chunk, static_cast<size_t>(got));
	close(fd);
	return true;
}

// Runs writing one path at once, and a reader reading it all the while:
// every read finds one whole key file, the last run's key remains, and no
// successor is left behind.
using replace_concurrent = scratch_folder;

TEST_F(replace_concurrent, readers_and_writers_see_whole_files)
{
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	// Keys of different lengths and bytes, so that a mix of two shows.
	const int runs = 12;
	std::vector<std::string> hex, keys;
	for (int i = 0; i < runs; i++) {
		hex.push_back(repeated_hex(0x11 * (i % 15 + 1), 1024 + 2048 * i));
		keys.push_back(key_file(hex.back()));
	}
	size_t reads = 0;
	for (int round = 0; round < 6; round++) {
		bool existing = round % 2 == 0;
		SCOPED_TRACE(existing ? "over an existing key file" : "on a new path");
		unlink(path("k.bin").c_str());
		if (existing)
			old_file(dir, "k.bin", 0640);
		std::vector<pid_t> pids;
		for (int i = 0; i < runs; i++)
			pids.push_back(start(dir, tool_words({"-o", "k.bin", "-k", hex[i]}),
					     capture.dir + "/err" + std::to_string(i)));
		bool present = existing;
		size_t running = pids.size();
		std::vector<int> statuses(pids.size(), -1);
		do {
			std::string bytes;
			if (!read_whole(path("k.bin"), bytes)) {
				EXPECT_FALSE(present) << "the key file went missing";
			} else {
				present = true;
				reads++;
				bool whole =
				    (existing && bytes == old_key) ||
				    std::find(keys.begin(), keys.end(), bytes) != keys.end();
				EXPECT_TRUE(whole) << "read " << bytes.size() << " bytes beginning "
						   << testing::PrintToString(bytes.substr(0, 12));
			}
			for (size_t i = 0; i < pids.size(); i++) {
				int status = 0;
				if (statuses[i] < 0 &&
				    waitpid(pids[i], &status, WNOHANG) == pids[i]) {
					statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
					running--;
				}
			}
		} while (running > 0);
		for (int i = 0; i < runs; i++) {
			EXPECT_EQ(statuses[i], 0);
			EXPECT_EQ(read_file(capture.dir + "/err" + std::to_string(i)), "");
		}
		std::string last = read_file(path("k.bin"));
		EXPECT_NE(std::find(keys.begin(), keys.end(), last), keys.end());
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
		struct stat st {};
		ASSERT_EQ(stat(path("k.bin").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, existing ? 0640u : 0600u);
	}
	EXPECT_GT(reads, 0u);
}

// Many runs at one key file, each slow enough to write and sync that the
// others replace the file under it: each starts over as often as it must,
// and every one finishes with status 0.
TEST_F(replace_concurrent, many_slow_runs_all_finish)
{
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	const int runs = 12;
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		old_file(dir, "k.bin", 0640);
		std::vector<pid_t> pids;
		for (int i = 0; i < runs; i++)
			pids.push_back(start(dir, tool_words({"-o", "k.bin", "-l", "33554432"}),
					     capture.dir + "/err" + std::to_string(i)));
		for (int i = 0; i < runs; i++) {
			EXPECT_EQ(wait_for(pids[static_cast<size_t>(i)]), 0);
			EXPECT_EQ(read_file(capture.dir + "/err" + std::to_string(i)), "");
		}
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
		EXPECT_EQ(read_file(path("k.bin")).size(), 9 + 4194304u);
	}
}

// Another run renames its key file over the target while this run has the
// old one open: this run starts over on the new file and never writes into
// the old one, which a reader may still hold.
TEST_F(replace_concurrent, target_replaced_under_the_run)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	old_file(dir, "k.bin", 0640);
	int reader = open(path("k.bin").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	// The run's first look at the attributes of the file it opened is
	// held back for a second, long enough to replace the file under it.
	pid_t pid = start_traced(
	    dir, {"-o", "/dev/null", "-e", "inject=flistxattr:delay_exit=1000000:when=1"},
	    {"-o", "k.bin", "-k", new_hex}, "");
	usleep(300000);
	write_file(path("other.bin"), "64:otherkey", 0640);
	ASSERT_EQ(rename(path("other.bin").c_str(), path("k.bin").c_str()), 0);
	EXPECT_EQ(wait_for(pid), 0);

	EXPECT_EQ(read_file(path("k.bin")), new_key);
	char held[64] = {};
	ssize_t got = pread(reader, held, sizeof held, 0);
	close(reader);
	EXPECT_EQ(std::string(held, got > 0 ? static_cast<size_t>(got) : 0), old_key)
	    << "the run wrote into a file no longer at the path";
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
}

// A folder that only takes new names: an existing file is written in place
// (a successor could not be renamed over it, nor removed), a new one is
// linked in under its own name.
class replace_append_only : public scratch_folder
{
protected:
	std::string sub;
	bool set_append_only(bool on)
	{
		int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int flags = 0;
		bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
		flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
		done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
		if (fd >= 0)
			close(fd);
		return done;
	}
	void TearDown() override
	{
		if (!sub.empty())
			set_append_only(false);
		scratch_folder::TearDown();
	}
};

TEST_F(replace_append_only, existing_in_place_new_linked_in)
{
	sub = path("sub");
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	old_file(dir, "sub/k.bin", 0640);
	if (!set_append_only(true))
		GTEST_SKIP() << "cannot make a folder append-only here (needs root and a "
				"filesystem with inode flags)";
	entry_facts old = facts(path("sub/k.bin"));
	for (const char *name : {"sub/k.bin", "sub/new.bin"}) {
		tool_result r = run_tool(dir, {"-o", name, "-k", new_hex});
		EXPECT_EQ(r.status, 0) << name;
		EXPECT_EQ(r.err, "") << name;
		EXPECT_EQ(read_file(path(name)), new_key) << name;
	}
	EXPECT_EQ(facts(path("sub/k.bin")).ino, old.ino);
	EXPECT_EQ(list_folder(sub), (std::vector<std::string> {"k.bin", "new.bin"}));
}

// Without unnamed files, a new key file cannot go into an append-only
// folder whole: a hidden successor there could never be removed, so the
// run is refused and the folder keeps only what it had.
TEST_F(replace_append_only, new_file_without_unnamed_files_refused)
{
	sub = path("sub");
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	std::string why = named_successor_unavailable(sub);
	if (!why.empty())
		GTEST_SKIP() << why;
	if (!set_append_only(true))
		GTEST_SKIP() << "cannot make a folder append-only here (needs root and a "
				"filesystem with inode flags)";
	tool_result r = run_tool(dir, {"-o", "sub/new.bin", "-k", new_hex}, refuse_unnamed_files);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("sub/new.bin"));
	EXPECT_EQ(list_folder(sub), std::vector<std::string> {});
}

// The same for a folder its owner may write and search but not read.
TEST_F(replace_append_only, unreadable_folder_in_place)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: nobody owns the folder, root makes it append-only";
	folder_mode(dir, 0755);
	sub = path("sub");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	old_file(dir, "sub/k.bin", 0600);
	give(dir, "sub/k.bin", second_user, second_group);
	give(dir, "sub", second_user, second_group);
	ASSERT_EQ(chmod(sub.c_str(), 0300), 0);
	if (!set_append_only(true))
		GTEST_SKIP() << "cannot make a folder append-only here";
	entry_facts old = facts(path("sub/k.bin"));
	tool_result r = run_tool(dir, {"-o", "sub/k.bin", "-k", new_hex}, become_second_user);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(path("sub/k.bin")), new_key);
	EXPECT_EQ(facts(path("sub/k.bin")).ino, old.ino);
	EXPECT_EQ(list_folder(sub), std::vector<std::string> {"k.bin"});
}

// Runs killed at random moments while replacing a key file: the file is
// the old one or the new one whole.
class replace_killed : public scratch_folder,
		       public testing::WithParamInterface<std::tuple<int, successor>>
{};

// A hidden successor name of k.bin: ".k.bin." and sixteen hex digits.
bool is_successor_name(const std::string &name)
{
	std::string prefix = ".k.bin.";
	return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
	       name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST_P(replace_killed, target_is_old_or_new_whole)
{
	const auto &[signal_number, kind] = GetParam();
	if (kind == successor::named) {
		std::string why = named_successor_unavailable(dir);
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	const std::vector<std::string> args = {"-o", "k.bin", "-l", "8388608"};
	const size_t new_size = 8 + 1048576;
	old_file(dir, "k.bin", 0640);

	// Kills are spread over the time a whole run takes here.
	auto began = std::chrono::steady_clock::now();
	ASSERT_EQ(wait_for(start(dir, tool_words(args), "", successor_setup(kind))), 0);
	auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
			     std::chrono::steady_clock::now() - began)
			     .count();
	ASSERT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});

	std::random_device seed_source;
	unsigned seed = seed_source();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 random(seed);
	std::uniform_int_distribution<long> delay(0, whole_run * 3 / 2);
	int kept_old = 0, got_new = 0, left_over = 0;
	auto rounds_began = std::chrono::steady_clock::now();
	// Sixty rounds; a slow build (sanitizers, a wrapper) does at least ten
	// and stops after about three seconds.
	for (int round = 0; round < 60; round++) {
		auto spent = std::chrono::steady_clock::now() - rounds_began;
		if (round >= 10 && spent > std::chrono::seconds(3))
			break;
		SCOPED_TRACE("round " + std::to_string(round));
		entry_facts old = facts(path("k.bin"));
		pid_t pid = start(dir, tool_words(args), "", successor_setup(kind));
		ASSERT_GT(pid, 0);
		usleep(static_cast<useconds_t>(delay(random)));
		kill(pid, signal_number);
		int status = wait_for(pid);
		EXPECT_TRUE(status == 0 || status == 128 + signal_number) << status;

		entry_facts now = facts(path("k.bin"));
		if (now.ino == old.ino) {
			kept_old++;
			EXPECT_EQ(now, old);
		} else {
			got_new++;
			EXPECT_EQ(now.bytes.size(), new_size);
			EXPECT_EQ(now.bytes.substr(0, 8), "8388608:");
			EXPECT_EQ(now.mode, old.mode);
			EXPECT_EQ(now.links, 1u);
		}
		for (const auto &name : list_folder(dir)) {
			if (name == "k.bin")
				continue;
			left_over++;
			// SIGKILL cannot be held off: between the link and the
			// rename, or (for a named successor) at any time after
			// its creation, the hidden successor stays. Only a
			// successor may be left, and an unnamed one only once
			// its key is written whole.
			EXPECT_EQ(signal_number, SIGKILL) << name << " left behind";
			EXPECT_TRUE(is_successor_name(name)) << name;
			if (kind == successor::unnamed) {
				std::string bytes = read_file(path(name));
				EXPECT_EQ(bytes.size(), new_size) << name;
			}
			unlink(path(name).c_str());
		}
		if (HasFailure())
			break;
	}
	std::cout << "whole run " << whole_run << " us; kept old " << kept_old << ", got new "
		  << got_new << ", successors left by SIGKILL " << left_over << "\n";
}

INSTANTIATE_TEST_SUITE_P(signals, replace_killed,
			 testing::Combine(testing::Values(SIGTERM, SIGKILL),
					  testing::Values(successor::unnamed, successor::named)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param) == SIGTERM
							? "sigterm"
							: "sigkill") +
					"_" + successor_label(std::get<1>(info.param));
			 });

// A hard-linked key file is written in place; an interrupt at any moment
// leaves it with the old key file or the new one whole, never a mixture.
using in_place_killed = scratch_folder;

TEST_F(in_place_killed, old_or_new_whole)
{
	const std::vector<std::string> args = {"-o", "k.bin", "-l", "8388608"};
	const size_t new_size = 8 + 1048576;
	write_file(path("k.bin"), key_file(repeated_hex(0x5a, 1048576)), 0640);
	ASSERT_EQ(link(path("k.bin").c_str(), path("k2.bin").c_str()), 0);
	auto began = std::chrono::steady_clock::now();
	ASSERT_EQ(wait_for(start(dir, tool_words(args), "")), 0);
	auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
			     std::chrono::steady_clock::now() - began)
			     .count();
	std::random_device seed_source;
	unsigned seed = seed_source();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 random(seed);
	std::uniform_int_distribution<long> delay(0, whole_run * 3 / 2);
	auto rounds_began = std::chrono::steady_clock::now();
	for (int round = 0; round < 60; round++) {
		if (round >= 10 &&
		    std::chrono::steady_clock::now() - rounds_began > std::chrono::seconds(3))
			break;
		SCOPED_TRACE("round " + std::to_string(round));
		entry_facts old = facts(path("k.bin"));
		pid_t pid = start(dir, tool_words(args), "");
		ASSERT_GT(pid, 0);
		usleep(static_cast<useconds_t>(delay(random)));
		kill(pid, SIGTERM);
		int status = wait_for(pid);
		entry_facts now = facts(path("k.bin"));
		EXPECT_EQ(now.ino, old.ino);
		if (status == 128 + SIGTERM) {
			EXPECT_EQ(now, old);
		} else {
			EXPECT_EQ(status, 0);
			EXPECT_EQ(now.bytes.size(), new_size);
			EXPECT_EQ(now.bytes.substr(0, 8), "8388608:");
		}
		if (HasFailure())
			break;
	}
}

// The order of the system calls that make the key file durable, read from
// a trace of the run.
struct traced_call {
	std::string name;
	std::vector<std::string> args;
	long result;
};

// Splits the arguments strace shows for a call at the commas between them,
// not those within a quoted string, a set or a structure.
std::vector<std::string> split_args(const std::string &text)
{
	std::vector<std::string> args;
	std::string arg;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (quoted && c == '\\' && i + 1 < text.size()) {
			arg += c;
			arg += text[++i];
			continue;
		}
		if (c == '"')
			quoted = !quoted;
		else if (!quoted && (c == '[' || c == '{' || c == '('))
			depth++;
		else if (!quoted && (c == ']' || c == '}' || c == ')'))
			depth--;
		if (!quoted && depth == 0 && c == ',') {
			args.push_back(arg);
			arg.clear();
			if (i + 1 < text.size() && text[i + 1] == ' ')
				i++;
			continue;
		}
		arg += c;
	}
	if (!arg.empty() || !args.empty())
		args.push_back(arg);
	return args;
}

// Reads the lines "name(args) = result" of a trace, where strace may pad
// before the "="; other lines are skipped.
std::vector<traced_call> read_trace(const std::string &path)
{
	std::vector<traced_call> calls;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		size_t equals = line.rfind(" = ");
		size_t open = line.find('(');
		if (equals == std::string::npos || open == std::string::npos || open > equals)
			continue;
		size_t close = line.find_last_not_of(' ', equals);
		if (line[close] != ')')
			continue;
		char *end = nullptr;
		const char *result = line.c_str() + equals + 3;
		long value = strtol(result, &end, 10);
		if (end == result)
			continue;
		calls.push_back({line.substr(0, open),
				 split_args(line.substr(open + 1, close - open - 1)), value});
	}
	return calls;
}

// The argument at index of a call, or "" when it has fewer.
std::string arg(const traced_call &c, size_t index)
{
	return index < c.args.size() ? c.args[index] : "";
}

bool starts(const std::string &text, const std::string &prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

// A call that opens a file, under any of the names the C library may use
// for it: the path's folder (AT_FDCWD for open), the path and the flags.
struct traced_open {
	std::string folder, file, flags;
};
std::optional<traced_open> opens(const traced_call &c)
{
	if (c.name == "open")
		return traced_open {"AT_FDCWD", arg(c, 0), arg(c, 1)};
	if (c.name == "creat")
		return traced_open {"AT_FDCWD", arg(c, 0), "O_WRONLY|O_CREAT|O_TRUNC"};
	if (c.name == "openat" || c.name == "openat2")
		return traced_open {arg(c, 0), arg(c, 1), arg(c, 2)};
	return std::nullopt;
}

// Whether the signals a run can hold are all held after a change of the
// signal mask, given whether they were before: strace shows a full set as
// ~[] with the signals missing from it, of which only those that cannot be
// held or that the C library keeps for itself may be missing.
bool all_held_after(const traced_call &c, bool held)
{
	if (c.result < 0 || c.args.size() < 2 || arg(c, 1) == "NULL")
		return held;
	std::string how = arg(c, 0), set = arg(c, 1);
	bool full = false;
	if (starts(set, "~[") && set.back() == ']') {
		full = true;
		std::istringstream missing(set.substr(2, set.size() - 3));
		for (std::string name; missing >> name;)
			if (name != "KILL" && name != "STOP" && name != "RTMIN" && name != "RT_1")
				full = false;
	}
	if (how == "SIG_SETMASK")
		return full;
	if (how == "SIG_BLOCK")
		return held || full;
	if (how == "SIG_UNBLOCK")
		return held && set == "[]";
	return held;
}

// Names the calls on the successor and the target's folder, from the
// successor's creation to the folder's sync: what the key file's durability
// rests on. Each is marked "held" when every signal that can be held was
// held as it was made, however often the mask changed on the way (the C
// library changes it for its own ends too). The calls are known by what
// they act on, whichever of its names for them the C library uses.
std::vector<std::string> durability_steps(const std::vector<traced_call> &calls,
					  const std::string &target)
{
	std::vector<std::string> steps;
	std::string successor, folder;
	std::string hidden = "\"." + target + ".";
	std::string quoted_target = "\"" + target + "\"";
	bool held = false;
	auto add = [&](const std::string &step, long result) {
		std::string named = (held ? "held: " : "") + step + (result < 0 ? " failed" : "");
		if (steps.empty() || steps.back() != named || step != "write successor")
			steps.push_back(named);
	};
	// The successor put in place under the hidden name or the target's:
	// linked from its descriptor (directly, or by its entry in a /proc
	// folder of descriptors), or from its hidden name.
	auto links_successor = [&](const traced_call &c) {
		std::string from_folder = arg(c, 0), from = arg(c, 1);
		bool source = from.find("/proc/self/fd/" + successor + "\"") != std::string::npos ||
			      (from_folder == successor && from == "\"\"") ||
			      from == "\"" + successor + "\"" ||
			      (from_folder == folder && starts(from, hidden));
		return source && arg(c, 2) == folder &&
		       (arg(c, 3) == quoted_target || starts(arg(c, 3), hidden));
	};
	for (const auto &c : calls) {
		if (!steps.empty() && steps.back().ends_with("sync folder"))
			break;
		if (c.name == "rt_sigprocmask") {
			held = all_held_after(c, held);
			continue;
		}
		if (auto opened = opens(c)) {
			bool unnamed = opened->flags.find("O_TMPFILE") != std::string::npos;
			if (!unnamed && !starts(opened->file, hidden))
				continue;
			if (c.result >= 0) {
				successor = std::to_string(c.result);
				folder = opened->folder;
			}
			add(unnamed ? "open unnamed" : "open named", c.result);
			continue;
		}
		if (successor.empty())
			continue;
		bool sync = c.name == "fsync" || c.name == "fdatasync";
		if ((c.name == "write" || c.name == "pwrite64") && arg(c, 0) == successor)
			add("write successor", c.result);
		else if (sync && c.args == std::vector<std::string> {successor})
			add("sync successor", c.result);
		else if ((sync || c.name == "syncfs") &&
			 c.args == std::vector<std::string> {folder})
			add("sync folder", c.result);
		else if (c.name == "linkat" && links_successor(c))
			add("link successor", c.result);
		else if ((c.name == "renameat" || c.name == "renameat2") && arg(c, 0) == folder &&
			 starts(arg(c, 1), hidden) && arg(c, 2) == folder &&
			 arg(c, 3) == quoted_target)
			add("rename over target", c.result);
	}
	return steps;
}

class replace_sync : public scratch_folder,
		     public testing::WithParamInterface<std::tuple<bool, successor>>
{};

TEST_P(replace_sync, successor_synced_renamed_then_folder_synced)
{
	const auto &[existing, kind] = GetParam();
	std::string why = tracing_unavailable();
	if (why.empty() && kind == successor::named)
		why = named_successor_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string target = existing ? "k.bin" : "new.bin";
	if (existing)
		old_file(dir, "k.bin", 0640);
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";
	// Every call is traced: the steps are picked out by what they act on.
	pid_t pid = start_traced(dir, {"-o", trace, "-s", "64"}, {"-o", target, "-k", new_hex}, err,
				 successor_setup(kind));
	int status = wait_for(pid);
	std::string message = read_file(err);
	if (status != 0 && read_file(trace).empty())
		GTEST_SKIP() << "strace cannot trace here: " << message;
	EXPECT_EQ(status, 0) << message;
	EXPECT_EQ(message, "");

	// No signal ends the run while a hidden name exists, which would
	// leave the name behind: signals are held from the successor's
	// creation and let in again once an unnamed one turns out unnamed.
	// From before the target is touched to the end of the run they are
	// held again, so that none ends a run whose key is half in place.
	// A new file is linked in under its own name at once.
	std::vector<std::string> expected = {"held: open unnamed",       "write successor",
					     "sync successor",           "held: link successor",
					     "held: rename over target", "held: sync folder"};
	if (!existing)
		expected.erase(
		    std::find(expected.begin(), expected.end(), "held: rename over target"));
	if (kind == successor::named)
		expected = {"held: open unnamed failed", "held: open named",
			    "held: write successor",     "held: sync successor",
			    "held: rename over target",  "held: sync folder"};
	EXPECT_EQ(durability_steps(read_trace(trace), target), expected);
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {target});
	EXPECT_EQ(read_file(path(target)), new_key);
}

INSTANTIATE_TEST_SUITE_P(targets, replace_sync,
			 testing::Combine(testing::Bool(),
					  testing::Values(successor::unnamed, successor::named)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param) ? "existing_file"
									    : "new_file") +
					"_" + successor_label(std::get<1>(info.param));
			 });

using replace_traced = scratch_folder;

// The folder's sync fails once the new key is in place: a message of its
// own, since the old file is gone and the new one may not survive a crash.
TEST_F(replace_traced, failed_folder_sync_has_its_own_message)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	for (const char *target : {"k.bin", "new.bin"}) {
		SCOPED_TRACE(target);
		old_file(dir, "k.bin", 0640);
		unlink(path("new.bin").c_str());
		// The successor's sync is the first, the folder's the second.
		int status = run_traced(
		    dir,
		    {"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
		    {"-o", target, "-k", new_hex}, capture.dir + "/err");
		EXPECT_EQ(status, 1);
		EXPECT_EQ(read_file(capture.dir + "/err"),
			  "Error - could not sync output file - " + std::string(target) + "\n");
		EXPECT_EQ(read_file(path(target)), new_key);
		auto names = list_folder(dir);
		names.erase(std::remove(names.begin(), names.end(), "new.bin"), names.end());
		EXPECT_EQ(names, std::vector<std::string> {"k.bin"});
	}
}

// A block device written in place is synced, as a regular file is.
TEST_F(replace_traced, block_device_is_synced)
{
	std::string why = tracing_unavailable();
	if (why.empty())
		why = devices_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string image = capture.dir + "/image";
	write_file(image, std::string(1 << 20, '\0'), 0600);
	FILE *losetup = popen(("losetup --find --show '" + image + "' 2> /dev/null").c_str(), "r");
	ASSERT_NE(losetup, nullptr);
	char device[64] = {};
	bool attached = fgets(device, sizeof device, losetup) != nullptr;
	pclose(losetup);
	if (!attached)
		GTEST_SKIP() << "no loop device can be set up here";
	std::string loop(device, strcspn(device, "\n"));
	struct stat st {};
	ASSERT_EQ(stat(loop.c_str(), &st), 0);
	// A node of its own in the scratch folder, so the trace names it.
	ASSERT_EQ(mknod(path("disk").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
	std::string trace = capture.dir + "/trace";
	int status =
	    run_traced(dir, {"-o", trace}, {"-o", "disk", "-k", new_hex}, capture.dir + "/err");
	EXPECT_EQ(status, 0) << read_file(capture.dir + "/err");
	std::string fd;
	bool synced = false;
	for (const auto &c : read_trace(trace)) {
		auto opened = opens(c);
		if (opened && opened->file == "\"disk\"" && c.result >= 0)
			fd = std::to_string(c.result);
		else if ((c.name == "fsync" || c.name == "fdatasync") && !fd.empty() &&
			 c.args == std::vector<std::string> {fd} && c.result == 0)
			synced = true;
	}
	EXPECT_FALSE(fd.empty()) << "the device was not opened";
	EXPECT_TRUE(synced) << "the device was not synced";
	std::string bytes = read_file(path("disk")).substr(0, new_key.size());
	EXPECT_EQ(bytes, new_key);
	EXPECT_EQ(system(("losetup -d " + loop).c_str()), 0);
}

// A signal that whoever started the run had blocked, and that is pending
// at its start, never arrives: it does not stop a run that must use a
// named successor.
TEST(replace_signals, blocked_pending_signal_at_start)
{
	char pattern[] = "/tmp/yrk_keygen_test.XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	std::string dir = pattern;
	std::string why = named_successor_unavailable(dir);
	if (!why.empty()) {
		rmdir(dir.c_str());
		GTEST_SKIP() << why;
	}
	old_file(dir, "k.bin", 0640);
	tool_result r = run_tool(dir, {"-o", "k.bin", "-k", new_hex}, [] {
		sigset_t usr1;
		sigemptyset(&usr1);
		sigaddset(&usr1, SIGUSR1);
		if (sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0 || raise(SIGUSR1) != 0)
			_exit(124);
		refuse_unnamed_files();
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir + "/k.bin"), new_key);
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
	EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A signal whose default is to be ignored, such as a terminal resize, comes
// while a named successor exists: the run goes on as if none had come.
TEST_F(replace_traced, harmless_signal_while_named)
{
	std::string why = tracing_unavailable();
	if (why.empty())
		why = named_successor_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	// A resize ignored by default, a hang-up the caller ignores (nohup).
	for (const char *injected :
	     {"inject=fsync:signal=SIGWINCH", "inject=fsync:signal=SIGHUP"}) {
		SCOPED_TRACE(injected);
		old_file(dir, "k.bin", 0640);
		int status = run_traced(dir, {"-o", "/dev/null", "-e", injected},
					{"-o", "k.bin", "-k", new_hex}, capture.dir + "/err", [] {
						signal(SIGHUP, SIG_IGN);
						refuse_unnamed_files();
					});
		EXPECT_EQ(status, 0);
		EXPECT_EQ(read_file(capture.dir + "/err"), "");
		EXPECT_EQ(read_file(path("k.bin")), new_key);
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
	}
}

// An I/O error while the old file's inode flags are read or given to the
// successor: the run fails and the old file stays exactly as it was, never
// written in place nor replaced without its flags.
TEST_F(replace_traced, failed_flags_fail_the_run)
{
	std::string why = tracing_unavailable();
	if (why.empty())
		why = attributes_unavailable(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	// Which of the run's ioctl calls are on inode flags: the first reads
	// the old file's, the second the successor's. Any other the C library
	// makes is counted, not failed.
	std::string trace = capture.dir + "/trace";
	old_file(dir, "k.bin", 0640);
	ASSERT_TRUE(set_no_dump(path("k.bin")));
	ASSERT_EQ(run_traced(dir, {"-o", trace, "-e", "trace=ioctl"},
			     {"-o", "k.bin", "-k", new_hex}, capture.dir + "/err"),
		  0);
	std::vector<std::string> injections;
	int count = 0;
	for (const auto &c : read_trace(trace)) {
		count++;
		if (starts(arg(c, 1), "FS_IOC_") && injections.size() < 2)
			injections.push_back("inject=ioctl:error=EIO:when=" +
					     std::to_string(count));
	}
	ASSERT_EQ(injections.size(), 2u) << "no two calls on inode flags in the trace";

	old_file(dir, "k.bin", 0640);
	ASSERT_TRUE(set_no_dump(path("k.bin")));
	auto before = snapshot(dir);
	for (const auto &injected : injections) {
		SCOPED_TRACE(injected);
		int status = run_traced(dir, {"-o", "/dev/null", "-e", injected},
					{"-o", "k.bin", "-k", new_hex}, capture.dir + "/err");
		EXPECT_EQ(status, 1);
		EXPECT_EQ(read_file(capture.dir + "/err"), cannot_write("k.bin"));
		EXPECT_EQ(snapshot(dir), before);
	}
}

// A termination that comes as the successor is put in place, with signals
// held: the run finishes, and its key file is in place and synced.
TEST_F(replace_traced, signal_as_the_key_file_is_put_in_place)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	for (successor kind : {successor::unnamed, successor::named}) {
		if (kind == successor::named && !named_successor_unavailable(dir).empty())
			continue;
		for (const char *target : {"k.bin", "new.bin"}) {
			SCOPED_TRACE(successor_label(kind) + " " + target);
			for (const auto &name : list_folder(dir))
				unlink(path(name).c_str());
			old_file(dir, "k.bin", 0640);
			// The unnamed one is linked, the named one renamed.
			const char *injected = kind == successor::unnamed
						   ? "inject=linkat:signal=SIGTERM"
						   : "inject=renameat,renameat2:signal=SIGTERM";
			int status = run_traced(dir, {"-o", "/dev/null", "-e", injected},
						{"-o", target, "-k", new_hex}, capture.dir + "/err",
						successor_setup(kind));
			EXPECT_EQ(status, 0);
			EXPECT_EQ(read_file(path(target)), new_key);
			auto names = list_folder(dir);
			names.erase(std::remove(names.begin(), names.end(), "new.bin"),
				    names.end());
			EXPECT_EQ(names, std::vector<std::string> {"k.bin"});
		}
	}
}

// A file written in place whose first write fails after its space was
// reserved keeps its old bytes and its old length.
TEST_F(replace_traced, failed_write_in_place_keeps_the_old_file)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	old_file(dir, "k.bin", 0640);
	ASSERT_EQ(link(path("k.bin").c_str(), path("other.bin").c_str()), 0);
	auto before = snapshot(dir);
	int status = run_traced(dir, {"-o", "/dev/null", "-e", "inject=pwrite64:error=EIO"},
				{"-o", "k.bin", "-l", "2048"}, capture.dir + "/err");
	EXPECT_EQ(status, 1);
	EXPECT_EQ(read_file(capture.dir + "/err"), cannot_write("k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

// Where a FIFO stands: its name in the scratch folder, after prepare made
// the folders around it.
struct fifo_case {
	const char *name;
	void (*prepare)(const std::string &d);
	std::string fifo;
};

void PrintTo(const fifo_case &c, std::ostream *os)
{
	*os << c.name;
}

// A FIFO another user planted, their reader waiting on it: the run is
// refused and the reader gets nothing.
const fifo_case planted_fifo_cases[] = {
    {"in_sticky_folder", [](const std::string &d) { folder_mode(d, 01777); }, "k.bin"},
    {"in_their_folder_in_sticky_folder",
     [](const std::string &d) {
	     folder_mode(d, 01777);
	     make_folder(d, "work", 0755);
	     give(d, "work", second_user, second_group);
     },
     "work/k.bin"},
};

class planted_fifo : public scratch_folder, public testing::WithParamInterface<fifo_case>
{};

TEST_P(planted_fifo, reader_gets_nothing)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user plants the FIFO";
	const fifo_case &c = GetParam();
	c.prepare(dir);
	if (HasFatalFailure())
		return;
	std::string fifo = path(c.fifo);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
	ASSERT_EQ(chown(fifo.c_str(), second_user, second_group), 0);
	int go[2], got[2];
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(got, O_CLOEXEC), 0);
	pid_t reader = fork();
	if (reader == 0) {
		become_second_user();
		int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		char byte = 0;
		// Open and waiting; then, once the run is over, what came.
		if (fd < 0 || write(got[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
			_exit(124);
		char bytes[4096];
		ssize_t n = read(fd, bytes, sizeof bytes);
		std::string report = std::to_string(n > 0 ? n : 0);
		_exit(write(got[1], report.data(), report.size()) > 0 ? 0 : 124);
	}
	ASSERT_GT(reader, 0);
	close(go[0]);
	close(got[1]);
	char ready = 0;
	ASSERT_EQ(read(got[0], &ready, 1), 1);
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", c.fifo, "-k", new_hex});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open(c.fifo));
	ASSERT_EQ(write(go[1], "g", 1), 1);
	close(go[1]);
	char report[32] = {};
	ssize_t n = read(got[0], report, sizeof report - 1);
	close(got[0]);
	EXPECT_EQ(wait_for(reader), 0);
	EXPECT_EQ(std::string(report, n > 0 ? static_cast<size_t>(n) : 0), "0")
	    << "the planted FIFO's reader got key bytes";
	EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(places, planted_fifo, testing::ValuesIn(planted_fifo_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A FIFO that nobody reads, where another user could have put it: root's
// run gets the open message at once instead of waiting for ever. Root's own
// FIFO is not waited on either in a folder where others may swap it.
const fifo_case unread_fifo_cases[] = {
    {"other_users_in_their_folder",
     [](const std::string &d) {
	     make_folder(d, "svc", 0755);
	     give(d, "svc", second_user, second_group);
	     ASSERT_EQ(mkfifo(in(d, "svc/key.bin").c_str(), 0600), 0);
	     give(d, "svc/key.bin", second_user, second_group);
     },
     "svc/key.bin"},
    {"own_in_folder_others_may_write",
     [](const std::string &d) {
	     make_folder(d, "drop", 0777);
	     ASSERT_EQ(mkfifo(in(d, "drop/key.bin").c_str(), 0600), 0);
     },
     "drop/key.bin"},
};

class unread_fifo : public scratch_folder, public testing::WithParamInterface<fifo_case>
{};

TEST_P(unread_fifo, refused_at_once)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user makes the FIFO or folder";
	const fifo_case &c = GetParam();
	folder_mode(dir, 0755);
	c.prepare(dir);
	if (HasFatalFailure())
		return;
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", c.fifo, "-k", new_hex}, [] { alarm(10); });
	EXPECT_EQ(r.status, 1) << "128 + " << SIGALRM << " is a run still waiting";
	EXPECT_EQ(r.err, cannot_open(c.fifo));
	EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(places, unread_fifo, testing::ValuesIn(unread_fifo_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// In a folder others may write without the sticky bit, another user swaps
// their own file in for the successor's hidden name before it is renamed
// over the key file: it does not go in place, and the run fails.
TEST_F(replace_concurrent, hidden_name_swapped_before_the_rename)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	folder_mode(dir, 0777);
	old_file(dir, "k.bin", 0600);
	write_file(path("theirs"), "64:chosen!", 0644);
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string err = capture.dir + "/err";
	// The hidden name's link returns a second late: time to swap it.
	pid_t pid =
	    start_traced(dir, {"-o", "/dev/null", "-e", "inject=linkat:delay_exit=1000000:when=1"},
			 {"-o", "k.bin", "-k", new_hex}, err);
	std::string hidden;
	for (int tries = 0; tries < 200 && hidden.empty(); tries++) {
		for (const auto &name : list_folder(dir))
			if (is_successor_name(name))
				hidden = name;
		if (hidden.empty())
			usleep(5000);
	}
	ASSERT_FALSE(hidden.empty()) << "no hidden name appeared";
	ASSERT_EQ(rename(path("theirs").c_str(), path(hidden).c_str()), 0);
	EXPECT_EQ(wait_for(pid), 1);
	EXPECT_EQ(read_file(err), cannot_write("k.bin"));
	EXPECT_EQ(read_file(path("k.bin")), old_key);
	for (const auto &name : list_folder(dir))
		EXPECT_FALSE(is_successor_name(name)) << name << " left behind";
}

// Another user swaps a FIFO nobody reads in for the file the run looked
// at, in a folder all may write: the run does not wait on it.
TEST_F(replace_concurrent, fifo_swapped_in_after_the_look)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user makes the FIFO";
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";
	const std::vector<std::string> args = {"-o", "k.bin", "-k", new_hex};
	folder_mode(dir, 0777);
	old_file(dir, "k.bin", 0600);
	// Which call looks at the target, by whichever name the C library
	// gives it, and how many of that name come first.
	ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
	std::string call;
	int index = 0;
	std::map<std::string, int> seen;
	for (const auto &c : read_trace(trace)) {
		int nth = ++seen[c.name];
		auto opened = opens(c);
		if (opened && opened->file == "\"k.bin\"" &&
		    opened->flags.find("O_PATH") != std::string::npos) {
			call = c.name;
			index = nth;
			break;
		}
	}
	ASSERT_GT(index, 0) << "no look at the target in the trace";

	old_file(dir, "k.bin", 0600);
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
	give(dir, "fifo", second_user, second_group);
	// That look returns a second late: time to swap the FIFO in.
	pid_t pid =
	    start_traced(dir,
			 {"-o", "/dev/null", "-e",
			  "inject=" + call + ":delay_exit=1000000:when=" + std::to_string(index)},
			 args, err, [] { setpgid(0, 0); });
	usleep(300000);
	ASSERT_EQ(rename(path("fifo").c_str(), path("k.bin").c_str()), 0);
	// A run still waiting after 15 seconds is killed, with its tracer.
	int status = -1;
	pid_t ended = 0;
	for (int tenth = 0; tenth < 150 && ended == 0; tenth++) {
		ended = waitpid(pid, &status, WNOHANG);
		if (ended == 0)
			usleep(100000);
	}
	if (ended == 0) {
		kill(-pid, SIGKILL);
		wait_for(pid);
		FAIL() << "the run waits on the FIFO";
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read_file(err);
	EXPECT_EQ(read_file(err), cannot_open("k.bin"));
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
}

// Another user's process flips a link in a sticky folder between places
// of their choosing while root runs the tool at it, over and over: no run
// writes anything, and nothing appears where the link points.
TEST_F(replace_concurrent, link_flipped_by_another_user)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user flips the link";
	folder_mode(dir, 0755);
	make_folder(dir, "tmp", 01777);
	make_folder(dir, "theirs", 0777);
	give(dir, "theirs", second_user, second_group);
	old_file(dir, "mine.bin", 0600);
	pid_t flipper = fork();
	if (flipper == 0) {
		become_second_user();
		if (chdir(path("tmp").c_str()) != 0)
			_exit(124);
		const char *places[] = {"../theirs/k.bin", "../mine.bin", "../theirs/other/k.bin",
					"/proc/self/cwd/../theirs/k.bin"};
		for (unsigned i = 0;; i++) {
			if (symlink(places[i % 4], ".next") != 0 || rename(".next", "k.bin") != 0)
				_exit(124);
		}
	}
	ASSERT_GT(flipper, 0);
	while (access(path("tmp/k.bin").c_str(), F_OK) != 0 && errno == ENOENT &&
	       facts(path("tmp/k.bin")).ino == 0)
		usleep(1000);
	entry_facts mine = facts(path("mine.bin"));
	int written = 0;
	for (int run = 0; run < 100; run++) {
		tool_result r = run_tool(dir, {"-o", "tmp/k.bin", "-k", new_hex});
		if (r.status != 1 || r.err != cannot_open("tmp/k.bin")) {
			written++;
			ADD_FAILURE() << "run " << run << ": status " << r.status << ", " << r.err;
		}
		if (written > 3)
			break;
	}
	kill(flipper, SIGKILL);
	EXPECT_EQ(wait_for(flipper), 128 + SIGKILL) << "the link stopped flipping";
	EXPECT_EQ(list_folder(path("theirs")), std::vector<std::string> {});
	EXPECT_EQ(facts(path("mine.bin")), mine);
	for (const auto &name : list_folder(path("tmp")))
		EXPECT_EQ(facts(path("tmp/" + name)).uid, second_user) << name;
}

// A full disk, loop-mounted, under key files that the run cannot simply
// rename over in a naive way: one with a user attribute, a hard-linked one,
// one the tool made in a folder with a default access control list, and a
// link too long to join to its folder. Each run fails and changes nothing.
class replace_full_disk : public private_mounts, public testing::WithParamInterface<std::string>
{};

TEST_P(replace_full_disk, old_key_files_survive)
{
	const std::string type = GetParam();
	std::string why = enter_private_mounts();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	if (type == "tmpfs") {
		ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0)
		    << strerror(errno);
	} else {
		if (system(("command -v mkfs." + type + " > /dev/null 2>&1").c_str()) != 0)
			GTEST_SKIP() << "mkfs." << type << " is not installed";
		// The smallest sizes the tools accept, sparse.
		std::string size = type == "xfs" ? "300M" : type == "btrfs" ? "128M" : "16M";
		std::string image = capture.dir + "/image";
		std::string make = "truncate -s " + size + " '" + image + "' && mkfs." + type +
				   (type == "ext4" ? " -q -m 0 " : " -q ") + "'" + image +
				   "' > /dev/null 2>&1";
		ASSERT_EQ(system(make.c_str()), 0) << make;
		if (system(("mount -o loop '" + image + "' '" + dir + "' 2> /dev/null").c_str()) !=
		    0)
			GTEST_SKIP() << "a loop device cannot be mounted here";
		ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
	}
	if (!attributes_unavailable(dir).empty() || !acls_unavailable(dir).empty())
		GTEST_SKIP() << type << " keeps no user attributes or access control lists here";

	old_file(dir, "attr.bin", 0640);
	ASSERT_EQ(setxattr(path("attr.bin").c_str(), "user.note", "x", 1, 0), 0);
	old_file(dir, "linked.bin", 0640);
	ASSERT_EQ(link(path("linked.bin").c_str(), path("other.bin").c_str()), 0);
	make_folder(dir, "sub", 0755);
	ASSERT_EQ(system(("setfacl -d -m u:65534:r '" + path("sub") + "'").c_str()), 0);
	ASSERT_EQ(run_tool(dir, {"-o", "sub/k.bin"}).status, 0);
	make_link(dir, repeated("./", 500) + "new.bin", "link");

	// Claimed in ever smaller pieces, then written to the last byte.
	int filler = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(filler, 0);
	off_t end = 0;
	for (off_t size = off_t {1} << 30; size >= 65536; size /= 2)
		while (fallocate(filler, 0, end, size) == 0)
			end += size;
	struct stat st {};
	ASSERT_EQ(fstat(filler, &st), 0);
	std::string chunk(65536, 'f');
	ASSERT_EQ(lseek(filler, st.st_size, SEEK_SET), st.st_size);
	for (size_t size = chunk.size(); size >= 512; size /= 2)
		while (write(filler, chunk.data(), size) == static_cast<ssize_t>(size)) {
		}
	fsync(filler);
	close(filler);

	auto before = snapshot(dir);
	const std::string long_path = repeated("./", 1600) + "link";
	for (const std::string &target : {std::string("attr.bin"), std::string("linked.bin"),
					  std::string("sub/k.bin"), long_path}) {
		SCOPED_TRACE(target.substr(0, 20));
		tool_result r = run_tool(dir, {"-o", target, "-l", "8388608"});
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.err == cannot_write(target) || r.err == cannot_open(target)) << r.err;
		EXPECT_EQ(snapshot(dir), before);
	}
}

INSTANTIATE_TEST_SUITE_P(filesystems, replace_full_disk,
			 testing::Values("tmpfs", "ext4", "xfs", "btrfs"),
			 [](const auto &info) { return info.param; });

// Another run replaces the target after this run opened it but before it
// looked at what it opened: whether the old file is left with no name or
// with other names (written in place), this run starts over on the new
// file and never writes into the old one.
TEST_F(replace_concurrent, target_replaced_between_open_and_look)
{
	std::string why = tracing_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";
	const std::vector<std::string> args = {"-o", "k.bin", "-k", new_hex};
	for (int links : {1, 3}) {
		SCOPED_TRACE(std::to_string(links) + " links");
		auto prepare = [&] {
			for (const auto &name : list_folder(dir))
				unlink(path(name).c_str());
			old_file(dir, "k.bin", 0640);
			for (int i = 1; i < links; i++)
				ASSERT_EQ(link(path("k.bin").c_str(),
					       path("other" + std::to_string(i)).c_str()),
					  0);
		};
		// Which call opens the target for writing, by whichever name
		// the C library gives it, and how many of that name come first.
		prepare();
		ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
		std::string call;
		int index = 0;
		std::map<std::string, int> seen;
		for (const auto &c : read_trace(trace)) {
			int nth = ++seen[c.name];
			auto opened = opens(c);
			if (opened && opened->file == "\"k.bin\"" &&
			    opened->flags.find("O_WRONLY") != std::string::npos) {
				call = c.name;
				index = nth;
				break;
			}
		}
		ASSERT_FALSE(call.empty()) << "no open of the target in the trace";

		prepare();
		int reader = open(path("k.bin").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		// That open returns a second late: time to replace the file.
		pid_t pid = start_traced(
		    dir,
		    {"-o", "/dev/null", "-e",
		     "inject=" + call + ":delay_exit=1000000:when=" + std::to_string(index)},
		    args, err);
		usleep(300000);
		write_file(path("new.tmp"), "64:otherkey", 0640);
		ASSERT_EQ(rename(path("new.tmp").c_str(), path("k.bin").c_str()), 0);
		EXPECT_EQ(wait_for(pid), 0) << read_file(err);

		EXPECT_EQ(read_file(path("k.bin")), new_key);
		char held[64] = {};
		ssize_t got = pread(reader, held, sizeof held, 0);
		close(reader);
		EXPECT_EQ(std::string(held, got > 0 ? static_cast<size_t>(got) : 0), old_key)
		    << "the run wrote into a file no longer at the path";
		for (int i = 1; i < links; i++)
			EXPECT_EQ(read_file(path("other" + std::to_string(i))), old_key);
	}
}

// Root's key in a team folder on ext4, which gives a freed inode number to
// the next new file at once. While root's run is held at the open of the
// file it checked, a member removes it and makes their own file at its
// name, over and over until theirs has the old number: the entry the run
// checked stays pinned until the target is open, so the number never comes
// back, and the member's file never gets the key.
using replace_pinned = private_mounts;

TEST_F(replace_pinned, member_swaps_the_checked_file_before_the_open)
{
	std::string why = tracing_unavailable();
	if (why.empty())
		why = enter_private_mounts();
	if (!why.empty())
		GTEST_SKIP() << why;
	if (system("command -v mkfs.ext4 > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "mkfs.ext4 is not installed";
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string image = capture.dir + "/image";
	ASSERT_EQ(system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q '" + image +
			  "' > /dev/null 2>&1")
			     .c_str()),
		  0);
	if (system(("mount -o loop '" + image + "' '" + dir + "' 2> /dev/null").c_str()) != 0)
		GTEST_SKIP() << "a loop device cannot be mounted here";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(dir, "team", 02775);
	give(dir, "team", 0, team);
	const std::string key = path("team/k.bin");
	const std::vector<std::string> args = {"-o", "team/k.bin", "-k", new_hex};
	std::string trace = capture.dir + "/trace";
	std::string err = capture.dir + "/err";

	// Which call opens the target for writing, and how many of its name
	// come first.
	old_file(dir, "team/k.bin", 0600);
	ASSERT_EQ(run_traced(dir, {"-o", trace}, args, err), 0);
	std::string call;
	int index = 0;
	std::map<std::string, int> seen;
	for (const auto &c : read_trace(trace)) {
		int nth = ++seen[c.name];
		auto opened = opens(c);
		if (opened && opened->file == "\"k.bin\"" &&
		    opened->flags.find("O_WRONLY") != std::string::npos) {
			call = c.name;
			index = nth;
			break;
		}
	}
	ASSERT_FALSE(call.empty()) << "no open of the target in the trace";

	// Made anew, it has the lowest free number, as the member's will.
	ASSERT_EQ(unlink(key.c_str()), 0);
	old_file(dir, "team/k.bin", 0600);
	ino_t checked = facts(key).ino;
	// That open starts a second late: time for the member's loop.
	pid_t pid =
	    start_traced(dir,
			 {"-o", "/dev/null", "-e",
			  "inject=" + call + ":delay_enter=1000000:when=" + std::to_string(index)},
			 args, err);
	usleep(300000);
	bool reused = as_user(member, [&] {
		for (int tries = 0; tries < 50; tries++) {
			if (unlink(key.c_str()) != 0)
				return false;
			int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			struct stat st {};
			bool mine = fd >= 0 && fchmod(fd, 0644) == 0 && fstat(fd, &st) == 0;
			if (fd >= 0)
				close(fd);
			if (!mine)
				return false;
			if (st.st_ino == checked)
				return true;
		}
		return false;
	});
	EXPECT_FALSE(reused) << "the checked file's number was given to the member's file";
	EXPECT_EQ(wait_for(pid), 1);
	EXPECT_EQ(read_file(err), cannot_open("team/k.bin"));
	entry_facts theirs = facts(key);
	EXPECT_EQ(theirs.uid, member);
	EXPECT_EQ(theirs.bytes, "") << "the member's file got the key";
	EXPECT_EQ(list_folder(path("team")), std::vector<std::string> {"k.bin"});
}

// Makes every link of a descriptor by itself (linkat with AT_EMPTY_PATH)
// fail in this process and the programs it runs, as it does for a process
// the kernel does not let link a descriptor.
void refuse_descriptor_links()
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
	    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOENT & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

using replace_planted_proc = private_mounts;

// A /proc that is not the kernel's, as a chroot or container may have,
// whose entries for the run's descriptors lead to another user's file:
// symbolic links, a /proc/self that is a link to a planted folder, or hard
// links. A new key file is never made another name of that file. A run
// that may link its unnamed file by the descriptor needs no /proc; one
// that may not refuses such a /proc and makes its file under a hidden name
// instead.
TEST_F(replace_planted_proc, new_key_file_is_never_another_users_file)
{
	std::string why = enter_private_mounts();
	// A sanitized build's runtime reads the kernel's /proc as the tool
	// starts and ends: under a planted one it reports and fails on its own.
	if (why.empty() && built_with_address_sanitizer())
		why = "the sanitizer's runtime needs the kernel's /proc";
	if (why.empty() && (wrapped() || filter_arch == 0))
		why = "descriptor links cannot be refused by a system call filter here";
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(mount("planted", "/proc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
	ASSERT_EQ(mkdir("/proc/keys", 0755), 0);
	const std::string secret = "nobody's own secret\n";
	// The other user's file beside the key file, and one on the planted
	// /proc itself, which a hard link can reach.
	const std::string victims[] = {path("nobodys.txt"), "/proc/nobodys.txt"};
	for (const auto &victim : victims) {
		write_file(victim, secret, 0600);
		ASSERT_EQ(chown(victim.c_str(), second_user, second_group), 0);
	}
	// Planted entries for more descriptors than a run opens.
	auto plant = [](const std::string &folder, const std::string &victim, bool hard) {
		ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((folder + "/fd").c_str(), 0755), 0);
		for (int fd = 0; fd < 64; fd++) {
			std::string entry = folder + "/fd/" + std::to_string(fd);
			ASSERT_EQ(hard ? link(victim.c_str(), entry.c_str())
				       : symlink(victim.c_str(), entry.c_str()),
				  0)
			    << entry;
		}
	};
	struct layout {
		const char *name;
		std::string victim;
		std::string output;
		std::function<void()> prepare;
	};
	const layout layouts[] = {
	    {"fd_entries_are_symbolic_links", victims[0], path("new.bin"),
	     [&] { plant("/proc/self", victims[0], false); }},
	    {"self_is_a_link_to_a_planted_folder", victims[0], path("new.bin"),
	     [&] {
		     plant("/proc/planted", victims[0], false);
		     ASSERT_EQ(symlink("/proc/planted", "/proc/self"), 0);
	     }},
	    {"fd_entries_are_hard_links", victims[1], "/proc/keys/new.bin",
	     [&] { plant("/proc/self", victims[1], true); }},
	};
	for (const auto &l : layouts) {
		for (bool descriptor_links : {true, false}) {
			SCOPED_TRACE(std::string(l.name) +
				     (descriptor_links ? "" : ", descriptor links refused"));
			ASSERT_EQ(system("rm -rf /proc/self /proc/planted"), 0);
			l.prepare();
			if (HasFatalFailure())
				return;
			std::string folder = l.output.substr(0, l.output.rfind('/'));
			auto before = facts(l.victim);
			auto names = list_folder(folder);
			tool_result r = run_tool(dir, {"-o", l.output, "-k", new_hex}, [&] {
				if (!descriptor_links)
					refuse_descriptor_links();
			});
			auto after = facts(l.victim);
			EXPECT_EQ(after, before) << "the other user's file changed";
			EXPECT_EQ(after.links, before.links) << "a name was linked to it";
			EXPECT_EQ(read_file(l.victim), secret);
			// Whether or not it may link a descriptor, the run writes a
			// new file of its own: one that may not goes through a
			// hidden name, as where unnamed files are missing.
			struct stat written {};
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.err, "");
			ASSERT_EQ(lstat(l.output.c_str(), &written), 0);
			EXPECT_NE(written.st_ino, after.ino);
			EXPECT_EQ(written.st_nlink, 1u);
			EXPECT_EQ(written.st_mode & 07777, 0600u);
			EXPECT_EQ(read_file(l.output), new_key);
			names.push_back("new.bin");
			std::sort(names.begin(), names.end());
			EXPECT_EQ(list_folder(folder), names) << "something left at a new path";
			unlink(l.output.c_str());
		}
	}
}

} // namespace
