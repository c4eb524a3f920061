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

TEST(hex_digit_value, every_byte)
{
	const std::string digits = "0123456789abcdef";
	for (int c = 0; c < 256; c++) {
		size_t lower = digits.find(static_cast<char>(c));
		size_t upper = digits.find(static_cast<char>(tolower(c)));
		int expected = -1;
		if (c != 0 && lower != std::string::npos)
			expected = static_cast<int>(lower);
		else if (c >= 'A' && c <= 'F')
			expected = static_cast<int>(upper);
		EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(c)), expected) << c;
	}
}

struct decode_case {
	const char *text;
	bool ok;
	std::string bytes; // expected key when ok
};

const decode_case decode_cases[] = {
    {"", true, ""},
    {"00", true, std::string(1, '\0')},
    {"0a1B2c", true, "\x0a\x1b\x2c"},
    {"aBcDeF", true, "\xab\xcd\xef"},
    {"ABCDEF", true, "\xab\xcd\xef"},
    {"abcdef", true, "\xab\xcd\xef"},
    {"ff00FF", true, std::string("\xff\x00\xff", 3)},
    {"zz00", false, ""},
    {"0z00", false, ""},
    {"00zz", false, ""},
    {"00 1", false, ""},
    {"0\xe9", false, ""},
    {"+1", false, ""},
    {"0x", false, ""},
};

TEST(decode_hex_key, table)
{
	for (const auto &c : decode_cases) {
		SCOPED_TRACE(c.text);
		std::string key(strlen(c.text) / 2, '\x55');
		bool ok = decode_hex_key(c.text, reinterpret_cast<unsigned char *>(key.data()),
					 key.size());
		EXPECT_EQ(ok, c.ok);
		if (c.ok) {
			EXPECT_EQ(key, c.bytes);
		}
	}
}

TEST(decode_hex_key, stops_at_end_of_short_text)
{
	// Asked for more pairs than the text holds: the terminator is no digit.
	unsigned char key[4] = {};
	EXPECT_FALSE(decode_hex_key("0a", key, 4));
	EXPECT_EQ(key[0], 0x0a);
}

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
	}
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
