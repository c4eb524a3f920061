// What to type at a terminal where nothing typed is shown: the echo is
// off, and the end of the input is the terminal's own end-of-input key,
// which stty may have made another than Ctrl-D. A user who sent standard
// error elsewhere still types at the terminal, and is told there, as
// programs asking for a password do; a file or a pipe is never told, nor
// another terminal than the one the key is read from.
#include "typing_hint.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "diag_stream.h"
#include "typed_lines.h"

// The longest key name, "M-Ctrl-?", with its end.
static const size_t key_name_size = 9;

// How the key that sends c is pressed: Ctrl with the sign stty shows after
// '^' for a control byte, the key itself in quotes for another, and M-
// before a byte with the high bit set, as stty shows it.
static void name_key(unsigned char c, char *name)
{
	const char *meta = c >= 0x80 ? "M-" : "";
	auto low = static_cast<unsigned char>(c & 0x7f);
	if (low < 0x20 || low == 0x7f)
		snprintf(name, key_name_size, "%sCtrl-%c", meta, low == 0x7f ? '?' : low | 0x40);
	else
		snprintf(name, key_name_size, "%s'%c'", meta, low);
}

// The hint for the terminal's keys.
static void make_hint(const struct termios *keys, char *hint, size_t size)
{
	char name[key_name_size];
	if (input_can_end(keys)) {
		name_key(keys->c_cc[VEOF], name);
		snprintf(hint, size, "Type the key in hex digits (not shown), then Enter and %s.\n",
			 name);
		return;
	}
	// The input cannot end: the run is to be ended, with the terminal's
	// interrupt key where it has one.
	char end_run[sizeof "press " + key_name_size] = "end the run";
	if ((keys->c_lflag & ISIG) != 0 && keys->c_cc[VINTR] != _POSIX_VDISABLE) {
		name_key(keys->c_cc[VINTR], name);
		snprintf(end_run, sizeof end_run, "press %s", name);
	}
	snprintf(hint, size,
		 "This terminal has no end-of-input key: %s, set one with stty eof ^D and run "
		 "again.\n",
		 end_run);
}

// Whether fd is the very terminal standard input is.
static bool is_input_terminal(int fd, const struct stat *input)
{
	struct stat st {};
	return isatty(fd) == 1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
	       st.st_rdev == input->st_rdev;
}

void show_typing_hint()
{
	struct termios keys {};
	struct stat input {};
	if (tcgetattr(STDIN_FILENO, &keys) != 0 || fstat(STDIN_FILENO, &input) != 0)
		return;
	char hint[128];
	make_hint(&keys, hint, sizeof hint);
	if (is_input_terminal(STDERR_FILENO, &input)) {
		fputs(hint, diag_stream);
		return;
	}
	// The session's terminal is asked for its session only by a process
	// it is the controlling terminal of; /dev/tty then opens it.
	if (tcgetsid(STDIN_FILENO) != getsid(0))
		return;
	int terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (terminal < 0)
		return;
	size_t length = strlen(hint);
	for (size_t done = 0; done < length;) {
		ssize_t put = write(terminal, hint + done, length - done);
		if (put <= 0)
			break;
		done += static_cast<size_t>(put);
	}
	close(terminal);
}
