// What the run reads of its user namespace's uid map, in namespaces that
// root gives the maps of each case.
#include "user_namespace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kernel_proc.h"

namespace
{

// The answers of a process in a new user namespace whose uid map root
// writes as map: '1' or '0' for maps_every_uid, then for same_uid_above of
// each uid; "" where no such namespace could be made.
std::string answers_in(const std::string &map, const std::vector<uid_t> &uids)
{
	int ready[2], go[2], told[2];
	if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 ||
	    pipe2(told, O_CLOEXEC) != 0)
		return "";
	pid_t child = fork();
	if (child == 0) {
		char byte = 0;
		if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], "r", 1) != 1 ||
		    read(go[0], &byte, 1) != 1)
			_exit(125);
		std::string said(1, maps_every_uid() ? '1' : '0');
		for (uid_t uid : uids)
			said += same_uid_above(uid) ? '1' : '0';
		_exit(write(told[1], said.data(), said.size()) == static_cast<ssize_t>(said.size())
			  ? 0
			  : 125);
	}
	close(ready[1]);
	close(go[0]);
	close(told[1]);
	char byte = 0;
	bool mapped = false;
	if (read(ready[0], &byte, 1) == 1) {
		std::string file = "/proc/" + std::to_string(child) + "/uid_map";
		int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
		mapped = fd >= 0 &&
			 write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
		if (fd >= 0)
			close(fd);
	}
	std::string said;
	if (mapped && write(go[1], "g", 1) == 1) {
		char text[64];
		for (ssize_t got; (got = read(told[0], text, sizeof text)) > 0;)
			said.append(text, static_cast<size_t>(got));
	}
	close(ready[0]);
	close(go[1]);
	close(told[0]);
	kill(child, SIGKILL);
	int status = 0;
	waitpid(child, &status, 0);
	return mapped ? said : "";
}

struct map_case {
	const char *name;
	std::string map; // as uid_map holds it: inside, above, count a line
	std::vector<uid_t> uids;
	std::string answers; // maps every uid, then the same above for each uid
};

void PrintTo(const map_case &c, std::ostream *os)
{
	*os << c.name;
}

// clang-format off
const map_case map_cases[] = {
    // The machine's own map.
    {"every_uid_itself", "0 0 4294967295\n", {0, 1000, 4294967294}, "1111"},
    // Every uid mapped, the first two thousand swapped: the same above
    // only from the third range on, its first uid included.
    {"every_uid_first_ranges_swapped", "0 1000 1000\n1000 0 1000\n2000 2000 4294965295\n",
     {0, 999, 1000, 1999, 2000, 4294967294}, "1000011"},
    // One uid mapped to itself, as toolbox maps the user: the next is not.
    {"one_uid_itself", "1000 1000 1\n", {999, 1000, 1001}, "0010"},
    // The user as root of the namespace, as unshare -r maps them.
    {"user_as_root", "0 1000 1\n", {0, 1, 1000}, "0000"},
};
// clang-format on

class uid_map : public testing::TestWithParam<map_case>
{};

TEST_P(uid_map, read_as_the_kernel_writes_it)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, to give a user namespace any uid map";
	int own = open_kernel_proc("/proc/self/uid_map", O_RDONLY);
	if (own < 0)
		GTEST_SKIP() << "the kernel's own /proc cannot be told apart here (no mount IDs "
				"from statx, as under qemu-user)";
	close(own);
	std::string said = answers_in(GetParam().map, GetParam().uids);
	if (said.empty())
		GTEST_SKIP() << "no user namespace with that map can be made here";
	EXPECT_EQ(said, GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(cases, uid_map, testing::ValuesIn(map_cases),
			 [](const testing::TestParamInfo<map_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
