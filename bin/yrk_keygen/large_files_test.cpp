// Sizes and times past 32 bits: a key file of 3 GiB and entries dated after
// 2038 are replaced, written in place and walked as any other. A 32-bit
// build without 64-bit file offsets and time fails each of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <ostream>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <cstddef>

#include "run_tool.h"
#include "target_setup.h"

namespace
{

// 3 GiB: past both a signed and an unsigned 32-bit offset's half.
const off_t large_size = off_t {3} << 30;
// 2040-01-01 00:00:00 UTC, past a signed 32-bit time.
const time_t year_2040 = 2208988800;

struct large_case {
	const char *label;
	const char *run_in;             // the folder the tool runs in, under the scratch folder
	const char *output;             // the -o argument
	const char *target;             // the key file, under the scratch folder
	bool large;                     // the key file is 3 GiB, sparse, before the run
	bool hard_linked;               // and has a second name, so it is written in place
	std::vector<std::string> dated; // entries dated 2040; "." the scratch folder
};

void PrintTo(const large_case &c, std::ostream *os)
{
	*os << c.label;
}

// clang-format off
const large_case large_cases[] = {
    {"large_key_file_replaced", ".", "k.bin", "k.bin", true, false, {}},
    {"large_key_file_in_place", ".", "k.bin", "k.bin", true, true, {}},
    {"key_file_dated_2040", ".", "k.bin", "k.bin", false, false, {"k.bin"}},
    {"folder_on_the_path_dated_2040", ".", "sub/k.bin", "sub/k.bin", false, false, {"sub"}},
    {"dotdot_from_a_folder_dated_2040", "sub", "../k.bin", "k.bin", false, false, {"sub", "."}},
    {"large_key_file_dated_2040_in_place", "sub", "../k.bin", "k.bin", true, true, {"k.bin", "sub", "."}},
};
// clang-format on

// The first bytes of a file, at most a key file's worth and then some: a
// failed run leaves 3 GiB behind, which is not read whole.
std::string head_of(const std::string &path)
{
	std::string bytes(64, '\0');
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ssize_t got = fd >= 0 ? pread(fd, bytes.data(), bytes.size(), 0) : -1;
	if (fd >= 0)
		close(fd);
	bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
	return bytes;
}

void make_key_file(const std::string &path, bool large)
{
	write_file(path, old_key, 0640);
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
	if (large) {
		ASSERT_EQ(truncate(path.c_str(), large_size), 0) << strerror(errno);
	}
}

void date_2040(const std::string &path)
{
	const timespec times[2] = {{year_2040, 0}, {year_2040, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
	    << strerror(errno);
	struct stat st {};
	ASSERT_EQ(lstat(path.c_str(), &st), 0);
	ASSERT_EQ(st.st_mtim.tv_sec, year_2040) << "this filesystem cannot hold the date";
}

class large_files : public scratch_folder, public testing::WithParamInterface<large_case>
{};

TEST_P(large_files, key_file_written_with_mode_kept)
{
	const large_case &c = GetParam();
	make_folder(dir, "sub");
	std::string target = in(dir, c.target);
	make_key_file(target, c.large);
	if (c.hard_linked) {
		ASSERT_EQ(link(target.c_str(), in(dir, "other.bin").c_str()), 0);
	}
	struct stat before {};
	ASSERT_EQ(stat(target.c_str(), &before), 0);
	// Dated last: what is made in a folder dates it anew.
	for (const auto &name : c.dated)
		date_2040(in(dir, name));

	tool_result r = run_tool(in(dir, c.run_in), {"-o", c.output, "-k", new_hex});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(head_of(target), new_key);
	struct stat after {};
	ASSERT_EQ(stat(target.c_str(), &after), 0);
	EXPECT_EQ(after.st_size, static_cast<off_t>(new_key.size()));
	EXPECT_EQ(after.st_mode & 07777, 0640U);
	if (c.hard_linked) {
		EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
		EXPECT_EQ(head_of(in(dir, "other.bin")), new_key);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, large_files, testing::ValuesIn(large_cases),
			 [](const testing::TestParamInfo<large_case> &info) {
				 return std::string(info.param.label);
			 });

} // namespace
