// What goes with the old inode: a failure to carry it fails the run and
// leaves the old file as it was.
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

#include <linux/capability.h>

#include "target_setup.h"
#include "trace_reader.h"
#include "folder_facts.h"
#include "capture_folder.h"
#include "filesystem_probes.h"
#include "traced_run.h"

namespace
{

// Runs read from a trace.
using carry_traced = scratch_folder;

// An I/O error while the old file's inode flags are read or given to the
// successor: the run fails and the old file stays exactly as it was, never
// written in place nor replaced without its flags.
TEST_F(carry_traced, failed_flags_fail_the_run)
{
	SKIP_UNLESS_TRACED(capture, [&] { return attributes_unavailable(dir); });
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

// A step that sets who may read the new file fails: the key's bytes went
// into no file at all, the old file stays as it was, and the run fails.
// Each sets who may read it: the old file's access list carried, the
// folder's default entries taken off a file that had none, the old mode,
// and the default entries taken off a new private file in a team folder.
struct access_case {
	const char *name;
	void (*prepare)(const std::string &d); // the target is "k.bin" or "team/k.bin"
	const char *output;
	const char *step; // the call failed, the first time it is made
};

void PrintTo(const access_case &c, std::ostream *os)
{
	*os << c.name;
}

void member_may_read_new_files(const std::string &folder)
{
	ASSERT_EQ(
	    system(("setfacl -d -m u:" + std::to_string(member) + ":r '" + folder + "'").c_str()),
	    0);
}

const access_case access_cases[] = {
    {"old_files_list_carried",
     [](const std::string &d) {
	     old_file(d, "k.bin", 0640);
	     ASSERT_EQ(
		 system(("setfacl -m u:" + std::to_string(member) + ":r '" + in(d, "k.bin") + "'")
			    .c_str()),
		 0);
     },
     "k.bin", "fsetxattr"},
    {"default_entries_taken_off",
     [](const std::string &d) {
	     old_file(d, "k.bin", 0600);
	     member_may_read_new_files(d);
     },
     "k.bin", "fremovexattr"},
    {"old_mode_given", [](const std::string &d) { old_file(d, "k.bin", 0640); }, "k.bin", "fchmod"},
    {"new_private_file_in_team_folder",
     [](const std::string &d) {
	     make_folder(d, "team", 02775);
	     give(d, "team", 0, team);
	     member_may_read_new_files(in(d, "team"));
     },
     "team/k.bin", "fremovexattr"},
};

class access_settled : public scratch_folder, public testing::WithParamInterface<access_case>
{};

TEST_P(access_settled, before_the_first_byte)
{
	const access_case &c = GetParam();
	SKIP_UNLESS_TRACED(capture, [&] { return acls_unavailable(dir); });
	folder_mode(dir, 0755);
	c.prepare(dir);
	if (HasFatalFailure())
		return;
	auto before = snapshot(dir);
	std::string trace = capture.dir + "/trace";
	std::string step = c.step;
	int status = run_traced(dir,
				{"-o", trace, "-e", "trace=write,pwrite64,writev," + step, "-e",
				 "inject=" + step + ":error=EIO:when=1"},
				{"-o", c.output, "-k", new_hex}, capture.dir + "/err");
	EXPECT_EQ(status, 1);
	EXPECT_EQ(read_file(capture.dir + "/err"), cannot_write(c.output));
	EXPECT_EQ(snapshot(dir), before);
	// The run's only writes are its message, on standard error.
	bool failed = false;
	for (const auto &call : read_trace(trace)) {
		if (call.name == step)
			failed = true;
		else
			EXPECT_EQ(arg(call, 0), "2") << call.name << " of the key before " << step;
	}
	EXPECT_TRUE(failed) << "the run made no " << step;
}

INSTANTIATE_TEST_SUITE_P(steps, access_settled, testing::ValuesIn(access_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A write takes set-ID bits (from a user who may not keep them) and file
// capabilities off a file: a replaced file that had them has them again.
TEST_F(carry_traced, what_a_write_takes_is_given_back)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: file capabilities and a second user's file";
	folder_mode(dir, 0755);
	old_file(dir, "caps.bin", 0750);
	vfs_cap_data caps {};
	caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	caps.data[0].permitted = 1U << CAP_NET_RAW;
	if (setxattr(path("caps.bin").c_str(), "security.capability", &caps, sizeof caps, 0) != 0)
		GTEST_SKIP() << "the filesystem keeps no file capabilities";
	make_folder(dir, "own", 0755);
	to_runner(dir, "own");
	old_file(dir, "own/setid.bin", 06740);
	to_runner(dir, "own/setid.bin");
	ASSERT_EQ(chmod(path("own/setid.bin").c_str(), 06740), 0);
	// With its group's execute bit, a write takes the set-group-ID bit too.
	old_file(dir, "own/setgid.bin", 02750);
	to_runner(dir, "own/setgid.bin");
	ASSERT_EQ(chmod(path("own/setgid.bin").c_str(), 02750), 0);
	auto before = snapshot(dir);

	EXPECT_EQ(run_tool(dir, {"-o", "caps.bin", "-k", new_hex}).status, 0);
	for (const char *name : {"own/setid.bin", "own/setgid.bin"})
		EXPECT_EQ(run_tool(dir, {"-o", name, "-k", new_hex}, become_second_user).status, 0);
	auto after = snapshot(dir);
	for (const char *name : {"caps.bin", "own/setid.bin", "own/setgid.bin"}) {
		SCOPED_TRACE(name);
		entry_facts expected = before[name];
		EXPECT_NE(after[name].ino, expected.ino) << "written in place";
		expected.ino = after[name].ino;
		expected.bytes = new_key;
		EXPECT_EQ(after[name], expected);
	}
}

} // namespace
