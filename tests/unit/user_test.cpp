// User records, users' group lists and the administrators-group test, from the root's passwd and
// group files and, without a root, from the machine's name service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "platform_records.h"
#include "zelkshare.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using UserPtr = zelk::detail::UserRecord;

// Reduces a lookup to one value: a non-zero result of fetchUser empties the pointer, so a test
// needs just one ASSERT_TRUE before it reads fields, and a failed lookup cannot pass for a record.
UserPtr getUser(const char *name)
{
    UserPtr user;
    if (zelk::detail::fetchUser(name, user) != 0)
        user.reset();
    return user;
}

TEST(User, RecordHoldsIdsAndHomeAsStored)
{
    TempRoot root;
    root.addUser("alice", 1001, 100, "/tmp/zmhomes-abcdef/alice");
    // The backslash in the name and the trailing slash of the home have to come back unaltered;
    // neither may be normalised.
    root.addUser("CORP\\bob", 1002, 101, "/tmp/zmhomes-abcdef/@DH-CORP/12/bob-7/");
    // Both ids lie above 2147483647, the largest signed 32-bit value, so a conversion that clamps
    // or rejects such numbers would not return 4000000000. The empty home must come out as an
    // empty string, not as null.
    root.addUser("carol@dir", 4000000000u, 4000000001u, "");

    UserPtr alice = getUser("alice");
    ASSERT_TRUE(alice);
    EXPECT_STREQ("alice", alice->szName);
    EXPECT_EQ(1001u, alice->uiUid);
    EXPECT_EQ(100u, alice->uiGid);
    EXPECT_STREQ("/tmp/zmhomes-abcdef/alice", alice->szHome);

    UserPtr bob = getUser("CORP\\bob");
    ASSERT_TRUE(bob);
    EXPECT_STREQ("/tmp/zmhomes-abcdef/@DH-CORP/12/bob-7/", bob->szHome);

    UserPtr carol = getUser("carol@dir");
    ASSERT_TRUE(carol);
    EXPECT_EQ(4000000000u, carol->uiUid);
    EXPECT_STREQ("", carol->szHome);
}

TEST(User, UnknownUserIsNoSuchUser)
{
    TempRoot root;
    // Two lines are malformed on purpose: "broken" has a uid that is no number and "short" ends
    // after its third field. Looking up either gives no such user, and neither may spoil the
    // lookup of alice at the end.
    root.writeFile("/etc/passwd", "# comment\n\nalice:x:1001:100::/home/alice:/bin/sh\n"
                                  "broken:x:notanumber:100::/home/broken:/bin/sh\nshort:x:1\n");
    // A prefix, a trailing blank and the empty name show that names are compared as wholes.
    for (const char *name : {"bob", "alic", "alice ", "broken", "short", ""}) {
        SCOPED_TRACE(name);
        // The address is a marker and is never dereferenced; finding it unchanged after the call
        // shows that a failed lookup leaves the caller's pointer alone.
        ZELK_USER *user = reinterpret_cast<ZELK_USER *>(0x1);
        EXPECT_EQ(-1, ZELKUserGet(name, &user));
        EXPECT_EQ(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
        EXPECT_EQ(reinterpret_cast<ZELK_USER *>(0x1), user);
    }
    EXPECT_TRUE(getUser("alice"));
}

TEST(User, UnreadableDatabaseIsNotAMissingUser)
{
    TempRoot root;
    root.removeFile("/etc/passwd");
    ZELK_USER *user = nullptr;
    EXPECT_EQ(-1, ZELKUserGet("alice", &user));
    // The two checks together demand a real error code that differs from the one for an unknown
    // name, so a caller can tell a broken system from a wrong name.
    EXPECT_NE(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
    EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());
}

TEST(User, NullArgumentsAndNullFree)
{
    TempRoot root;
    ZELK_USER *user = nullptr;
    EXPECT_EQ(-1, ZELKUserGet(nullptr, &user));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, ZELKUserGet("alice", nullptr));
    ZELKUserFree(nullptr);
}

TEST(User, WithoutRootTheNameServiceAnswers)
{
    unsetenv("ZELKMOUNT_ROOT");
    UserPtr superuser = getUser("root");
    ASSERT_TRUE(superuser);
    EXPECT_EQ(0u, superuser->uiUid);
    EXPECT_EQ(0u, superuser->uiGid);
    ZELK_USER *user = nullptr;
    EXPECT_EQ(-1, ZELKUserGet("zelk-no-such-user-7f3a", &user));
    EXPECT_EQ(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
    EXPECT_EQ(0, MOXIGroupIsAdminGroupMem("zelk-no-such-user-7f3a", 0));
}

// An empty vector stands for failure; a caller that needs the code passes result and gets
// fetchUserGroups' own return value, which is -1 for an unknown user.
std::vector<unsigned> groupsOf(const char *name, int *result = nullptr)
{
    zelk::detail::UserGroups gids;
    int count = zelk::detail::fetchUserGroups(name, gids);
    if (result != nullptr)
        *result = count;
    if (count < 0)
        return {};
    return std::vector<unsigned>(gids.get(), gids.get() + count);
}

TEST(UserGroups, PrimaryFirstThenEveryListingGroupOnce)
{
    TempRoot root;
    root.addUser("alice", 1001, 100, "/home/alice");
    root.addUser("bob", 1002, 4000000000u, "/home/bob");
    root.addGroup("users", 100, {"alice", "bob"});      // alice's primary group, listed as well
    root.addGroup("imagers", 300, {"carol", "alice"});
    root.addGroup("alic", 301, {"alic", "alice2"});     // names that only begin or end alike
    root.addGroup("wheel", 0, {"alice"});
    // The line "again" repeats gid 300 for alice, so she is listed twice under one gid and must
    // get it once. The lines "broken" and "short" cannot be parsed and are passed over.
    root.appendFile("/etc/group", "broken:x:nan:alice\nshort:x\nagain:x:300:alice\nempty:x:302:\n");

    // The primary gid 100 from passwd leads, then 300 and 0 follow in file order, and "users" adds
    // no second 100. For bob, 4000000000 leads although no group line has that gid.
    EXPECT_EQ((std::vector<unsigned>{100, 300, 0}), groupsOf("alice"));
    EXPECT_EQ((std::vector<unsigned>{4000000000u, 100}), groupsOf("bob"));

    int result = 0;
    EXPECT_TRUE(groupsOf("ghost", &result).empty());
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
}

TEST(UserGroups, UnreadableDatabaseIsNotAMissingUser)
{
    TempRoot root;
    root.addUser("alice", 1001, 100, "/home/alice");
    root.removeFile("/etc/group");
    // Unlike ZELKUserGet, which leaves its output alone, this call must replace the marker with
    // null when it fails.
    unsigned *gids = reinterpret_cast<unsigned *>(0x1);
    EXPECT_EQ(-1, ZELKUserGroupsGet("alice", &gids));
    EXPECT_EQ(nullptr, gids);
    EXPECT_NE(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
    EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());

    EXPECT_EQ(-1, ZELKUserGroupsGet(nullptr, &gids));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, ZELKUserGroupsGet("alice", nullptr));
    ZELKUserGroupsFree(nullptr);
}

TEST(UserGroups, WithoutRootTheNameServiceAnswers)
{
    unsetenv("ZELKMOUNT_ROOT");
    std::vector<unsigned> groups = groupsOf("root");
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(0u, groups.front());
    int result = 0;
    groupsOf("zelk-no-such-user-7f3a", &result);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_NO_SUCH_USER, MOXICErrGet());
}

struct AdminCase {
    const char *user;
    int expected;
};

TEST(AdminGroup, ListedMembersAndPrimaryGroupCount)
{
    TempRoot root;
    root.addUser("admin", 0, 0, "/root");
    root.addUser("alice", 1001, 100, "/home/alice");
    root.addUser("bob", 1002, 101, "/home/bob");       // primary group: administrators
    root.addUser("carol", 1003, 100, "/home/carol");
    root.addUser("ali", 1004, 100, "/home/ali");
    root.addGroup("everyone", 100, {"alice", "bob", "carol", "ali"});
    // This name merely begins like that of the administrators group, so carol must not count;
    // likewise "ali" is only the beginning of the listed "alice".
    root.addGroup("administratorsx", 102, {"carol"});
    root.setAdministrators({"admin", "alice"});
    root.addGroup("staff", 103, {"ali"});

    const AdminCase cases[] = {
        {"admin", 1}, {"alice", 1}, {"bob", 1}, {"carol", 0}, {"ali", 0}, {"ghost", 0}, {"", 0},
    };
    for (const AdminCase &c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(c.expected, MOXIGroupIsAdminGroupMem(c.user, 0));
    }
}

TEST(AdminGroup, ListedButUnknownUserIsNotAMember)
{
    TempRoot root;
    root.setAdministrators({"ghost"});
    // Being listed is not enough: without a passwd entry the answer is a plain 0, not an error.
    EXPECT_EQ(0, MOXIGroupIsAdminGroupMem("ghost", 0));
}

TEST(AdminGroup, NoAdministratorsGroupMeansNoMember)
{
    TempRoot root;
    root.addUser("alice", 1001, 101, "/home/alice");
    root.addGroup("users", 100, {"alice"});
    EXPECT_EQ(0, MOXIGroupIsAdminGroupMem("alice", 0));
}

TEST(AdminGroup, UnreadableGroupDatabaseIsNegative)
{
    TempRoot root;
    root.addUser("alice", 1001, 100, "/home/alice");
    root.removeFile("/etc/group");
    // A negative result keeps "cannot tell" apart from the 0 that means "not a member".
    EXPECT_LT(MOXIGroupIsAdminGroupMem("alice", 0), 0);
    EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());
    EXPECT_LT(MOXIGroupIsAdminGroupMem(nullptr, 0), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

} // namespace
} // namespace zelk::test
