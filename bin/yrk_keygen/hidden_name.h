// Hidden names beside a target's name, for the successor and its private
// folder (successor.cpp, private_folder.cpp): ".name.xxxxxxxxxxxxxxxx",
// drawn at random. claim_hidden_name() is what they call.
#ifndef HIDDEN_NAME_H
#define HIDDEN_NAME_H

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

// Hidden names drawn for one successor while the ones drawn are taken.
const int name_draws = 16;
// Bytes of the target's name kept in a hidden name, which adds two dots
// and a tag of 16 digits, within NAME_MAX and with room to spare.
const size_t name_kept = NAME_MAX - 24;

// Draws a hidden name beside the target into out, random so that nobody
// can take it first.
inline void draw_hidden_name(char *out, const char *name, int draw)
{
	*out++ = '.';
	for (size_t i = 0; i < name_kept && name[i] != '\0'; i++)
		*out++ = name[i];
	*out++ = '.';
	uint64_t tag = 0;
	// Drawn as the key is; without a random source, tried in turn.
	if (syscall(SYS_getrandom, &tag, sizeof tag, GRND_NONBLOCK) != sizeof tag)
		tag = static_cast<unsigned>(draw);
	for (int i = 15; i >= 0; i--, tag >>= 4)
		out[i] = "0123456789abcdef"[tag & 15];
	out[16] = '\0';
}

// Draws a hidden name beside name into out and makes an entry under it
// with claim, exclusively; another name is drawn while the one drawn is
// taken. False, with errno set, when none could be made.
template <typename Claim> bool claim_hidden_name(char *out, const char *name, Claim claim)
{
	for (int draw = 0; draw < name_draws; draw++) {
		draw_hidden_name(out, name, draw);
		if (claim())
			return true;
		if (errno != EEXIST)
			break;
	}
	return false;
}

#endif
