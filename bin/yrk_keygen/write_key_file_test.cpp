#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "held_signals.h"
#include "scratch_folder.h"
#include "working_buffer.h"
#include "write_key_file.h"

namespace
{

using key_file = scratch_folder;

const key_source random_key {key_origin::random, nullptr};

key_source given_key(char *text)
{
	return {key_origin::command_line, text};
}

// Runs the stage as the driver does, the buffer released after: the
// message it returned, or "" once the key file is written. Signals a
// failure left held, where a run would end, are let in for the next case.
std::string written(const std::string &path, int32_t bits, key_source source)
{
	const char *message = write_key_file(path.c_str(), bits, source);
	release_buffer();
	let_signals_in();
	return message != nullptr ? message : "";
}

TEST_F(key_file, given_key_exact_bytes_and_text_wiped)
{
	char text[] = "0a1B2c";
	EXPECT_EQ(written(path("k.bin"), 24, given_key(text)), "");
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
		ASSERT_EQ(written(path("k.bin"), c.bits, random_key), "");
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
		ASSERT_EQ(written(path("k.bin"), 8, random_key), "");
		drawn = read_file(path("k.bin")) != std::string("8:\0", 3);
	}
	EXPECT_TRUE(drawn) << "sixteen one-byte keys of zeros";
}

TEST_F(key_file, new_file_private_existing_keeps_mode_and_shrinks)
{
	mode_t old_mask = umask(0);
	char one_byte[] = "ff";
	EXPECT_EQ(written(path("new.bin"), 8, given_key(one_byte)), "");
	write_file(path("old.bin"), std::string(100, 'x'), 0600);
	ASSERT_EQ(chmod(path("old.bin").c_str(), 0644), 0);
	char two_bytes[] = "abcd";
	EXPECT_EQ(written(path("old.bin"), 16, given_key(two_bytes)), "");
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
			EXPECT_EQ(written(path(name), static_cast<int32_t>(copy.size() * 4),
					  given_key(copy.data())),
				  "Error - key given on command line contains non hex-digit "
				  "characters.\n");
			EXPECT_EQ(copy, std::string(copy.size(), '\0')) << "text not wiped";
		}
	}
	EXPECT_EQ(read_file(path("old.bin")), "keep me");
	EXPECT_NE(access(path("new.bin").c_str(), F_OK), 0);
}

TEST_F(key_file, open_failure_names_path)
{
	for (const std::string &target : {path("no/such/k.bin"), dir}) {
		SCOPED_TRACE(target);
		EXPECT_EQ(written(target, 128, random_key),
			  "Error - could not open output file for writing - %s\n");
	}
}

TEST(key_file_write, failure_is_reported)
{
	for (int32_t bits : {8, 128, 8 * 1024 * 1024}) {
		SCOPED_TRACE(bits);
		EXPECT_EQ(written("/dev/full", bits, random_key),
			  "Error - could not write output file - %s\n");
	}
}

} // namespace
