#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex_key.h"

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

struct lines_case {
	std::string text;
	bool ok;
	std::string bytes;    // the key bytes decoded, when ok
	size_t digits;        // digits read, when ok
	bool carriage_return; // a carriage return left waiting at the end
};

const lines_case lines_cases[] = {
    {"", true, "", 0, false},
    {"00", true, std::string(1, '\0'), 2, false},
    {"0a1B2c\n", true, "\x0a\x1b\x2c", 6, false},
    {"0a\n1B\n\n2c", true, "\x0a\x1b\x2c", 6, false},
    {"0a1B\r\n2c\r\n", true, "\x0a\x1b\x2c", 6, false},
    {"0\n1\r\n", true, "\x01", 2, false},
    {"\n\r\n\n", true, "", 0, false},
    {"abc", true, "\xab", 3, false},
    {"ab0", true, "\xab", 3, false},
    {"ab\r", true, "\xab", 2, true},
    {"0a 1b", false, "", 0, false},
    {"0a\t", false, "", 0, false},
    {"0g", false, "", 0, false},
    {"g0", false, "", 0, false},
    {std::string("00\0", 3), false, "", 0, false},
    {"00\xe9", false, "", 0, false},
    {"00\r11", false, "", 0, false},
    {"00\r\r\n", false, "", 0, false},
    {"00\n\r0", false, "", 0, false},
    {"0x00", false, "", 0, false},
};

// Decodes text in the pieces that the cut points give, as reads from a
// pipe may deliver it.
bool decode_in_pieces(const std::string &text, const std::vector<size_t> &cuts, key_lines *lines,
		      std::string *key)
{
	std::vector<unsigned char> bytes(text.size() / 2 + 1, 0x55);
	size_t key_bytes = 0;
	size_t from = 0;
	std::vector<size_t> ends = cuts;
	ends.push_back(text.size());
	for (size_t to : ends) {
		const auto *piece = reinterpret_cast<const unsigned char *>(text.data()) + from;
		size_t before = key_bytes;
		if (!decode_key_lines(lines, piece, to - from, bytes.data(), &key_bytes))
			return false;
		EXPECT_LE(key_bytes - before, (to - from + 1) / 2);
		from = to;
	}
	key->assign(reinterpret_cast<const char *>(bytes.data()), key_bytes);
	return true;
}

TEST(decode_key_lines, table_whole_and_in_every_split)
{
	for (const auto &c : lines_cases) {
		SCOPED_TRACE(testing::PrintToString(c.text));
		std::vector<std::vector<size_t>> splits = {{}};
		for (size_t cut = 1; cut < c.text.size(); cut++)
			splits.push_back({cut});
		std::vector<size_t> every_byte;
		for (size_t cut = 1; cut < c.text.size(); cut++)
			every_byte.push_back(cut);
		splits.push_back(every_byte);
		for (const auto &cuts : splits) {
			SCOPED_TRACE(testing::PrintToString(cuts));
			key_lines lines {-1, false};
			std::string key;
			bool ok = decode_in_pieces(c.text, cuts, &lines, &key);
			EXPECT_EQ(ok, c.ok);
			if (ok && c.ok) {
				EXPECT_EQ(key, c.bytes);
				EXPECT_EQ(key_lines_digits(&lines, key.size()), c.digits);
				EXPECT_EQ(lines.after_carriage_return, c.carriage_return);
			}
		}
	}
}

// Every byte value in every place of a run of sixteen digits, which is
// decoded several pairs at a time: only hex digits pass, as they do for a
// key text on the command line.
TEST(decode_key_lines, every_byte_in_every_place)
{
	for (int c = 0; c < 256; c++) {
		if (c == '\n' || c == '\r')
			continue;
		for (size_t place = 0; place < 16; place++) {
			std::string text = "0123456789abcdEF";
			text[place] = static_cast<char>(c);
			SCOPED_TRACE(testing::PrintToString(text));
			std::vector<unsigned char> expected(8), key(8);
			bool hex = decode_hex_key(text.c_str(), expected.data(), 8);
			key_lines lines {-1, false};
			size_t key_bytes = 0;
			bool ok = decode_key_lines(
			    &lines, reinterpret_cast<const unsigned char *>(text.data()),
			    text.size(), key.data(), &key_bytes);
			EXPECT_EQ(ok, hex);
			if (ok && hex) {
				EXPECT_EQ(key, expected);
			}
		}
	}
}

} // namespace
