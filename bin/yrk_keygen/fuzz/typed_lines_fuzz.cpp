// Edits the input as typed at a terminal, with the keys and flags its first
// bytes pick, and compares each step with a plain editor that splits the
// line into characters from its start.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "typed_lines.h"

// The keys the first bytes set, in this order, after the flags.
static const int picked_keys[] = {VERASE, VKILL, VWERASE, VLNEXT, VEOF, VEOL, VEOL2};
static const size_t settings_size = 1 + sizeof picked_keys / sizeof picked_keys[0];

static bool continuation(unsigned char c)
{
	return (c & 0xc0) == 0x80;
}

static bool word_byte(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       c == '_';
}

// Where each character of line starts, past what cannot be erased: under
// IUTF8, continuation bytes with no first byte before them.
static std::vector<size_t> character_starts(const std::string &line, bool utf8)
{
	std::vector<size_t> starts;
	for (size_t i = 0; i < line.size(); i++)
		if (!utf8 || !continuation(static_cast<unsigned char>(line[i])))
			starts.push_back(i);
	return starts;
}

enum erase_kind { one_character, one_word, whole_line };

static void reference_erase(std::string *line, bool utf8, erase_kind kind)
{
	std::vector<size_t> starts = character_starts(*line, utf8);
	bool in_word = false;
	while (!starts.empty()) {
		size_t start = starts.back();
		if (kind == one_word) {
			if (word_byte(static_cast<unsigned char>((*line)[start])))
				in_word = true;
			else if (in_word)
				break;
		}
		line->resize(start);
		starts.pop_back();
		if (kind == one_character)
			break;
	}
}

struct reference {
	std::string line;
	bool literal;
};

// What the terminal's own line editing does with c.
static line_state reference_edit(const termios &keys, reference *at, unsigned char c)
{
	auto is = [&](int which) {
		return keys.c_cc[which] != _POSIX_VDISABLE && keys.c_cc[which] == c;
	};
	bool extended = (keys.c_lflag & IEXTEN) != 0;
	bool utf8 = (keys.c_iflag & IUTF8) != 0;
	if (at->literal) {
		at->literal = false;
		at->line += static_cast<char>(c);
		return line_open;
	}
	if (is(VERASE) || is(VKILL) || (extended && is(VWERASE))) {
		reference_erase(&at->line, utf8,
				is(VERASE)  ? one_character
				: is(VKILL) ? whole_line
					    : one_word);
		return line_open;
	}
	if (extended && is(VLNEXT)) {
		at->literal = true;
		return line_open;
	}
	if (c != '\n' && is(VEOF))
		return at->line.empty() ? input_ended : line_ended;
	at->line += static_cast<char>(c);
	bool ends = c == '\n' || is(VEOL) || (extended && is(VEOL2));
	return ends ? line_ended : line_open;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < settings_size)
		return 0;
	termios keys {};
	keys.c_lflag = (data[0] & 1) != 0 ? IEXTEN : 0;
	keys.c_iflag = (data[0] & 2) != 0 ? IUTF8 : 0;
	for (size_t i = 0; i < settings_size - 1; i++)
		keys.c_cc[picked_keys[i]] = data[1 + i];

	// Exactly the room the longest line needs, so a write past it is
	// caught.
	std::vector<unsigned char> line(size - settings_size);
	size_t held = 0;
	bool literal = false;
	reference expected {"", false};
	for (size_t i = settings_size; i < size; i++) {
		line_state state = edit_line(&keys, line.data(), &held, data[i], &literal);
		line_state wanted = reference_edit(keys, &expected, data[i]);
		if (state != wanted || literal != expected.literal ||
		    std::string(line.begin(), line.begin() + static_cast<long>(held)) !=
			expected.line)
			abort();
		if (state == input_ended)
			return 0;
		if (state == line_ended) {
			held = 0;
			expected.line.clear();
		}
	}
	return 0;
}
