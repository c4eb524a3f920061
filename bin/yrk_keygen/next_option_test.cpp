#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "next_option.h"

namespace
{

struct step {
	int result;
	const char *argument; // nullptr: no argument
	int32_t index;        // option_index after the call
};

struct scan_case {
	const char *name;
	std::vector<const char *> args; // without the program name
	std::vector<step> steps;        // up to and including end or '?'
};

void reset_scanner()
{
	option_index = 0;
	option_cursor = nullptr;
	option_argument = nullptr;
}

// Runs the scanner over "yrk_keygen" + args until end or '?'.
std::vector<step> scan(const std::vector<const char *> &args)
{
	std::vector<std::string> storage {"yrk_keygen"};
	storage.insert(storage.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &s : storage)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(storage.size());

	reset_scanner();
	std::vector<step> steps;
	for (;;) {
		int result = next_option(argc, argv.data(), "o:l:k:h?");
		const char *argument = nullptr;
		if (option_argument != nullptr) {
			// Arguments are elements of the vector, never copies.
			bool in_vector = false;
			for (int i = 1; i < argc; i++)
				in_vector |= option_argument == argv[i];
			EXPECT_TRUE(in_vector) << option_argument;
			argument = args[static_cast<size_t>(option_index - 1)];
		}
		steps.push_back({result, argument, option_index});
		if (result == -1 || result == '?' || steps.size() > 20)
			return steps;
	}
}

// clang-format off
const scan_case scan_cases[] = {
    {"only_program_name", {}, {{-1, nullptr, 1}}},
    {"option_with_argument", {"-o", "f"}, {{'o', "f", 2}, {-1, nullptr, 3}}},
    {"missing_argument", {"-o"}, {{'?', nullptr, 2}}},
    {"stops_at_non_option", {"-o", "f", "x"}, {{'o', "f", 2}, {-1, nullptr, 3}}},
    {"letters_after_argument_letter_take_next_elements", {"-ol", "f", "64"},
     {{'o', "f", 2}, {'l', "64", 3}, {-1, nullptr, 4}}},
    {"lo_takes_elements_in_turn", {"-lo", "64", "k.bin"},
     {{'l', "64", 2}, {'o', "k.bin", 3}, {-1, nullptr, 4}}},
    {"argument_never_rest_of_element", {"-ofile", "k.bin"}, {{'o', "k.bin", 2}, {'?', nullptr, 2}}},
    {"rest_of_element_scanned_as_letters", {"-oh", "k.bin"},
     {{'o', "k.bin", 2}, {'h', nullptr, 2}, {-1, nullptr, 3}}},
    {"argument_taken_whatever_it_begins_with", {"-o", "-x", "-h"},
     {{'o', "-x", 2}, {'h', nullptr, 3}, {-1, nullptr, 4}}},
    {"letter_then_argument_letter_without_element", {"-hk"}, {{'h', nullptr, 1}, {'?', nullptr, 2}}},
    {"question_mark_is_a_letter", {"-?"}, {{'?', nullptr, 1}}},
    {"unknown_letter", {"-x"}, {{'?', nullptr, 1}}},
    {"lone_dash", {"-"}, {{'?', nullptr, 1}}},
    {"double_dash_is_no_end_marker", {"--", "-o", "f"}, {{'?', nullptr, 1}}},
    {"colon_is_no_letter", {"-:"}, {{'?', nullptr, 1}}},
    {"high_bit_letter", {"-\xe9"}, {{'?', nullptr, 1}}},
    {"empty_element_stops", {"", "-o", "f"}, {{-1, nullptr, 1}}},
    {"later_o_seen_in_turn", {"-o", "a", "-o", "b"}, {{'o', "a", 2}, {'o', "b", 4}, {-1, nullptr, 5}}},
    {"second_argument_letter_missing_its_element", {"-ol", "f"}, {{'o', "f", 2}, {'?', nullptr, 3}}},
};
// clang-format on

void PrintTo(const scan_case &c, std::ostream *os)
{
	*os << c.name;
}

class next_option_table : public testing::TestWithParam<scan_case>
{};

TEST_P(next_option_table, yields_expected_steps)
{
	const scan_case &c = GetParam();
	std::vector<step> got = scan(c.args);
	ASSERT_EQ(got.size(), c.steps.size());
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE("step " + std::to_string(i));
		EXPECT_EQ(got[i].result, c.steps[i].result);
		EXPECT_EQ(got[i].index, c.steps[i].index);
		if (c.steps[i].argument == nullptr)
			EXPECT_EQ(got[i].argument, nullptr);
		else
			EXPECT_STREQ(got[i].argument, c.steps[i].argument);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, next_option_table, testing::ValuesIn(scan_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(next_option, lone_dash_is_consumed_and_scan_goes_on)
{
	char program[] = "yrk_keygen", dash[] = "-", h[] = "-h";
	char *argv[] = {program, dash, h, nullptr};
	reset_scanner();
	EXPECT_EQ(next_option(3, argv, "o:l:k:h?"), '?');
	EXPECT_EQ(next_option(3, argv, "o:l:k:h?"), 'h');
	EXPECT_EQ(option_index, 2);
}

TEST(next_option, empty_vector_ends_without_reading_it)
{
	char *argv[] = {nullptr};
	reset_scanner();
	EXPECT_EQ(next_option(0, argv, "o:l:k:h?"), -1);
	EXPECT_EQ(option_argument, nullptr);
}

TEST(next_option, argument_cleared_at_every_call)
{
	char program[] = "yrk_keygen", o[] = "-oh", f[] = "f";
	char *argv[] = {program, o, f, nullptr};
	reset_scanner();
	ASSERT_EQ(next_option(3, argv, "o:l:k:h?"), 'o');
	ASSERT_NE(option_argument, nullptr);
	ASSERT_EQ(next_option(3, argv, "o:l:k:h?"), 'h');
	EXPECT_EQ(option_argument, nullptr);
}

} // namespace
