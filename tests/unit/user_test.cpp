// User records and the administrators-group test, from the root's passwd and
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
    root.addUser("CORP\\bob", 1002, 101, "/tmp/zmhomes-abcdef/@DH-CORP/12/bob-7/");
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
    root.writeFile("/etc/passwd", "# comment\n\nalice:x:1001:100::/home/alice:/bin/sh\n"
                                  "broken:x:notanumber:100::/home/broken:/bin/sh\nshort:x:1\n");
    for (const char *name : {"bob", "alic", "alice ", "broken", "short", ""}) {
        SCOPED_TRACE(name);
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
    EXPECT_LT(MOXIGroupIsAdminGroupMem("alice", 0), 0);
    EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());
    EXPECT_LT(MOXIGroupIsAdminGroupMem(nullptr, 0), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

} // namespace
} // namespace zelk::test
