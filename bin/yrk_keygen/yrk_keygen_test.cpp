// End-to-end: runs the built tool and checks status, streams and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run_tool.h"

namespace
{

// The cases compare standard error for equality, so a change to the tool's help text must be made
// here too, down to tabs and blank lines. Help itself expects this text and status 1, and a
// rejected command line expects it after its own message.
const std::string usage = "Usage:\n\n"
			  "yrk_keygen -o <outfile> [-l <length>|-k <key>] [-h] [-?]\n"
			  "-o <outfile>\n\toutput filename\n\n"
			  "-l <length>\n\tLength (in bits) of key to write out.\n"
			  "\tDefault 128, must be divisible by 8.\n\n"
			  "-k <key>\n\tKey to be written out, given as hex digits.\n"
			  "\tBypasses key generation.\n\n"
			  "-h|-?\n\tPrint this help information and exit\n\n";
const std::string no_output = "Error - no output file given.\n";
// This message comes before any judgement of the values: "-l abc -k 00" and an empty -k followed
// by -l 8 both expect it, not the message for the bad value.
const std::string both = "Error - key and key length for generation both specified.\n";
// Also expected for an odd number of hex digits: "abc" is 3 digits of 4 bits, 12 bits in all,
// which 8 does not divide.
const std::string not_whole_bytes =
    "Error - key lengths must be a whole-byte multiple of 8 bits.\n";
// Expected without the usage text after it, unlike the messages for a bad length or an empty key:
// the digits are decoded in the key file stage, after the command line has been accepted.
const std::string non_hex =
    "Error - key given on command line contains non hex-digit characters.\n";
const std::string empty_key = "Error - key given on command line is empty.\n";
// Extra data is reported ahead of the other checks: "-l 12 extra" has no output file and a length
// that is not whole bytes, yet expects this message alone before the usage.
std::string extra(const std::string &element)
{
	return "Error - unrecognised extra data provided on command line - " + element + "\n";
}
// The text is repeated as it was typed. The rows also fix the order of the checks: 2147483649 is
// beyond 32 bits and reported here although 8 does not divide it, while -12 fits 32 bits and is
// reported as not whole bytes; -8 passes both checks and is refused for being negative.
std::string out_of_range(const std::string &text)
{
	return "Error - key length out of range - " + text + "\n";
}
// For an empty length the message still ends in the dash and a space, with nothing between them
// and the line feed.
std::string not_a_number(const std::string &text)
{
	return "Error - key length is not a decimal number - " + text + "\n";
}

// One run of the tool and all that it may leave behind. In a file's entry the number after the
// bytes counts random bytes that follow them: "128:" with 16 stands for a file of 20 bytes whose
// last 16 cannot be foretold.
struct tool_case {
	const char *name;
	std::vector<std::string> args;
	std::vector<file_state> before; // files made before the run (no random bytes)
	int status;
	std::string err;
	// An empty list is a check too: a failed run must not have created its output file.
	std::vector<file_state> after; // every file in the folder afterwards
};

// clang-format off
const tool_case tool_cases[] = {
    // Command line
    {"no_arguments", {}, {}, 1, no_output + usage, {}},
    {"help_h", {"-h"}, {}, 1, usage, {}},
    {"help_question_mark", {"-?"}, {}, 1, usage, {}},
    {"help_among_valid_options", {"-o", "k.bin", "-h", "-l", "64"}, {}, 1, usage, {}},
    {"unknown_letter", {"-x"}, {}, 1, usage, {}},
    {"missing_argument", {"-o", "k.bin", "-o"}, {}, 1, usage, {}},
    {"lone_dash", {"-o", "k.bin", "-"}, {}, 1, usage, {}},
    {"double_dash", {"--", "k.bin"}, {}, 1, usage, {}},
    {"extra_data", {"-o", "key.bin", "extra"}, {}, 1, extra("extra") + usage, {}},
    {"extra_data_before_length_check", {"-l", "12", "extra"}, {}, 1, extra("extra") + usage, {}},
    {"no_output_file", {"-l", "16"}, {}, 1, no_output + usage, {}},
    {"key_then_length", {"-o", "k.bin", "-k", "0a", "-l", "8"}, {}, 1, both + usage, {}},
    {"length_then_key", {"-o", "k.bin", "-l", "8", "-k", "0a"}, {}, 1, both + usage, {}},
    {"odd_key_text", {"-o", "k.bin", "-k", "abc"}, {}, 1, not_whole_bytes + usage, {}},
    {"length_not_whole_bytes", {"-o", "k.bin", "-l", "12"}, {}, 1, not_whole_bytes + usage, {}},
    {"negative_not_whole_bytes", {"-o", "k.bin", "-l", "-12"}, {}, 1, not_whole_bytes + usage, {}},
    {"negative_length", {"-o", "k.bin", "-l", "-8"}, {}, 1, out_of_range("-8") + usage, {}},
    {"length_above_32_bits", {"-o", "k.bin", "-l", "2147483648"}, {}, 1, out_of_range("2147483648") + usage,
     {}},
    {"length_far_above_32_bits", {"-o", "k.bin", "-l", "99999999999"}, {}, 1,
     out_of_range("99999999999") + usage, {}},
    {"length_far_below_32_bits", {"-o", "k.bin", "-l", "-9999999999"}, {}, 1,
     out_of_range("-9999999999") + usage, {}},
    // The largest length that fits 32 bits is in range, but not whole bytes.
    {"top_of_range_not_whole_bytes", {"-o", "k.bin", "-l", "2147483647"}, {}, 1, not_whole_bytes + usage, {}},
    {"range_checked_before_whole_bytes", {"-o", "k.bin", "-l", "2147483649"}, {}, 1,
     out_of_range("2147483649") + usage, {}},
    // A length that is not wholly decimal digits (after an optional sign)
    // is a mistake, never a length of 0: "-l $BITS" with BITS unset must
    // not replace a key with an empty one.
    {"length_not_a_number", {"-o", "k.bin", "-l", "abc"}, {{"k.bin", "keep", 0, 0600}}, 1,
     not_a_number("abc") + usage, {{"k.bin", "keep", 0, 0600}}},
    {"length_empty", {"-o", "k.bin", "-l", ""}, {}, 1, not_a_number("") + usage, {}},
    {"length_sign_only", {"-o", "k.bin", "-l", "-"}, {}, 1, not_a_number("-") + usage, {}},
    {"length_hex_prefix", {"-o", "k.bin", "-l", "0x10"}, {}, 1, not_a_number("0x10") + usage, {}},
    {"length_leading_space", {"-o", "k.bin", "-l", " 64"}, {}, 1, not_a_number(" 64") + usage, {}},
    {"length_trailing_text", {"-o", "k.bin", "-l", "256xyz"}, {}, 1, not_a_number("256xyz") + usage, {}},
    {"negative_not_a_number", {"-o", "k.bin", "-l", "-8x"}, {}, 1, not_a_number("-8x") + usage, {}},
    {"length_not_a_number_after_both_check", {"-o", "k.bin", "-l", "abc", "-k", "00"}, {}, 1, both + usage,
     {}},
    {"key_then_length_not_a_number", {"-o", "k.bin", "-k", "00", "-l", "abc"}, {}, 1, both + usage, {}},
    {"failed_check_leaves_existing_file", {"-o", "k.bin", "-l", "12"}, {{"k.bin", "keep", 0, 0644}}, 1,
     not_whole_bytes + usage, {{"k.bin", "keep", 0, 0644}}},

    // Key files
    {"default_128_bits", {"-o", "k.bin"}, {}, 0, "", {{"k.bin", "128:", 16, 0600}}},
    {"later_output_wins", {"-o", "a.bin", "-o", "b.bin"}, {}, 0, "", {{"b.bin", "128:", 16, 0600}}},
    {"length_8", {"-o", "k.bin", "-l", "8"}, {}, 0, "", {{"k.bin", "8:", 1, 0600}}},
    {"length_1024", {"-o", "k.bin", "-l", "1024"}, {}, 0, "", {{"k.bin", "1024:", 128, 0600}}},
    {"length_0", {"-o", "k.bin", "-l", "0"}, {}, 0, "", {{"k.bin", "0:", 0, 0600}}},
    {"length_plus_sign", {"-o", "k.bin", "-l", "+16"}, {}, 0, "", {{"k.bin", "16:", 2, 0600}}},
    {"length_leading_zeros", {"-o", "k.bin", "-l", "0016"}, {}, 0, "", {{"k.bin", "16:", 2, 0600}}},
    {"letters_share_element", {"-lo", "64", "k.bin"}, {}, 0, "", {{"k.bin", "64:", 8, 0600}}},
    {"argument_beginning_with_dash", {"-o", "-x", "-k", "00"}, {}, 0, "",
     {{"-x", std::string("8:\0", 3), 0, 0600}}},
    {"given_key", {"-o", "k.bin", "-k", "0a1B2c"}, {}, 0, "", {{"k.bin", "24:\x0a\x1b\x2c", 0, 0600}}},
    {"given_key_mixed_case", {"-o", "k.bin", "-k", "aBcDeF"}, {}, 0, "",
     {{"k.bin", "24:\xab\xcd\xef", 0, 0600}}},
    {"given_key_lower_case", {"-o", "k.bin", "-k", "abcdef"}, {}, 0, "",
     {{"k.bin", "24:\xab\xcd\xef", 0, 0600}}},
    {"given_key_upper_case", {"-o", "k.bin", "-k", "ABCDEF"}, {}, 0, "",
     {{"k.bin", "24:\xab\xcd\xef", 0, 0600}}},
    // Like an empty length, an empty key ("-k $KEY" with KEY unset) is a
    // mistake, never a key of 0 bits over the user's own.
    {"empty_key", {"-o", "k.bin", "-k", ""}, {{"k.bin", "keep", 0, 0600}}, 1, empty_key + usage,
     {{"k.bin", "keep", 0, 0600}}},
    {"empty_key_after_both_check", {"-o", "k.bin", "-k", "", "-l", "8"}, {}, 1, both + usage, {}},
    {"existing_longer_file_truncated_keeps_mode", {"-o", "k.bin", "-k", "ff"},
     {{"k.bin", std::string(200, 'x'), 0, 0644}}, 0, "", {{"k.bin", "8:\xff", 0, 0644}}},
    {"non_hex_first_pair", {"-o", "k.bin", "-k", "zz00"}, {}, 1, non_hex, {}},
    {"non_hex_later_pair", {"-o", "k.bin", "-k", "00zz"}, {}, 1, non_hex, {}},
    {"non_hex_high_bit", {"-o", "k.bin", "-k", "00\xe9\xe9"}, {}, 1, non_hex, {}},
    {"non_hex_leaves_existing_file", {"-o", "k.bin", "-k", "0011x2"}, {{"k.bin", "old key", 0, 0640}}, 1,
     non_hex, {{"k.bin", "old key", 0, 0640}}},
    {"missing_folder", {"-o", "no/k.bin"}, {}, 1, cannot_open("no/k.bin"), {}},
    {"folder_as_output", {"-o", "."}, {}, 1, cannot_open("."), {}},
    {"write_failure", {"-o", "/dev/full"}, {}, 1, cannot_write("/dev/full"), {}},
    {"write_failure_large_key", {"-o", "/dev/full", "-l", "8388608"}, {}, 1, cannot_write("/dev/full"), {}},
};
// clang-format on

void PrintTo(const tool_case &c, std::ostream *os)
{
	*os << c.name;
}

// TEST_P needs a fixture that is both a test and a source of parameters: scratch_folder brings the
// folder, the second base the row.
class tool_table : public scratch_folder, public testing::WithParamInterface<tool_case>
{};

TEST_P(tool_table, status_streams_and_files)
{
	const tool_case &c = GetParam();
	for (const auto &f : c.before)
		write_file(dir + "/" + f.name, f.bytes, f.mode);

	tool_result r = run_tool(dir, c.args);
	// These are EXPECT, not ASSERT, so a row with the wrong status still shows its messages and
	// files, which usually tell why.
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out, "");

	expect_files(dir, c.after);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(cases, tool_table, testing::ValuesIn(tool_cases),
			 [](const auto &info) { return std::string(info.param.name); });

using tool = scratch_folder;

TEST_F(tool, two_generated_keys_differ)
{
	ASSERT_EQ(run_tool(dir, {"-o", "a.bin"}).status, 0);
	ASSERT_EQ(run_tool(dir, {"-o", "b.bin"}).status, 0);
	std::string a = read_file(dir + "/a.bin"), b = read_file(dir + "/b.bin");
	// 20 is the 4 bytes of "128:" and 16 bytes of key. The sizes are asserted first because
	// substr(4) throws on a string shorter than 4 bytes.
	ASSERT_EQ(a.size(), 20u);
	ASSERT_EQ(b.size(), 20u);
	// The header is left out as it is the same in both files. Two random keys of 128 bits agree by
	// chance once in 2^128 runs.
	EXPECT_NE(a.substr(4), b.substr(4));
}

TEST_F(tool, writes_through_dev_stdout)
{
	tool_result r = run_tool(dir, {"-o", "/dev/stdout", "-k", "0a0b"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Header and key must be all that reaches standard output, since a reader at the other end
	// would take any further byte for part of the key.
	EXPECT_EQ(r.out, "16:\x0a\x0b");
}

TEST_F(tool, follows_symbolic_link)
{
	write_file(dir + "/target", "old", 0644);
	// The link's text is relative and is resolved from the folder that holds the link, so it names
	// the target written above.
	ASSERT_EQ(symlink("target", (dir + "/link").c_str()), 0);
	tool_result r = run_tool(dir, {"-o", "link", "-k", "01"});
	EXPECT_EQ(r.status, 0);
	// Read by the target's own name: had the tool replaced the link with a new file, "old" would
	// still be here.
	EXPECT_EQ(read_file(dir + "/target"), "8:\x01");
}

TEST_F(tool, umask_narrows_new_file_mode)
{
	tool_result r = run_tool(dir, {"-o", "k.bin"}, [] { umask(0277); });
	EXPECT_EQ(r.status, 0);
	struct stat st {};
	ASSERT_EQ(stat((dir + "/k.bin").c_str(), &st), 0);
	// A new file asks for 0600, and the umask 0277 takes away the owner's write bit: 0600 & ~0277
	// is 0400. The run still succeeds, because the mode of a file just created does not limit the
	// descriptor that created it.
	EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(tool, largest_length)
{
	// The largest multiple of 8 that a signed 32-bit number holds: INT32_MAX is 2147483647, 7
	// more.
	tool_result r = run_tool(dir, {"-o", "k.bin", "-l", "2147483640"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	struct stat st {};
	ASSERT_EQ(stat((dir + "/k.bin").c_str(), &st), 0);
	// 11 bytes of header, "2147483640:", and 2147483640 / 8 = 268435455 bytes of key.
	EXPECT_EQ(st.st_size, 268435466);
	std::ifstream in(dir + "/k.bin", std::ios::binary);
	char header[12] = {};
	in.read(header, 11);
	EXPECT_EQ(std::string(header, 11), "2147483640:");
}

// The name of pid's command, as /proc shows it.
std::string command_of(pid_t pid)
{
	// The text ends in a line feed, which a comparison must include.
	return read_file("/proc/" + std::to_string(pid) + "/comm");
}

// Stopped (kill -STOP, or a job's Ctrl-Z) while the random source fills a
// large key, the draw gives back what it has so far; brought back, the run
// draws the rest after it: no part of the key is left as it was allocated.
TEST_F(tool, key_drawn_whole_through_a_stop)
{
	if (wrapped())
		GTEST_SKIP() << "the wrapper's memory is not the run's";
	// The largest key, whose draw takes long enough to be caught in it.
	const size_t key_bytes = size_t {INT32_MAX} / 8;
	pid_t pid = start(dir, tool_words({"-o", "k.bin", "-l", "2147483640"}));
	ASSERT_GT(pid, 0);
	// The key's pages come into use as the draw fills them.
	for (int waited = 0; waited < 10000; waited++) {
		// Until the new process has started the tool it still bears another name, and its memory
		// says nothing about the key. VmRSS is in KiB, so the shift by 10 gives bytes; the wait
		// ends once more than a quarter of the key, 67108863 bytes, is in memory.
		if (command_of(pid) == "yrk_keygen\n" &&
		    status_number(pid, "VmRSS") << 10 > static_cast<long>(key_bytes / 4))
			break;
		usleep(1000);
	}
	ASSERT_EQ(kill(pid, SIGSTOP), 0);
	int status = 0;
	// WUNTRACED makes waitpid return for a stopped child as well as an ended one. The wait is
	// needed because kill returns before the stop has surely taken effect; a run that had already
	// ended fails the next check.
	ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
	ASSERT_TRUE(WIFSTOPPED(status)) << status;
	// Read while the process stands still, so the figure is how far the draw had come at the stop.
	long stopped_at = status_number(pid, "VmRSS") << 10;
	ASSERT_EQ(kill(pid, SIGCONT), 0);
	EXPECT_EQ(wait_for(pid), 0);
	// Guards the test itself: with nine tenths of the key or more in memory, the stop may have
	// come after the draw and would prove nothing. It is checked only after the run was continued
	// and waited for, so no stopped process is left behind.
	EXPECT_LT(stopped_at, static_cast<long>(key_bytes * 9 / 10))
	    << "the draw was over before the stop";
	std::ifstream in(path("k.bin"), std::ios::binary);
	std::string header(11, '\0');
	in.read(header.data(), 11);
	EXPECT_EQ(header, "2147483640:");
	std::vector<char> chunk(size_t {64} << 10), zeros(chunk.size());
	size_t read = 0, zero_chunks = 0;
	// The last read falls short and fails, but gcount still tells what it got. Here the key is
	// 4095 chunks of 65536 bytes and one of 65535; the read after that gets nothing and ends the
	// loop.
	while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
	       in.gcount() > 0) {
		auto got = static_cast<size_t>(in.gcount());
		read += got;
		// Adds 1 for a chunk that is zero throughout. Only the bytes just read are compared, as
		// the rest of the buffer still holds the chunk before. Random bytes do not fill 64 KiB
		// with zeros in practice, so such a chunk was never drawn.
		zero_chunks += std::equal(chunk.begin(), chunk.begin() + static_cast<long>(got),
					  zeros.begin());
	}
	EXPECT_EQ(read, key_bytes);
	EXPECT_EQ(zero_chunks, 0u) << "parts of the key never drawn";
}

} // namespace
