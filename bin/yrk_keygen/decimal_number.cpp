// Decimal numbers: each caller says what may stand around one (a sign, the
// kernel's padding), so that no text passes as a number by a rule it did
// not choose, as a space or a sign would through strtoull. A number too
// large saturates rather than wraps, so that it never reads as a small one
// that fits.
#include "decimal_number.h"

#include <climits>

bool read_decimal(const char **text, unsigned long long *value)
{
	const char *at = *text;
	unsigned long long number = 0;
	for (; *at >= '0' && *at <= '9'; at++) {
		auto digit = static_cast<unsigned>(*at - '0');
		number = number > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : number * 10 + digit;
	}
	bool read = at != *text;
	*text = at;
	*value = number;
	return read;
}
