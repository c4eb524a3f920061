// Test support: runs the built tool in a folder and captures what it leaves.
#ifndef RUN_TOOL_H
#define RUN_TOOL_H

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "scratch_folder.h"

struct tool_result {
	int status = -1; // exit status, or 128 + signal
	std::string out;
	std::string err;
};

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
	words.push_back(YRK_KEYGEN_PATH);
	return words;
}

// Runs the tool with args in dir, umask 022; child_setup runs in the child
// just before exec, to inject a fault.
inline tool_result run_tool(const std::string &dir, const std::vector<std::string> &args,
			    const std::function<void()> &child_setup = {})
{
	char capture[] = "/tmp/yrk_keygen_capture.XXXXXX";
	if (mkdtemp(capture) == nullptr)
		return {};
	std::string out_path = std::string(capture) + "/out";
	std::string err_path = std::string(capture) + "/err";

	std::vector<std::string> words = tool_command();
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
		    chdir(dir.c_str()) != 0)
			_exit(125);
		umask(022);
		if (child_setup)
			child_setup();
		execv(argv[0], argv.data());
		_exit(126);
	}
	tool_result result;
	int wstatus = 0;
	if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
		result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	result.out = read_file(out_path);
	result.err = read_file(err_path);
	unlink(out_path.c_str());
	unlink(err_path.c_str());
	rmdir(capture);
	return result;
}

#endif
