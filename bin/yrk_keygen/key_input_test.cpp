// End-to-end: a key given on standard input with "-k -", and a key given
// on the command line leaving it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>

#include "capture_folder.h"
#include "run_tool.h"
#include "test_keys.h"

namespace
{

const std::string usage_start = "Usage:\n\n";
const std::string non_hex =
    "Error - key given on standard input contains non hex-digit characters.\n";
const std::string empty = "Error - key given on standard input is empty.\n";
const std::string cannot_read = "Error - could not read key from standard input.\n";
const std::string too_long =
    "Error - key given on standard input is longer than 2147483640 bits.\n";
const std::string odd_digits = "Error - key given on standard input does not make whole bytes.\n";
const std::string both = "Error - key and key length for generation both specified.\n";

// What standard input is while the tool runs.
enum class input {
	pipe,         // a pipe holding the text, its writer closed
	slow_pipe,    // a pipe fed in pieces of three bytes, with pauses
	file,         // a regular file holding the text
	closed,       // descriptor 0 closed
	folder,       // a folder opened for reading
	left_in_pipe, // a pipe holding the text, which must still be there after the run
	nonblocking,  // a slow pipe that another process set non-blocking (O_NONBLOCK)
};

struct input_case {
	const char *name;
	std::vector<std::string> args;
	input kind;
	std::string text;
	int status;
	std::string err;  // the usage text, where it follows, is checked up to its start
	std::string file; // what k.bin holds afterwards
};

const std::string old_key = "old key";

// clang-format off
const input_case input_cases[] = {
    {"one_line", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a1B2c\n", 0, "", "24:\x0a\x1b\x2c"},
    {"no_line_end", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a1B2c", 0, "", "24:\x0a\x1b\x2c"},
    {"lines", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a\n1B\n\n2c\n", 0, "", "24:\x0a\x1b\x2c"},
    {"cr_lf_lines", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a1B\r\n2c\r\n", 0, "", "24:\x0a\x1b\x2c"},
    {"pair_split_by_line_end", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a1\r\nB2c", 0, "",
     "24:\x0a\x1b\x2c"},
    {"pieces_split_pairs", {"-o", "k.bin", "-k", "-"}, input::slow_pipe, "00112\r\n233\n44", 0, "",
     std::string("40:\x00\x11\x22\x33\x44", 8)},
    {"regular_file", {"-o", "k.bin", "-k", "-"}, input::file, "ffee\n", 0, "", "16:\xff\xee"},
    {"later_key_option_wins", {"-o", "k.bin", "-k", "00", "-k", "-"}, input::pipe, "ab\n", 0, "", "8:\xab"},
    {"command_line_key_wins", {"-o", "k.bin", "-k", "-", "-k", "cd"}, input::left_in_pipe, "ab\n", 0, "",
     "8:\xcd"},

    // Nothing else is a key, and a bad one costs no key file.
    {"space", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a 1b\n", 1, non_hex, old_key},
    {"tab", {"-o", "k.bin", "-k", "-"}, input::pipe, "0a\t\n", 1, non_hex, old_key},
    {"letter_not_hex", {"-o", "k.bin", "-k", "-"}, input::pipe, "0g\n", 1, non_hex, old_key},
    {"nul_byte", {"-o", "k.bin", "-k", "-"}, input::pipe, std::string("00\0", 3), 1, non_hex, old_key},
    {"high_bit", {"-o", "k.bin", "-k", "-"}, input::pipe, "00\xe9\xe9", 1, non_hex, old_key},
    {"carriage_return_alone", {"-o", "k.bin", "-k", "-"}, input::pipe, "00\r11\n", 1, non_hex, old_key},
    {"carriage_return_at_end", {"-o", "k.bin", "-k", "-"}, input::pipe, "0011\r", 1, non_hex, old_key},
    {"line_feed_then_carriage_return", {"-o", "k.bin", "-k", "-"}, input::pipe, "0011\n\r", 1, non_hex,
     old_key},
    {"empty", {"-o", "k.bin", "-k", "-"}, input::pipe, "", 1, empty, old_key},
    {"only_line_ends", {"-o", "k.bin", "-k", "-"}, input::pipe, "\n\r\n\n", 1, empty, old_key},
    {"closed", {"-o", "k.bin", "-k", "-"}, input::closed, "", 1, cannot_read, old_key},
    {"folder", {"-o", "k.bin", "-k", "-"}, input::folder, "", 1, cannot_read, old_key},
    // Half a byte: nothing on the command line was wrong, so no usage text.
    {"odd_digits", {"-o", "k.bin", "-k", "-"}, input::pipe, "abc\n", 1, odd_digits, old_key},
    {"odd_digits_ending_in_zero", {"-o", "k.bin", "-k", "-"}, input::pipe, "0f1e0\n", 1, odd_digits, old_key},
    {"odd_digits_in_lines", {"-o", "k.bin", "-k", "-"}, input::slow_pipe, "ab\r\ncd\r\ne\r\n", 1, odd_digits,
     old_key},
    {"odd_digits_then_not_hex", {"-o", "k.bin", "-k", "-"}, input::pipe, "abc\n\x01", 1, non_hex, old_key},

    // The command-line checks keep their order, before anything is read.
    {"with_length_unread", {"-o", "k.bin", "-k", "-", "-l", "8"}, input::left_in_pipe, "zz\n", 1,
     both + usage_start, old_key},
    {"length_first_unread", {"-o", "k.bin", "-l", "8", "-k", "-"}, input::left_in_pipe, "00\n", 1,
     both + usage_start, old_key},
    // Each read finds the pipe empty now and then (EAGAIN): the run waits.
    {"nonblocking_pipe", {"-o", "k.bin", "-k", "-"}, input::nonblocking, "0a\n1B\n\n2c\n", 0, "",
     "24:\x0a\x1b\x2c"},
    {"no_output_unread", {"-k", "-"}, input::left_in_pipe, "00\n", 1,
     "Error - no output file given.\n" + usage_start, old_key},
};
// clang-format on

void PrintTo(const input_case &c, std::ostream *os)
{
	*os << c.name;
}

// Writes all of text to fd, pausing after every piece of piece bytes when
// piece is not 0; false once the reader has gone.
bool write_text(int fd, const std::string &text, size_t piece = 0)
{
	size_t step = piece == 0 ? text.size() : piece;
	for (size_t at = 0; at < text.size(); at += step) {
		size_t size = std::min(step, text.size() - at);
		for (size_t done = 0; done < size;) {
			ssize_t put = write(fd, text.data() + at + done, size - done);
			if (put <= 0)
				return false;
			done += static_cast<size_t>(put);
		}
		if (piece != 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

class input_table : public scratch_folder, public testing::WithParamInterface<input_case>
{};

TEST_P(input_table, status_streams_and_key_file)
{
	const input_case &c = GetParam();
	write_file(path("k.bin"), old_key, 0600);
	std::string input_file = scratch_pattern("yrk_keygen_input");
	int file_fd = mkstemp(input_file.data());
	ASSERT_GE(file_fd, 0);
	close(file_fd);
	write_file(input_file, c.text, 0600);
	int left[2] = {-1, -1};
	if (c.kind == input::left_in_pipe) {
		ASSERT_EQ(pipe2(left, O_CLOEXEC), 0);
		ASSERT_TRUE(write_text(left[1], c.text));
		close(left[1]);
	}

	std::function<void()> stdin_setup;
	std::function<void(int)> feed;
	std::string folder = dir;
	switch (c.kind) {
	case input::pipe:
		feed = [&](int fd) { write_text(fd, c.text); };
		break;
	case input::slow_pipe:
		feed = [&](int fd) { write_text(fd, c.text, 3); };
		break;
	case input::file:
		stdin_setup = [&] {
			int fd = open(input_file.c_str(), O_RDONLY);
			if (fd < 0 || dup2(fd, 0) != 0)
				_exit(124);
		};
		break;
	case input::closed:
		stdin_setup = [] { close(0); };
		break;
	case input::folder:
		stdin_setup = [&] {
			int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
			if (fd < 0 || dup2(fd, 0) != 0)
				_exit(124);
		};
		break;
	case input::left_in_pipe:
		stdin_setup = [&] {
			if (dup2(left[0], 0) != 0)
				_exit(124);
		};
		break;
	case input::nonblocking:
		feed = [&](int fd) { write_text(fd, c.text, 3); };
		stdin_setup = [] {
			if (fcntl(0, F_SETFL, O_NONBLOCK) != 0)
				_exit(124);
		};
		break;
	}
	tool_result r = run_tool(dir, c.args, stdin_setup, feed);
	unlink(input_file.c_str());

	EXPECT_EQ(r.status, c.status);
	if (c.err.find(usage_start) == std::string::npos) {
		EXPECT_EQ(r.err, c.err);
	} else {
		EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
	}
	EXPECT_EQ(r.out, "");
	expect_files(dir, {{"k.bin", c.file, 0, 0600}});
	if (c.kind == input::left_in_pipe) {
		char rest[64] = {};
		ssize_t got = read(left[0], rest, sizeof rest);
		close(left[0]);
		EXPECT_EQ(std::string(rest, got > 0 ? static_cast<size_t>(got) : 0), c.text)
		    << "the tool read standard input";
	}
}

INSTANTIATE_TEST_SUITE_P(cases, input_table, testing::ValuesIn(input_cases),
			 [](const auto &info) { return std::string(info.param.name); });

using key_input = scratch_folder;

// What `xxd -p` prints for bytes: the usual way to turn a raw key into
// text for the tool.
std::string xxd_plain(const std::string &dir, const std::string &bytes)
{
	std::string raw = dir + "/../" + std::to_string(getpid()) + ".raw";
	write_file(raw, bytes, 0600);
	std::string text;
	if (FILE *p = popen(("xxd -p '" + raw + "'").c_str(), "r")) {
		char chunk[256];
		for (size_t got; (got = fread(chunk, 1, sizeof chunk, p)) > 0;)
			text.append(chunk, got);
		pclose(p);
	}
	unlink(raw.c_str());
	return text;
}

std::string random_bytes(size_t size)
{
	std::string bytes(size, '\0');
	std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), bytes.size());
	return bytes;
}

std::string hex(const std::string &bytes)
{
	std::string text;
	for (unsigned char b : bytes) {
		text += "0123456789abcdef"[b >> 4];
		text += "0123456789abcdef"[b & 15];
	}
	return text;
}

TEST_F(key_input, xxd_plain_of_a_real_key)
{
	std::string key = random_bytes(64);
	std::string text = xxd_plain(dir, key);
	ASSERT_EQ(text, hex(key.substr(0, 30)) + "\n" + hex(key.substr(30, 30)) + "\n" +
			    hex(key.substr(60)) + "\n")
	    << "xxd -p is not installed, or prints otherwise";
	tool_result r =
	    run_tool(dir, {"-o", "k.bin", "-k", "-"}, {}, [&](int fd) { write_text(fd, text); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(path("k.bin")), "512:" + key);
}

// How a run writes its key file, and what it leaves: the file's bytes and
// mode, or what a reader of standard output or of a FIFO got.
enum class way { new_file, replacement, standard_output, fifo };
struct written {
	int status;
	std::string err;
	std::string bytes;
	mode_t mode;
};

written write_key(const std::string &dir, way how, const std::string &key_text, bool from_input)
{
	std::string key_arg = from_input ? "-" : key_text;
	std::function<void(int)> feed;
	if (from_input)
		feed = [&](int fd) { write_text(fd, key_text + "\n"); };
	written w {};
	std::string target = dir + "/k.bin";
	tool_result r;
	switch (how) {
	case way::new_file:
		r = run_tool(dir, {"-o", "k.bin", "-k", key_arg}, {}, feed);
		break;
	case way::replacement:
		write_file(target, "an older and longer key file", 0640);
		r = run_tool(dir, {"-o", "k.bin", "-k", key_arg}, {}, feed);
		break;
	case way::standard_output:
		r = run_tool(dir, {"-o", "/dev/stdout", "-k", key_arg}, {}, feed);
		w.bytes = r.out;
		break;
	case way::fifo: {
		target = dir + "/fifo";
		if (mkfifo(target.c_str(), 0600) != 0)
			return w;
		std::string got;
		std::thread reader([&] {
			int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
			char chunk[4096];
			for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
				got.append(chunk, static_cast<size_t>(n));
			if (fd >= 0)
				close(fd);
		});
		r = run_tool(dir, {"-o", "fifo", "-k", key_arg}, {}, feed);
		reader.join();
		w.bytes = got;
		break;
	}
	}
	w.status = r.status;
	w.err = r.err;
	struct stat st {};
	if (how != way::standard_output && lstat(target.c_str(), &st) == 0) {
		w.mode = st.st_mode;
		if (how != way::fifo)
			w.bytes = read_file(target);
	}
	unlink(target.c_str());
	return w;
}

TEST_F(key_input, same_file_as_from_command_line_every_way)
{
	std::string key = random_bytes(40);
	for (way how : {way::new_file, way::replacement, way::standard_output, way::fifo}) {
		SCOPED_TRACE(static_cast<int>(how));
		written given = write_key(dir, how, hex(key), false);
		written read = write_key(dir, how, hex(key), true);
		EXPECT_EQ(given.status, 0);
		EXPECT_EQ(given.err, "");
		EXPECT_EQ(given.bytes, "320:" + key);
		EXPECT_EQ(read.status, given.status);
		EXPECT_EQ(read.err, given.err);
		EXPECT_EQ(read.bytes, given.bytes);
		EXPECT_EQ(read.mode, given.mode);
		EXPECT_EQ(list_folder(dir), std::vector<std::string> {});
	}
}

// The key of the large cases: bytes from a fixed sequence, as xxd -p prints
// them, produced and checked piece by piece.
unsigned char pattern_byte(size_t i)
{
	return static_cast<unsigned char>((i * 2654435761u) >> 13);
}

TEST_F(key_input, key_of_64_mib_through_a_pipe)
{
	const size_t key_size = size_t {64} << 20;
	tool_result r = run_tool(dir, {"-o", "k.bin", "-k", "-"}, {}, [&](int fd) {
		std::string lines;
		for (size_t i = 0; i < key_size; i++) {
			lines += hex(std::string(1, static_cast<char>(pattern_byte(i))));
			if (i % 30 == 29 || i + 1 == key_size)
				lines += '\n';
			if (lines.size() >= 65536 || i + 1 == key_size) {
				if (!write_text(fd, lines))
					return;
				lines.clear();
			}
		}
	});
	ASSERT_EQ(r.status, 0) << r.err;
	std::ifstream in(path("k.bin"), std::ios::binary);
	std::string header(10, '\0');
	in.read(header.data(), 10);
	EXPECT_EQ(header, "536870912:");
	std::vector<char> chunk(1 << 20);
	size_t at = 0, wrong = 0;
	while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
	       in.gcount() > 0) {
		for (std::streamsize i = 0; i < in.gcount(); i++, at++)
			wrong += static_cast<unsigned char>(chunk[i]) != pattern_byte(at);
	}
	EXPECT_EQ(at, key_size);
	EXPECT_EQ(wrong, 0u);
}

// The longest key there is, 2147483640 bits: taken whole from standard
// input as -l takes its length.
TEST_F(key_input, longest_key_through_a_pipe)
{
	const size_t key_size = size_t {INT32_MAX} / 8;
	const std::string line_bytes = random_bytes(30);
	const std::string line = hex(line_bytes) + "\n";
	tool_result r = run_tool(dir, {"-o", "k.bin", "-k", "-"}, {}, [&](int fd) {
		std::string lines;
		for (size_t i = 0; i < 2048; i++)
			lines += line;
		// Key bytes a write of lines holds.
		const size_t per_write = lines.size() / line.size() * line_bytes.size();
		size_t left = key_size;
		for (; left >= per_write; left -= per_write)
			if (!write_text(fd, lines))
				return;
		write_text(fd, lines.substr(0, left / line_bytes.size() * line.size()) +
				   hex(line_bytes.substr(0, left % line_bytes.size())));
	});
	ASSERT_EQ(r.status, 0) << r.err;
	std::ifstream in(path("k.bin"), std::ios::binary);
	std::string header(11, '\0');
	in.read(header.data(), 11);
	EXPECT_EQ(header, "2147483640:");
	std::vector<char> chunk(line_bytes.size() << 15);
	size_t at = 0, wrong = 0;
	while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
	       in.gcount() > 0) {
		for (std::streamsize i = 0; i < in.gcount(); i++, at++)
			wrong += chunk[i] != line_bytes[at % line_bytes.size()];
	}
	EXPECT_EQ(at, key_size);
	EXPECT_EQ(wrong, 0u);
}

TEST_F(key_input, longer_than_the_longest_key_not_read_to_its_end)
{
	write_file(path("k.bin"), old_key, 0600);
	size_t fed = 0;
	// Endless lines of digits: the run ends only by stopping to read.
	tool_result r = run_tool(dir, {"-o", "k.bin", "-k", "-"}, {}, [&](int fd) {
		std::string lines;
		while (lines.size() < 65536)
			lines += std::string(60, 'a') + "\n";
		while (write_text(fd, lines))
			fed += lines.size();
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, too_long);
	// The longest key in digits, and the line ends between them.
	EXPECT_GE(fed, size_t {536870910} / 60 * 61);
	expect_files(dir, {{"k.bin", old_key, 0, 0600}});
}

// The argument vector as another user reads it, in /proc/PID/cmdline.
std::string command_line_as(uid_t uid, gid_t gid, pid_t pid)
{
	int ends[2];
	if (pipe(ends) != 0)
		return {};
	pid_t reader = fork();
	if (reader == 0) {
		close(ends[0]);
		if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
			_exit(125);
		std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
		_exit(write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
			  ? 0
			  : 124);
	}
	close(ends[1]);
	std::string text;
	char chunk[4096];
	for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;)
		text.append(chunk, static_cast<size_t>(n));
	close(ends[0]);
	return wait_for(reader) == 0 ? text : std::string();
}

// The kernel's name for where a process waits, as /proc shows it.
std::string waiting_in(pid_t pid)
{
	return read_file("/proc/" + std::to_string(pid) + "/wchan");
}

struct command_line_case {
	const char *name;
	std::vector<std::string> key_args; // the -k options of the run
	std::string key;                   // what the key file holds after the header
};

const std::string first_key = "00112233445566778899aabbccddeeff";
const std::string second_key = "ffeeddccbbaa99887766554433221100";

// clang-format off
const command_line_case command_line_cases[] = {
    {"one_key", {"-k", first_key},
     std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
    {"replaced_key", {"-k", first_key, "-k", second_key},
     std::string("\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00", 16)},
};
// clang-format on

void PrintTo(const command_line_case &c, std::ostream *os)
{
	*os << c.name;
}

class command_line_table : public scratch_folder,
			   public testing::WithParamInterface<command_line_case>
{};

// A run that waits for its FIFO's reader: all that while, another user
// reading its command line sees no digit of the key.
TEST_P(command_line_table, key_gone_while_the_run_waits)
{
	const command_line_case &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to read as a second user (nobody)";
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper keeps a command line of its own";
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
	std::vector<std::string> args = {"-o", "fifo"};
	args.insert(args.end(), c.key_args.begin(), c.key_args.end());
	pid_t pid = start(dir, tool_words(args));
	ASSERT_GT(pid, 0);
	for (int i = 0; i < 1000 && waiting_in(pid) != "wait_for_partner"; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(waiting_in(pid), "wait_for_partner") << "the run never waited on its FIFO";

	std::string seen = command_line_as(65534, 65534, pid);
	size_t key_at = seen.find(std::string("\0-o\0fifo\0-k\0", 11));
	EXPECT_NE(key_at, std::string::npos) << "nobody could not read the command line";
	EXPECT_EQ(seen.find(first_key), std::string::npos);
	EXPECT_EQ(seen.find(second_key), std::string::npos);
	// Every byte after the first -k is a wiped key or another -k.
	if (key_at != std::string::npos) {
		for (size_t i = key_at + 11; i < seen.size(); i++)
			EXPECT_TRUE(seen[i] == '\0' || seen[i] == '-' || seen[i] == 'k') << i;
	}

	int fd = open(path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
	std::string got;
	char chunk[256];
	for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
		got.append(chunk, static_cast<size_t>(n));
	close(fd);
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(got, "128:" + c.key);
}

INSTANTIATE_TEST_SUITE_P(cases, command_line_table, testing::ValuesIn(command_line_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A key typed at a terminal: a pseudo-terminal is the run's controlling
// terminal, standard input and standard error, as a shell gives them. What
// the master side reads is what the screen shows.
struct pseudo_terminal {
	int master = -1;
	int slave = -1;
};

bool open_pseudo_terminal(pseudo_terminal *t)
{
	t->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (t->master < 0 || grantpt(t->master) != 0 || unlockpt(t->master) != 0)
		return false;
	const char *name = ptsname(t->master);
	t->slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	return t->slave >= 0;
}

void close_pseudo_terminal(pseudo_terminal *t)
{
	if (t->slave >= 0)
		close(t->slave);
	if (t->master >= 0)
		close(t->master);
}

// Reads the master side into screen until it ends with until, or for
// about three seconds when it never does.
void read_screen(int master, std::string *screen, const std::string &until)
{
	for (int waited = 0; waited < 3000 && !screen->ends_with(until); waited += 10) {
		pollfd ready = {master, POLLIN, 0};
		if (poll(&ready, 1, 10) != 1)
			continue;
		char chunk[256];
		ssize_t got = read(master, chunk, sizeof chunk);
		if (got > 0)
			screen->append(chunk, static_cast<size_t>(got));
	}
}

// Text as a terminal shows it: each line feed becomes a carriage return
// and a line feed.
std::string on_screen(const std::string &text)
{
	std::string shown;
	for (char c : text)
		shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
	return shown;
}

// Waits for pid as wait_for does; a run still reading after ten seconds
// is killed, and ends by SIGKILL.
int wait_or_kill(pid_t pid)
{
	for (int waited = 0; waited < 10000; waited += 10) {
		int status = 0;
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(pid, SIGKILL);
	return wait_for(pid);
}

// The run's controlling terminal, standard input and error: slave.
void on_terminal(int slave)
{
	if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) != 0 ||
	    dup2(slave, 2) != 2)
		_exit(125);
}

// A job-control shell that starts the run as a background job while it
// waits at its prompt, with settings of its own on the terminal (no line
// editing, no echo, Enter not made a line feed), and brings it to the
// foreground with the usual settings once the run stops for the terminal.
// The run returns from here to be started; the shell ends with the run's
// status, or 124 when the run did not stop by SIGTTOU, and 123 when it
// changed the terminal before it did.
void as_background_job(int slave)
{
	on_terminal(slave);
	struct termios usual {};
	tcgetattr(slave, &usual);
	struct termios prompt = usual;
	prompt.c_lflag &= ~(ICANON | ECHO);
	prompt.c_iflag &= ~ICRNL;
	tcsetattr(slave, TCSANOW, &prompt);
	pid_t job = fork();
	if (job == 0) {
		setpgid(0, 0);
		return;
	}
	setpgid(job, job);
	int status = 0;
	if (waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status) ||
	    WSTOPSIG(status) != SIGTTOU) {
		kill(job, SIGKILL);
		_exit(124);
	}
	struct termios seen {};
	tcgetattr(slave, &seen);
	if (seen.c_lflag != prompt.c_lflag || seen.c_iflag != prompt.c_iflag) {
		kill(job, SIGKILL);
		_exit(123);
	}
	tcsetattr(slave, TCSANOW, &usual);
	tcsetpgrp(slave, job);
	kill(job, SIGCONT);
	_exit(wait_for(job));
}

// A shell that starts the run as its foreground job and, once it gets
// SIGUSR1, takes the terminal back while the run still waits in its read,
// leaving the run's settings on it, as a shell does that moves a job to the
// background. The run returns from here to be started; the shell ends with
// the run's status.
void as_job_taken_back(int slave)
{
	on_terminal(slave);
	sigset_t told;
	sigemptyset(&told);
	sigaddset(&told, SIGUSR1);
	sigprocmask(SIG_BLOCK, &told, nullptr);
	pid_t job = fork();
	if (job == 0) {
		sigprocmask(SIG_UNBLOCK, &told, nullptr);
		setpgid(0, 0);
		signal(SIGTTOU, SIG_IGN);
		tcsetpgrp(slave, getpgrp());
		signal(SIGTTOU, SIG_DFL);
		return;
	}
	setpgid(job, job);
	int given = 0;
	if (sigwait(&told, &given) != 0)
		_exit(125);
	signal(SIGTTOU, SIG_IGN);
	tcsetpgrp(slave, getpgrp());
	_exit(wait_for(job));
}

// A job-control shell that starts the run as its foreground job and, when
// the run stops, gives the terminal its own settings back, as shells do,
// then brings the run back to the foreground, as fg does: at once, or when
// held, once the shell gets SIGUSR1, as a user types fg after a while. The
// run returns from here to be started; the shell ends with the run's
// status.
void as_foreground_job(int slave, bool held = false)
{
	on_terminal(slave);
	struct termios usual {};
	tcgetattr(slave, &usual);
	pid_t job = fork();
	if (job == 0) {
		setpgid(0, 0);
		sigset_t tty_output;
		sigemptyset(&tty_output);
		sigaddset(&tty_output, SIGTTOU);
		sigprocmask(SIG_BLOCK, &tty_output, nullptr);
		tcsetpgrp(slave, getpgrp());
		sigprocmask(SIG_UNBLOCK, &tty_output, nullptr);
		return;
	}
	setpgid(job, job);
	sigset_t fg;
	sigemptyset(&fg);
	sigaddset(&fg, SIGUSR1);
	sigprocmask(SIG_BLOCK, &fg, nullptr);
	int status = 0;
	while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
		signal(SIGTTOU, SIG_IGN);
		tcsetpgrp(slave, getpgrp());
		tcsetattr(slave, TCSANOW, &usual);
		int given = 0;
		if (held && sigwait(&fg, &given) != 0)
			_exit(125);
		tcsetpgrp(slave, job);
		kill(job, SIGCONT);
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

const std::string hint = "Type the key in hex digits (not shown), then Enter and Ctrl-D.\n";
const std::string hung_up = "Error - terminal hung up before the key was ended.\n";

// The hint where the terminal's end-of-input key is the control key
// end_key, or where it has none: none set, or one that only ends a line.
std::string hint_for(cc_t end_key)
{
	if (end_key == _POSIX_VDISABLE || end_key == '\n')
		return "This terminal has no end-of-input key: press Ctrl-C, "
		       "set one with stty eof ^D and run again.\n";
	std::string named = hint;
	named[named.find("Ctrl-D") + 5] = static_cast<char>(end_key | 0x40);
	return named;
}

// In place of a signal: the terminal hangs up (TIOCVHANGUP), as when
// logind ends the session or a line drops.
const int hang_up = -1;

// Each row names only what it sets; the rest is as given here.
struct typing_case {
	const char *name = "";
	std::string typed {};         // the keys pressed after the hint: Enter is \r
	int signal = 0;               // sent once typed, hang_up, or 0
	int status = 0;               // exit status, or 128 + signal
	std::string shown {};         // what the screen shows after the hint
	std::string file {};          // what k.bin holds afterwards
	bool in_background = false;   // started as a shell's background job
	std::string typed_after {};   // the keys pressed after the signal
	bool hang_up_ignored = false; // started with SIGHUP ignored, as nohup does
	bool as_job = false;          // a shell's foreground job, signalled as a group
	bool taken_back = false;      // a shell's job, the terminal taken from it before signal
	tcflag_t input_on = 0;        // input flags set on the terminal before the run
	tcflag_t input_off = 0;       // input flags cleared on the terminal before the run
	tcflag_t local_off = 0;       // local flags cleared on the terminal before the run
	// Typed while the run is stopped (SIGSTOP) after typed, before signal:
	// then the run goes on, or its shell brings it back.
	std::string typed_while_stopped {};
	bool error_to_file = false; // standard error a file, which then holds what shown says
	cc_t end_key = '\x04';      // the terminal's end-of-input key (VEOF), or none
};

const std::string typed_key = "0f1e2d3c4b5a6978";
const std::string typed_bytes = "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78";

// clang-format off
const typing_case typing_cases[] = {
    {.name = "key_then_ctrl_d", .typed = "0f1e2d3c\r4b5a6978\r\x04", .file = "64:" + typed_bytes},
    {.name = "ctrl_d_twice_after_a_part_line", .typed = typed_key + "\x04\x04", .file = "64:" + typed_bytes},
    {.name = "key_from_the_background", .typed = "0f1e2d3c\r4b5a6978\r\x04", .file = "64:" + typed_bytes,
     .in_background = true},
    // A fault ends nothing: what follows up to the end of input is read
    // too, and never reaches whatever reads the terminal after the run.
    {.name = "bad_digit", .typed = "0f1e2g\r4b5a6978\r\x04", .status = 1, .shown = non_hex, .file = old_key},
    {.name = "odd_digits", .typed = "0f1e2\r\x04", .status = 1, .shown = odd_digits, .file = old_key},
    // Ctrl-Z would stop the run, and the shell would go on with its echo on.
    {.name = "ctrl_z", .typed = "0f1e2d3c\r4b\x1a" "5a\r\x04", .status = 1, .shown = non_hex,
     .file = old_key},
    {.name = "ctrl_c", .typed = "0f1e2d3c\r4b5a\x03", .status = 128 + SIGINT, .file = old_key},
    {.name = "ctrl_backslash", .typed = "0f1e2d3c\x1c", .status = 128 + SIGQUIT, .file = old_key},
    {.name = "terminated", .typed = "0f1e2d3c\r4b5a", .signal = SIGTERM, .status = 128 + SIGTERM,
     .file = old_key},
    {.name = "hung_up", .typed = "0f1e2d3c\r4b5a", .signal = SIGHUP, .status = 128 + SIGHUP, .file = old_key},
    // A hang-up is no end of input, even where SIGHUP does not end the run.
    {.name = "terminal_hung_up_mid_line", .typed = "0f1e2d3c\r4b5a", .signal = hang_up, .status = 1,
     .shown = hung_up, .file = old_key, .hang_up_ignored = true, .error_to_file = true},
    // A signal the run was started ignoring stays ignored.
    {.name = "hang_up_ignored", .typed = "0f1e2d3c\r", .signal = SIGHUP, .file = "64:" + typed_bytes,
     .typed_after = "4b5a6978\r\x04", .hang_up_ignored = true},
    // Stopped, the shell gives the terminal its echo back; brought back
    // to the foreground, the run turns it off again.
    {.name = "stopped_and_brought_back", .typed = "0f1e2d3c\r", .signal = SIGSTOP,
     .file = "64:" + typed_bytes, .typed_after = "4b5a6978\r\x04", .as_job = true},
    // Continued without a stop, the run finds its own settings: those stay
    // the ones to put back.
    {.name = "continued_without_a_stop", .typed = "0f1e2d3c\r", .signal = SIGCONT, .file = "64:" + typed_bytes,
     .typed_after = "4b5a6978\r\x04"},
    {.name = "stopped_by_kill_then_brought_back", .typed = "0f1e2d3c\r", .signal = SIGTSTP,
     .file = "64:" + typed_bytes, .typed_after = "4b5a6978\r\x04", .as_job = true},
    // Ended once its shell has taken the terminal from it, the run still
    // puts back the settings it changed.
    {.name = "terminated_after_the_terminal_was_taken", .typed = "0f1e2d3c\r4b5a", .signal = SIGTERM,
     .status = 128 + SIGTERM, .file = old_key, .taken_back = true},
    // The run edits each line with the terminal's keys, as the terminal
    // would: erase (DEL), kill (Ctrl-U), word erase (Ctrl-W), the next key
    // taken as it is (Ctrl-V), and Ctrl-D that ends a part line.
    {.name = "erase_a_digit", .typed = "0f1e2d3cc\x7f\r4b5a6978\r\x04", .file = "64:" + typed_bytes},
    {.name = "erase_stops_at_the_line_start", .typed = "0f1e2d3c\r\x7f\x7f" + std::string("4b5a6978\r\x04"),
     .file = "64:" + typed_bytes},
    {.name = "erase_a_whole_utf8_character", .typed = "0f1e2d3c\xc3\xa9\x7f\r4b5a6978\r\x04",
     .file = "64:" + typed_bytes, .input_on = IUTF8},
    {.name = "erase_a_byte_without_utf8", .typed = "0f1e2d3c\xc3\xa9\x7f\r4b5a6978\r\x04", .status = 1,
     .shown = non_hex, .file = old_key, .input_off = IUTF8},
    {.name = "kill_the_line", .typed = "0f1e\r4b4b\x15" + std::string("2d3c\r4b5a6978\r\x04"),
     .file = "64:" + typed_bytes},
    {.name = "erase_a_word", .typed = "0f1e2d3c\rff\x17" + std::string("4b5a6978\r\x04"),
     .file = "64:" + typed_bytes},
    {.name = "ctrl_v_takes_ctrl_d_as_a_byte", .typed = "0f1e2d3c\r4b\x16\x04\r\x04", .status = 1,
     .shown = non_hex, .file = old_key},
    // A line as long as one read has begun, though nothing of it is held:
    // Ctrl-D ends the line, not the input.
    {.name = "ctrl_d_after_a_line_as_long_as_a_read",
     .typed = repeated(typed_key, 4096) + "\x04" + typed_key + "\r\x04", .file = "262208:" + repeated(typed_bytes, 4097)},
    {.name = "ctrl_d_ends_a_part_line", .typed = "0f1e2\x04" + std::string("d3c4b5a6978\r\x04"),
     .file = "64:" + typed_bytes},
    // Enter stays a carriage return: a line ends at the line feed after it.
    {.name = "enter_kept_a_carriage_return", .typed = "0f1e2d3c\r\n4b5a6978\r\n\x04",
     .file = "64:" + typed_bytes, .input_off = ICRNL},
    {.name = "carriage_return_alone_in_a_line", .typed = "0f1e2d3c\r\x04\x04", .status = 1, .shown = non_hex,
     .file = old_key, .input_off = ICRNL},
    {.name = "erase_a_three_byte_utf8_character", .typed = "0f1e2d3c\xe2\x82\xac\x7f\r4b5a6978\r\x04",
     .file = "64:" + typed_bytes, .input_on = IUTF8},
    // Without IEXTEN, word erase and Ctrl-V are bytes like any other, as
    // the terminal itself takes them.
    {.name = "word_erase_a_byte_without_iexten", .typed = "0f1e2d3c\rff\x17" + std::string("4b5a6978\r\x04"),
     .status = 1, .shown = non_hex, .file = old_key, .local_off = IEXTEN},
    {.name = "ctrl_v_a_byte_without_iexten", .typed = "0f1e2d3c\r4b\x16\x7f" + std::string("5a6978\r\x04"),
     .file = "64:" + typed_bytes, .local_off = IEXTEN},
    // Typed at the shell while the run was stopped, a line was shown, and
    // is no part of the key once the run is back.
    {.name = "typed_while_stopped_discarded", .typed = "0f1e2d3c\r", .signal = SIGSTOP, .shown = "ff\n",
     .file = "64:" + typed_bytes, .typed_after = "4b5a6978\r\x04", .as_job = true,
     .typed_while_stopped = "ff\r"},
    // Typed and not yet read when a signal ends the run, it is no
    // command for the shell.
    {.name = "terminated_with_typing_unread", .typed = "0f1e2d3c\r4b5a", .signal = SIGTERM,
     .status = 128 + SIGTERM, .file = old_key, .typed_while_stopped = "6978\r"},
    // The end of input is the terminal's own key, which the hint names;
    // Ctrl-D is then a byte like any other.
    {.name = "input_ended_with_ctrl_b", .typed = "0f1e2d3c\r4b5a6978\r\x02", .file = "64:" + typed_bytes,
     .end_key = '\x02'},
    {.name = "ctrl_d_a_byte_where_ctrl_b_ends_input", .typed = "0f1e2d3c\r\x04\r4b5a6978\r\x02", .status = 1,
     .shown = non_hex, .file = old_key, .end_key = '\x02'},
    {.name = "no_end_of_input_key", .typed = "0f1e2d3c\r4b5a6978\r\x04\x03", .status = 128 + SIGINT,
     .file = old_key, .end_key = _POSIX_VDISABLE},
    // A line feed as that key only ends a line, as the terminal's own
    // editing takes it: the input cannot end, and the hint says so.
    {.name = "end_of_input_key_that_ends_a_line", .typed = "0f1e2d3c\r4b5a6978\r\x04\x03",
     .status = 128 + SIGINT, .file = old_key, .end_key = '\n'},
    // Standard error elsewhere, the hint still goes to the terminal, and
    // only there.
    {.name = "hint_on_the_terminal_with_error_to_a_file", .typed = "0f1e2d3c\r4b5a6978\r\x04",
     .file = "64:" + typed_bytes, .error_to_file = true},
    {.name = "bad_digit_with_error_to_a_file", .typed = "0f1e2g\r4b5a6978\r\x04", .status = 1,
     .shown = non_hex, .file = old_key, .error_to_file = true},
};
// clang-format on

void PrintTo(const typing_case &c, std::ostream *os)
{
	*os << c.name;
}

class typing_table : public scratch_folder, public testing::WithParamInterface<typing_case>
{};

bool wait_until_quiet_again(const pseudo_terminal &t, pid_t run);

// Whether pid sleeps in a read of its standard input, as /proc shows it.
bool reading_input(pid_t pid)
{
	std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
	return call.starts_with(std::to_string(SYS_read) + " 0x0 ");
}

// How often pid has left the processor, as /proc shows it, or -1.
long switches_of(pid_t pid)
{
	long voluntary = status_number(pid, "voluntary_ctxt_switches");
	long forced = status_number(pid, "nonvoluntary_ctxt_switches");
	return voluntary < 0 || forced < 0 ? -1 : voluntary + forced;
}

// Whether pid sleeps, having left the processor more than switched times.
bool asleep_since(pid_t pid, long switched)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t name_end = stat.rfind(')');
	return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0 &&
	       switches_of(pid) > switched;
}

// Waits, for about five seconds at most, until pid sleeps, having left the
// processor more than switched times.
bool wait_until_asleep(pid_t pid, long switched)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		if (asleep_since(pid, switched))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Waits, for about five seconds at most, until run, having left the
// processor more than switched times, sleeps in a read of the terminal
// with every key typed taken: in the read as /proc shows it where it
// shows the call (to root: the run is not dumpable).
bool wait_until_reading(const pseudo_terminal &t, pid_t run, long switched)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		int unread = -1;
		if (asleep_since(run, switched) && (geteuid() != 0 || reading_input(run)) &&
		    ioctl(t.slave, FIONREAD, &unread) == 0 && unread == 0)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Stops the run, or its job when a shell runs it (pid then), and once it
// is stopped, and the shell has the terminal back, types
// c.typed_while_stopped and waits until the terminal holds it. Then the
// run gets c.signal and goes on, or the shell brings it back, as quiet as
// before. False when one of these never came.
bool type_while_stopped(const pseudo_terminal &t, pid_t pid, const typing_case &c)
{
	pid_t job = tcgetpgrp(t.master);
	int status = 0;
	if (kill(c.as_job ? -job : pid, SIGSTOP) != 0 ||
	    (!c.as_job && (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))))
		return false;
	// Waits about five seconds at most until there is true.
	auto wait_until = [](const std::function<bool()> &there) {
		for (int waited = 0; waited < 5000 && !there(); waited += 10)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		return there();
	};
	auto shells_again = [&] {
		struct termios now {};
		return tcgetpgrp(t.master) == pid && tcgetattr(t.slave, &now) == 0 &&
		       (now.c_lflag & ICANON) != 0;
	};
	if (c.as_job && !wait_until(shells_again))
		return false;
	const std::string &keys = c.typed_while_stopped;
	// Each key typed, a byte of a whole line the terminal holds.
	auto all_held = [&] {
		int held = 0;
		return ioctl(t.slave, FIONREAD, &held) == 0 &&
		       held == static_cast<int>(keys.size());
	};
	if (write(t.master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()) ||
	    !wait_until(all_held))
		return false;
	if (c.as_job)
		return kill(pid, SIGUSR1) == 0 && wait_until_quiet_again(t, job);
	return (c.signal == SIGSTOP || kill(pid, c.signal) == 0) && kill(pid, SIGCONT) == 0;
}

// No digit typed shows on the screen, the terminal is left as it was found,
// and a run that a signal ends leaves the old key whole.
TEST_P(typing_table, key_unseen_and_terminal_as_before)
{
	const typing_case &c = GetParam();
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper writes to the terminal too";
	if (c.signal == hang_up && geteuid() != 0)
		GTEST_SKIP() << "needs root, to hang up the terminal";
	capture_folder capture;
	const std::string err_path = capture.dir + "/err";
	pseudo_terminal t;
	if (!open_pseudo_terminal(&t)) {
		close_pseudo_terminal(&t);
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	}
	write_file(path("k.bin"), old_key, 0600);
	struct termios before {};
	ASSERT_EQ(tcgetattr(t.slave, &before), 0);
	before.c_iflag = (before.c_iflag | c.input_on) & ~c.input_off;
	before.c_lflag &= ~c.local_off;
	before.c_cc[VEOF] = c.end_key;
	ASSERT_EQ(tcsetattr(t.slave, TCSANOW, &before), 0);

	int slave = t.slave;
	bool in_background = c.in_background;
	bool hang_up_ignored = c.hang_up_ignored;
	bool as_job = c.as_job;
	bool taken_back = c.taken_back;
	bool held = !c.typed_while_stopped.empty();
	std::string error_file = c.error_to_file ? err_path : "";
	auto on_terminal_as_asked = [slave, in_background, hang_up_ignored, as_job, taken_back,
				     held, error_file] {
		if (hang_up_ignored)
			signal(SIGHUP, SIG_IGN);
		if (taken_back)
			as_job_taken_back(slave);
		else if (as_job)
			as_foreground_job(slave, held);
		else if (in_background)
			as_background_job(slave);
		else
			on_terminal(slave);
		int err =
		    error_file.empty() ? 2 : open(error_file.c_str(), O_WRONLY | O_CREAT, 0600);
		if (err < 0 || dup2(err, 2) != 2)
			_exit(125);
	};
	pid_t pid = start(dir, tool_words({"-o", "k.bin", "-k", "-"}), "", on_terminal_as_asked);
	ASSERT_GT(pid, 0);
	std::string screen;
	const std::string typing_hint = hint_for(c.end_key);
	read_screen(t.master, &screen, on_screen(typing_hint));
	EXPECT_EQ(screen, on_screen(typing_hint)) << "no hint, or more than the hint";
	ASSERT_EQ(write(t.master, c.typed.data(), c.typed.size()),
		  static_cast<ssize_t>(c.typed.size()));
	if (c.signal != 0) {
		// The run waits in its read, every typed key taken; a job's run
		// is the job the shell made.
		pid_t run = c.as_job || c.taken_back ? tcgetpgrp(t.master) : pid;
		ASSERT_TRUE(wait_until_reading(t, run, -1)) << "the run never waited for more keys";
		long switched = switches_of(run);
		long shell_switched = switches_of(pid);
		if (!c.typed_while_stopped.empty())
			ASSERT_TRUE(type_while_stopped(t, pid, c))
			    << "the run never stopped or came back";
		else if (c.signal == hang_up)
			EXPECT_EQ(ioctl(t.slave, TIOCVHANGUP), 0) << strerror(errno);
		else if (c.taken_back) {
			ASSERT_EQ(kill(pid, SIGUSR1), 0);
			for (int waited = 0; waited < 5000 && tcgetpgrp(t.master) != pid;
			     waited += 10)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			ASSERT_EQ(tcgetpgrp(t.master), pid) << "the shell never took the terminal";
			kill(run, c.signal);
		} else
			kill(c.as_job ? -tcgetpgrp(t.master) : pid, c.signal);
		// A job the shell brings back is in the foreground again, quiet,
		// and reads on: the shell sleeps again once it has sent SIGCONT,
		// and the run has left the processor since the wait above.
		if (c.as_job) {
			ASSERT_TRUE(wait_until_asleep(pid, shell_switched) &&
				    wait_until_reading(t, run, switched) &&
				    wait_until_quiet_again(t, run))
			    << "the job never came back";
		}
		ASSERT_EQ(write(t.master, c.typed_after.data(), c.typed_after.size()),
			  static_cast<ssize_t>(c.typed_after.size()));
	}
	EXPECT_EQ(wait_or_kill(pid), c.status);
	// Hung up, the terminal is put back as it was first made, and is
	// opened anew.
	if (c.signal == hang_up) {
		close(t.slave);
		t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(t.slave, 0) << strerror(errno);
	}
	int unread = -1;
	ASSERT_EQ(ioctl(t.slave, FIONREAD, &unread), 0);
	EXPECT_EQ(unread, 0) << "typed keys left for the shell to read";

	// Whatever the run left on its way out reaches the master before a
	// mark written after it.
	const std::string mark = "<end>";
	ASSERT_EQ(write(t.slave, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
	read_screen(t.master, &screen, mark);
	EXPECT_EQ(screen, on_screen(typing_hint + (c.error_to_file ? "" : c.shown)) + mark);
	if (c.error_to_file) {
		EXPECT_EQ(read_file(err_path), c.shown);
	}
	EXPECT_EQ(screen.find("0f1"), std::string::npos) << "digits shown";
	struct termios after {};
	ASSERT_EQ(tcgetattr(t.slave, &after), 0);
	EXPECT_EQ(after.c_lflag, before.c_lflag);
	EXPECT_EQ(std::string(std::begin(after.c_cc), std::end(after.c_cc)),
		  std::string(std::begin(before.c_cc), std::end(before.c_cc)))
	    << "the terminal's special keys changed";
	expect_files(dir, {{"k.bin", c.file, 0, 0600}});
	close_pseudo_terminal(&t);
}

INSTANTIATE_TEST_SUITE_P(cases, typing_table, testing::ValuesIn(typing_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Reads the master side into screen until what it holds from from on
// contains until, or for about five seconds when it never does; whether
// it came.
bool read_until(int master, std::string *screen, size_t from, const std::string &until)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		if (screen->find(until, from) != std::string::npos)
			return true;
		pollfd ready = {master, POLLIN, 0};
		if (poll(&ready, 1, 10) != 1)
			continue;
		char chunk[256];
		ssize_t got = read(master, chunk, sizeof chunk);
		if (got > 0)
			screen->append(chunk, static_cast<size_t>(got));
	}
	return screen->find(until, from) != std::string::npos;
}

// The bytes pid has taken with read calls so far (rchar), or -1.
long long bytes_read_by(pid_t pid)
{
	std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
	size_t at = io.find("rchar: ");
	return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Waits, for about five seconds at most, until pid has read count bytes
// and sleeps in its next read of standard input.
bool wait_until_read(pid_t pid, long long count)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		if (bytes_read_by(pid) == count && reading_input(pid))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Waits, for about five seconds at most, until the run is the terminal's
// foreground job again with its own settings (Ctrl-Z off) back on.
bool wait_until_quiet_again(const pseudo_terminal &t, pid_t run)
{
	for (int waited = 0; waited < 5000; waited += 10) {
		struct termios now {};
		if (tcgetpgrp(t.master) == run && tcgetattr(t.slave, &now) == 0 &&
		    now.c_cc[VSUSP] == _POSIX_VDISABLE)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// A job-control shell on the terminal, with no start-up files, its history
// in history_file and prompt as its prompt.
void as_job_shell(int slave, const std::string &history_file, const std::string &prompt)
{
	on_terminal(slave);
	if (dup2(slave, 1) != 1 || clearenv() != 0)
		_exit(125);
	setenv("PATH", "/usr/bin:/bin", 1);
	setenv("HOME", "/nonexistent", 1);
	setenv("HISTFILE", history_file.c_str(), 1);
	setenv("PS1", prompt.c_str(), 1);
	setenv("TERM", "dumb", 1);
	setenv("INPUTRC", "/dev/null", 1);
}

// Writes text to the master side as fast as the terminal takes it, as a
// paste comes, reading what the screen shows into screen meanwhile, so that
// neither side waits for the other; whether all of it was taken within
// twenty seconds.
bool paste(int master, const std::string &text, std::string *screen)
{
	int flags = fcntl(master, F_GETFL);
	if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
		return false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	size_t done = 0;
	while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
		pollfd ready = {master, POLLIN | POLLOUT, 0};
		if (poll(&ready, 1, 10) != 1)
			continue;
		char chunk[4096];
		ssize_t got = (ready.revents & POLLIN) != 0 ? read(master, chunk, sizeof chunk) : 0;
		if (got > 0)
			screen->append(chunk, static_cast<size_t>(got));
		ssize_t put = (ready.revents & POLLOUT) != 0
				  ? write(master, text.data() + done, text.size() - done)
				  : 0;
		if (put > 0)
			done += static_cast<size_t>(put);
	}
	fcntl(master, F_SETFL, flags);
	return done == text.size();
}

// The pieces of 16 hex digits in text that are part of typed, the first
// four found.
std::string key_pieces_in(const std::string &text, const std::string &typed)
{
	std::string found;
	size_t digits = 0; // the hex digits in a row up to at
	for (size_t at = 0; at < text.size() && found.size() < 4 * 17; at++) {
		digits = isxdigit(static_cast<unsigned char>(text[at])) != 0 ? digits + 1 : 0;
		std::string piece = digits >= 16 ? text.substr(at - 15, 16) : "";
		if (!piece.empty() && typed.find(piece) != std::string::npos)
			found += piece + " ";
	}
	return found;
}

// The digits of the key of the fixed sequence's bytes from from on.
std::string pattern_digits(size_t count, size_t from)
{
	std::string digits;
	for (size_t i = from; digits.size() < count; i++)
		digits += hex(std::string(1, static_cast<char>(pattern_byte(i))));
	return digits.substr(0, count);
}

// 8,192 digits pasted as `xxd -p` prints them, each line ended with Enter,
// the first with a space after it.
const std::string pasted_lines = [] {
	std::string digits = pattern_digits(8192, 0);
	std::string text;
	for (size_t at = 0; at < digits.size(); at += 60)
		text += digits.substr(at, 60) + (at == 0 ? " \r" : "\r");
	return text;
}();

// One line of 100,000 digits, longer than any read of the run, with a
// stray byte early in it.
const std::string pasted_long_line = [] {
	std::string digits = pattern_digits(100000, 8192);
	return digits.substr(0, 100) + "x" + digits.substr(100) + "\r";
}();

struct job_shell_case {
	const char *name;
	int signal; // sent to the run mid-line: SIGSTOP, then fg, or SIGKILL; or 0
	// With no signal: typed or pasted, each part once the run has read the
	// one before, then Ctrl-D.
	std::vector<std::string> typed {};
};

// clang-format off
const job_shell_case job_shell_cases[] = {
    {"stopped_then_fg", SIGSTOP},
    {"killed", SIGKILL},
    {"typo_in_the_second_of_three_lines", 0,
     {"7c0e93d5a1f24b68e0d9c3a7f51b2648\r", "29f1c84e6b0a7d35q3e9b1f0c4a82d76\r", "d84b1e7f02c95a36b7e0f4d1a9c3528e\r"}},
    {"pasted_lines_with_a_stray_space", 0, {pasted_lines}},
    {"pasted_long_line_with_a_stray_byte", 0, {pasted_long_line}},
};
// clang-format on

void PrintTo(const job_shell_case &c, std::ostream *os)
{
	*os << c.name;
}

class job_shell_table : public scratch_folder, public testing::WithParamInterface<job_shell_case>
{};

// A run started from an interactive bash, stopped or killed while a line of
// the key is half typed, or given a key with a fault in it: the shell never
// gets a typed digit, neither on the screen nor in its history, whatever
// comes next.
TEST_P(job_shell_table, typed_digits_never_reach_the_shell)
{
	const job_shell_case &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to see in /proc what the run (not dumpable) has read";
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper's reads would count as the run's";
	if (access("/bin/bash", X_OK) != 0)
		GTEST_SKIP() << "no bash";
	pseudo_terminal t;
	if (!open_pseudo_terminal(&t)) {
		close_pseudo_terminal(&t);
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	}
	write_file(path("k.bin"), old_key, 0600);
	const std::string history_file = path("history");
	const std::string prompt = "<ready> ";
	int slave = t.slave;
	pid_t shell = start(dir, {"/bin/bash", "--norc", "--noprofile", "-i"}, "",
			    [&] { as_job_shell(slave, history_file, prompt); });
	ASSERT_GT(shell, 0);
	std::string screen;
	auto type = [&](const std::string &keys) {
		return write(t.master, keys.data(), keys.size()) ==
		       static_cast<ssize_t>(keys.size());
	};
	// Each command waits for the prompt that follows it.
	auto command = [&](const std::string &line) {
		size_t from = screen.size();
		return type(line + "\r") && read_until(t.master, &screen, from, prompt);
	};
	EXPECT_TRUE(read_until(t.master, &screen, 0, prompt)) << screen;
	size_t from = screen.size();
	ASSERT_TRUE(type("'" + tool_path() + "' -o k.bin -k -\r"));
	EXPECT_TRUE(read_until(t.master, &screen, from, "Enter and Ctrl-D.")) << screen;
	pid_t run = -1;
	for (int waited = 0; waited < 5000 && (run <= 0 || run == shell); waited += 10) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		run = tcgetpgrp(t.master);
	}
	ASSERT_TRUE(run > 0 && run != shell) << "the shell never started the run";
	for (int waited = 0; waited < 5000 && !reading_input(run); waited += 10)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	long long before_typing = bytes_read_by(run);
	ASSERT_GE(before_typing, 0) << "cannot read /proc/" << run << "/io";

	// A digit too many, erased once the run is back.
	const std::string first_part = "a1b2c3d49";
	const std::string second_part = "e5f60718";
	if (c.signal == 0) {
		// The run reads on after the fault, to the end of the input,
		// and only then says what is wrong.
		long long typed = before_typing;
		for (const std::string &part : c.typed) {
			EXPECT_TRUE(paste(t.master, part, &screen)) << "the terminal took no more";
			typed += static_cast<long long>(part.size());
			EXPECT_TRUE(wait_until_read(run, typed)) << "the run stopped reading";
		}
		from = screen.size();
		ASSERT_TRUE(type("\x04"));
		EXPECT_TRUE(read_until(t.master, &screen, from, on_screen(non_hex)));
		EXPECT_TRUE(read_until(t.master, &screen, from, prompt));
		EXPECT_EQ(read_file(path("k.bin")), old_key);
		// The shell is still there, Ctrl-D never reached it.
		from = screen.size();
		EXPECT_TRUE(command("echo \"status $?\""));
		EXPECT_NE(screen.find("status 1\r\n", from), std::string::npos);
	} else {
		ASSERT_TRUE(type(first_part));
		EXPECT_TRUE(
		    wait_until_read(run, before_typing + static_cast<long long>(first_part.size())))
		    << "the run has not read the digits as they were typed";
		kill(run, c.signal);
		from = screen.size();
		EXPECT_TRUE(read_until(t.master, &screen, from, prompt)) << screen;
		if (c.signal == SIGSTOP) {
			from = screen.size();
			ASSERT_TRUE(type("fg\r"));
			EXPECT_TRUE(wait_until_quiet_again(t, run)) << "the run never came back";
			ASSERT_TRUE(type("\x7f" + second_part + "\r\x04"));
			EXPECT_TRUE(read_until(t.master, &screen, from, prompt)) << screen;
			// What was typed before the stop is still part of the key, and
			// still the line being typed.
			EXPECT_EQ(read_file(path("k.bin")), "64:\xa1\xb2\xc3\xd4\xe5\xf6\x07\x18");
		} else {
			EXPECT_EQ(read_file(path("k.bin")), old_key);
		}
	}
	EXPECT_TRUE(command("history -w"));
	from = screen.size();
	if (type("exit\r") && !read_until(t.master, &screen, from, "exit"))
		kill(shell, SIGKILL);
	wait_or_kill(shell);
	// A run the shell left stopped.
	kill(run, SIGKILL);

	std::string history = read_file(history_file);
	EXPECT_NE(history.find("-o k.bin -k -"), std::string::npos) << "no history kept";
	std::string shown, kept;
	for (const std::string &typed : {first_part, second_part}) {
		for (size_t at = 0; at + 4 <= typed.size(); at += 2) {
			std::string piece = typed.substr(at, 4);
			if (screen.find(piece) != std::string::npos)
				shown += piece + " ";
			if (history.find(piece) != std::string::npos)
				kept += piece + " ";
		}
	}
	EXPECT_EQ(shown, "") << "typed digits on the screen:\n" << screen;
	EXPECT_EQ(kept, "") << "typed digits in the history:\n" << history;
	for (const std::string &part : c.typed) {
		EXPECT_EQ(key_pieces_in(screen, part), "") << "on the screen";
		EXPECT_EQ(key_pieces_in(history, part), "") << "in the history";
	}
	close_pseudo_terminal(&t);
}

INSTANTIATE_TEST_SUITE_P(cases, job_shell_table, testing::ValuesIn(job_shell_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Runs the traced pid to the end of the call that turns the echo off, and
// lets it go on with signal pending, which it takes before its next
// instruction; false when it never makes that call.
bool signal_just_after_echo_off(pid_t pid, int signal)
{
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
	    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
		return false;
	bool in_the_call = false;
	int pass_on = 0;
	while (ptrace(PTRACE_SYSCALL, pid, 0, pass_on) == 0 && waitpid(pid, &status, 0) == pid &&
	       WIFSTOPPED(status)) {
		pass_on = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
		__ptrace_syscall_info call {};
		if (pass_on != 0 || ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0)
			continue;
		if (call.op == PTRACE_SYSCALL_INFO_ENTRY)
			in_the_call = call.entry.nr == SYS_ioctl && call.entry.args[1] == TCSETSF;
		else if (in_the_call && call.op == PTRACE_SYSCALL_INFO_EXIT)
			return kill(pid, signal) == 0 && ptrace(PTRACE_DETACH, pid, 0, 0) == 0;
	}
	return false;
}

// A terminal on standard input that is not the run's controlling terminal,
// as with "< /dev/pts/N" from another: a termination that comes just after
// the echo went off puts it back.
TEST_F(scratch_folder, echo_back_on_another_terminal_ended_as_it_goes_off)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to trace the run";
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper's own calls are traced too";
	pseudo_terminal t;
	if (!open_pseudo_terminal(&t)) {
		close_pseudo_terminal(&t);
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	}
	struct termios before {};
	ASSERT_EQ(tcgetattr(t.slave, &before), 0);
	int slave = t.slave;
	pid_t pid = start(dir, tool_words({"-o", "k.bin", "-k", "-"}), "", [slave] {
		if (setsid() < 0 || dup2(slave, 0) != 0 || ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(125);
	});
	ASSERT_GT(pid, 0);
	bool hit = signal_just_after_echo_off(pid, SIGTERM);
	int status = wait_or_kill(pid);
	if (!hit && status == 125)
		GTEST_SKIP() << "no tracing here (ptrace_scope 3, or a seccomp filter)";
	ASSERT_TRUE(hit) << "the run never turned the echo off";
	EXPECT_EQ(status, 128 + SIGTERM);
	struct termios after {};
	ASSERT_EQ(tcgetattr(t.slave, &after), 0);
	EXPECT_EQ(after.c_lflag, before.c_lflag);
	expect_files(dir, {});
	close_pseudo_terminal(&t);
}

// Typed at a terminal that is not the run's controlling terminal, with
// standard error a file: the hint goes to neither terminal, the one the run
// belongs to least of all, a screen the key is not typed at.
TEST_F(scratch_folder, no_hint_where_the_key_is_not_typed)
{
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper writes to the terminal too";
	capture_folder capture;
	const std::string err_path = capture.dir + "/err";
	pseudo_terminal typed_at, own;
	if (!open_pseudo_terminal(&typed_at) || !open_pseudo_terminal(&own)) {
		close_pseudo_terminal(&typed_at);
		close_pseudo_terminal(&own);
		GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
	}
	int input = typed_at.slave, session = own.slave;
	pid_t pid = start(dir, tool_words({"-o", "k.bin", "-k", "-"}), err_path, [input, session] {
		if (setsid() < 0 || ioctl(session, TIOCSCTTY, 0) != 0 || dup2(input, 0) != 0)
			_exit(125);
	});
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(wait_until_reading(typed_at, pid, -1)) << "the run never read its input";
	const std::string typed = typed_key + "\r\x04";
	ASSERT_EQ(write(typed_at.master, typed.data(), typed.size()),
		  static_cast<ssize_t>(typed.size()));
	EXPECT_EQ(wait_or_kill(pid), 0);
	EXPECT_EQ(read_file(err_path), "");
	const std::string mark = "<end>";
	for (const pseudo_terminal *t : {&typed_at, &own}) {
		std::string screen;
		ASSERT_EQ(write(t->slave, mark.data(), mark.size()),
			  static_cast<ssize_t>(mark.size()));
		read_screen(t->master, &screen, mark);
		EXPECT_EQ(screen, on_screen(mark))
		    << (t == &own ? "the run's own" : "the typing one");
	}
	expect_files(dir, {{"k.bin", "64:" + typed_bytes, 0, 0600}});
	close_pseudo_terminal(&typed_at);
	close_pseudo_terminal(&own);
}

} // namespace
