#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_folder.h"
#include "diag_stream.h"
#include "write_key_file.h"

namespace
{

class key_file : public scratch_folder
{
protected:
	void SetUp() override
	{
		scratch_folder::SetUp();
		diag_stream = stderr;
	}
};

TEST_F(key_file, given_key_exact_bytes_and_text_wiped)
{
	char text[] = "0a1B2c";
	write_key_file(path("k.bin").c_str(), 24, text);
	EXPECT_EQ(read_file(path("k.bin")), "24:\x0a\x1b\x2c");
	EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
}

TEST_F(key_file, generated_key_sizes)
{
	const struct {
		int32_t bits;
		std::string header;
	} cases[] = {{0, "0:"}, {8, "8:"}, {128, "128:"}, {1024, "1024:"}, {65536, "65536:"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bits);
		write_key_file(path("k.bin").c_str(), c.bits, nullptr);
		std::string bytes = read_file(path("k.bin"));
		ASSERT_EQ(bytes.size(), c.header.size() + static_cast<size_t>(c.bits) / 8);
		EXPECT_EQ(bytes.substr(0, c.header.size()), c.header);
		// A drawn key of 128 bits or more is all zeros by chance once in
		// 2^128 runs: such a key was never drawn.
		if (c.bits >= 128) {
			EXPECT_NE(bytes.find_first_not_of('\0', c.header.size()), std::string::npos)
			    << "a key of zeros";
		}
	}
	// Sixteen one-byte keys are all zeros by chance as rarely.
	bool drawn = false;
	for (int i = 0; i < 16 && !drawn; i++) {
		write_key_file(path("k.bin").c_str(), 8, nullptr);
		drawn = read_file(path("k.bin")) != std::string("8:\0", 3);
	}
	EXPECT_TRUE(drawn) << "sixteen one-byte keys of zeros";
}

TEST_F(key_file, new_file_private_existing_keeps_mode_and_shrinks)
{
	mode_t old_mask = umask(0);
	char one_byte[] = "ff";
	write_key_file(path("new.bin").c_str(), 8, one_byte);
	write_file(path("old.bin"), std::string(100, 'x'), 0600);
	ASSERT_EQ(chmod(path("old.bin").c_str(), 0644), 0);
	char two_bytes[] = "abcd";
	write_key_file(path("old.bin").c_str(), 16, two_bytes);
	umask(old_mask);

	struct stat st {};
	ASSERT_EQ(stat(path("new.bin").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	ASSERT_EQ(stat(path("old.bin").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	EXPECT_EQ(read_file(path("old.bin")), "16:\xab\xcd");
}

TEST_F(key_file, bad_hex_leaves_existing_file_and_creates_none)
{
	write_file(path("old.bin"), "keep me", 0600);
	for (const char *text : {"zz00", "00zz", "0g"}) {
		for (const char *name : {"old.bin", "new.bin"}) {
			SCOPED_TRACE(std::string(text) + " " + name);
			std::string copy = text;
			EXPECT_EXIT(write_key_file(path(name).c_str(),
						   static_cast<int32_t>(copy.size() * 4),
						   copy.data()),
				    testing::ExitedWithCode(1),
				    "^Error - key given on command line contains non "
				    "hex-digit characters.\n$");
		}
	}
	EXPECT_EQ(read_file(path("old.bin")), "keep me");
	EXPECT_NE(access(path("new.bin").c_str(), F_OK), 0);
}

TEST_F(key_file, open_failure_names_path)
{
	std::string missing = path("no/such/k.bin");
	EXPECT_EXIT(write_key_file(missing.c_str(), 128, nullptr), testing::ExitedWithCode(1),
		    "^Error - could not open output file for writing - " + missing + "\n$");
	EXPECT_EXIT(write_key_file(dir.c_str(), 128, nullptr), testing::ExitedWithCode(1),
		    "^Error - could not open output file for writing - " + dir + "\n$");
}

TEST(key_file_write, failure_is_reported)
{
	diag_stream = stderr;
	for (int32_t bits : {8, 128, 8 * 1024 * 1024}) {
		SCOPED_TRACE(bits);
		EXPECT_EXIT(write_key_file("/dev/full", bits, nullptr), testing::ExitedWithCode(1),
			    "^Error - could not write output file - /dev/full\n$");
	}
}

} // namespace
