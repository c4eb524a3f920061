// Command driver: reads the command line, checks the request, writes the key.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

#include "decimal_number.h"
#include "diag_stream.h"
#include "next_option.h"
#include "read_key_input.h"
#include "standard_descriptors.h"
#include "working_buffer.h"
#include "write_key_file.h"

static void print_usage()
{
	fputs("Usage:\n\n", diag_stream);
	fputs("yrk_keygen -o <outfile> [-l <length>|-k <key>] [-h] [-?]\n", diag_stream);
	fputs("-o <outfile>\n\toutput filename\n\n", diag_stream);
	fputs("-l <length>\n\tLength (in bits) of key to write out.\n"
	      "\tDefault 128, must be divisible by 8.\n\n",
	      diag_stream);
	fputs("-k <key>\n\tKey to be written out, given as hex digits.\n"
	      "\tBypasses key generation.\n\n",
	      diag_stream);
	fputs("-h|-?\n\tPrint this help information and exit\n\n", diag_stream);
}

[[noreturn]] static void usage_error(const char *message, const char *named = nullptr)
{
	print_message(message, named);
	print_usage();
	exit(1);
}

static const char not_a_number_message[] = "Error - key length is not a decimal number - %s\n";
static const char out_of_range_message[] = "Error - key length out of range - %s\n";

// Value of a '-l' text: decimal digits, after an optional sign, and nothing
// else, so that an empty or mistyped length never passes as 0. Returns the
// message for a text that is not such a number or does not fit 32 bits.
static const char *parse_length(const char *text, int32_t *bits)
{
	bool negative = *text == '-';
	const char *digits = text + (negative || *text == '+');
	unsigned long long value = 0;
	if (!read_decimal(&digits, &value) || *digits != '\0')
		return not_a_number_message;
	// INT32_MIN's magnitude is one more than INT32_MAX.
	unsigned long long largest = negative ? 1ULL + INT32_MAX : INT32_MAX;
	if (value > largest)
		return out_of_range_message;
	auto signed_value = static_cast<long long>(value);
	*bits = static_cast<int32_t>(negative ? -signed_value : signed_value);
	return nullptr;
}

// Four bits per hex digit. Returns the message for a text that is empty,
// which is a mistake ("-k $KEY" with KEY unset), never a key of 0 bits, or
// too long to count in 32 bits.
static const char *key_text_bits(const char *text, int32_t *bits)
{
	size_t length = strlen(text);
	if (length == 0)
		return "Error - key given on command line is empty.\n";
	if (length > INT32_MAX / 4)
		return out_of_range_message;
	*bits = static_cast<int32_t>(length * 4);
	return nullptr;
}

// A key to draw or decode is whole bytes, and not negative.
static void check_length(int32_t key_bits, const char *length_text)
{
	if (key_bits % 8 != 0)
		usage_error("Error - key lengths must be a whole-byte multiple of 8 bits.\n");
	if (key_bits < 0)
		usage_error(out_of_range_message, length_text);
}

// Where the key comes from: "-k -" is standard input, never the command
// line.
static key_source source_of(char *key_text)
{
	if (key_text == nullptr)
		return {key_origin::random, nullptr};
	if (strcmp(key_text, "-") == 0)
		return {key_origin::standard_input, nullptr};
	return {key_origin::command_line, key_text};
}

int main(int argc, char *argv[])
{
	// No core dump and no other process of this user gets at the key.
	prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
	if (!open_standard_descriptors())
		return 1;
	// A file size limit or a reader that went away is a failed write with
	// its message, not a silent end.
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, nullptr);
	sigaction(SIGXFSZ, &ignore, nullptr);
	diag_stream = stderr;
	const char *output_path = nullptr;
	const char *length_text = nullptr;
	char *key_text = nullptr;
	int32_t key_bits = 128;
	// What is wrong with the length last given, if anything.
	const char *length_error = nullptr;

	for (int option; (option = next_option(argc, argv, "o:l:k:h?")) != -1;) {
		switch (option) {
		case 'o':
			output_path = option_argument;
			break;
		case 'l':
			length_text = option_argument;
			length_error = parse_length(length_text, &key_bits);
			break;
		case 'k':
			// A key that a later one replaces leaves the command line
			// at once; the last one goes once decoded.
			if (key_text != nullptr)
				wipe_key_text(key_text);
			// The argument is part of the argument vector, which is
			// the process's own to change.
			key_text = const_cast<char *>(option_argument);
			length_error = key_text_bits(key_text, &key_bits);
			break;
		default:
			print_usage();
			return 1;
		}
	}

	// With no program name at all the scan ends past the vector; that is
	// an empty command line, not extra data.
	if (option_index < argc && argv[option_index] != nullptr)
		usage_error("Error - unrecognised extra data provided on command line - %s\n",
			    argv[option_index]);
	if (output_path == nullptr)
		usage_error("Error - no output file given.\n");
	if (key_text != nullptr && length_text != nullptr)
		usage_error("Error - key and key length for generation both specified.\n");
	// A key text is never repeated in a message.
	if (length_error != nullptr)
		usage_error(length_error, length_text != nullptr ? length_text : "-k");
	key_source source = source_of(key_text);
	const char *message = nullptr;
	// A key read is whole bytes, and no longer than the longest, once read.
	if (source.origin == key_origin::standard_input)
		message = read_key_input(&key_bits);
	else
		check_length(key_bits, length_text);
	if (message == nullptr)
		message = write_key_file(output_path, key_bits, source);
	// The one end of a run past its command line: the message, if any,
	// then the key wiped and its buffer released.
	if (message != nullptr)
		print_message(message, output_path);
	release_buffer();
	return message != nullptr ? 1 : 0;
}
