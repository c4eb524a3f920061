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

#include "target_setup.h"
#include "trace_reader.h"

namespace
{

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

} // namespace
