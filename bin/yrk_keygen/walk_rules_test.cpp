// The walk's rules on their own, on made-up findings: no files, no root.
#include "walk_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{

const uid_t user = 1000;
const uid_t other = 2000;
const uid_t overflow = 65534;

rules_state standing(const struct stat &in)
{
	rules_state at {};
	at.in = in;
	at.user = user;
	at.unknown = overflow;
	at.other = no_user;
	return at;
}

// What the walk would have read of an entry; each call a slot of its own,
// so that a case may hold several at once.
const struct stat *made(mode_t mode, uid_t owner, nlink_t links = 1, ino_t ino = 1)
{
	static struct stat slots[8];
	static size_t next;
	struct stat *st = &slots[next++ % 8];
	*st = {};
	st->st_mode = mode;
	st->st_uid = owner;
	st->st_nlink = links;
	st->st_dev = 1;
	st->st_ino = ino;
	return st;
}

TEST(walk_rules, folders_others_may_write)
{
	EXPECT_FALSE(shared(made(S_IFDIR | 0755, user)));
	EXPECT_TRUE(shared(made(S_IFDIR | 0775, user)));
	EXPECT_TRUE(shared(made(S_IFDIR | 0757, user)));
	EXPECT_TRUE(open_to_moves(made(S_IFDIR | 0777, 0)));
	EXPECT_FALSE(open_to_moves(made(S_IFDIR | 01777, 0)));
	EXPECT_FALSE(open_to_moves(made(S_IFDIR | 0700, 0)));
}

TEST(walk_rules, settled_folders)
{
	const struct {
		mode_t mode;
		uid_t owner;
		bool settled;
	} cases[] = {
	    {0755, user, true},   {0755, 0, true},         {01777, 0, true},    {0777, 0, false},
	    {0755, other, false}, {0755, overflow, false}, {0775, user, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << std::oct << c.mode << " " << std::dec << c.owner);
		rules_state at = standing(*made(S_IFDIR | c.mode, c.owner));
		EXPECT_EQ(settled(&at), c.settled);
	}
}

TEST(walk_rules, steps_out_of_shared_folders_refused_before_any_look_at_mounts)
{
	// Each refused before the mount check, which alone needs a descriptor.
	struct stat team = *made(S_IFDIR | 01777, other);
	rules_state at = standing(*made(S_IFDIR | 0755, user));
	EXPECT_EQ(may_step(&at, &team, made(S_IFREG | 0600, 3000), -1), refusal::planted);
	EXPECT_EQ(may_step(&at, &team, made(S_IFREG | 0600, overflow), -1), refusal::planted);
	EXPECT_EQ(may_step(&at, &team, made(S_IFREG | 0600, user, 2), -1), refusal::second_name);
	struct stat open_folder = *made(S_IFDIR | 0777, other);
	EXPECT_EQ(may_step(&at, &open_folder, made(S_IFIFO | 0600, user), -1), refusal::moved_in);
	// Inside a user namespace /tmp shows as the overflow uid, as does
	// whatever a user the namespace does not map plants there: an owner
	// that cannot be told is not the folder's owner.
	struct stat unmapped_tmp = *made(S_IFDIR | 01777, overflow);
	EXPECT_EQ(may_step(&at, &unmapped_tmp, made(S_IFREG | 0600, overflow), -1),
		  refusal::planted);
	EXPECT_EQ(may_step(&at, &unmapped_tmp, made(S_IFDIR | 0777, overflow), -1),
		  refusal::planted);
}

TEST(walk_rules, past_another_user_only_theirs_or_own_single_file)
{
	rules_state at = standing(*made(S_IFDIR | 0755, other));
	pass_through(&at, &at.in);
	EXPECT_EQ(at.other, other);
	EXPECT_EQ(may_step(&at, nullptr, made(S_IFREG | 0600, other), -1), refusal::none);
	EXPECT_EQ(may_step(&at, nullptr, made(S_IFREG | 0600, user), -1), refusal::none);
	EXPECT_EQ(may_step(&at, nullptr, made(S_IFREG | 0600, user, 2), -1),
		  refusal::beyond_other_user);
	EXPECT_EQ(may_step(&at, nullptr, made(S_IFDIR | 0755, user), -1),
		  refusal::beyond_other_user);
	EXPECT_EQ(may_step(&at, nullptr, made(S_IFREG | 0600, 0), -1), refusal::beyond_other_user);
}

TEST(walk_rules, links_of_unknown_owners_lead_only_to_own_entries)
{
	rules_state at = standing(*made(S_IFDIR | 0755, user));
	pass_through(&at, made(S_IFDIR | 0755, overflow));
	EXPECT_EQ(at.other, no_user);
	pass_through(&at, made(S_IFDIR | 0755, 0));
	EXPECT_EQ(at.other, no_user);
	pass_through(&at, made(S_IFLNK | 0777, overflow));
	EXPECT_EQ(at.other, user);
}

TEST(walk_rules, climbs_only_to_trusted_owners_or_back_up_the_way_down)
{
	rules_state at = standing(*made(S_IFDIR | 0755, user, 1, 10));
	EXPECT_TRUE(may_climb(&at, made(S_IFDIR | 0755, 0)));
	EXPECT_TRUE(may_climb(&at, made(S_IFDIR | 0755, user)));
	EXPECT_FALSE(may_climb(&at, made(S_IFDIR | 0755, other)));
	struct stat unmapped = *made(S_IFDIR | 0755, overflow, 1, 20);
	EXPECT_FALSE(may_climb(&at, &unmapped));
	// Down from the unmapped folder, then back up to it.
	at.in = unmapped;
	EXPECT_EQ(enter_folder(&at, made(S_IFDIR | 0755, user, 1, 30), way::down), refusal::none);
	EXPECT_TRUE(came_down_from(&at, &unmapped));
	EXPECT_TRUE(may_climb(&at, &unmapped));
	EXPECT_EQ(enter_folder(&at, made(S_IFDIR | 0755, other), way::up),
		  refusal::climbs_to_other_user);
	EXPECT_EQ(enter_folder(&at, &unmapped, way::up), refusal::none);
	EXPECT_FALSE(may_climb(&at, &unmapped));
}

TEST(walk_rules, past_a_folder_open_to_moves_only_folders_and_files)
{
	rules_state at = standing(*made(S_IFDIR | 0755, user));
	EXPECT_FALSE(movable_kind(&at, made(S_IFLNK | 0777, user)));
	at.movable = true;
	EXPECT_TRUE(movable_kind(&at, made(S_IFLNK | 0777, user)));
	EXPECT_TRUE(movable_kind(&at, made(S_IFIFO | 0600, user)));
	EXPECT_FALSE(movable_kind(&at, made(S_IFREG | 0600, user)));
	EXPECT_FALSE(movable_kind(&at, made(S_IFDIR | 0700, user)));
}

TEST(walk_rules, only_a_fresh_file_where_others_may_move_or_owners_are_unknown)
{
	rules_state at = standing(*made(S_IFDIR | 0755, user));
	EXPECT_FALSE(fresh_only(&at, nullptr));
	EXPECT_FALSE(fresh_only(&at, made(S_IFREG | 0600, user)));
	EXPECT_TRUE(fresh_only(&at, made(S_IFREG | 0600, overflow)));
	EXPECT_FALSE(fresh_only(&at, made(S_IFCHR | 0600, overflow)));
	at.movable = true;
	EXPECT_TRUE(fresh_only(&at, nullptr));
	at = standing(*made(S_IFDIR | 0777, 0));
	EXPECT_TRUE(fresh_only(&at, nullptr));
	EXPECT_TRUE(fresh_only(&at, made(S_IFREG | 0600, user)));
	// In a folder whose owner the walk cannot tell, a second name of the
	// user's file may be anyone's link to it.
	at = standing(*made(S_IFDIR | 0755, overflow));
	EXPECT_FALSE(fresh_only(&at, made(S_IFREG | 0600, user)));
	EXPECT_TRUE(fresh_only(&at, made(S_IFREG | 0600, user, 2)));
	at = standing(*made(S_IFDIR | 0755, user));
	EXPECT_FALSE(fresh_only(&at, made(S_IFREG | 0600, user, 2)));
}

// Sticky or not, anyone who may write the folder may have moved what stands
// at the key's name there: a file there is only replaced by a new private
// one; a link is not followed; only the user's own FIFO or device that no
// one else may open is written.
TEST(walk_rules, at_the_end_of_a_sticky_folder_others_may_write)
{
	for (mode_t folder : {S_IFDIR | 01777, S_IFDIR | 03775}) {
		rules_state at = standing(*made(folder, 0));
		EXPECT_TRUE(fresh_only(&at, nullptr));
		EXPECT_TRUE(fresh_only(&at, made(S_IFREG | 0664, user)));
		EXPECT_FALSE(fresh_only(&at, made(S_IFIFO | 0600, user)));
		EXPECT_TRUE(moved_in_at_end(&at, made(S_IFLNK | 0777, user)));
		EXPECT_TRUE(moved_in_at_end(&at, made(S_IFIFO | 0660, user)));
		EXPECT_TRUE(moved_in_at_end(&at, made(S_IFCHR | 0604, user)));
		EXPECT_TRUE(moved_in_at_end(&at, made(S_IFIFO | 0600, 0)));
		EXPECT_TRUE(moved_in_at_end(&at, made(S_IFSOCK | 0600, user)));
		EXPECT_FALSE(moved_in_at_end(&at, made(S_IFIFO | 0600, user)));
		EXPECT_FALSE(moved_in_at_end(&at, made(S_IFBLK | 0611, user)));
		EXPECT_FALSE(moved_in_at_end(&at, made(S_IFREG | 0664, user)));
		EXPECT_FALSE(moved_in_at_end(&at, made(S_IFDIR | 0755, user)));
	}
	// Folders only their owner may write keep the user's own links.
	rules_state at = standing(*made(S_IFDIR | 01755, 0));
	EXPECT_FALSE(fresh_only(&at, made(S_IFREG | 0664, user)));
	EXPECT_FALSE(moved_in_at_end(&at, made(S_IFLNK | 0777, user)));
}

} // namespace
