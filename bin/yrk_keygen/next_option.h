// The option scanner (next_option.cpp): one left-to-right pass over the
// argument vector.
#ifndef NEXT_OPTION_H
#define NEXT_OPTION_H

#include <cstdint>

// Option scanner state.
extern int32_t option_index;
extern const char *option_cursor;
extern const char *option_argument;

// Returns the next option letter, '?' for an unknown letter or a missing
// argument, or -1 once the options end.
int next_option(int argc, const char *const argv[], const char *option_string);

#endif
