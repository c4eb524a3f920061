// A team folder without the sticky bit, where every member may rename and
// replace every name: a member attacks each new entry of a run while the
// run is held back at its rename, by replacing it with a file (or folder)
// of the member's own, or by moving it into a folder of the member's. The
// run ends with its key in place or with the old key whole, and no copy of
// the new key is left anywhere the member can reach. And a member who
// removes or replaces the run's private folder the moment it appears costs
// a run a retry, not the run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/inotify.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "target_setup.h"
#include "trace_reader.h"
#include "folder_facts.h"
#include "syscall_filter.h"
#include "successor_kinds.h"
#include "capture_folder.h"
#include "traced_run.h"

namespace
{

// The member's own key, which must never pass for the runner's.
const std::string members_key = key_file("ffeeddccbbaa99887766554433221100");

// The member replaces each entry, moves it into the member's own folder,
// or renames the run's private folder aside in the team folder and puts an
// empty folder of the member's at its name.
enum class attack { replace, move_away, swap_folder };

// How the successor is made: unnamed and linked by its descriptor, as
// root links it; unnamed and linked through /proc, as other users do; or
// named from the start, where the filesystem has no unnamed files.
enum class made { unnamed, through_proc, named };

struct race_case {
	bool existing; // k.bin holds an old key
	made how;
	attack by;
};

std::string label(const race_case &c)
{
	const char *how[] = {"unnamed", "linked_through_proc", "named"};
	const char *by[] = {"_replaced", "_moved_away", "_folder_swapped"};
	return std::string(c.existing ? "existing_" : "new_") + how[static_cast<int>(c.how)] +
	       by[static_cast<int>(c.by)];
}

void PrintTo(const race_case &c, std::ostream *os)
{
	*os << label(c);
}

std::function<void()> made_as(made how)
{
	if (how == made::named)
		return refuse_unnamed_files;
	if (how == made::through_proc)
		return refuse_descriptor_links;
	return {};
}

// The member, over and over until killed: every entry of the team folder
// under the run's hidden names is replaced by one of the member's own, a
// file for a file and an empty folder for a folder, or moved into the
// member's folder. An entry is left alone for its first 300 ms, while the
// run fills it: by then the run is held back at its rename.
void attack_entries(const std::string &team, const std::string &members, attack by)
{
	become(member);
	std::map<std::string, std::chrono::steady_clock::time_point> seen;
	for (unsigned round = 0;; round++) {
		DIR *folder = opendir(team.c_str());
		auto now = std::chrono::steady_clock::now();
		while (struct dirent *e = folder != nullptr ? readdir(folder) : nullptr) {
			std::string name = e->d_name;
			if (!name.starts_with(".k.bin."))
				continue;
			seen.try_emplace(name, now);
			if (now - seen[name] < std::chrono::milliseconds(300))
				continue;
			std::string entry = team + "/" + name;
			struct stat st {};
			if (by == attack::swap_folder) {
				// Once for each folder of the run's.
				std::string aside = team + "/aside" + name;
				if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
				    st.st_uid != member &&
				    rename(entry.c_str(), aside.c_str()) == 0)
					mkdir(entry.c_str(), 0755);
				continue;
			}
			if (by == attack::move_away) {
				rename(entry.c_str(), (members + "/" + name).c_str());
				continue;
			}
			std::string mine = team + "/mine." + std::to_string(round);
			if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
				mkdir(mine.c_str(), 0755);
			else
				write_file(mine, members_key, 0644);
			if (rename(mine.c_str(), entry.c_str()) != 0)
				remove(mine.c_str());
		}
		if (folder != nullptr)
			closedir(folder);
		usleep(500);
	}
}

// Every regular file under folder that holds the key's bytes, but except.
std::vector<std::string> copies_of(const std::string &folder, const std::string &key,
				   const std::string &except)
{
	static std::vector<std::string> found;
	static std::string wanted, skipped;
	found.clear();
	wanted = key.substr(key.find(':') + 1);
	skipped = except;
	nftw(
	    folder.c_str(),
	    [](const char *path, const struct stat *st, int, struct FTW *) {
		    if (S_ISREG(st->st_mode) && path != skipped &&
			read_file(path).find(wanted) != std::string::npos)
			    found.emplace_back(path);
		    return 0;
	    },
	    16, FTW_PHYS);
	return found;
}

class team_folder_race : public scratch_folder, public testing::WithParamInterface<race_case>
{};

TEST_P(team_folder_race, run_keeps_its_entries)
{
	const race_case &c = GetParam();
	std::string why = why_not_traced(
	    [&] { return c.how != made::unnamed ? named_successor_unavailable(dir) : ""; });
	if (!why.empty())
		GTEST_SKIP() << why;
	// Root's team folder in a folder only root may write, and the
	// member's own folder beside it.
	folder_mode(dir, 0755);
	make_folder(dir, "team", 02775);
	give(dir, "team", 0, team);
	make_folder(dir, "members", 0755);
	give(dir, "members", member, own_group(member));
	if (c.existing) {
		old_file(dir, "team/k.bin", 0600);
		give(dir, "team/k.bin", 0, team);
	}
	if (HasFatalFailure())
		return;
	std::string k_bin = in(dir, "team/k.bin");
	entry_facts old = facts(k_bin);

	pid_t attacker = fork();
	if (attacker == 0) {
		attack_entries(in(dir, "team"), in(dir, "members"), c.by);
		_exit(0);
	}
	ASSERT_GT(attacker, 0);
	capture_folder capture;
	ASSERT_FALSE(capture.dir.empty());
	std::string err = capture.dir + "/err";
	// Held back at each rename, long enough for the member to act.
	int status = run_traced(
	    dir, {"-o", "/dev/null", "-e", "inject=renameat,renameat2:delay_enter=1000000"},
	    {"-o", "team/k.bin", "-k", new_hex}, err, made_as(c.how));
	kill(attacker, SIGKILL);
	wait_for(attacker);

	std::string message = read_file(err);

	entry_facts now = facts(k_bin);
	if (status == 0) {
		EXPECT_EQ(message, "");
		EXPECT_EQ(now.bytes, new_key) << "k.bin is not this run's key";
		EXPECT_EQ(now.uid, 0u);
		EXPECT_EQ(now.mode, S_IFREG | 0600);
	} else {
		EXPECT_EQ(status, 1) << message;
		EXPECT_TRUE(message == cannot_write("team/k.bin") ||
			    message == cannot_open("team/k.bin"))
		    << message;
		EXPECT_EQ(now, old) << "the old key is not whole";
	}
	// A private folder taken aside is left there, empty; the member's
	// folder at its name is left alone.
	int swapped = 0;
	for (const auto &name : list_folder(in(dir, "team"))) {
		if (c.by != attack::swap_folder || !name.starts_with("aside"))
			continue;
		swapped++;
		std::string taken = "team/" + name.substr(5);
		EXPECT_EQ(list_folder(in(dir, "team/" + name)), std::vector<std::string> {})
		    << name;
		EXPECT_EQ(facts(in(dir, taken)).uid, member) << taken << " removed";
		EXPECT_EQ(rmdir(in(dir, "team/" + name).c_str()), 0);
	}
	if (c.by == attack::swap_folder) {
		EXPECT_GT(swapped, 0) << "the member never met the run's private folder";
	}
	// Nothing of the run's is left beside the key, nor in the member's
	// folder.
	for (const auto &name : list_folder(in(dir, "team"))) {
		if (name != "k.bin") {
			EXPECT_NE(facts(in(dir, "team/" + name)).uid, 0u) << name << " left behind";
		}
	}
	EXPECT_EQ(copies_of(in(dir, "members"), new_key, ""), std::vector<std::string> {});
	EXPECT_EQ(copies_of(in(dir, "team"), new_key, k_bin), std::vector<std::string> {});
}

std::vector<race_case> race_cases()
{
	std::vector<race_case> all;
	for (bool existing : {true, false})
		for (made how : {made::unnamed, made::through_proc, made::named})
			for (attack by : {attack::replace, attack::move_away, attack::swap_folder})
				// Root links a new unnamed file in under its own name
				// at once: no entry of the run's to attack.
				if (existing || how != made::unnamed)
					all.push_back({existing, how, by});
	return all;
}

INSTANTIATE_TEST_SUITE_P(attacks, team_folder_race, testing::ValuesIn(race_cases()),
			 [](const auto &info) { return label(info.param); });

// What the member does to each folder of the run's as soon as inotify
// reports it: removes it, or renames an empty folder of the member's onto
// it, made ready beforehand.
enum class on_sight { remove, replace };

// The member, until killed: watches team and meets each new folder under
// the run's hidden names as by says. Writes a byte to ready once watching,
// and one to seen for each such folder reported.
void meet_private_folders(const std::string &team, on_sight by, int ready, int seen)
{
	become(member);
	int watch = inotify_init1(IN_CLOEXEC);
	if (watch < 0 || inotify_add_watch(watch, team.c_str(), IN_CREATE) < 0 ||
	    write(ready, "r", 1) != 1)
		_exit(124);
	std::string mine = team + "/mine";
	mkdir(mine.c_str(), 0700);
	alignas(struct inotify_event) char events[4096];
	for (;;) {
		ssize_t got = read(watch, events, sizeof events);
		if (got <= 0)
			_exit(124);
		for (ssize_t at = 0; at < got;) {
			auto *e = reinterpret_cast<struct inotify_event *>(events + at);
			at += static_cast<ssize_t>(sizeof *e + e->len);
			std::string name = e->len > 0 ? e->name : "";
			if ((e->mask & IN_ISDIR) == 0 || !name.starts_with(".k.bin."))
				continue;
			std::string entry = team + "/" + name;
			if (by == on_sight::remove) {
				rmdir(entry.c_str());
			} else if (rename(mine.c_str(), entry.c_str()) == 0) {
				mkdir(mine.c_str(), 0700);
			}
			if (write(seen, "s", 1) != 1)
				_exit(124);
		}
	}
}

class private_folder_met : public scratch_folder, public testing::WithParamInterface<on_sight>
{};

// The colleague rotates a key in root's team folder, run after run, while
// the member meets each private folder of the run's as it appears: a run
// may fail, leaving the old key whole, but nearly all put their key in
// place, and none leaves anything of its own behind.
TEST_P(private_folder_met, as_it_appears)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the member and the colleague are other users";
	const int runs = 100;
	folder_mode(dir, 0755);
	make_folder(dir, "team", 02775);
	give(dir, "team", 0, team);
	old_file(dir, "team/k.bin", 0600);
	give(dir, "team/k.bin", colleague, team);
	if (HasFatalFailure())
		return;
	std::string team_folder = in(dir, "team");
	std::string k_bin = in(dir, "team/k.bin");
	int ready[2], seen[2];
	ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(seen, O_CLOEXEC | O_NONBLOCK), 0);
	pid_t watcher = fork();
	if (watcher == 0)
		meet_private_folders(team_folder, GetParam(), ready[1], seen[1]);
	ASSERT_GT(watcher, 0);
	close(ready[1]);
	close(seen[1]);
	char byte = 0;
	ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the member could not watch the team folder";
	close(ready[0]);

	int put = 0;
	for (int run = 0; run < runs; run++) {
		std::string hex = repeated_hex(static_cast<unsigned>(run), 16);
		entry_facts old = facts(k_bin);
		tool_result r = run_tool(dir, {"-o", "team/k.bin", "-k", hex}, [] {
			become(colleague);
			alarm(20);
		});
		entry_facts now = facts(k_bin);
		if (r.status == 0) {
			put++;
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(now.bytes, key_file(hex));
			EXPECT_EQ(now.uid, colleague);
			EXPECT_EQ(now.mode, S_IFREG | 0600);
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_TRUE(r.err == cannot_write("team/k.bin") ||
				    r.err == cannot_open("team/k.bin"))
			    << r.err;
			EXPECT_EQ(now, old) << "the old key is not whole";
		}
		// Nothing of the run's is left: whatever else is there is the
		// member's. The member may still be meeting a folder the run
		// has removed, moving its own folder onto that name: one gone
		// between the listing and the look is none left behind.
		for (const auto &name : list_folder(team_folder)) {
			entry_facts left = facts(in(team_folder, name));
			if (name != "k.bin" && left.mode != 0) {
				EXPECT_EQ(left.uid, member) << name << " left behind";
			}
		}
	}
	kill(watcher, SIGKILL);
	wait_for(watcher);
	int met = 0;
	char bytes[256];
	for (ssize_t got; (got = read(seen[0], bytes, sizeof bytes)) > 0;)
		met += static_cast<int>(got);
	close(seen[0]);
	EXPECT_GE(met, runs) << "the member did not meet every run's folder";
	EXPECT_GE(put, runs * 95 / 100) << "runs that put their key in place";
}

// The member, once: waits until the run's first private folder is in the
// team folder, and meets it as by says. Ends 0 once it has, 124 when none
// came within five seconds.
void meet_first_private_folder(const std::string &team, on_sight by)
{
	become(member);
	std::string mine = team + "/mine";
	if (by == on_sight::replace && mkdir(mine.c_str(), 0700) != 0)
		_exit(125);
	for (int waited = 0; waited < 5000; waited++) {
		for (const auto &name : list_folder(team)) {
			std::string entry = team + "/" + name;
			if (!name.starts_with(".k.bin.") || !S_ISDIR(facts(entry).mode))
				continue;
			bool met = by == on_sight::remove
				       ? rmdir(entry.c_str()) == 0
				       : rename(mine.c_str(), entry.c_str()) == 0;
			_exit(met ? 0 : 125);
		}
		usleep(1000);
	}
	_exit(124);
}

// Held for a second just after it made its first private folder, the run
// finds it removed, or replaced by the member's own: it makes another, and
// puts its key in place.
TEST_P(private_folder_met, while_the_run_is_held_after_making_it)
{
	SKIP_UNLESS_TRACED(capture);
	folder_mode(dir, 0755);
	make_folder(dir, "team", 02775);
	give(dir, "team", 0, team);
	old_file(dir, "team/k.bin", 0600);
	give(dir, "team/k.bin", 0, team);
	if (HasFatalFailure())
		return;
	std::string team_folder = in(dir, "team");
	pid_t meeter = fork();
	if (meeter == 0)
		meet_first_private_folder(team_folder, GetParam());
	ASSERT_GT(meeter, 0);
	std::string err = capture.dir + "/err";
	int status =
	    run_traced(dir, {"-o", "/dev/null", "-e", "inject=mkdirat:delay_exit=1000000:when=1"},
		       {"-o", "team/k.bin", "-k", new_hex}, err);
	EXPECT_EQ(wait_for(meeter), 0) << "the member never met the run's private folder";
	EXPECT_EQ(status, 0) << read_file(err);
	EXPECT_EQ(read_file(in(dir, "team/k.bin")), new_key);
	// What is left beside the key is the member's.
	for (const auto &name : list_folder(team_folder)) {
		if (name != "k.bin") {
			EXPECT_EQ(facts(in(team_folder, name)).uid, member)
			    << name << " left behind";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(members, private_folder_met,
			 testing::Values(on_sight::remove, on_sight::replace),
			 [](const auto &info) {
				 return info.param == on_sight::remove ? "removed" : "replaced";
			 });

} // namespace
