// The stream that receives the usage text and every message.
#include "diag_stream.h"

#include <cstring>

FILE *diag_stream = nullptr;

// Adds bytes to the line being built, sending it on when it is full.
static void add(char *line, size_t *used, const char *bytes, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		if (*used == 4096) {
			fwrite(line, 1, *used, diag_stream);
			*used = 0;
		}
		line[(*used)++] = bytes[i];
	}
}

void print_message(const char *message, const char *named)
{
	// Built in one piece so that a message leaves in one write (any but one
	// naming a text of kilobytes).
	char line[4096];
	size_t used = 0;
	const char *hole = named == nullptr ? nullptr : strchr(message, '%');
	add(line, &used, message,
	    hole == nullptr ? strlen(message) : static_cast<size_t>(hole - message));
	// Control bytes would break the message's one line or drive the
	// terminal; every other byte is the user's own text.
	for (const char *p = hole == nullptr ? "" : named; *p != '\0'; p++) {
		auto c = static_cast<unsigned char>(*p);
		const char shown[] = {'\\', 'x', "0123456789abcdef"[c >> 4],
				      "0123456789abcdef"[c & 15]};
		if (c < 0x20 || c == 0x7f)
			add(line, &used, shown, sizeof shown);
		else
			add(line, &used, p, 1);
	}
	if (hole != nullptr)
		add(line, &used, hole + 2, strlen(hole + 2));
	fwrite(line, 1, used, diag_stream);
}
