// Prints each text of the build record as hex digits, one text a line, so
// that the build record check can compare the bytes exactly.
#include <cstdio>

extern const char *const build_stamp[5];

int main()
{
	for (const char *text : build_stamp) {
		for (const char *at = text; *at != '\0'; ++at)
			std::printf("%02x", static_cast<unsigned>(static_cast<unsigned char>(*at)));
		std::printf("\n");
	}
	return 0;
}
