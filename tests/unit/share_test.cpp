// Shared folders from "/usr/zelk/etc/shares.conf": look-up by name and the
// share that holds a path.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "fixture.h"
#include "platform_records.h"
#include "zelkshare.h"

namespace zelk::test {
namespace {

// Checks share look-up against a registry that each test puts into its own TempRoot before making
// any call. Look-up by name uses getShare when the record matters and ZELKShareGet when the error
// code does. Look-up by path uses ZELKShareNamePathGet, which fills two buffers of the caller with
// the share's name and folder. Throughout, a share that does not exist must be told apart from a
// registry that cannot be used.
const char kShares[] = "/usr/zelk/etc/shares.conf";

using SharePtr = zelk::detail::ShareRecord;

// Turns the fetch status into an empty or filled owner, so callers can test the pointer; the reset
// drops anything a failed fetch left in it.
SharePtr getShare(const char *name)
{
    SharePtr share;
    if (zelk::detail::fetchShare(name, share) != 0)
        share.reset();
    return share;
}

TEST(Share, GetGivesPathAndStatus)
{
    TempRoot root;
    Share open = root.makeShare();
    // The argument is the status written for the share and comes back as uiStatus 2; without one
    // it is 0.
    Share refusing = root.makeShare(2);
    SharePtr first = getShare(open.name.c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(open.name, first->szName);
    EXPECT_EQ(open.path, first->szPath);
    EXPECT_EQ(0u, first->uiStatus);
    SharePtr second = getShare(refusing.name.c_str());
    ASSERT_TRUE(second);
    EXPECT_EQ(2u, second->uiStatus);
}

TEST(Share, UnknownNameOrNoRegistryIsNotFound)
{
    TempRoot root;
    root.makeShare();
    ZELK_SHARE *share = nullptr;
    EXPECT_EQ(-1, ZELKShareGet("nosuch", &share));
    EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
    // With the registry gone, the answer is the same as for an unknown name: no file means no
    // shares.
    root.removeFile(kShares);
    EXPECT_EQ(-1, ZELKShareGet("homes", &share));
    EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
    EXPECT_EQ(nullptr, share);
}

TEST(Share, MalformedEntriesAreErrorsNotMissingShares)
{
    // Each text does define a section [a], so the look-up reaches the entry and fails on its
    // content, not on its name.
    struct Case {
        const char *name;
        const char *content;
    } cases[] = {
        {"no path", "[a]\nstatus = 0\n"},
        {"relative path", "[a]\npath = vol1/a\n"},
        {"bad status", "[a]\npath = /vol1/a\nstatus = two\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps one registry from being read by the next.
        TempRoot root;
        root.writeFile(kShares, c.content);
        ZELK_SHARE *share = nullptr;
        EXPECT_EQ(-1, ZELKShareGet("a", &share));
        EXPECT_EQ(MOXI_ERR_BAD_FORMAT, MOXICErrGet());
    }
}

TEST(Share, UnreadableRegistryIsAnError)
{
    TempRoot root;
    // A directory in the file's place cannot be read as a file even by root, whom permission bits
    // would not stop.
    root.makeDir(root.sys(kShares));
    ZELK_SHARE *share = nullptr;
    EXPECT_EQ(-1, ZELKShareGet("homes", &share));
    EXPECT_NE(MOXI_ERR_NOT_FOUND, MOXICErrGet());
    char name[492], folder[4096];
    // The look-up by path must make the same distinction, or a broken registry would look like a
    // path outside every share.
    EXPECT_EQ(-1, ZELKShareNamePathGet("/vol1/a", name, sizeof(name), folder, sizeof(folder)));
    EXPECT_NE(MOXI_ERR_NOT_FOUND, MOXICErrGet());
}

TEST(Share, TrailingSlashOfTheRegistryIsDropped)
{
    TempRoot root;
    root.writeFile(kShares, "[a]\npath = /vol1/a/\n");
    SharePtr share = getShare("a");
    ASSERT_TRUE(share);
    EXPECT_STREQ("/vol1/a", share->szPath);
}

struct HoldingCase {
    const char *path;
    const char *name;     // null: no share holds it
    const char *folder;
};

TEST(ShareNamePath, LongestHoldingFolderAtSlashBoundary)
{
    TempRoot root;
    // [nested] lies inside [a] to test the longest match, and [first] and [second] have the same
    // folder, where the earlier entry wins.
    root.writeFile(kShares, "[a]\npath = /vol1/a\n"
                            "[nested]\npath = /vol1/a/b\n"
                            "[first]\npath = /vol2/same\n"
                            "[second]\npath = /vol2/same\n"
                            "[with blank]\npath = /vol1/c d\n");
    // A folder holds a path only if the path ends there or goes on with a slash. /vol1/a/bc begins
    // with the text /vol1/a/b, but the next character is c, so [a] holds it and not [nested].
    // /vol1/ab fails against [a] in the same way.
    const HoldingCase cases[] = {
        {"/vol1/a", "a", "/vol1/a"},
        {"/vol1/a/", "a", "/vol1/a"},
        {"/vol1/a/x/y", "a", "/vol1/a"},
        {"/vol1/a/b", "nested", "/vol1/a/b"},
        {"/vol1/a/b/c", "nested", "/vol1/a/b"},
        {"/vol1/a/bc", "a", "/vol1/a"},
        {"/vol1/ab", nullptr, nullptr},
        {"/vol1", nullptr, nullptr},
        {"vol1/a", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"/vol2/same/x", "first", "/vol2/same"},
        {"/vol1/c d/e", "with blank", "/vol1/c d"},
    };
    for (const HoldingCase &c : cases) {
        SCOPED_TRACE(c.path);
        // The filler shows that a failed look-up leaves the name buffer alone.
        char name[492] = "untouched";
        char folder[4096] = "untouched";
        int result = ZELKShareNamePathGet(c.path, name, sizeof(name), folder, sizeof(folder));
        if (c.name == nullptr) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
            EXPECT_STREQ("untouched", name);
            continue;
        }
        ASSERT_EQ(0, result);
        EXPECT_STREQ(c.name, name);
        EXPECT_STREQ(c.folder, folder);
    }
}

TEST(ShareNamePath, ResultsThatDoNotFitAreRefusedWhole)
{
    TempRoot root;
    root.writeFile(kShares, "[share]\npath = /vol1/share\n");
    const std::string folder = "/vol1/share";
    // Sizes include the terminating null: "share" needs 5 + 1 = 6 bytes and "/vol1/share" needs 11
    // + 1 = 12. The second and third cases are each one byte short in just one buffer.
    struct Case {
        int nameSize;
        int folderSize;
        int expected;
    } cases[] = {
        {6, 12, 0}, {5, 12, -1}, {6, 11, -1}, {1, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nameSize) + "/" + std::to_string(c.folderSize));
        char name[16];
        char path[16];
        memset(name, 'X', sizeof(name));
        memset(path, 'X', sizeof(path));
        EXPECT_EQ(c.expected, ZELKShareNamePathGet("/vol1/share/dir", name, c.nameSize, path, c.folderSize));
        if (c.expected == 0) {
            EXPECT_STREQ("share", name);
            EXPECT_EQ(folder, path);
        } else {
            EXPECT_EQ(MOXI_ERR_BUFFER_SMALL, MOXICErrGet());
            // Both buffers must keep their X even when only one is too small, so both sizes have
            // to be checked before either text is copied.
            EXPECT_EQ('X', name[0]);
            EXPECT_EQ('X', path[0]);
        }
    }
}

TEST(ShareNamePath, NullArgumentsAreRefused)
{
    TempRoot root;
    root.makeShare();
    char name[492], folder[4096];
    EXPECT_EQ(-1, ZELKShareNamePathGet(nullptr, name, sizeof(name), folder, sizeof(folder)));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, ZELKShareNamePathGet("/tmp/x", nullptr, sizeof(name), folder, sizeof(folder)));
    // A size of zero is a bad parameter, not a buffer that is too small.
    EXPECT_EQ(-1, ZELKShareNamePathGet("/tmp/x", name, 0, folder, sizeof(folder)));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

TEST(ShareNamePath, HomesAndItsAliasNameTheSameFolder)
{
    TempRoot root;
    Share homes = root.makeHomes();
    char name[492], folder[4096];
    // Two entries stand for this folder, and the look-up by path has to answer with homes, not
    // with the alias.
    ASSERT_EQ(0, ZELKShareNamePathGet((homes.path + "/alice").c_str(), name, sizeof(name), folder, sizeof(folder)));
    EXPECT_STREQ("homes", name);
    EXPECT_EQ(homes.path, folder);
    // The alias is what follows "/tmp/" in the path, so /tmp/abc would be looked up as abc. This
    // relies on makeHomes placing the folder directly under /tmp.
    EXPECT_TRUE(getShare(homes.path.substr(strlen("/tmp/")).c_str()));
}

} // namespace
} // namespace zelk::test
