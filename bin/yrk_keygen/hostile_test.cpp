// Hostile surroundings: limits, closed readers, standard output in its many
// forms, control bytes in what messages name, closed standard descriptors.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "run_tool.h"

namespace
{

// What standard output is while the tool runs.
enum class output {
	file,              // an empty regular file
	appended_file,     // a file holding "log\n", open for appending
	file_after_header, // "header\n" written before the run, "trailer\n" after
	read_only_file,    // a file holding "log\n", open for reading only
	pipe,              // a pipe read after the run
	closed_pipe,       // a pipe whose reader is gone
	socket,            // one end of a stream socket pair
	closed,            // descriptor 1 closed
	all_closed,        // descriptors 0, 1 and 2 all closed
};

struct hostile_case {
	const char *name;
	std::vector<std::string> args;
	std::vector<file_state> before;
	output stdout_kind;
	void (*setup)(); // in the child, before the tool starts
	int status;
	std::string err;
	std::string out; // everything standard output holds afterwards
	std::vector<file_state> after;
};

void limit_file_size()
{
	// SIGXFSZ keeps its default action: the tool must not die of it.
	rlimit limit {1000, 1000};
	if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
		_exit(124);
}

const std::string usage_start = "Usage:\n\n";

// clang-format off
const hostile_case hostile_cases[] = {
    // Limits and readers that went away end in the write message.
    {"file_size_limit_over_existing", {"-o", "k.bin", "-l", "16384"}, {{"k.bin", "old key", 0, 0640}},
     output::file, limit_file_size, 1, cannot_write("k.bin"), "", {{"k.bin", "old key", 0, 0640}}},
    {"file_size_limit_new_path", {"-o", "k.bin", "-l", "16384"}, {}, output::file, limit_file_size, 1,
     cannot_write("k.bin"), "", {}},
    {"closed_pipe_small_key", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::closed_pipe, nullptr, 1,
     cannot_write("/dev/stdout"), "", {}},
    {"closed_pipe_large_key", {"-o", "/dev/stdout", "-l", "8000000"}, {}, output::closed_pipe, nullptr, 1,
     cannot_write("/dev/stdout"), "", {}},

    // Standard output is written as a stream, at its position.
    {"stdout_appended", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::appended_file, nullptr, 0, "",
     "log\n16:\x0a\x0b", {}},
    {"stdout_appended_through_dev_fd", {"-o", "/dev/fd/1", "-k", "0a0b"}, {}, output::appended_file, nullptr,
     0, "", "log\n16:\x0a\x0b", {}},
    {"stdout_appended_through_proc", {"-o", "/proc/self/fd/1", "-k", "0a0b"}, {}, output::appended_file,
     nullptr, 0, "", "log\n16:\x0a\x0b", {}},
    {"stdout_between_other_writes", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::file_after_header,
     nullptr, 0, "", "header\n16:\x0a\x0btrailer\n", {}},
    {"stdout_file_by_its_own_name", {"-o", "out", "-k", "0a0b"}, {}, output::appended_file, nullptr, 0, "",
     "log\n16:\x0a\x0b", {}},
    {"stdout_read_only", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::read_only_file, nullptr, 1,
     cannot_write("/dev/stdout"), "log\n", {}},
    {"stdout_closed", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::closed, nullptr, 1,
     cannot_open("/dev/stdout"), "", {}},
    // Named as itself, the device is no stand-in for standard output.
    {"dev_null_with_stdout_closed", {"-o", "/dev/null", "-k", "0a0b"}, {}, output::closed, nullptr, 0, "", "",
     {}},
    // A pipe gets the key file through standard output, and no file is
    // left beside it.
    {"stdout_pipe", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::pipe, nullptr, 0, "", "16:\x0a\x0b", {}},
    {"stdout_socket", {"-o", "/dev/stdout", "-k", "0a0b"}, {}, output::socket, nullptr, 0, "", "16:\x0a\x0b",
     {}},

    // Control bytes in named texts are shown, never sent to the terminal.
    {"control_bytes_in_extra_element", {"-o", "k.bin", "x\ny\x1b[2J\x7f"}, {}, output::file, nullptr, 1,
     "Error - unrecognised extra data provided on command line - " "x\\x0ay\\x1b[2J\\x7f\n" + usage_start, "",
     {}},
    {"control_bytes_in_length_text", {"-o", "k.bin", "-l", "99999999999\r\t"}, {}, output::file, nullptr, 1,
     "Error - key length is not a decimal number - 99999999999\\x0d\\x09\n" + usage_start, "", {}},
    {"control_bytes_in_path", {"-o", "no/x\nError - fake\x1b]0;pwned\x07"}, {}, output::file, nullptr, 1,
     "Error - could not open output file for writing - " "no/x\\x0aError - fake\\x1b]0;pwned\\x07\n", "", {}},
    {"other_bytes_in_path_as_they_are", {"-o", "n\xc3\xb6/\\ \"%s\xff"}, {}, output::file, nullptr, 1,
     "Error - could not open output file for writing - n\xc3\xb6/\\ \"%s\xff\n", "", {}},

    // With no standard descriptors the key file is still whole.
    {"standard_descriptors_closed", {"-o", "k.bin", "-k", "0a0b"}, {}, output::all_closed, nullptr, 0, "", "",
     {{"k.bin", "16:\x0a\x0b", 0, 0600}}},
    {"standard_descriptors_closed_failure", {"-o", "no/k.bin"}, {}, output::all_closed, nullptr, 1, "", "",
     {}},
};
// clang-format on

void PrintTo(const hostile_case &c, std::ostream *os)
{
	*os << c.name;
}

// Runs the tool in dir with standard output as kind says; standard error
// goes to a file unless every standard descriptor is closed.
tool_result run_with_output(const std::string &dir, const hostile_case &c)
{
	std::string err_path = dir + "/../" + std::string(c.name) + ".err";
	int out = -1, reader = -1;
	switch (c.stdout_kind) {
	case output::file:
	case output::closed:
	case output::all_closed:
		out = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		break;
	case output::appended_file:
		write_file(dir + "/out", "log\n", 0600);
		out = open((dir + "/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		break;
	case output::read_only_file:
		write_file(dir + "/out", "log\n", 0600);
		out = open((dir + "/out").c_str(), O_RDONLY | O_CLOEXEC);
		break;
	case output::file_after_header:
		out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		EXPECT_EQ(write(out, "header\n", 7), 7);
		break;
	case output::pipe:
	case output::closed_pipe: {
		int ends[2];
		EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
		reader = ends[0];
		out = ends[1];
		if (c.stdout_kind == output::closed_pipe) {
			close(reader);
			reader = -1;
		}
		break;
	}
	case output::socket: {
		int ends[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
		reader = ends[0];
		out = ends[1];
		break;
	}
	}

	pid_t pid = start(dir, tool_words(c.args), err_path, [&c, out] {
		if (dup2(out, 1) < 0)
			_exit(125);
		if (c.stdout_kind == output::closed)
			close(1);
		if (c.stdout_kind == output::all_closed) {
			close(0);
			close(1);
			close(2);
		}
		if (c.setup != nullptr)
			c.setup();
	});
	tool_result result;
	if (pid > 0)
		result.status = wait_for(pid);
	if (c.stdout_kind == output::file_after_header) {
		EXPECT_EQ(write(out, "trailer\n", 8), 8);
	}
	close(out);
	if (reader >= 0) {
		char chunk[4096];
		for (ssize_t got; (got = read(reader, chunk, sizeof chunk)) > 0;)
			result.out.append(chunk, static_cast<size_t>(got));
		close(reader);
	} else if (c.stdout_kind != output::closed_pipe) {
		result.out = read_file(dir + "/out");
		unlink((dir + "/out").c_str());
	}
	result.err = read_file(err_path);
	unlink(err_path.c_str());
	return result;
}

class hostile_table : public scratch_folder, public testing::WithParamInterface<hostile_case>
{};

TEST_P(hostile_table, status_streams_and_files)
{
	const hostile_case &c = GetParam();
	for (const auto &f : c.before)
		write_file(path(f.name), f.bytes, f.mode);

	tool_result r = run_with_output(dir, c);
	EXPECT_EQ(r.status, c.status);
	// The usage text is checked in full elsewhere; here only its start.
	EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
	if (c.err.find(usage_start) == std::string::npos) {
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_EQ(r.out, c.out);
	expect_files(dir, c.after);
}

INSTANTIATE_TEST_SUITE_P(cases, hostile_table, testing::ValuesIn(hostile_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A run that writes a 1 MiB key into a FIFO nobody reads yet: it has the
// key in memory and stays until the test reads or kills it.
class waiting_run : public scratch_folder
{
protected:
	pid_t pid = -1;
	int reader = -1;
	// True once the tool has opened the FIFO and written into it.
	bool start(const std::function<void()> &child_setup)
	{
		if (mkfifo(path("fifo").c_str(), 0600) != 0)
			return false;
		reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		pid = ::start(dir, tool_words({"-o", "fifo", "-l", "8388608"}), "", child_setup);
		pollfd ready {reader, POLLIN, 0};
		return pid > 0 && reader >= 0 && poll(&ready, 1, 10000) == 1 &&
		       (ready.revents & POLLIN) != 0;
	}
	// Reads the whole key file, or sends signal_number; the wait status.
	int finish(int signal_number)
	{
		if (signal_number != 0) {
			kill(pid, signal_number);
		} else {
			fcntl(reader, F_SETFL, 0);
			char chunk[65536];
			while (read(reader, chunk, sizeof chunk) > 0) {
			}
		}
		close(reader);
		int wstatus = 0;
		EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
		return wstatus;
	}
};

TEST_F(waiting_run, standard_descriptors_are_never_the_key_file)
{
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper holds descriptors of its own";
	ASSERT_TRUE(start([] {
		close(0);
		close(1);
		close(2);
	})) << "the tool never wrote into its output";
	for (int fd = 0; fd <= 2; fd++) {
		std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		char target[256] = {};
		ssize_t got = readlink(link.c_str(), target, sizeof target - 1);
		if (got < 0 && errno == EACCES) {
			finish(SIGKILL);
			GTEST_SKIP() << "only root may look into another non-dumpable process";
		}
		EXPECT_EQ(std::string(target, got > 0 ? static_cast<size_t>(got) : 0), "/dev/null")
		    << fd;
	}
	int wstatus = finish(0);
	EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

// A control program that is dumpable must leave a core dump here, or the
// machine takes none and the test says so.
bool machine_dumps_core(const std::string &dir)
{
	pid_t pid = fork();
	if (pid == 0) {
		rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
		if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0)
			_exit(125);
		signal(SIGQUIT, SIG_DFL);
		raise(SIGQUIT);
		_exit(0);
	}
	int wstatus = 0;
	return waitpid(pid, &wstatus, 0) == pid && WIFSIGNALED(wstatus) && WCOREDUMP(wstatus);
}

TEST_F(waiting_run, no_core_dump_holds_the_key)
{
	if (getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the wrapper would be the process that dumps";
	std::string control = path("control");
	ASSERT_EQ(mkdir(control.c_str(), 0700), 0);
	if (!machine_dumps_core(control))
		GTEST_SKIP() << "this machine takes no core dump even from a dumpable process";
	ASSERT_TRUE(start([] {
		rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
		if (setrlimit(RLIMIT_CORE, &unlimited) != 0)
			_exit(124);
	})) << "the tool never wrote into its output";
	int wstatus = finish(SIGQUIT);
	ASSERT_TRUE(WIFSIGNALED(wstatus));
	EXPECT_EQ(WTERMSIG(wstatus), SIGQUIT);
	EXPECT_FALSE(WCOREDUMP(wstatus));
	for (const auto &name : list_folder(dir))
		EXPECT_TRUE(name == "fifo" || name == "control") << name;
}

} // namespace
