#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "decimal_number.h"

namespace
{

struct decimal_case {
	const char *text;
	bool read;
	unsigned long long value;
	const char *rest; // what is left after the number
};

const decimal_case decimal_cases[] = {
    {"", false, 0, ""},
    {"x1", false, 0, "x1"},
    // A sign or a space is the caller's to allow.
    {"-1", false, 0, "-1"},
    {"+1", false, 0, "+1"},
    {" 1", false, 0, " 1"},
    {"0", true, 0, ""},
    {"007", true, 7, ""},
    {"65534\n", true, 65534, "\n"},
    {"42 0 4294967295", true, 42, " 0 4294967295"},
    {"8:0", true, 8, ":0"},
    {"2147483648", true, 2147483648ULL, ""},
    {"18446744073709551615", true, ULLONG_MAX, ""},
    // Past the largest value every digit is still taken, and the number is
    // never one that wrapped round to fit.
    {"18446744073709551616", true, ULLONG_MAX, ""},
    {"18446744073709551625x", true, ULLONG_MAX, "x"},
    {"99999999999999999999999999999", true, ULLONG_MAX, ""},
};

TEST(read_decimal, table)
{
	for (const decimal_case &c : decimal_cases) {
		SCOPED_TRACE(c.text);
		const char *at = c.text;
		unsigned long long value = 12345;
		EXPECT_EQ(read_decimal(&at, &value), c.read);
		if (c.read) {
			EXPECT_EQ(value, c.value);
		}
		EXPECT_EQ(std::string(at), c.rest);
	}
}

} // namespace
