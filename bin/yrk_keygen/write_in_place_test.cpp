// Writing in place: streams named as the target, a block device synced, a
// hard-linked file interrupted at any moment or failing to be written.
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
#include "folder_facts.h"
#include "capture_folder.h"
#include "filesystem_probes.h"
#include "traced_run.h"

namespace
{

// Streams named as the target are written as they are, at their position.
using in_place_stream = scratch_folder;
// Runs read from a trace.
using in_place_traced = scratch_folder;

TEST_F(in_place_stream, fifo_gets_the_key_file)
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
TEST_F(in_place_stream, descriptor_by_its_proc_name)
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
	EXPECT_EQ(read_and_close(gone), new_key);
	EXPECT_EQ(list_folder(dir), std::vector<std::string> {});
}

// A folder named through a descriptor link in /proc is the folder the
// descriptor is open on, never a folder named like the link's text.
TEST_F(in_place_stream, folder_by_its_proc_name)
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
TEST_F(in_place_stream, non_blocking_pipe)
{
	int pipe_ends[2];
	ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
	int writer = pipe_ends[1];
	pid_t pid = start(dir, tool_words({"-o", "/dev/stdout", "-l", "8000000"}), "", [writer] {
		if (dup2(writer, 1) != 1)
			_exit(124);
	});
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
TEST_F(in_place_stream, dev_null_by_descriptor_with_standard_output_closed)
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
TEST_F(in_place_stream, standard_output_file)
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

// Two runs write one hard-linked key file in place, under each of its
// names: the second comes while the first has written its key file and is
// about to cut the file to length. The file ends as one run's key file,
// whole, never the second's key followed by the rest of the first's.
TEST_F(in_place_traced, concurrent_runs_in_place_do_not_mix)
{
	if (std::string why = why_not_traced(); !why.empty())
		GTEST_SKIP() << why;
	write_file(path("k.bin"), key_file(repeated_hex(0x5a, 4096)), 0640);
	ASSERT_EQ(link(path("k.bin").c_str(), path("k2.bin").c_str()), 0);
	pid_t first =
	    start_traced(dir, {"-o", "/dev/null", "-e", "inject=ftruncate:delay_enter=1000000"},
			 {"-o", "k.bin", "-l", "65536"}, "");
	ASSERT_GT(first, 0);
	ASSERT_TRUE(wait_in_call(first, SYS_ftruncate)) << "the first run never cut its file";
	tool_result second = run_tool(dir, {"-o", "k2.bin", "-l", "8"});
	EXPECT_EQ(wait_for(first), 0);
	EXPECT_EQ(second.status, 0);
	std::string bytes = read_file(path("k.bin"));
	bool long_key = bytes.size() == 6 + 8192 && bytes.substr(0, 6) == "65536:";
	bool short_key = bytes.size() == 3 && bytes.substr(0, 2) == "8:";
	EXPECT_TRUE(long_key || short_key)
	    << bytes.size() << " bytes, beginning " << bytes.substr(0, 8);
}

// A block device written in place is synced, as a regular file is.
TEST_F(in_place_traced, block_device_is_synced)
{
	SKIP_UNLESS_TRACED(capture, [&] { return devices_unavailable(dir); });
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

// A file written in place whose first write fails after its space was
// reserved keeps its old bytes and its old length.
TEST_F(in_place_traced, failed_write_in_place_keeps_the_old_file)
{
	SKIP_UNLESS_TRACED(capture);
	old_file(dir, "k.bin", 0640);
	ASSERT_EQ(link(path("k.bin").c_str(), path("other.bin").c_str()), 0);
	auto before = snapshot(dir);
	int status = run_traced(dir, {"-o", "/dev/null", "-e", "inject=pwrite64:error=EIO"},
				{"-o", "k.bin", "-l", "2048"}, capture.dir + "/err");
	EXPECT_EQ(status, 1);
	EXPECT_EQ(read_file(capture.dir + "/err"), cannot_write("k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

} // namespace
