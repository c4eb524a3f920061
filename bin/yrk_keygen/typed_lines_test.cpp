#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "typed_lines.h"

namespace
{

// A terminal's keys as Linux sets them by default, every other one
// disabled, with IEXTEN and IUTF8.
termios default_keys()
{
	termios keys {};
	keys.c_iflag = ICRNL | IUTF8;
	keys.c_lflag = ISIG | ICANON | ECHO | IEXTEN;
	for (cc_t &key : keys.c_cc)
		key = _POSIX_VDISABLE;
	keys.c_cc[VERASE] = 0x7f;
	keys.c_cc[VKILL] = 0x15;   // Ctrl-U
	keys.c_cc[VWERASE] = 0x17; // Ctrl-W
	keys.c_cc[VLNEXT] = 0x16;  // Ctrl-V
	keys.c_cc[VEOF] = 0x04;    // Ctrl-D
	return keys;
}

// What a case changes of the default keys.
void as_set(termios *) {}
void no_iexten(termios *keys)
{
	keys->c_lflag &= ~tcflag_t {IEXTEN};
}
void no_iutf8(termios *keys)
{
	keys->c_iflag &= ~tcflag_t {IUTF8};
}
void erase_is_ctrl_h(termios *keys)
{
	keys->c_cc[VERASE] = '\b';
}
void eol_keys(termios *keys)
{
	keys->c_cc[VEOL] = ';';
	keys->c_cc[VEOL2] = ',';
}
void eol_keys_no_iexten(termios *keys)
{
	eol_keys(keys);
	no_iexten(keys);
}
void all_disabled(termios *keys)
{
	for (int which : {VERASE, VKILL, VWERASE, VLNEXT, VEOF, VEOL, VEOL2})
		keys->c_cc[which] = _POSIX_VDISABLE;
}

// Types the bytes of typed one by one, as the reader does: each line that
// ends, in brackets, then what is held of the open one, or "<end>" once the
// input ended.
std::string edited(const termios &keys, const std::string &typed)
{
	// Room for the longest line and the one byte more promised.
	std::vector<unsigned char> line(typed.size() + 1);
	size_t held = 0;
	bool literal = false;
	std::string lines;
	for (char c : typed) {
		line_state state =
		    edit_line(&keys, line.data(), &held, static_cast<unsigned char>(c), &literal);
		EXPECT_LE(held, typed.size());
		if (state == input_ended)
			return lines + "<end>";
		if (state == line_open)
			continue;
		lines +=
		    "[" + std::string(line.begin(), line.begin() + static_cast<long>(held)) + "]";
		held = 0;
	}
	return lines + std::string(line.begin(), line.begin() + static_cast<long>(held));
}

struct edit_case {
	const char *name;
	void (*keys)(termios *);
	std::string typed;
	std::string lines;
};

// A hex escape takes every hex digit after it: before one, a key is
// written in octal (\177 for 0x7f). "€" and "é" are UTF-8.
const edit_case edit_cases[] = {
    {"lines_in_turn", as_set, "0a1b\n2c\n", "[0a1b\n][2c\n]"},
    {"line_left_open", as_set, "0a\n1b", "[0a\n]1b"},
    {"carriage_return_joins", as_set, "0a\r\n", "[0a\r\n]"},
    {"erase", as_set, "0a1x\177b\n", "[0a1b\n]"},
    {"erase_on_empty_line", as_set, "\177\1770a\n", "[0a\n]"},
    {"erase_utf8_character", as_set, "0a€\x7f\n", "[0a\n]"},
    {"erase_four_byte_character", as_set, "0a\xf0\x9f\x94\x91\x7f\n", "[0a\n]"},
    {"erase_byte_without_iutf8", no_iutf8, "0a€\x7f\n", "[0a\xe2\x82\n]"},
    {"erase_is_the_terminals_key", erase_is_ctrl_h, "0ax\b\x7f\n", "[0a\x7f\n]"},
    {"word_erase", as_set, "0a 1b2c\x17\n", "[0a \n]"},
    {"word_erase_takes_spaces_after", as_set, "0a 1b  \x17\n", "[0a \n]"},
    {"word_erase_stops_at_utf8", as_set, "0aé_1b\x17\n", "[0aé\n]"},
    {"word_erase_without_iexten", no_iexten, "0a 1b\x17\n", "[0a 1b\x17\n]"},
    {"kill", as_set, "0a1b\025cd\n", "[cd\n]"},
    {"kill_utf8", as_set, "€0a\x15\n", "[\n]"},
    {"erase_and_kill_without_iexten", no_iexten, "0ax\x7f\0251b\n", "[1b\n]"},
    {"literal_erase", as_set, "0a\x16\x7f\n", "[0a\x7f\n]"},
    {"literal_line_feed", as_set, "0a\x16\n1b\n", "[0a\n1b\n]"},
    {"literal_literal", as_set, "\x16\x16\n", "[\x16\n]"},
    {"literal_end_of_input", as_set, "\x16\x04\n", "[\x04\n]"},
    {"literal_without_iexten", no_iexten, "0a\x16\x7f\n", "[0a\n]"},
    {"end_of_input_at_start", as_set, "\0040a\n", "<end>"},
    {"end_of_input_after_lines", as_set, "0a\n\x04", "[0a\n]<end>"},
    {"end_of_input_ends_a_line", as_set, "0a\0041b\x04\x04", "[0a][1b]<end>"},
    {"end_of_input_on_erased_line", as_set, "0\x7f\x04", "<end>"},
    {"end_of_line_keys", eol_keys, "0a;1b,\n", "[0a;][1b,][\n]"},
    {"end_of_line_two_without_iexten", eol_keys_no_iexten, "0a;1b,\n", "[0a;][1b,\n]"},
    {"disabled_key_is_no_nul", as_set, std::string("0\0a\n", 4), std::string("[0\0a\n]", 6)},
    {"every_key_disabled", all_disabled, std::string("\x7f\x15\x17\x16\x04\0\n", 7),
     std::string("[\x7f\x15\x17\x16\x04\0\n]", 9)},
};

void PrintTo(const edit_case &c, std::ostream *out)
{
	*out << c.name;
}

class typed_lines : public testing::TestWithParam<edit_case>
{};

TEST_P(typed_lines, edit)
{
	termios keys = default_keys();
	GetParam().keys(&keys);
	EXPECT_EQ(edited(keys, GetParam().typed), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(cases, typed_lines, testing::ValuesIn(edit_cases),
			 [](const testing::TestParamInfo<edit_case> &info) {
				 return std::string(info.param.name);
			 });

// Which end-of-input keys can end the input: the terminal must hand the key
// to the run as it is, and the run's editing take it for no other key.
struct end_key_case {
	const char *name;
	void (*keys)(termios *);
	bool can_end;
};

void eof_is(termios *keys, cc_t key)
{
	keys->c_cc[VEOF] = key;
}
void eof_ctrl_b(termios *keys)
{
	eof_is(keys, 0x02);
}
void eof_disabled(termios *keys)
{
	eof_is(keys, _POSIX_VDISABLE);
}
void eof_line_feed(termios *keys)
{
	eof_is(keys, '\n');
}
// Enter under ICRNL: the terminal turns it into a line feed.
void eof_carriage_return(termios *keys)
{
	eof_is(keys, '\r');
}
void eof_carriage_return_under_igncr(termios *keys)
{
	eof_is(keys, '\r');
	keys->c_iflag = (keys->c_iflag & ~tcflag_t {ICRNL}) | IGNCR;
}
void eof_carriage_return_kept(termios *keys)
{
	eof_is(keys, '\r');
	keys->c_iflag &= ~tcflag_t {ICRNL};
}
void eof_erase(termios *keys)
{
	eof_is(keys, keys->c_cc[VERASE]);
}
void eof_word_erase(termios *keys)
{
	eof_is(keys, keys->c_cc[VWERASE]);
}
void eof_word_erase_without_iexten(termios *keys)
{
	eof_word_erase(keys);
	no_iexten(keys);
}
void eof_interrupt(termios *keys)
{
	keys->c_cc[VINTR] = 0x02;
	eof_ctrl_b(keys);
}
void eof_interrupt_without_isig(termios *keys)
{
	eof_interrupt(keys);
	keys->c_lflag &= ~tcflag_t {ISIG};
}
void eof_stop(termios *keys)
{
	keys->c_cc[VSTOP] = 0x13; // Ctrl-S
	keys->c_iflag |= IXON;
	eof_is(keys, 0x13);
}
void eof_stop_without_ixon(termios *keys)
{
	eof_stop(keys);
	keys->c_iflag &= ~tcflag_t {IXON};
}

// clang-format off
const end_key_case end_key_cases[] = {
    {"ctrl_d", as_set, true},
    {"ctrl_b", eof_ctrl_b, true},
    {"disabled", eof_disabled, false},
    {"line_feed", eof_line_feed, false},
    {"carriage_return_under_icrnl", eof_carriage_return, false},
    {"carriage_return_under_igncr", eof_carriage_return_under_igncr, false},
    {"carriage_return_kept", eof_carriage_return_kept, true},
    {"erase_key", eof_erase, false},
    {"word_erase_key", eof_word_erase, false},
    {"word_erase_key_without_iexten", eof_word_erase_without_iexten, true},
    {"interrupt_key", eof_interrupt, false},
    {"interrupt_key_without_isig", eof_interrupt_without_isig, true},
    {"stop_key", eof_stop, false},
    {"stop_key_without_ixon", eof_stop_without_ixon, true},
};
// clang-format on

void PrintTo(const end_key_case &c, std::ostream *out)
{
	*out << c.name;
}

class end_key : public testing::TestWithParam<end_key_case>
{};

TEST_P(end_key, can_end_the_input)
{
	termios keys = default_keys();
	GetParam().keys(&keys);
	EXPECT_EQ(input_can_end(&keys), GetParam().can_end);
	// Where it can, typed at the start of a line it ends the input.
	if (GetParam().can_end) {
		std::string end_key(1, static_cast<char>(keys.c_cc[VEOF]));
		EXPECT_EQ(edited(keys, end_key), "<end>");
	}
}

INSTANTIATE_TEST_SUITE_P(cases, end_key, testing::ValuesIn(end_key_cases),
			 [](const testing::TestParamInfo<end_key_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
