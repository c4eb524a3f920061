// Test support: runs the built tool in a folder and captures what it leaves.
#ifndef RUN_TOOL_H
#define RUN_TOOL_H

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture_folder.h"
#include "scratch_folder.h"

// Whether the tool is started through YRK_KEYGEN_WRAPPER.
inline bool wrapped()
{
	return getenv("YRK_KEYGEN_WRAPPER") != nullptr;
}

// Why the tool as the tests start it cannot tell the kernel's own /proc
// files from others, so that it reads none of them, or "": qemu-user
// hands back no mount IDs from statx.
inline std::string kernel_proc_untold()
{
	return wrapped() ? "under the wrapper the tool cannot tell the kernel's own /proc "
			   "(qemu-user gives no mount IDs from statx)"
			 : "";
}

// The messages the tool gives when the key file cannot be opened or
// written.
inline std::string cannot_open(const std::string &path)
{
	return "Error - could not open output file for writing - " + path + "\n";
}
inline std::string cannot_write(const std::string &path)
{
	return "Error - could not write output file - " + path + "\n";
}

struct tool_result {
	int status = -1; // exit status, or 128 + signal
	std::string out;
	std::string err;
};

// The tests are built, and the tool with them, with AddressSanitizer.
inline bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
	return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	return true;
#endif
#endif
	return false;
}

// The tool to test: the one built beside the tests, or another build of it
// named by YRK_KEYGEN_TOOL, such as one for another architecture that
// YRK_KEYGEN_WRAPPER starts under an emulator.
inline std::string built_tool()
{
	const char *other = getenv("YRK_KEYGEN_TOOL");
	return other != nullptr && *other != '\0' ? std::string(other)
						  : std::string(YRK_KEYGEN_PATH);
}

// The tool under test, copied once per test program into a folder of its
// own that every user may enter: runs as another user must not depend on
// that user reaching the build folder, which may sit in a private home.
inline const std::string &tool_path()
{
	static std::string path = [] {
		static std::string folder;
		std::string pattern = scratch_pattern("yrk_keygen_tool");
		if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0)
			return built_tool();
		folder = pattern;
		std::string copy = folder + "/yrk_keygen";
		std::string bytes = read_file(built_tool());
		int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
		bool done = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
					   static_cast<ssize_t>(bytes.size());
		if (fd >= 0)
			close(fd);
		if (!done || bytes.empty()) {
			unlink(copy.c_str());
			rmdir(folder.c_str());
			return built_tool();
		}
		atexit([] {
			unlink((folder + "/yrk_keygen").c_str());
			rmdir(folder.c_str());
		});
		return copy;
	}();
	return path;
}

// Words placed before the tool's path, such as a memory checker, from
// YRK_KEYGEN_WRAPPER.
inline std::vector<std::string> tool_command()
{
	std::vector<std::string> words;
	if (const char *wrapper = getenv("YRK_KEYGEN_WRAPPER")) {
		std::istringstream in(wrapper);
		for (std::string w; in >> w;)
			words.push_back(w);
	}
	words.push_back(tool_path());
	return words;
}

// The tool with args, after any wrapper.
inline std::vector<std::string> tool_words(const std::vector<std::string> &args)
{
	std::vector<std::string> words = tool_command();
	words.insert(words.end(), args.begin(), args.end());
	return words;
}

// An argument vector for exec, pointing into words.
inline std::vector<char *> argv_of(std::vector<std::string> &words)
{
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	return argv;
}

// Waits for pid: its exit status, or 128 + signal; -1 when it cannot.
inline int wait_for(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) != pid)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The number /proc/PID/status gives for field ("VmRSS", as it names it), or
// -1 where pid or the field is gone.
inline long status_number(pid_t pid, const std::string &field)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("\n" + field + ":");
	if (at == std::string::npos)
		return -1;
	return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// Gives this process (a child about to run the tool) every signal's
// default action and an empty signal mask. Whoever started the tests may
// have left signals ignored or blocked, as a script's job in the background
// ignores interrupts and quits, or nohup hang-ups, and a test may ignore one
// for itself; the tool would inherit them and keep them.
inline void default_signals()
{
	struct sigaction action {};
	action.sa_handler = SIG_DFL;
	// Those that cannot be changed, or that the C library keeps, refuse.
	for (int number = 1; number < NSIG; number++)
		sigaction(number, &action, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// First one setup, then the other, in the child before exec.
inline std::function<void()> both(std::function<void()> first, std::function<void()> second)
{
	return [first, second] {
		if (first)
			first();
		if (second)
			second();
	};
}

// Starts words (a program, looked up on the search path unless it is a
// path, and its arguments) in folder with umask 022, every signal as it is
// by default, standard error to
// err_path and standard output to out_path, each discarded when empty,
// and standard input from in_fd when it is not negative; child_setup runs
// in the child just before exec, to inject a fault or give it another
// standard input. The one way the tests start the tool, on its own or
// under strace.
inline pid_t start(const std::string &folder, std::vector<std::string> words,
		   const std::string &err_path = "", const std::function<void()> &child_setup = {},
		   const std::string &out_path = "", int in_fd = -1)
{
	std::vector<char *> argv = argv_of(words);
	pid_t pid = fork();
	if (pid == 0) {
		int out = out_path.empty()
			      ? open("/dev/null", O_WRONLY)
			      : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = err_path.empty()
			      ? open("/dev/null", O_WRONLY)
			      : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
		    chdir(folder.c_str()) != 0 || (in_fd >= 0 && dup2(in_fd, 0) != 0))
			_exit(125);
		umask(022);
		default_signals();
		if (child_setup)
			child_setup();
		execvp(argv[0], argv.data());
		_exit(126);
	}
	return pid;
}

// Runs the tool with args in dir, umask 022, standard output and error
// captured; child_setup runs in the child just before exec, to inject a
// fault or give it its standard input. feed, when given, writes into a
// pipe that is standard input, from the test while the tool runs, and gets
// EPIPE once the tool has gone.
inline tool_result run_tool(const std::string &dir, const std::vector<std::string> &args,
			    const std::function<void()> &child_setup = {},
			    const std::function<void(int)> &feed = {})
{
	capture_folder capture;
	int ends[2] = {-1, -1};
	if (feed)
		signal(SIGPIPE, SIG_IGN);
	if (capture.dir.empty() || (feed && pipe2(ends, O_CLOEXEC) != 0))
		return {};
	std::string out_path = capture.dir + "/out";
	std::string err_path = capture.dir + "/err";
	pid_t pid = start(dir, tool_words(args), err_path, child_setup, out_path, ends[0]);
	if (feed) {
		close(ends[0]);
		if (pid > 0)
			feed(ends[1]);
		close(ends[1]);
	}
	tool_result result;
	if (pid > 0)
		result.status = wait_for(pid);
	result.out = read_file(out_path);
	result.err = read_file(err_path);
	return result;
}

#endif
