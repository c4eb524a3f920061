// Faults from outside the tool: each ends in one message and status 1, with
// the output path neither created nor changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "run_tool.h"
#include "syscall_filter.h"

namespace
{

#if defined(SYS_getrandom)
const long getrandom_number = SYS_getrandom;
#else
const long getrandom_number = -1;
#endif

// Makes every getrandom call fail with error in this process and the
// programs it runs; everything else is allowed.
void fail_getrandom_with(int error)
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(getrandom_number), 0, 1),
	    BPF_STMT(BPF_RET | BPF_K,
		     SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

void fail_getrandom()
{
	fail_getrandom_with(EIO);
}

// Lets getrandom calls for exactly size bytes through and fails the others
// with EIO.
void fail_getrandom_but(uint32_t size)
{
	install_filter({
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(getrandom_number), 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of_arg(1)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, size, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	});
}

// Why the filter cannot run here, or nullptr when it can.
const char *filter_unavailable()
{
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		return "the filter would also apply to the wrapper";
	if (filter_arch == 0)
		return "no seccomp architecture known for this machine";
	if (getrandom_number < 0)
		return "no getrandom system call number known for this machine";
	return nullptr;
}

void limit_address_space()
{
	rlimit limit {64 << 20, 64 << 20};
	if (setrlimit(RLIMIT_AS, &limit) != 0)
		_exit(124);
}

class fault : public scratch_folder
{
protected:
	void SetUp() override
	{
		scratch_folder::SetUp();
		write_file(path("old.bin"), "old key bytes", 0644);
	}

	// The run fails with exactly message, and the folder holds just old.bin,
	// unchanged (and the entries in others).
	void expect_failure(const std::vector<std::string> &args, const std::string &message,
			    const std::function<void()> &child_setup = {},
			    std::vector<file_state> others = {})
	{
		tool_result r = run_tool(dir, args, child_setup);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, message);
		EXPECT_EQ(r.out, "");
		others.push_back({"old.bin", "old key bytes", 0, 0644});
		expect_files(dir, others);
	}
};

const std::string random_failed = "Error - could not read from the secure random source.\n";
const std::string no_memory = "Error - memory error when allocating output buffer.\n";

TEST_F(fault, random_source_fails)
{
	if (const char *why = filter_unavailable())
		GTEST_SKIP() << why;
	for (const char *name : {"old.bin", "new.bin"}) {
		SCOPED_TRACE(name);
		expect_failure({"-o", name}, random_failed, fail_getrandom);
		expect_failure({"-o", name, "-l", "8388608"}, random_failed, fail_getrandom);
	}
}

// A large key fails as a small one does, also on a kernel too old to know
// getrandom (ENOSYS).
TEST_F(fault, random_source_fails_for_a_large_key)
{
	if (const char *why = filter_unavailable())
		GTEST_SKIP() << why;
	for (int error : {EIO, ENOSYS}) {
		SCOPED_TRACE(error);
		for (const char *bits : {"134217728", "268435456"})
			expect_failure({"-o", "old.bin", "-l", bits}, random_failed,
				       [error] { fail_getrandom_with(error); });
	}
	// Draws of half a MiB succeed; a draw of any other size fails.
	expect_failure({"-o", "old.bin", "-l", "134217728"}, random_failed,
		       [] { fail_getrandom_but(uint32_t {512} << 10); });
}

TEST_F(fault, given_key_needs_no_random_source)
{
	if (const char *why = filter_unavailable())
		GTEST_SKIP() << why;
	tool_result r = run_tool(dir, {"-o", "new.bin", "-k", "00ff"}, fail_getrandom);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir + "/new.bin"), std::string("16:\x00\xff", 5));
}

// Without a random source the hidden names of a named successor are tried
// in a known order, so anyone may have taken the first: it is passed over,
// never written into, and the key file holds the key alone.
TEST_F(fault, hidden_name_taken_without_random_source)
{
	if (const char *why = filter_unavailable())
		GTEST_SKIP() << why;
	const std::string planted(64, 'p');
	const std::string key("16:\x00\xff", 5);
	for (const std::string name : {"new.bin", "old.bin"}) {
		SCOPED_TRACE(name);
		std::string first = "." + name + ".0000000000000000";
		write_file(path(first), planted, 0644);
		tool_result r = run_tool(dir, {"-o", name, "-k", "00ff"}, [] {
			fail_getrandom();
			refuse_unnamed_files();
		});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		if (name == "new.bin")
			expect_files(dir, {{first, planted, 0, 0644},
					   {"new.bin", key, 0, 0600},
					   {"old.bin", "old key bytes", 0, 0644}});
		else
			expect_files(dir, {{first, planted, 0, 0644}, {"old.bin", key, 0, 0644}});
		unlink(path(first).c_str());
		unlink(path("new.bin").c_str());
	}
}

TEST_F(fault, buffer_cannot_be_allocated)
{
	if (built_with_address_sanitizer() || getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the sanitizer or wrapper needs more address space than the limit";
	for (const char *name : {"old.bin", "new.bin"}) {
		SCOPED_TRACE(name);
		expect_failure({"-o", name, "-l", "2147483640"}, no_memory, limit_address_space);
	}
}

TEST_F(fault, write_fails)
{
	const std::string message = cannot_write("/dev/full");
	// 8 MiB is larger than any stdio buffer.
	for (const char *bits : {"128", "8388608", "67108864"}) {
		SCOPED_TRACE(bits);
		expect_failure({"-o", "/dev/full", "-l", bits}, message);
	}
	expect_failure({"-o", "/dev/full", "-k", "0011"}, message);
}

TEST_F(fault, output_cannot_be_opened)
{
	expect_failure({"-o", "missing/k.bin"}, cannot_open("missing/k.bin"));
	expect_failure({"-o", "."}, cannot_open("."));
	expect_failure({"-o", dir}, cannot_open(dir));
	// A regular file where a folder should be stops root too.
	expect_failure({"-o", "old.bin/k.bin"}, cannot_open("old.bin/k.bin"));
	expect_failure({"-o", ""}, cannot_open(""));
}

TEST_F(fault, read_only_folder)
{
	// Root writes anywhere, so as root the tool runs as nobody.
	std::function<void()> drop_root;
	if (geteuid() == 0) {
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		drop_root = [] {
			if (setgid(65534) != 0 || setuid(65534) != 0)
				_exit(124);
		};
		if (run_tool(dir, {"-h"}, drop_root).status != 1)
			GTEST_SKIP() << "nobody cannot run the tool from this folder";
	}
	ASSERT_EQ(mkdir(path("ro").c_str(), 0555), 0);
	expect_failure({"-o", "ro/k.bin"}, cannot_open("ro/k.bin"), drop_root,
		       {{"ro", "", 0, 0555}});
}

// No message repeats any part of a key given on the command line.
TEST_F(fault, messages_never_repeat_key_text)
{
	const std::vector<std::vector<std::string>> runs = {
	    {"-o", "k.bin", "-k", "x0c0ffee15bad5eed1234"},
	    {"-o", "k.bin", "-k", "c0ffee15bad5eed1234x"},
	    {"-o", "k.bin", "-k", "c0ffee15bax5eed12345"},
	    {"-o", "k.bin", "-k", "c0ffee15bad5eed12345x0"},
	    {"-o", "k.bin", "-k", "c0ffee15bad5eed1234"},
	    {"-o", "k.bin", "-k", "c0ffee15bad5eed12345", "-l", "80"},
	    {"-o", "missing/k.bin", "-k", "c0ffee15bad5eed12345"},
	    {"-o", "/dev/full", "-k", "c0ffee15bad5eed12345"},
	    {"-k", "c0ffee15bad5eed12345"},
	    {"-k", "c0ffee15bad5eed12345", "-h"},
	};
	for (const auto &args : runs) {
		tool_result r = run_tool(dir, args);
		SCOPED_TRACE(r.err);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err, "");
		for (const char *part : {"c0ffee", "15bad", "5eed", "1234", "ba", "ee"})
			EXPECT_EQ(r.err.find(part), std::string::npos) << part;
	}
}

} // namespace
