// Replacing: a successor written beside the target, synced and put in place,
// or nothing changed. Proved on real filesystems: a full filesystem, a file
// size limit, runs at the same time, runs killed at random moments, an
// append-only folder, a planted /proc, and the order of the system calls.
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
#include "private_mounts.h"
#include "folder_facts.h"
#include "syscall_filter.h"
#include "successor_kinds.h"
#include "capture_folder.h"
#include "filesystem_probes.h"
#include "traced_run.h"

namespace
{

// Runs at the same time as others, and runs read from a trace.
using replace_concurrent = scratch_folder;
using replace_traced = scratch_folder;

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
// the old one, which a reader may still hold. The new file is taken as it
// is: its mode, and another name of it, which gets the key too.
struct incoming_case {
	const char *name;
	mode_t old_mode;
	mode_t mode;      // the file renamed over the target
	bool second_name; // it has another name, other.link
};

const incoming_case incoming_cases[] = {
    {"same_mode", 0640, 0640, false},
    {"private_file_with_second_name", 0644, 0600, true},
};

void PrintTo(const incoming_case &c, std::ostream *os)
{
	*os << c.name;
}

class target_replaced : public scratch_folder, public testing::WithParamInterface<incoming_case>
{};

TEST_P(target_replaced, under_the_run)
{
	const incoming_case &c = GetParam();
	if (std::string why = why_not_traced(); !why.empty())
		GTEST_SKIP() << why;
	old_file(dir, "k.bin", c.old_mode);
	int reader = open(path("k.bin").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	// The run's first look at the attributes of the file it opened is
	// held back for a second, long enough to replace the file under it.
	pid_t pid = start_traced(
	    dir, {"-o", "/dev/null", "-e", "inject=flistxattr:delay_exit=1000000:when=1"},
	    {"-o", "k.bin", "-k", new_hex}, "");
	ASSERT_TRUE(wait_in_call(pid, SYS_flistxattr)) << "the run never looked at the attributes";
	write_file(path("other.bin"), "64:otherkey", c.mode);
	if (c.second_name) {
		ASSERT_EQ(link(path("other.bin").c_str(), path("other.link").c_str()), 0);
	}
	ASSERT_EQ(rename(path("other.bin").c_str(), path("k.bin").c_str()), 0);
	EXPECT_EQ(wait_for(pid), 0);

	EXPECT_EQ(read_file(path("k.bin")), new_key);
	EXPECT_EQ(read_and_close(reader), old_key)
	    << "the run wrote into a file no longer at the path";
	struct stat st {};
	ASSERT_EQ(stat(path("k.bin").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, c.mode) << "the old file's mode";
	if (c.second_name) {
		EXPECT_EQ(list_folder(dir), (std::vector<std::string> {"k.bin", "other.link"}));
		EXPECT_EQ(read_file(path("other.link")), new_key) << "the other name kept its key";
	} else {
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
	}
}

INSTANTIATE_TEST_SUITE_P(replace_concurrent, target_replaced, testing::ValuesIn(incoming_cases),
			 [](const auto &info) { return std::string(info.param.name); });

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

// A hidden successor name of target: "." target "." and sixteen hex digits.
bool is_successor_name(const std::string &name, const std::string &target = "k.bin")
{
	std::string prefix = "." + target + ".";
	return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
	       name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// The first hidden successor name of target to appear in folder, watched
// for up to ten seconds; "" when none does.
std::string hidden_name_appearing(const std::string &folder, const std::string &target = "k.bin")
{
	for (int tries = 0; tries < 2000; tries++) {
		for (const auto &name : list_folder(folder))
			if (is_successor_name(name, target))
				return name;
		usleep(5000);
	}
	return "";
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
	bool named = kind == successor::named;
	SKIP_UNLESS_TRACED(capture, [&] { return named ? named_successor_unavailable(dir) : ""; });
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

// The successor's sync fails: the key may not be on the disk, so it is not
// put in place, and the old key stays whole.
TEST_F(replace_traced, failed_successor_sync_leaves_the_old_key)
{
	SKIP_UNLESS_TRACED(capture);
	for (const char *target : {"k.bin", "new.bin"}) {
		SCOPED_TRACE(target);
		old_file(dir, "k.bin", 0640);
		auto before = snapshot(dir);
		int status = run_traced(
		    dir,
		    {"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"},
		    {"-o", target, "-k", new_hex}, capture.dir + "/err");
		EXPECT_EQ(status, 1);
		EXPECT_EQ(read_file(capture.dir + "/err"), cannot_write(target));
		EXPECT_EQ(snapshot(dir), before);
	}
}

// The folder's sync fails once the new key is in place: a message of its
// own, since the old file is gone and the new one may not survive a crash.
TEST_F(replace_traced, failed_folder_sync_has_its_own_message)
{
	SKIP_UNLESS_TRACED(capture);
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

// A signal that whoever started the run had blocked, and that is pending
// at its start, never arrives: it does not stop a run that must use a
// named successor.
TEST(replace_signals, blocked_pending_signal_at_start)
{
	std::string pattern = scratch_pattern("yrk_keygen_test");
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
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
	SKIP_UNLESS_TRACED(capture, [&] { return named_successor_unavailable(dir); });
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

// A termination that comes while the key file is written where the run has
// a name (a hidden successor, or the run's private folder, which holds an
// unnamed one), with signals held: it is let in before the rename, and ends
// the run with the old key whole and nothing of the run's left.
TEST_F(replace_traced, ending_signal_while_named)
{
	SKIP_UNLESS_TRACED(capture, [&] { return named_successor_unavailable(dir); });
	// A folder others may write and that is not sticky gets a private one.
	const std::pair<mode_t, successor> cases[] = {{0700, successor::named},
						      {0777, successor::unnamed}};
	for (const auto &[folder, kind] : cases) {
		SCOPED_TRACE(successor_label(kind));
		folder_mode(dir, folder);
		old_file(dir, "k.bin", 0640);
		entry_facts old = facts(path("k.bin"));
		const std::vector<std::string> injected = {"-o", "/dev/null", "-e",
							   "inject=fsync:signal=SIGTERM:when=1"};
		int status = run_traced(dir, injected, {"-o", "k.bin", "-k", new_hex},
					capture.dir + "/err", successor_setup(kind));
		EXPECT_EQ(status, 128 + SIGTERM);
		EXPECT_EQ(facts(path("k.bin")), old);
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {"k.bin"});
	}
}

// A termination that comes as the successor is put in place, with signals
// held: the run finishes, and its key file is in place and synced.
TEST_F(replace_traced, signal_as_the_key_file_is_put_in_place)
{
	SKIP_UNLESS_TRACED(capture);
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

// In a folder others may write without the sticky bit, another user tries
// to swap their own file in for the run's hidden entry before the key file
// is put in place: the entry is the run's private folder, which holds the
// successor, so the swap fails, and the run's own key goes in place.
TEST_F(replace_concurrent, hidden_name_swapped_before_the_rename)
{
	SKIP_UNLESS_TRACED(capture);
	folder_mode(dir, 0777);
	old_file(dir, "k.bin", 0600);
	write_file(path("theirs"), "64:chosen!", 0644);
	std::string err = capture.dir + "/err";
	// The hidden name's link returns a second late: time to swap it.
	pid_t pid =
	    start_traced(dir, {"-o", "/dev/null", "-e", "inject=linkat:delay_exit=1000000:when=1"},
			 {"-o", "k.bin", "-k", new_hex}, err);
	std::string hidden = hidden_name_appearing(dir);
	ASSERT_FALSE(hidden.empty()) << "no hidden name appeared";
	EXPECT_NE(rename(path("theirs").c_str(), path(hidden).c_str()), 0);
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(read_file(err), "");
	EXPECT_EQ(read_file(path("k.bin")), new_key);
	EXPECT_EQ(read_file(path("theirs")), "64:chosen!");
	for (const auto &name : list_folder(dir))
		EXPECT_FALSE(is_successor_name(name)) << name << " left behind";
}

// A file appears at the new name while the run writes its named successor:
// another name of a file of the user's, as another run or the user may
// make. The run looks again, never replacing it unseen, and writes the
// hard-linked file in place, so that both its names hold the key.
TEST_F(replace_concurrent, file_appears_at_the_new_name)
{
	SKIP_UNLESS_TRACED(capture, [&] { return named_successor_unavailable(dir); });
	std::string err = capture.dir + "/err";
	old_file(dir, "other.bin", 0640);
	// The rename waits a second: time for the name to be taken.
	pid_t pid = start_traced(
	    dir, {"-o", "/dev/null", "-e", "inject=renameat,renameat2:delay_enter=1000000:when=1"},
	    {"-o", "new.bin", "-k", new_hex}, err, refuse_unnamed_files);
	ASSERT_FALSE(hidden_name_appearing(dir, "new.bin").empty()) << "no hidden name appeared";
	ASSERT_EQ(link(path("other.bin").c_str(), path("new.bin").c_str()), 0);
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(read_file(err), "");
	EXPECT_EQ(read_file(path("other.bin")), new_key) << "the file that appeared was replaced";
	EXPECT_EQ(facts(path("new.bin")).ino, facts(path("other.bin")).ino);
	EXPECT_EQ(list_folder(dir), (std::vector<std::string> {"new.bin", "other.bin"}));
}

// In a sticky folder of another user's, that user may still rename their
// own file over the run's hidden successor, after it is named and before
// it is put in place: what then stands at the hidden name never becomes
// the key file, and the old key stays whole.
TEST_F(replace_concurrent, hidden_name_swapped_by_sticky_folders_owner)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a second user owns the folder";
	SKIP_UNLESS_TRACED(capture);
	std::string err = capture.dir + "/err";
	folder_mode(dir, 0755);
	make_folder(dir, "tmp", 01777);
	give(dir, "tmp", second_user, second_group);
	// The run is held back just after its successor's hidden name is
	// made (an unnamed one is named by a link), or after a named one is
	// synced: time to swap it.
	struct swap_case {
		const char *target;
		successor kind;
		const char *injected;
	};
	const swap_case cases[] = {
	    {"k.bin", successor::unnamed, "inject=linkat:delay_exit=1000000:when=1"},
	    {"k.bin", successor::named, "inject=fsync:delay_exit=1000000:when=1"},
	    {"new.bin", successor::named, "inject=fsync:delay_exit=1000000:when=1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(successor_label(c.kind) + " " + c.target);
		if (c.kind == successor::named && !named_successor_unavailable(dir).empty())
			continue;
		for (const auto &name : list_folder(path("tmp")))
			unlink(path("tmp/" + name).c_str());
		old_file(dir, "tmp/k.bin", 0640);
		std::string theirs = path("tmp/theirs");
		write_file(theirs, "64:chosen!", 0644);
		give(dir, "tmp/theirs", second_user, second_group);
		entry_facts old = facts(path("tmp/k.bin"));
		std::string output = "tmp/" + std::string(c.target);
		pid_t pid =
		    start_traced(dir, {"-o", "/dev/null", "-e", c.injected},
				 {"-o", output, "-k", new_hex}, err, successor_setup(c.kind));
		std::string hidden = hidden_name_appearing(path("tmp"), c.target);
		ASSERT_FALSE(hidden.empty()) << "no hidden name appeared";
		std::string at_hidden = path("tmp/" + hidden);
		EXPECT_TRUE(as_user(second_user, [&] {
			return rename(theirs.c_str(), at_hidden.c_str()) == 0;
		})) << "the folder's owner could not swap the hidden name";
		EXPECT_EQ(wait_for(pid), 1);
		EXPECT_EQ(read_file(err), cannot_write(output));
		EXPECT_EQ(facts(path("tmp/k.bin")), old) << "the old key is not whole";
		EXPECT_EQ(access(path("tmp/new.bin").c_str(), F_OK), -1);
	}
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
