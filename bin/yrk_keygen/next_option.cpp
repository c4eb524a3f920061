// Option scanner: single-letter options, each argument the whole next element.
// Not getopt(3), whose rules differ from the tool's: getopt takes the rest
// of an element ("-ofile") as the option's argument, may reorder the
// vector to find options after other words, and ends the options at
// "--". Here an argument is always the next element not yet taken, the
// letters after an argument-taking one are still options, scanning stops
// at the first element that does not begin with '-', and "--" is an unknown
// option.
#include "next_option.h"

#include <cstring>

int32_t option_index = 0;
const char *option_cursor = nullptr;
const char *option_argument = nullptr;

int next_option(int argc, const char *const argv[], const char *option_string)
{
	option_argument = nullptr;
	if (option_cursor == nullptr || *option_cursor == '\0') {
		option_index++;
		if (option_index >= argc || argv[option_index] == nullptr ||
		    argv[option_index][0] != '-')
			return -1;
		option_cursor = argv[option_index] + 1;
		// A lone '-' names no option; the cursor stays at its end so
		// the next call moves on to the following element.
		if (*option_cursor == '\0')
			return '?';
	}

	char letter = *option_cursor++;
	// ':' only marks arguments in the option string; it is no letter.
	const char *found = letter == ':' ? nullptr : strchr(option_string, letter);
	if (found == nullptr)
		return '?';
	if (found[1] != ':')
		return static_cast<unsigned char>(letter);

	option_index++;
	if (option_index >= argc || argv[option_index] == nullptr)
		return '?';
	option_argument = argv[option_index];
	return static_cast<unsigned char>(letter);
}
