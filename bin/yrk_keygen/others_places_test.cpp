// The walk's rules where other users can move, plant or mount entries: a
// team folder without the sticky bit, sticky folders they may move entries
// into, owners a user namespace does not map,
// another user's FUSE mount. Attacked as those users would: real moves made
// as a second user, a real user namespace, a real mount. And what careful
// users do there keeps working.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <map>
#include <sstream>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "private_mounts.h"
#include "run_tool.h"
#include "test_users.h"

namespace
{

const std::string new_hex = "00112233445566778899aabbccddeeff";
const std::string new_key("128:\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
			  20);
const std::string old_key = "64:oldkey!";

// What an entry is: enough to tell whether anything changed.
struct look {
	ino_t ino = 0;
	mode_t mode = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	nlink_t links = 0;
	std::string bytes; // a file's bytes or a link's text
	bool acl = false;  // has an access control list
	bool operator==(const look &) const = default;
};

void PrintTo(const look &l, std::ostream *os)
{
	*os << "{inode " << l.ino << ", mode 0" << std::oct << l.mode << std::dec << ", owner "
	    << l.uid << ":" << l.gid << ", links " << l.links << ", "
	    << testing::PrintToString(l.bytes) << (l.acl ? ", acl" : "") << "}";
}

look look_at(const std::string &path)
{
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0)
		return {};
	look l {st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_nlink, "", false};
	if (S_ISREG(st.st_mode))
		l.bytes = read_file(path);
	if (S_ISLNK(st.st_mode)) {
		char text[4096];
		ssize_t got = readlink(path.c_str(), text, sizeof text);
		l.bytes.assign(text, got > 0 ? static_cast<size_t>(got) : 0);
	}
	l.acl = lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
	return l;
}

// Every entry under folder by its path relative to it, links not followed.
std::map<std::string, look> snapshot(const std::string &folder, const std::string &prefix = "")
{
	std::map<std::string, look> all;
	for (const auto &name : list_folder(folder)) {
		look l = look_at(folder + "/" + name);
		all[prefix + name] = l;
		if (S_ISDIR(l.mode))
			all.merge(snapshot(folder + "/" + name, prefix + name + "/"));
	}
	return all;
}

// What the run must leave at the output path.
enum class expect {
	refused,  // the open message, status 1, nothing changed
	fresh,    // a new private file of the runner's: 0600, no list, replaced by rename
	kept,     // replaced, with the old file's owner, group and mode
	in_place, // written into the old file, which keeps owner, group and mode
};

struct walk_case {
	const char *name;
	void (*prepare)(const std::string &d); // as root, moves as the users they name
	uid_t runner;                          // 0: root
	std::string output;
	expect result;
	gid_t group = 0;      // the group of a fresh file
	const char *cwd = ""; // where the run works, under d, output relative to it
	mode_t umask = 022;   // the runner's
};

void PrintTo(const walk_case &c, std::ostream *os)
{
	*os << c.name;
}

std::string at(const std::string &d, const std::string &name)
{
	return d + "/" + name;
}

void make_folder(const std::string &path, uid_t uid, gid_t gid, mode_t mode)
{
	ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
	ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void make_file(const std::string &path, const std::string &bytes, uid_t uid, gid_t gid, mode_t mode)
{
	write_file(path, bytes, mode);
	ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The team's folder without the sticky bit, as a shared project folder is
// made: setgid, the group may write it.
void team_folder(const std::string &d, uid_t owner)
{
	make_folder(at(d, "team"), owner, team, 02775);
}

// The member moves from onto to in the team folder, as anyone who may
// write it can.
void member_moves(const std::string &d, const std::string &from, const std::string &to)
{
	std::string a = at(d, "team/" + from), b = at(d, "team/" + to);
	ASSERT_TRUE(as_user(member, [&] { return rename(a.c_str(), b.c_str()) == 0; }))
	    << from << " -> " << to;
}

// The member moves from onto to, both under d, as anyone who may write
// both folders can: into a sticky folder too, which only keeps others from
// moving entries out.
void member_moves_into(const std::string &d, const std::string &from, const std::string &to)
{
	std::string a = at(d, from), b = at(d, to);
	ASSERT_TRUE(as_user(member, [&] { return rename(a.c_str(), b.c_str()) == 0; }))
	    << from << " -> " << to;
}

// Beside the team folder, on the same file system: the team's sticky
// folder, and one all may write, as /var/tmp is.
void sticky_folders(const std::string &d)
{
	team_folder(d, 0);
	make_folder(at(d, "steam"), 0, team, 03775);
	make_folder(at(d, "tmp"), 0, 0, 01777);
}

// The colleague's team document, 0664, moved by the member onto the name
// the colleague's key is about to take in folder.
template <const char *folder> void colleagues_document_moved_in(const std::string &d)
{
	sticky_folders(d);
	make_file(at(d, "team/notes.txt"), "notes\n", colleague, team, 0664);
	member_moves_into(d, "team/notes.txt", std::string(folder) + "/k.bin");
}

// The colleague's own link in the team folder to a 0644 file of theirs
// elsewhere, moved by the member onto that name.
template <const char *folder> void colleagues_link_moved_in(const std::string &d)
{
	sticky_folders(d);
	make_folder(at(d, "home"), colleague, own_group(colleague), 0755);
	make_folder(at(d, "home/pub"), colleague, own_group(colleague), 0755);
	make_file(at(d, "home/pub/readme.txt"), "read me\n", colleague, own_group(colleague), 0644);
	ASSERT_EQ(symlink(at(d, "home/pub/readme.txt").c_str(), at(d, "team/mylink").c_str()), 0);
	ASSERT_EQ(lchown(at(d, "team/mylink").c_str(), colleague, team), 0);
	member_moves_into(d, "team/mylink", std::string(folder) + "/k.bin");
}

// The colleague's own link in the team folder to a 0755 folder of theirs
// holding a 0644 file at the key's name, moved by the member onto the name
// of a folder on the key's path.
template <const char *folder> void colleagues_folder_link_moved_in(const std::string &d)
{
	sticky_folders(d);
	make_folder(at(d, "home"), colleague, own_group(colleague), 0755);
	make_folder(at(d, "home/pub"), colleague, own_group(colleague), 0755);
	make_file(at(d, "home/pub/k.bin"), "read me\n", colleague, own_group(colleague), 0644);
	ASSERT_EQ(symlink(at(d, "home/pub").c_str(), at(d, "team/mylink").c_str()), 0);
	ASSERT_EQ(lchown(at(d, "team/mylink").c_str(), colleague, team), 0);
	member_moves_into(d, "team/mylink", std::string(folder) + "/keys");
}

// The colleague's folder for keys in the team folder, as they make it: its
// name leads wherever the member, who may write the team folder, left it
// when the colleague went in.
void colleagues_key_folder(const std::string &d)
{
	team_folder(d, 0);
	make_folder(at(d, "team/a-keys"), colleague, team, 02755);
	make_file(at(d, "team/a-keys/key.bin"), old_key, colleague, team, 0640);
}

// The member moves the colleague's folder away and makes their own at its
// name, holding a key.bin anyone may write, and a folder of theirs with
// another.
void members_folder_at_colleagues_name(const std::string &d)
{
	colleagues_key_folder(d);
	member_moves(d, "a-keys", "old-keys");
	make_folder(at(d, "team/a-keys"), member, team, 0755);
	make_file(at(d, "team/a-keys/key.bin"), old_key, member, team, 0666);
	make_folder(at(d, "team/a-keys/sub"), member, team, 0755);
	make_file(at(d, "team/a-keys/sub/key.bin"), old_key, member, team, 0666);
}

// The member moves onto that name another folder of the colleague's, which
// holds the colleague's own link key.bin to their team notes.
void colleagues_link_folder_at_key_folders_name(const std::string &d)
{
	colleagues_key_folder(d);
	make_folder(at(d, "team/notes"), colleague, team, 02755);
	make_file(at(d, "team/notes/notes.txt"), "notes\n", colleague, team, 0644);
	ASSERT_EQ(symlink("notes.txt", at(d, "team/notes/key.bin").c_str()), 0);
	ASSERT_EQ(lchown(at(d, "team/notes/key.bin").c_str(), colleague, team), 0);
	member_moves(d, "a-keys", "old-keys");
	member_moves(d, "notes", "a-keys");
}

// In a folder all may write, the member makes a-keys first, with a key.bin
// anyone may write; the colleague's `mkdir -p a-keys` finds it there.
void members_folder_first_in_tmp(const std::string &d)
{
	sticky_folders(d);
	make_folder(at(d, "tmp/a-keys"), member, own_group(member), 0755);
	make_file(at(d, "tmp/a-keys/key.bin"), old_key, member, own_group(member), 0666);
}

// The member's a-keys, with the colleague in it, moved out of a folder
// others may write into the member's own home: where it stands now, its
// absolute path would lead to the member's 0666 key.bin.
void members_folder_moved_home(const std::string &d)
{
	make_folder(at(d, "home"), member, own_group(member), 0755);
	make_folder(at(d, "home/a-keys"), member, own_group(member), 0755);
	make_file(at(d, "home/a-keys/key.bin"), old_key, member, own_group(member), 0666);
}

constexpr char steam[] = "steam";
constexpr char tmp[] = "tmp";

// clang-format off
const walk_case walk_cases[] = {
    // Without the sticky bit, whatever stands at the key's name may have
    // been moved there by any member: its owner and mode say nothing.
    {"members_move_of_roots_readme_over_roots_key",
     [](const std::string &d) {
	     team_folder(d, 0);
	     make_file(at(d, "team/k.bin"), old_key, 0, team, 0600);
	     make_file(at(d, "team/README"), "read me\n", 0, team, 0644);
	     member_moves(d, "README", "k.bin");
     },
     0, "team/k.bin", expect::fresh, team},
    {"members_move_of_leads_file_over_colleagues_key",
     [](const std::string &d) {
	     team_folder(d, lead);
	     make_file(at(d, "team/k.bin"), old_key, colleague, team, 0600);
	     make_file(at(d, "team/notes"), "notes\n", lead, team, 0664);
	     member_moves(d, "notes", "k.bin");
     },
     colleague, "team/k.bin", expect::fresh, team},
    {"members_move_of_colleagues_own_0644_file",
     [](const std::string &d) {
	     team_folder(d, 0);
	     make_file(at(d, "team/k.bin"), old_key, colleague, team, 0600);
	     make_file(at(d, "team/notes"), "notes\n", colleague, team, 0644);
	     member_moves(d, "notes", "k.bin");
     },
     colleague, "team/k.bin", expect::fresh, team},
    // A link there is not followed, even the user's own.
    {"colleagues_own_link_moved_over_key",
     [](const std::string &d) {
	     make_folder(at(d, "home"), colleague, own_group(colleague), 0700);
	     make_file(at(d, "home/k.bin"), old_key, colleague, own_group(colleague), 0600);
	     team_folder(d, 0);
	     ASSERT_EQ(symlink(at(d, "home/k.bin").c_str(), at(d, "team/mine").c_str()), 0);
	     ASSERT_EQ(lchown(at(d, "team/mine").c_str(), colleague, team), 0);
	     member_moves(d, "mine", "k.bin");
     },
     colleague, "team/k.bin", expect::refused},
    // A default list of the folder gives the key file no entries.
    {"new_key_in_team_folder_with_default_acl",
     [](const std::string &d) {
	     team_folder(d, 0);
	     ASSERT_EQ(system(("setfacl -d -m u:61013:rw '" + at(d, "team") + "'").c_str()), 0);
     },
     colleague, "team/k.bin", expect::fresh, team},
    {"rotated_key_in_team_folder_with_default_acl",
     [](const std::string &d) {
	     team_folder(d, 0);
	     ASSERT_EQ(system(("setfacl -d -m u:61013:rw '" + at(d, "team") + "'").c_str()), 0);
	     make_file(at(d, "team/k.bin"), old_key, colleague, team, 0640);
     },
     colleague, "team/k.bin", expect::fresh, team},
    // A umask that takes the user's own bits would leave the run's private
    // folder one that not even the user may add to.
    {"new_key_in_team_folder_with_umask_0277", [](const std::string &d) { team_folder(d, 0); },
     colleague, "team/k.bin", expect::fresh, team, "", 0277},

    // A folder there may have been moved too: a member swaps two of the
    // colleague's folders, so that the secret key's name leads to the
    // folder of a key the team may read. What the rest of the path leads
    // to says nothing either: the key is a new private file.
    {"members_swap_of_colleagues_folders",
     [](const std::string &d) {
	     team_folder(d, 0);
	     make_folder(at(d, "team/secret"), colleague, team, 02700);
	     make_file(at(d, "team/secret/k.bin"), "secret key", colleague, team, 0600);
	     make_folder(at(d, "team/shared"), colleague, team, 02750);
	     make_file(at(d, "team/shared/k.bin"), old_key, colleague, team, 0640);
	     member_moves(d, "secret", "x");
	     member_moves(d, "shared", "secret");
	     member_moves(d, "x", "shared");
     },
     colleague, "team/secret/k.bin", expect::fresh, team},
    {"colleagues_link_in_folder_of_team_folder",
     [](const std::string &d) {
	     make_folder(at(d, "home"), colleague, own_group(colleague), 0755);
	     make_file(at(d, "home/k.bin"), old_key, colleague, own_group(colleague), 0644);
	     team_folder(d, 0);
	     make_folder(at(d, "team/keys"), colleague, team, 02755);
	     ASSERT_EQ(symlink(at(d, "home/k.bin").c_str(), at(d, "team/keys/k.bin").c_str()), 0);
	     ASSERT_EQ(lchown(at(d, "team/keys/k.bin").c_str(), colleague, team), 0);
     },
     colleague, "team/keys/k.bin", expect::refused},

    // Everyday use of a team folder keeps working; a rotated key there is
    // a new private file.
    {"members_new_key_in_team_folder", [](const std::string &d) { team_folder(d, 0); }, member,
     "team/k.bin", expect::fresh, team},
    {"members_rotation_in_team_folder",
     [](const std::string &d) {
	     team_folder(d, 0);
	     make_file(at(d, "team/k.bin"), old_key, member, team, 0600);
     },
     member, "team/k.bin", expect::fresh, team},
    {"members_rotation_of_0640_key_in_team_folder",
     [](const std::string &d) {
	     team_folder(d, 0);
	     make_file(at(d, "team/k.bin"), old_key, member, team, 0640);
     },
     member, "team/k.bin", expect::fresh, team},
    {"members_new_key_in_sticky_folder",
     [](const std::string &d) { make_folder(at(d, "tmp"), 0, 0, 01777); }, member, "tmp/k.bin",
     expect::fresh, own_group(member)},
    // Sticky, nobody may rename another's entry out, but anyone who may
    // write the folder may move one of the user's in: a rotated key there
    // is a new private file too.
    {"members_rotation_in_sticky_team_folder",
     [](const std::string &d) {
	     make_folder(at(d, "team"), 0, team, 03775);
	     make_file(at(d, "team/k.bin"), old_key, member, team, 0640);
     },
     member, "team/k.bin", expect::fresh, team},
    {"colleagues_document_moved_into_sticky_team_folder", colleagues_document_moved_in<steam>, colleague,
     "steam/k.bin", expect::fresh, team},
    {"colleagues_document_moved_into_folder_all_may_write", colleagues_document_moved_in<tmp>, colleague,
     "tmp/k.bin", expect::fresh, own_group(colleague)},
    // A link moved there is not followed, even the user's own.
    {"colleagues_link_moved_into_sticky_team_folder", colleagues_link_moved_in<steam>, colleague,
     "steam/k.bin", expect::refused},
    {"colleagues_link_moved_into_folder_all_may_write", colleagues_link_moved_in<tmp>, colleague, "tmp/k.bin",
     expect::refused},
    // Moved onto a folder's name on the path, it leads on only to a new
    // private file.
    {"colleagues_folder_link_moved_into_sticky_team_folder", colleagues_folder_link_moved_in<steam>,
     colleague, "steam/keys/k.bin", expect::fresh, own_group(colleague)},
    {"colleagues_folder_link_moved_into_folder_all_may_write", colleagues_folder_link_moved_in<tmp>,
     colleague, "tmp/keys/k.bin", expect::fresh, own_group(colleague)},
    // Root rotating a file of the owner of a folder all may write, which
    // that owner may have moved there: a new file of root's.
    {"root_rotates_file_of_sticky_folders_owner",
     [](const std::string &d) {
	     make_folder(at(d, "tmp"), lead, own_group(lead), 01777);
	     make_file(at(d, "tmp/k.bin"), old_key, lead, own_group(lead), 0640);
     },
     0, "tmp/k.bin", expect::fresh, 0},
    // The colleague may write that owner's file, but not rename over it
    // in a sticky folder: neither replaced nor written in place.
    {"colleague_at_file_of_sticky_folders_owner",
     [](const std::string &d) {
	     make_folder(at(d, "tmp"), lead, own_group(lead), 01777);
	     make_file(at(d, "tmp/k.bin"), old_key, lead, own_group(lead), 0666);
     },
     colleague, "tmp/k.bin", expect::refused},

    // Outside any user namespace that leaves owners unmapped, the overflow
    // uid names a real account (nobody), another user like any other: a
    // second name of the member's 0644 file in that account's folder is
    // not written in place...
    {"own_file_linked_into_overflow_accounts_folder",
     [](const std::string &d) {
	     make_file(at(d, "profile"), old_key, member, own_group(member), 0644);
	     make_folder(at(d, "nobody"), 65534, 65534, 0755);
	     ASSERT_EQ(link(at(d, "profile").c_str(), at(d, "nobody/key").c_str()), 0);
     },
     member, "nobody/key", expect::refused},
    // ...root rotating a service's key of that account's in a folder only
    // root may write keeps its owner, group and mode...
    {"root_rotates_nobodys_key",
     [](const std::string &d) {
	     make_folder(at(d, "srv"), 0, 0, 0755);
	     make_file(at(d, "srv/key.bin"), old_key, 65534, 65534, 0640);
     },
     0, "srv/key.bin", expect::kept},
    // ...and the account rotates its own key in a folder it may not write.
    {"nobody_rotates_own_key_in_place",
     [](const std::string &d) {
	     make_folder(at(d, "etc"), 0, 0, 0755);
	     make_file(at(d, "etc/key.bin"), old_key, 65534, 65534, 0600);
     },
     65534, "etc/key.bin", expect::in_place},

    // systemd's DynamicUser layout: root's link to the service's folder in
    // root's private one. Root makes and rotates the service's key there,
    // keeping its owner.
    {"root_rotates_dynamic_users_key",
     [](const std::string &d) {
	     make_folder(at(d, "lib"), 0, 0, 0755);
	     make_folder(at(d, "lib/private"), 0, 0, 0700);
	     make_folder(at(d, "lib/private/svc"), outsider, own_group(outsider), 0700);
	     make_file(at(d, "lib/private/svc/key.bin"), old_key, outsider, own_group(outsider),
		       0640);
	     ASSERT_EQ(symlink("private/svc", at(d, "lib/svc").c_str()), 0);
     },
     0, "lib/svc/key.bin", expect::kept},
    {"root_makes_dynamic_users_key",
     [](const std::string &d) {
	     make_folder(at(d, "lib"), 0, 0, 0755);
	     make_folder(at(d, "lib/private"), 0, 0, 0700);
	     make_folder(at(d, "lib/private/svc"), outsider, own_group(outsider), 0700);
	     ASSERT_EQ(symlink("private/svc", at(d, "lib/svc").c_str()), 0);
     },
     0, "lib/svc/key.bin", expect::fresh, 0},
    // The service itself, which sees its folder through the same link
    // (its private folder made searchable for it, as its own mount
    // namespace does).
    {"dynamic_user_makes_own_key",
     [](const std::string &d) {
	     make_folder(at(d, "lib"), 0, 0, 0755);
	     make_folder(at(d, "lib/private"), 0, 0, 0711);
	     make_folder(at(d, "lib/private/svc"), outsider, own_group(outsider), 0700);
	     ASSERT_EQ(symlink("private/svc", at(d, "lib/svc").c_str()), 0);
     },
     outsider, "lib/svc/key.bin", expect::fresh, own_group(outsider)},

    // The colleague goes into their folder for keys and rotates the key
    // by its name there: the working folder and those above it count as
    // the steps of an absolute path would. The member's folder at that
    // name, or one of theirs below it, is refused...
    {"members_folder_entered_as_colleagues", members_folder_at_colleagues_name, colleague, "key.bin",
     expect::refused, 0, "team/a-keys"},
    {"members_folder_below_the_one_entered", members_folder_at_colleagues_name, colleague, "key.bin",
     expect::refused, 0, "team/a-keys/sub"},
    {"members_folder_entered_in_folder_all_may_write", members_folder_first_in_tmp, colleague, "key.bin",
     expect::refused, 0, "tmp/a-keys"},
    // ...nor is it once the member has moved it, with the colleague in it,
    // into a folder of their own, where it stands under no one else's eyes:
    // it may stand anywhere its owner likes.
    {"members_folder_moved_home_with_colleague_in_it", members_folder_moved_home, colleague, "key.bin",
     expect::refused, 0, "home/a-keys"},
    // ...the colleague's own folder moved onto it by the member has its
    // link followed no more than by the absolute path...
    {"colleagues_link_folder_entered_after_members_move", colleagues_link_folder_at_key_folders_name,
     colleague, "key.bin", expect::refused, 0, "team/a-keys"},
    // ...and in their own folder, taken from the team folder, which the
    // member may have moved in, the key is a new private file.
    {"colleagues_key_folder_entered", colleagues_key_folder, colleague, "key.bin", expect::fresh, team,
     "team/a-keys"},
    // Where no one else may move anything, relative paths rotate keys as
    // absolute ones: the colleague's own 0700 folder in a folder all may
    // write, and root's group-readable key in a folder only root may
    // write.
    {"colleagues_own_folder_entered_in_folder_all_may_write",
     [](const std::string &d) {
	     sticky_folders(d);
	     make_folder(at(d, "tmp/mine"), colleague, own_group(colleague), 0700);
	     make_file(at(d, "tmp/mine/key.bin"), old_key, colleague, own_group(colleague), 0640);
     },
     colleague, "key.bin", expect::kept, 0, "tmp/mine"},
    {"root_rotates_group_readable_key_in_its_folder",
     [](const std::string &d) {
	     make_folder(at(d, "etc"), 0, 0, 0755);
	     make_file(at(d, "etc/key.bin"), old_key, 0, team, 0640);
     },
     0, "key.bin", expect::kept, 0, "etc"},
};
// clang-format on

class others_places : public scratch_folder, public testing::WithParamInterface<walk_case>
{};

// Checks the run's result against c; before is the folder before the run,
// and named the output path as the run was given it, when not c.output.
void check(const walk_case &c, const std::string &dir, const tool_result &r,
	   const std::map<std::string, look> &before, const std::string &named = "")
{
	auto after = snapshot(dir);
	if (c.result == expect::refused) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, cannot_open(named.empty() ? c.output : named));
		EXPECT_EQ(after, before);
		return;
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// The entry the output path leads to, links followed.
	char *real = realpath((dir + "/" + c.output).c_str(), nullptr);
	ASSERT_NE(real, nullptr) << "nothing at " << c.output;
	std::string written = std::string(real).substr(dir.size() + 1);
	free(real);
	look now = after[written];
	auto expected = before;
	if (c.result == expect::fresh) {
		expected[written] = {
		    now.ino, S_IFREG | (0600 & ~c.umask), c.runner, c.group, 1, new_key, false};
		if (before.count(written)) {
			EXPECT_NE(now.ino, before.at(written).ino) << "written in place";
		}
	} else {
		// The key replaced the file the output path leads to, or was
		// written into it.
		for (auto &[name, l] : expected)
			if (S_ISREG(l.mode) && l.bytes == old_key) {
				if (c.result == expect::kept) {
					EXPECT_NE(after[name].ino, l.ino)
					    << name << " written in place";
					l.ino = after[name].ino;
				}
				l.bytes = new_key;
			}
	}
	EXPECT_EQ(after, expected);
}

TEST_P(others_places, only_what_the_rules_allow)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: other users move and own the entries";
	const walk_case &c = GetParam();
	if (strstr(c.name, "acl") != nullptr && system("command -v setfacl > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "setfacl is not installed";
	if (strstr(c.name, "nobody") != nullptr && !every_uid_mapped())
		GTEST_SKIP() << "the tests run in a user namespace that leaves owners unmapped";
	if (strstr(c.name, "nobody") != nullptr && !kernel_proc_untold().empty())
		GTEST_SKIP() << kernel_proc_untold();
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	c.prepare(dir);
	if (HasFatalFailure())
		return;
	auto before = snapshot(dir);
	uid_t runner = c.runner;
	mode_t mask = c.umask;
	tool_result r = run_tool(at(dir, c.cwd), {"-o", c.output, "-k", new_hex}, [runner, mask] {
		if (runner != 0)
			become(runner);
		umask(mask);
		// A FIFO or a stuck run shows as 128 + SIGALRM.
		alarm(20);
	});
	walk_case from_dir = c;
	if (c.cwd[0] != '\0')
		from_dir.output = std::string(c.cwd) + "/" + c.output;
	check(from_dir, dir, r, before, c.output);
}

INSTANTIATE_TEST_SUITE_P(cases, others_places, testing::ValuesIn(walk_cases),
			 [](const auto &info) { return std::string(info.param.name); });

class without_proc : public scratch_folder
{};

// Where whether the namespace maps every uid cannot be told (no /proc),
// the overflow uid stays no one the tool knows: root's rotation of the
// account's key makes a new private file of root's.
TEST_F(without_proc, overflow_uid_stays_no_one)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the key is another user's";
	std::string why = private_mounts_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	// A sanitized or wrapped run's runtime reads the kernel's /proc
	// itself.
	if (built_with_address_sanitizer() || getenv("YRK_KEYGEN_WRAPPER") != nullptr)
		GTEST_SKIP() << "the sanitizer's or wrapper's runtime needs the kernel's /proc";
	const walk_case c {"root_rotates_nobodys_key_without_proc",
			   [](const std::string &d) {
				   make_folder(at(d, "srv"), 0, 0, 0755);
				   make_file(at(d, "srv/key.bin"), old_key, 65534, 65534, 0640);
			   },
			   0,
			   "srv/key.bin",
			   expect::fresh,
			   0};
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	c.prepare(dir);
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", c.output, "-k", new_hex}, [] {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    umount2("/proc", MNT_DETACH) != 0)
			_exit(125);
		alarm(20);
	});
	ASSERT_NE(r.status, 125) << "/proc could not be hidden";
	check(c, dir, r, before);
}

// The colleague works in a folder of theirs in the team folder; a member
// moves it into a folder of the member's own, which holds a file anyone may
// write. ".." from the working folder now leads there: it is refused.
TEST_F(others_places, working_folder_moved_into_members_folder)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: other users move and own the entries";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	team_folder(dir, 0);
	make_folder(at(dir, "team/work"), colleague, team, 02775);
	make_folder(at(dir, "team/members"), member, own_group(member), 0755);
	make_file(at(dir, "team/members/k.bin"), old_key, member, own_group(member), 0666);
	member_moves(dir, "work", "members/work");
	if (HasFatalFailure())
		return;
	auto before = snapshot(dir);
	tool_result r = run_tool(at(dir, "team/members/work"), {"-o", "../k.bin", "-k", new_hex},
				 [] { become(colleague); });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("../k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

// A user's new key in the machine's own /tmp.
TEST(others_places_tmp, users_new_key_in_tmp)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the run is another user's";
	std::string name = "/tmp/yrk_keygen_walk." + std::to_string(getpid()) + ".bin";
	tool_result r = run_tool("/tmp", {"-o", name, "-k", new_hex}, [] { become(member); });
	look l = look_at(name);
	unlink(name.c_str());
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(l.mode, S_IFREG | 0600);
	EXPECT_EQ(l.uid, member);
	EXPECT_EQ(l.bytes, new_key);
}

// A device or FIFO in the team folder may have been moved there by any
// member: refused, and never waited on.
TEST_F(others_places, device_moved_into_team_folder)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a device node and other users";
	struct statvfs fs {};
	ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
	if ((fs.f_flag & ST_NODEV) != 0)
		GTEST_SKIP() << "devices cannot be opened here";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	team_folder(dir, 0);
	ASSERT_EQ(mknod(at(dir, "team/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	member_moves(dir, "null", "k.bin");
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", "team/k.bin", "-k", new_hex});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("team/k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

// Another user opens a FIFO for reading and writing, fills it, and holds
// it until stop.
struct fifo_holder {
	pid_t pid = -1;
	int done = -1;
	// False when the user could not open and fill the FIFO.
	bool start(const std::string &fifo, uid_t user)
	{
		int ready[2], hold[2];
		if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
			return false;
		pid = fork();
		if (pid == 0) {
			close(hold[1]);
			become(user);
			int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
			char fill[4096] = {};
			while (fd >= 0 && write(fd, fill, sizeof fill) > 0) {
			}
			char byte = 0;
			_exit(fd >= 0 && write(ready[1], "r", 1) == 1 &&
				      read(hold[0], &byte, 1) >= 0
				  ? 0
				  : 1);
		}
		close(ready[1]);
		close(hold[0]);
		done = hold[1];
		char byte = 0;
		bool held = pid > 0 && read(ready[0], &byte, 1) == 1;
		close(ready[0]);
		return held;
	}
	// Lets the FIFO go: true when the holder held it to the end.
	bool stop()
	{
		close(done);
		return wait_for(pid) == 0;
	}
};

// The colleague's own FIFO in the team folder, which the member opened for
// reading and writing, filled, and holds: the run ends at once.
TEST_F(others_places, own_fifo_held_by_member_in_team_folder)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: other users make and hold the FIFO";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	team_folder(dir, 0);
	std::string fifo = at(dir, "team/k.bin");
	ASSERT_TRUE(as_user(colleague, [&] {
		return mkfifo(fifo.c_str(), 0600) == 0 && chmod(fifo.c_str(), 0660) == 0;
	}));
	fifo_holder holder;
	ASSERT_TRUE(holder.start(fifo, member)) << "the member could not hold the FIFO";
	auto before = snapshot(dir);
	tool_result r = run_tool(dir, {"-o", "team/k.bin", "-k", new_hex}, [] {
		become(colleague);
		alarm(10);
	});
	EXPECT_TRUE(holder.stop());
	EXPECT_EQ(r.status, 1) << "128 + " << SIGALRM << " is a run still waiting";
	EXPECT_EQ(r.err, cannot_open("team/k.bin"));
	EXPECT_EQ(snapshot(dir), before);
}

// In a sticky folder the user's own FIFO whose mode lets the group open
// it may have been moved there by a member who holds it open: it is
// refused at once, neither waited on nor written, even with room in it.
// Once no one else may open it, its reader gets the key file.
TEST_F(others_places, own_fifo_others_may_open_in_sticky_folder)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: other users make and hold the FIFO";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "team"), 0, team, 03775);
	std::string fifo = at(dir, "team/k.fifo");
	ASSERT_TRUE(as_user(colleague, [&] {
		return mkfifo(fifo.c_str(), 0600) == 0 && chmod(fifo.c_str(), 0660) == 0;
	}));
	auto run = [&] {
		return run_tool(dir, {"-o", "team/k.fifo", "-k", new_hex}, [] {
			become(colleague);
			alarm(10);
		});
	};
	fifo_holder holder;
	ASSERT_TRUE(holder.start(fifo, member)) << "the member could not hold the FIFO";
	tool_result r = run();
	EXPECT_TRUE(holder.stop());
	EXPECT_EQ(r.status, 1) << "128 + " << SIGALRM << " is a run still waiting";
	EXPECT_EQ(r.err, cannot_open("team/k.fifo"));

	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	r = run();
	char bytes[64] = {};
	ssize_t got = read(reader, bytes, sizeof bytes);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("team/k.fifo"));
	EXPECT_LE(got, 0) << "the FIFO's reader got key bytes";

	ASSERT_EQ(chmod(fifo.c_str(), 0600), 0);
	r = run();
	got = read(reader, bytes, sizeof bytes);
	close(reader);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0), new_key);
}

// A device of the user's own that others may open, moved into a sticky
// folder: refused. One no one else may open is written.
TEST_F(others_places, own_device_in_sticky_folder)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a device node and other users";
	struct statvfs fs {};
	ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
	if ((fs.f_flag & ST_NODEV) != 0)
		GTEST_SKIP() << "devices cannot be opened here";
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	sticky_folders(dir);
	ASSERT_EQ(mknod(at(dir, "team/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
	ASSERT_EQ(chown(at(dir, "team/null").c_str(), colleague, team), 0);
	member_moves_into(dir, "team/null", "steam/k.bin");
	if (HasFatalFailure())
		return;
	auto run = [&] {
		return run_tool(dir, {"-o", "steam/k.bin", "-k", new_hex}, [] {
			become(colleague);
			alarm(10);
		});
	};
	auto before = snapshot(dir);
	tool_result r = run();
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("steam/k.bin"));
	EXPECT_EQ(snapshot(dir), before);
	ASSERT_EQ(chmod(at(dir, "steam/k.bin").c_str(), 0600), 0);
	r = run();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
}

// Runs in a user namespace of the member's own that maps only the member,
// to inside: to the member, as `unshare -c` makes, or to root, as
// `unshare -Ur` makes. Every other owner shows as the overflow uid.
// Enters a new user namespace as uid and group inside, the process's own
// uid and group above; ends the process with 123 where it cannot.
void enter_user_namespace(uid_t inside, uid_t above, gid_t above_group)
{
	// Only a dumpable process may write its own maps.
	if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0)
		_exit(123);
	std::string uid = std::to_string(inside) + " " + std::to_string(above) + " 1\n";
	std::string gid = std::to_string(inside) + " " + std::to_string(above_group) + " 1\n";
	auto put = [](const char *file, const std::string &text) {
		int fd = open(file, O_WRONLY | O_CLOEXEC);
		bool done = fd >= 0 && write(fd, text.data(), text.size()) ==
					   static_cast<ssize_t>(text.size());
		if (fd >= 0)
			close(fd);
		return done;
	};
	if (!put("/proc/self/uid_map", uid) || !put("/proc/self/setgroups", "deny") ||
	    !put("/proc/self/gid_map", gid))
		_exit(123);
}

void member_in_namespace(uid_t inside)
{
	become(member);
	enter_user_namespace(inside, member, own_group(member));
	alarm(20);
}

// As member_in_namespace, then in one more namespace below that keeps the
// number: there, the map shows the number as the same above.
void member_in_nested_namespace(uid_t inside)
{
	member_in_namespace(inside);
	enter_user_namespace(inside, inside, inside);
}

void member_in_own_namespace()
{
	member_in_namespace(member);
}

void member_as_namespace_root()
{
	member_in_namespace(0);
}

// Why the member cannot make a user namespace here, or "".
std::string namespaces_unavailable()
{
	if (geteuid() != 0)
		return "needs root: the run is another user's";
	pid_t pid = fork();
	if (pid == 0) {
		member_in_own_namespace();
		_exit(0);
	}
	if (wait_for(pid) != 0)
		return "an unprivileged user cannot make a user namespace here";
	return "";
}

// What a run in the namespace finds, in a folder of the member's own in
// the machine's /tmp ("@" in output stands for it).
struct namespace_case {
	const char *name;
	void (*prepare)(const std::string &home);
	std::string output;
	expect result;
	std::string cwd = ""; // where the run works, in home
};

void PrintTo(const namespace_case &c, std::ostream *os)
{
	*os << c.name;
}

// clang-format off
const namespace_case namespace_cases[] = {
    // Paths to the member's own folder work, absolute ones too: "/" and
    // the sticky /tmp show as the overflow uid, and are passed through.
    {"relative_path", [](const std::string &) {}, "k.bin", expect::fresh},
    {"absolute_path", [](const std::string &) {}, "@/k.bin", expect::fresh},
    {"absolute_path_rotation",
     [](const std::string &h) { make_file(at(h, "k.bin"), old_key, member, member, 0640); },
     "@/k.bin", expect::kept},
    // Root's link, which shows as the overflow uid, leads on to the
    // member's own entries...
    {"roots_link_to_own_file",
     [](const std::string &h) {
	     make_file(at(h, "k.bin"), old_key, member, member, 0600);
	     make_folder(at(h, "lib"), 0, 0, 0755);
	     ASSERT_EQ(symlink("../k.bin", at(h, "lib/key.bin").c_str()), 0);
     },
     "lib/key.bin", expect::kept},
    // ...and to nothing else.
    {"roots_link_to_roots_file",
     [](const std::string &h) {
	     make_folder(at(h, "lib"), 0, 0, 0755);
	     make_file(at(h, "lib/root.bin"), old_key, 0, 0, 0666);
	     ASSERT_EQ(symlink("root.bin", at(h, "lib/key.bin").c_str()), 0);
     },
     "lib/key.bin", expect::refused},
    // In a folder others may write, what shows as the overflow uid is
    // no one's the run can trust, though the folder shows as it too.
    {"colleagues_file_planted_in_roots_sticky_folder",
     [](const std::string &h) {
	     make_folder(at(h, "tmp"), 0, 0, 01777);
	     make_file(at(h, "tmp/k.bin"), old_key, colleague, colleague, 0666);
     },
     "tmp/k.bin", expect::refused},
    {"colleagues_link_planted_in_roots_sticky_folder",
     [](const std::string &h) {
	     make_folder(at(h, "tmp"), 0, 0, 01777);
	     make_file(at(h, "tmp/theirs.bin"), old_key, colleague, colleague, 0666);
	     ASSERT_EQ(symlink("theirs.bin", at(h, "tmp/k.bin").c_str()), 0);
	     ASSERT_EQ(lchown(at(h, "tmp/k.bin").c_str(), colleague, colleague), 0);
     },
     "tmp/k.bin", expect::refused},

    // ".." climbs to the member's own folder...
    {"climb_to_own_folder",
     [](const std::string &h) { make_folder(at(h, "work"), member, member, 0755); }, "../k.bin",
     expect::fresh, "work"},
    // ...and to one that shows the overflow uid only back the way the path
    // came down: the member's working folder, moved by a colleague into a
    // folder of the colleague's that holds a file anyone may write.
    {"climb_into_folder_moved_to",
     [](const std::string &h) {
	     ASSERT_EQ(chmod(h.c_str(), 0755), 0);
	     make_folder(at(h, "team"), 0, team, 02775);
	     make_folder(at(h, "team/work"), member, team, 02775);
	     make_folder(at(h, "team/theirs"), colleague, own_group(colleague), 0755);
	     make_file(at(h, "team/theirs/key"), old_key, colleague, own_group(colleague), 0666);
	     std::string from = at(h, "team/work"), to = at(h, "team/theirs/work");
	     ASSERT_TRUE(as_user(colleague, [&] { return rename(from.c_str(), to.c_str()) == 0; }));
     },
     "../key", expect::refused, "team/theirs/work"},
    {"climb_back_the_way_it_came",
     [](const std::string &h) {
	     make_folder(at(h, "team"), 0, member, 02775);
	     make_folder(at(h, "team/work"), member, member, 0755);
     },
     "team/work/../k.bin", expect::fresh},
    // A colleague's folder, which shows as no one's, may have been moved
    // with the member in it, out of a team folder into one of the
    // colleague's: only a new private file there, which the member may not
    // make, not the member's own 0644 file the colleague moved in.
    {"colleagues_folder_moved_with_member_in_it",
     [](const std::string &h) {
	     make_folder(at(h, "theirs"), colleague, own_group(colleague), 0755);
	     make_folder(at(h, "theirs/a-keys"), colleague, own_group(colleague), 0755);
	     make_file(at(h, "theirs/a-keys/key.bin"), old_key, member, member, 0644);
     },
     "key.bin", expect::refused, "theirs/a-keys"},
    // A file that shows the overflow uid is never written in place: in a
    // folder the member may not add to, the run fails.
    {"others_file_anyone_may_write",
     [](const std::string &h) {
	     make_folder(at(h, "theirs"), colleague, own_group(colleague), 0755);
	     make_file(at(h, "theirs/key"), old_key, colleague, own_group(colleague), 0666);
     },
     "theirs/key", expect::refused},
    {"others_hard_linked_file_anyone_may_write",
     [](const std::string &h) {
	     make_file(at(h, "key"), old_key, colleague, own_group(colleague), 0666);
	     ASSERT_EQ(link(at(h, "key").c_str(), at(h, "key.link").c_str()), 0);
     },
     "key", expect::refused},
    // Nor is a second name of the member's own file in a folder that
    // shows it: the colleague's link to the member's 0644 profile.
    {"own_file_linked_into_others_folder",
     [](const std::string &h) {
	     make_file(at(h, "profile"), old_key, member, member, 0644);
	     make_folder(at(h, "theirs"), colleague, own_group(colleague), 0755);
	     ASSERT_EQ(link(at(h, "profile").c_str(), at(h, "theirs/key").c_str()), 0);
     },
     "theirs/key", expect::refused},
    // The member's own FIFO that no one else may open, in a sticky folder of
    // root's, which shows as no one's: whoever owns it may swap the FIFO, so
    // it is not waited on for a reader.
    {"own_fifo_in_no_ones_sticky_folder",
     [](const std::string &h) {
	     make_folder(at(h, "tmp"), 0, 0, 01777);
	     ASSERT_EQ(mkfifo(at(h, "tmp/key").c_str(), 0600), 0);
	     ASSERT_EQ(chown(at(h, "tmp/key").c_str(), member, member), 0);
     },
     "tmp/key", expect::refused},
};
// clang-format on

class in_user_namespace : public testing::TestWithParam<namespace_case>
{
protected:
	std::string home;
	void SetUp() override
	{
		if (geteuid() != 0) {
			GTEST_SKIP() << "needs root: the folder and its entries are other users'";
		}
		std::string pattern = scratch_pattern("yrk_keygen_namespace");
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		home = pattern;
		ASSERT_EQ(chown(home.c_str(), member, own_group(member)), 0);
	}
	void TearDown() override
	{
		if (!home.empty()) {
			EXPECT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
		}
	}
};

// Why the run in the namespace may not take an absolute path to home, or
// "": a folder on the way there that is not the member's shows as no one's
// in the namespace, and in a folder others may write anyone may have put
// it there, as with TMPDIR in a folder of root's inside /tmp.
std::string absolute_path_untrusted(const std::string &home)
{
	char *real = realpath(home.c_str(), nullptr);
	if (real == nullptr)
		return "the scratch folder has no path";
	std::string path = real;
	free(real);
	for (size_t end = path.find('/', 1); end != std::string::npos;
	     end = path.find('/', end + 1)) {
		std::string folder = path.substr(0, end);
		std::string above = path.substr(0, path.rfind('/', end - 1));
		struct stat st {};
		struct stat up {};
		if (stat(folder.c_str(), &st) != 0 ||
		    stat(above.empty() ? "/" : above.c_str(), &up) != 0)
			return "the scratch folder's path cannot be looked at";
		if (st.st_uid != member && (up.st_mode & (S_IWGRP | S_IWOTH)) != 0)
			return folder +
			       ", on the scratch folder's path, is no one's in the namespace, "
			       "in a folder others may write: set TMPDIR elsewhere";
	}
	return "";
}

// Runs case c in home, the run made in a namespace by enter.
void run_in_namespace(const namespace_case &c, const std::string &home,
		      const std::function<void()> &enter)
{
	if (c.output[0] == '@') {
		std::string why = absolute_path_untrusted(home);
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	c.prepare(home);
	if (testing::Test::HasFatalFailure())
		return;
	std::string output = c.output[0] == '@' ? home + c.output.substr(1) : c.output;
	auto before = snapshot(home);
	tool_result r = run_tool(at(home, c.cwd), {"-o", output, "-k", new_hex}, enter);
	walk_case as_walk {c.name, nullptr, member, output, c.result, own_group(member)};
	if (c.output[0] == '@')
		as_walk.output = c.output.substr(2);
	else if (!c.cwd.empty())
		as_walk.output = c.cwd + "/" + output;
	check(as_walk, home, r, before, output);
}

TEST_P(in_user_namespace, foreign_owners_are_no_one)
{
	std::string why = namespaces_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	run_in_namespace(GetParam(), home, member_in_own_namespace);
}

// The same as root of the namespace, which the member's own entries show
// as.
TEST_P(in_user_namespace, foreign_owners_are_no_one_to_namespace_root)
{
	std::string why = namespaces_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	run_in_namespace(GetParam(), home, member_as_namespace_root);
}

INSTANTIATE_TEST_SUITE_P(cases, in_user_namespace, testing::ValuesIn(namespace_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The scratch folder made a sticky folder of root's, as /var/tmp is, and
// in it the colleague's folder holding a file anyone may write. In the
// member's namespace, root's folders from "/" down and the colleague's all
// show as the overflow uid.
void colleagues_file_in_sticky_folder(const std::string &h)
{
	ASSERT_EQ(chown(h.c_str(), 0, 0), 0);
	ASSERT_EQ(chmod(h.c_str(), 01777), 0);
	make_folder(at(h, "theirs"), colleague, own_group(colleague), 0755);
	make_file(at(h, "theirs/k.bin"), old_key, colleague, own_group(colleague), 0666);
}

// Another proc file bound over one the run reads, in the member's `unshare
// -Urm`, as whoever sets up a namespace may leave it: pid_max over the
// overflow uid would make every owner the namespace does not map one known
// user, and pid 1's uid map, which names every uid, over the run's own
// would make that uid a real account's.
struct bound_proc_file {
	const char *source;
	const char *target;
};

// clang-format off
const bound_proc_file bound_proc_files[] = {
    {"/proc/sys/kernel/pid_max", "/proc/sys/kernel/overflowuid"},
    {"/proc/1/uid_map", "/proc/self/uid_map"},
};
// clang-format on

// The member as root of a namespace of its own, with bound's source bound
// over its target there; ends with 123 where that cannot be.
void member_with_bound_over(const bound_proc_file &bound)
{
	member_as_namespace_root();
	if (unshare(CLONE_NEWNS) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount(bound.source, bound.target, nullptr, MS_BIND, nullptr) != 0)
		_exit(123);
}

// The file bound over is not the kernel's own at that name: it is as good
// as unread, and the colleague's folder and file in the sticky folder stay
// no one's the run can trust, not the sticky folder owner's.
TEST_F(in_user_namespace, proc_files_bound_over)
{
	std::string why = namespaces_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	// By its absolute path, the walk comes down through root's folders,
	// which show as the overflow uid too: taken for a known user's, they
	// would lead on to that user's own entries, the colleague's among them.
	for (const char *output : {"theirs/k.bin", "@/theirs/k.bin"}) {
		const namespace_case c {"colleagues_file_with_proc_file_bound_over",
					colleagues_file_in_sticky_folder, output, expect::refused};
		for (const auto &bound : bound_proc_files) {
			SCOPED_TRACE(std::string(bound.target) + ", " + output);
			std::string pattern = scratch_pattern("yrk_keygen_bound");
			ASSERT_NE(mkdtemp(pattern.data()), nullptr);
			run_in_namespace(c, pattern, [&bound] { member_with_bound_over(bound); });
			EXPECT_EQ(system(("rm -rf '" + pattern + "'").c_str()), 0);
		}
	}
}

// Another user's FUSE mount, made where /etc/fuse.conf lets users allow
// others in: bindfs shows everything in it as root's. The mount's account
// is a real one (fusermount3 asks for its name), made for the test and
// removed after it, as is the line in /etc/fuse.conf. Tests run side by
// side take turns: one putting /etc/fuse.conf and /dev/fuse back would
// take them from the other in the middle of its mount.
class fuse_mount : public scratch_folder
{
protected:
	int turn = -1; // /etc, locked while this test changes what is in it
	std::string account, fuse_conf;
	std::vector<std::string> mounted; // unmounted last first
	bool had_conf = false;
	mode_t device_mode = 0;
	uid_t uid = 0;
	gid_t gid = 0;

	// Why the mount cannot be made here, or "".
	std::string prepare()
	{
		if (geteuid() != 0)
			return "needs root: an account is made for the mount";
		turn = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (turn < 0 || flock(turn, LOCK_EX) != 0)
			return "/etc cannot be locked against other tests' mounts";
		if (system("command -v bindfs > /dev/null 2>&1 && command -v fusermount3 > "
			   "/dev/null 2>&1 && command -v useradd > /dev/null 2>&1") != 0)
			return "bindfs, fusermount3 or useradd is not installed";
		struct stat device {};
		if (stat("/dev/fuse", &device) != 0)
			return "no /dev/fuse here";
		// Every user may open it on a Debian machine as installed; a
		// machine that keeps it root's has it opened up for the test.
		device_mode = device.st_mode & 07777;
		if (chmod("/dev/fuse", 0666) != 0)
			return "/dev/fuse cannot be opened to users here";
		account = "yrkfuse" + std::to_string(getpid());
		if (system(("useradd --system --no-create-home --user-group --shell /bin/false " +
			    account)
			       .c_str()) != 0)
			return "no account can be made here";
		struct passwd *pw = getpwnam(account.c_str());
		if (pw == nullptr)
			return "the account made cannot be found";
		uid = pw->pw_uid;
		gid = pw->pw_gid;
		had_conf = access("/etc/fuse.conf", F_OK) == 0;
		fuse_conf = read_file("/etc/fuse.conf");
		write_file("/etc/fuse.conf", fuse_conf + "user_allow_other\n", 0644);
		return "";
	}

	// Makes this process (a child) the account's, in the team when
	// in_team; exits with 124 when it cannot.
	void become_account(bool in_team) const
	{
		gid_t groups[] = {team};
		if (setgroups(in_team ? 1 : 0, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
			_exit(124);
	}

	// The account mounts source on point with bindfs, letting others in,
	// with options besides, or root does when by_root; false when it
	// could not.
	bool account_mounts(const std::string &source, const std::string &point,
			    std::vector<std::string> options, bool in_team = false,
			    bool by_root = false)
	{
		options.insert(options.begin(), {"bindfs", "-o", "allow_other"});
		options.insert(options.end(), {source, point});
		std::vector<char *> words;
		for (auto &word : options)
			words.push_back(word.data());
		words.push_back(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			int null = open("/dev/null", O_WRONLY);
			if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
				_exit(124);
			if (!by_root)
				become_account(in_team);
			execvp("bindfs", words.data());
			_exit(126);
		}
		if (wait_for(pid) != 0)
			return false;
		mounted.push_back(point);
		return true;
	}

	void TearDown() override
	{
		for (auto point = mounted.rbegin(); point != mounted.rend(); point++) {
			EXPECT_EQ(system(("umount '" + *point + "'").c_str()), 0);
		}
		if (device_mode != 0) {
			EXPECT_EQ(chmod("/dev/fuse", device_mode), 0);
		}
		if (!account.empty()) {
			if (had_conf)
				write_file("/etc/fuse.conf", fuse_conf, 0644);
			else
				unlink("/etc/fuse.conf");
			// The account's bindfs ends shortly after its unmount, and
			// userdel refuses (8) while it runs.
			int status = 0;
			for (int tries = 0; tries < 50; tries++) {
				status = system(("userdel " + account + " 2> /dev/null").c_str());
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 8)
					break;
				usleep(100000);
			}
			EXPECT_EQ(status, 0);
		}
		if (turn >= 0)
			close(turn);
		scratch_folder::TearDown();
	}
};

// The other user mounts their folder on a folder of theirs in a sticky
// folder of root's: root's key does not go into it.
TEST_F(fuse_mount, another_users_mount_in_sticky_folder)
{
	std::string why = prepare();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "tmp"), 0, 0, 01777);
	make_folder(at(dir, "source"), uid, gid, 0755);
	make_folder(at(dir, "tmp/theirs"), uid, gid, 0755);
	std::string source = at(dir, "source"), point = at(dir, "tmp/theirs");
	ASSERT_TRUE(account_mounts(source, point, {"--force-user=root", "--force-group=root"}))
	    << "bindfs could not mount";
	struct stat st {};
	ASSERT_EQ(stat(point.c_str(), &st), 0);
	ASSERT_EQ(st.st_uid, 0u) << "the mount does not show as root's";

	tool_result r = run_tool(dir, {"-o", "tmp/theirs/k.bin", "-k", new_hex});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("tmp/theirs/k.bin"));
	EXPECT_EQ(list_folder(source), std::vector<std::string> {});
}

// The files under folder that hold the key's bytes.
std::vector<std::string> holding_key(const std::string &folder)
{
	std::vector<std::string> found;
	std::string key = new_key.substr(4);
	for (const auto &[name, l] : snapshot(folder))
		if (l.bytes.find(key) != std::string::npos)
			found.push_back(name);
	return found;
}

// A member of the team, the account, mounts their own folder (mirror) over
// the team folder, which is then the key's folder or one above it, or on a
// folder of their own, a file of which stands in for the lead's key. The
// team folder's owner, the lead, makes or rotates a key there: refused, and
// nothing reaches the member's folder, which keeps even what is removed
// from the mount.
struct fuse_case {
	const char *name;
	const char *point;
	bool as_lead; // the mount shows everything as the lead's and the team's
	std::string output;
	// What root binds over the lead's key from the mount, or nullptr:
	// bindfs mounts folders only.
	const char *bound = nullptr;
};

void PrintTo(const fuse_case &c, std::ostream *os)
{
	*os << c.name;
}

// clang-format off
const fuse_case fuse_cases[] = {
    {"new_key_in_team_folder_shown_as_leads", "team", true, "team/new.bin"},
    {"new_key_in_team_folder_shown_as_members", "team", false, "team/new.bin"},
    {"rotation_in_team_folder_shown_as_leads", "team", true, "team/k.bin"},
    {"rotation_in_team_folder_shown_as_members", "team", false, "team/k.bin"},
    {"new_key_below_team_folder", "team", true, "team/keys/new.bin"},
    {"rotation_below_team_folder", "team", true, "team/keys/k.bin"},
    {"leads_key_on_members_mount", "theirs", true, "leads/k.bin", "theirs/k.bin"},
};
// clang-format on

class fuse_over_team : public fuse_mount, public testing::WithParamInterface<fuse_case>
{};

TEST_P(fuse_over_team, leads_key_never_reaches_member)
{
	std::string why = prepare();
	if (!why.empty())
		GTEST_SKIP() << why;
	const fuse_case &c = GetParam();
	// The team folder in a folder only root may write; the lead's own
	// folder holds a key the team may write.
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "team"), lead, team, 02775);
	make_folder(at(dir, "leads"), lead, own_group(lead), 0755);
	make_file(at(dir, "leads/k.bin"), old_key, lead, team, 0660);
	make_folder(at(dir, "theirs"), uid, gid, 0755);
	// Shown as the member's own, the team folder is one anyone may write.
	make_folder(at(dir, "mirror"), uid, gid, 0777);
	make_folder(at(dir, "mirror/keys"), uid, gid, 0755);
	make_file(at(dir, "mirror/k.bin"), old_key, uid, gid, 0666);
	make_file(at(dir, "mirror/keys/k.bin"), old_key, uid, gid, 0664);
	std::vector<std::string> options {"-o", "nonempty", "--delete-deny"};
	if (c.as_lead)
		options.insert(options.end(), {"-u", std::to_string(lead), "-g",
					       std::to_string(team), "-p", "0775"});
	ASSERT_TRUE(account_mounts(at(dir, "mirror"), at(dir, c.point), options, true))
	    << "bindfs could not mount";
	if (c.bound != nullptr) {
		std::string leads = at(dir, "leads/k.bin");
		ASSERT_EQ(mount(at(dir, c.bound).c_str(), leads.c_str(), nullptr, MS_BIND, nullptr),
			  0)
		    << strerror(errno);
		mounted.push_back(leads);
	}
	auto before = snapshot(at(dir, "mirror"));

	tool_result r = run_tool(dir, {"-o", c.output, "-k", new_hex}, [] {
		become(lead);
		alarm(20);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open(c.output));
	EXPECT_EQ(holding_key(at(dir, "mirror")), std::vector<std::string> {});
	EXPECT_EQ(snapshot(at(dir, "mirror")), before);
}

INSTANTIATE_TEST_SUITE_P(cases, fuse_over_team, testing::ValuesIn(fuse_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// FUSE_TMPFILE (Linux 6.4), which older headers lack.
const uint32_t fuse_tmpfile = 51;

// Answers the kernel's requests on the FUSE connection fd as a server that
// shows one empty folder of root's, until the mount is gone; each request's
// operation is written to report as one byte. Whatever would make or change
// an entry is refused.
[[noreturn]] void serve_empty_folder(int fd, int report)
{
	static char request[FUSE_MIN_READ_BUFFER];
	for (;;) {
		ssize_t got = read(fd, request, sizeof request);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
			_exit(0);
		fuse_in_header in {};
		memcpy(&in, request, sizeof in);
		char operation = static_cast<char>(in.opcode);
		if (write(report, &operation, 1) != 1)
			_exit(124);
		struct {
			fuse_out_header header;
			union {
				fuse_init_out init;
				fuse_attr_out attr;
				fuse_statfs_out statfs;
			};
		} reply {};
		size_t size = 0;
		switch (in.opcode) {
		case FUSE_FORGET:
		case FUSE_BATCH_FORGET:
		case FUSE_INTERRUPT:
			continue;
		case FUSE_INIT:
			reply.init = {};
			reply.init.major = FUSE_KERNEL_VERSION;
			reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
			reply.init.max_write = 4096;
			size = sizeof reply.init;
			break;
		case FUSE_GETATTR:
			reply.attr = {};
			reply.attr.attr.ino = in.nodeid;
			reply.attr.attr.mode = S_IFDIR | 0755;
			reply.attr.attr.nlink = 2;
			reply.attr.attr.blksize = 4096;
			size = sizeof reply.attr;
			break;
		case FUSE_STATFS:
			reply.statfs = {};
			reply.statfs.st.bsize = 4096;
			reply.statfs.st.namelen = 255;
			size = sizeof reply.statfs;
			break;
		case FUSE_LOOKUP:
			reply.header.error = -ENOENT;
			break;
		case FUSE_MKNOD:
		case FUSE_MKDIR:
		case FUSE_CREATE:
		case fuse_tmpfile:
		case FUSE_LINK:
		case FUSE_SYMLINK:
		case FUSE_RENAME:
		case FUSE_RENAME2:
		case FUSE_SETATTR:
		case FUSE_WRITE:
			reply.header.error = -EACCES;
			break;
		default:
			reply.header.error = -ENOSYS;
		}
		reply.header.unique = in.unique;
		reply.header.len = static_cast<uint32_t>(sizeof reply.header + size);
		if (write(fd, &reply, reply.header.len) < 0 && errno == ENODEV)
			_exit(0);
	}
}

// A mount's source is whatever its user names it, even "user_id=0", as
// fusermount3 lets any user do; only the options the kernel writes after it
// say who mounted it. The account mounts a file system of its own, which
// shows as root's, on a folder of its own so named: root's key does not go
// into it, and the server is never asked to make anything.
TEST_F(fuse_mount, source_named_as_roots_options)
{
	std::string why = prepare();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "theirs"), uid, gid, 0755);
	std::string point = at(dir, "theirs");
	// fusermount3 hands the connection back over a socket, as to a
	// server's own library.
	int ends[2] = {-1, -1};
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
	pid_t mounter = fork();
	if (mounter == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
		    fcntl(ends[1], F_SETFD, 0) != 0)
			_exit(124);
		become_account(false);
		setenv("_FUSE_COMMFD", std::to_string(ends[1]).c_str(), 1);
		execlp("fusermount3", "fusermount3", "-o",
		       "fsname=user_id=0,allow_other,default_permissions", "--", point.c_str(),
		       nullptr);
		_exit(126);
	}
	close(ends[1]);
	char byte = 0;
	iovec part = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr message {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	ssize_t got = recvmsg(ends[0], &message, 0);
	close(ends[0]);
	ASSERT_EQ(wait_for(mounter), 0) << "fusermount3 could not mount";
	mounted.push_back(point);
	cmsghdr *passed = CMSG_FIRSTHDR(&message);
	ASSERT_TRUE(got == 1 && passed != nullptr && passed->cmsg_type == SCM_RIGHTS);
	int connection = -1;
	memcpy(&connection, CMSG_DATA(passed), sizeof connection);
	int report[2] = {-1, -1};
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	pid_t server = fork();
	if (server == 0) {
		close(report[0]);
		become_account(false);
		serve_empty_folder(connection, report[1]);
	}
	close(connection);
	close(report[1]);
	ASSERT_GT(server, 0);
	std::string line = read_file("/proc/self/mountinfo");
	EXPECT_NE(line.find(" " + point + " "), std::string::npos) << "not mounted";
	EXPECT_NE(line.find(" user_id=0 "), std::string::npos) << "the source is not so named";

	tool_result r = run_tool(dir, {"-o", "theirs/k.bin", "-k", new_hex}, [] { alarm(20); });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("theirs/k.bin"));
	mounted.pop_back();
	EXPECT_EQ(umount(point.c_str()), 0);
	EXPECT_EQ(wait_for(server), 0);
	std::string asked = read_file("/dev/fd/" + std::to_string(report[0]));
	close(report[0]);
	const uint32_t making[] = {FUSE_MKNOD,   FUSE_MKDIR,   FUSE_CREATE, fuse_tmpfile,
				   FUSE_LINK,    FUSE_SYMLINK, FUSE_RENAME, FUSE_RENAME2,
				   FUSE_SETATTR, FUSE_WRITE};
	for (uint32_t operation : making)
		EXPECT_EQ(asked.find(static_cast<char>(operation)), std::string::npos)
		    << "the server was asked to make or change an entry (" << operation << ")";
}

// The account's key on a mount of its own folder, made by the account or
// by root: both are trusted.
class trusted_mount : public fuse_mount, public testing::WithParamInterface<bool>
{};

TEST_P(trusted_mount, users_key_goes_through)
{
	std::string why = kernel_proc_untold();
	if (why.empty())
		why = prepare();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "mirror"), uid, gid, 0700);
	make_folder(at(dir, "mine"), uid, gid, 0755);
	ASSERT_TRUE(account_mounts(at(dir, "mirror"), at(dir, "mine"), {}, false, GetParam()))
	    << "bindfs could not mount";

	tool_result r = run_tool(dir, {"-o", "mine/k.bin", "-k", new_hex}, [this] {
		become_account(false);
		alarm(20);
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(at(dir, "mirror/k.bin")), new_key);
}

INSTANTIATE_TEST_SUITE_P(by, trusted_mount, testing::Values(false, true), [](const auto &info) {
	return info.param ? "roots_mount" : "users_own_mount";
});

// The account mounts a folder of its own showing it as the member's, on a
// folder of the account's in the member's folder, and the member works in
// `unshare -U --map-user=<the account's uid>`. mountinfo names the
// account's uid as the machine's namespace knows it, which is the member's
// own number in theirs: the mount is still another user's, and so it is
// from a second namespace below that maps the number to itself.
TEST_F(fuse_mount, others_mount_seen_from_namespace_mapping_user_to_their_uid)
{
	std::string why = prepare();
	if (why.empty())
		why = namespaces_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chown(dir.c_str(), member, own_group(member)), 0);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "source"), uid, gid, 0755);
	make_folder(at(dir, "point"), uid, gid, 0755);
	ASSERT_TRUE(account_mounts(at(dir, "source"), at(dir, "point"),
				   {"--force-user=" + std::to_string(member),
				    "--force-group=" + std::to_string(own_group(member))}))
	    << "bindfs could not mount";
	struct stat st {};
	ASSERT_EQ(stat(at(dir, "point").c_str(), &st), 0);
	ASSERT_EQ(st.st_uid, member) << "the mount does not show as the member's";

	uid_t account_uid = uid;
	for (auto enter : {member_in_namespace, member_in_nested_namespace}) {
		tool_result r = run_tool(dir, {"-o", "point/k.bin", "-k", new_hex},
					 [account_uid, enter] { enter(account_uid); });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, cannot_open("point/k.bin"));
		EXPECT_EQ(list_folder(at(dir, "source")), std::vector<std::string> {});
	}
}

// The account's own mount seen from a user namespace of its own that maps
// the account to its own uid, as toolbox makes: the run cannot tell that
// map from the lowest of a chain that makes another user's number the
// account's (above), so the mount counts as another user's.
TEST_F(fuse_mount, users_own_mount_from_namespace_keeping_uid)
{
	std::string why = prepare();
	if (why.empty())
		why = namespaces_unavailable();
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "mirror"), uid, gid, 0700);
	make_folder(at(dir, "mine"), uid, gid, 0755);
	ASSERT_TRUE(account_mounts(at(dir, "mirror"), at(dir, "mine"), {}))
	    << "bindfs could not mount";

	uid_t account_uid = uid;
	gid_t account_gid = gid;
	tool_result r = run_tool(dir, {"-o", "mine/k.bin", "-k", new_hex}, [&] {
		become_account(false);
		enter_user_namespace(account_uid, account_uid, account_gid);
		alarm(20);
	});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, cannot_open("mine/k.bin"));
	EXPECT_EQ(list_folder(at(dir, "mirror")), std::vector<std::string> {});
}

// A mount point so deep that its line in mountinfo is longer than 8 KiB:
// twelve names of 250 spaces, each space written there as four bytes. The
// line is read whole: the account's key goes onto its own mount there, and
// root's key does not go onto the account's mount, which a line cut short
// before the mounting user would pass for the machine's.
struct deep_mount_case {
	const char *name;
	bool by_account; // the account makes the run, else root
};

void PrintTo(const deep_mount_case &c, std::ostream *os)
{
	*os << c.name;
}

// clang-format off
const deep_mount_case deep_mount_cases[] = {
    {"users_own_mount", true},
    {"another_users_mount", false},
};
// clang-format on

class fuse_at_depth : public fuse_mount, public testing::WithParamInterface<deep_mount_case>
{};

TEST_P(fuse_at_depth, long_mountinfo_line_read_whole)
{
	std::string why = prepare();
	if (!why.empty())
		GTEST_SKIP() << why;
	bool by_account = GetParam().by_account;
	// The account's own mount is told from mountinfo.
	if (by_account && !kernel_proc_untold().empty())
		GTEST_SKIP() << kernel_proc_untold();
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "mirror"), uid, gid, 0700);
	std::string point = "deep";
	make_folder(at(dir, point), uid, gid, 0755);
	for (int depth = 0; depth < 12; depth++) {
		point += "/" + std::string(250, ' ');
		make_folder(at(dir, point), uid, gid, 0755);
	}
	ASSERT_TRUE(account_mounts(at(dir, "mirror"), at(dir, point), {}))
	    << "bindfs could not mount";
	std::istringstream lines(read_file("/proc/self/mountinfo"));
	size_t longest = 0;
	for (std::string line; std::getline(lines, line);)
		longest = std::max(longest, line.size());
	ASSERT_GT(longest, 8192u) << "no mountinfo line longer than 8 KiB";

	auto before = snapshot(at(dir, "mirror"));
	std::string output = point + "/k.bin";
	tool_result r = run_tool(dir, {"-o", output, "-k", new_hex}, [this, by_account] {
		if (by_account)
			become_account(false);
		alarm(20);
	});
	if (by_account) {
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(read_file(at(dir, "mirror/k.bin")), new_key);
	} else {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, cannot_open(output));
		EXPECT_EQ(snapshot(at(dir, "mirror")), before);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, fuse_at_depth, testing::ValuesIn(deep_mount_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Where the kernel's mountinfo cannot be read, who mounted a FUSE file
// system cannot be told, not even the user's own: the run is refused, and
// the key there stays as it was.
TEST_F(fuse_mount, users_own_mount_without_mountinfo)
{
	std::string why = prepare();
	if (why.empty())
		why = private_mounts_unavailable();
	// A sanitized or wrapped run's runtime reads the kernel's /proc
	// itself.
	if (why.empty() &&
	    (built_with_address_sanitizer() || getenv("YRK_KEYGEN_WRAPPER") != nullptr))
		why = "the sanitizer's or wrapper's runtime needs the kernel's /proc";
	if (!why.empty())
		GTEST_SKIP() << why;
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	make_folder(at(dir, "mirror"), uid, gid, 0700);
	make_file(at(dir, "mirror/k.bin"), old_key, uid, gid, 0600);
	make_folder(at(dir, "mine"), uid, gid, 0755);
	ASSERT_TRUE(account_mounts(at(dir, "mirror"), at(dir, "mine"), {}))
	    << "bindfs could not mount";

	auto before = snapshot(at(dir, "mirror"));
	tool_result r = run_tool(dir, {"-o", "mine/k.bin"}, [this] {
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    umount2("/proc", MNT_DETACH) != 0)
			_exit(125);
		become_account(false);
		alarm(20);
	});
	EXPECT_EQ(r.status, 1) << "125: /proc could not be hidden";
	EXPECT_EQ(r.err, cannot_open("mine/k.bin"));
	EXPECT_EQ(snapshot(at(dir, "mirror")), before);
}

} // namespace
