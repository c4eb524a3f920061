// Splits the input at NUL bytes into an argument vector and scans it once,
// checking what must hold after every call.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "next_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> elements {"yrk_keygen"};
	std::string element;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\0') {
			elements.push_back(element);
			element.clear();
		} else {
			element.push_back(static_cast<char>(data[i]));
		}
	}
	if (!element.empty())
		elements.push_back(element);

	std::vector<char *> argv;
	for (auto &e : elements)
		argv.push_back(e.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(elements.size());

	option_index = 0;
	option_cursor = nullptr;
	option_argument = nullptr;
	const std::string letters = "olkh?";
	for (int calls = 0;; calls++) {
		int result = next_option(argc, argv.data(), "o:l:k:h?");
		if (option_index < 1 || option_index > argc)
			abort();
		if (option_argument != nullptr && option_argument != argv[option_index])
			abort();
		bool takes_argument = result == 'o' || result == 'l' || result == 'k';
		if (takes_argument != (option_argument != nullptr))
			abort();
		if (result == -1) {
			if (option_index < argc && argv[option_index][0] == '-')
				abort();
			break;
		}
		if (result < 0 || letters.find(static_cast<char>(result)) == std::string::npos)
			abort();
		if (result == '?')
			break;
		// Every call consumes a letter, so the scan ends within the input.
		if (static_cast<size_t>(calls) > size + 1)
			abort();
	}
	return 0;
}
