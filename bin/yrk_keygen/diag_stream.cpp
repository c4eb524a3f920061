// The stream that receives the usage text and every message.
#include <cstring>

#include "yrk_keygen.h"

FILE *diag_stream = nullptr;

void print_message(const char *message, const char *named)
{
	const char *hole = named == nullptr ? nullptr : strstr(message, "%s");
	if (hole == nullptr) {
		fputs(message, diag_stream);
		return;
	}
	fwrite(message, 1, static_cast<size_t>(hole - message), diag_stream);
	// Control bytes would break the message's one line or drive the
	// terminal; every other byte is the user's own text.
	for (const char *p = named; *p != '\0'; p++) {
		auto c = static_cast<unsigned char>(*p);
		if (c < 0x20 || c == 0x7f)
			fprintf(diag_stream, "\\x%02x", c);
		else
			fputc(c, diag_stream);
	}
	fputs(hole + 2, diag_stream);
}
