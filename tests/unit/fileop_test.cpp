// Hidden entry names and the under-a-mount-point test.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "zelkfileop.h"

namespace zelk::test {
namespace {

TEST(HiddenFile, DotEntriesAndPlatformData)
{
    // Hidden are the two dot entries and names that begin with ".@". An ordinary dot file is not,
    // nor is "a.@b", where the pair comes later.
    const struct {
        const char *name;
        int hidden;
    } cases[] = {
        {".", 1},        {"..", 1},     {".@__thumb", 1}, {".@", 1},  {"...", 0},  {".hidden", 0},
        {"@Recycle", 0}, {"file", 0},   {"a.@b", 0},      {"", 0},    {".x@", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hidden, ZELKEAIsHiddenFile(c.name));
    }
    EXPECT_EQ(0, ZELKEAIsHiddenFile(nullptr));
}

TEST(UnderMountPoint, OnlyBelowMountsMadeInsideSharedFolders)
{
    TempRoot root;
    Share share = root.makeShare();
    Share mountedShare = root.makeShare();
    root.addMount("tmpfs", "/tmp", "tmpfs");
    // The blank is stored as an octal escape in the mount table, so the cases below match only if
    // the lookup decodes it.
    root.addMount("//server/x", share.path + "/remote dir", "cifs");
    root.addMount("/dev/loop0", share.path + "/deep/iso", "iso9660", "ro");
    root.addMount("/dev/sdb1", mountedShare.path, "ext4");  // a share on a file system of its own
    root.addMount("server:/export", "/mnt/outside", "nfs");

    // The mount point itself gives 0, with or without a final slash; only entries below it give 1.
    // "remote dirx" guards against comparing bare text prefixes.
    const struct {
        std::string path;
        int expected;
    } cases[] = {
        {share.path + "/remote dir/x", 1},
        {share.path + "/remote dir/x/y", 1},
        {share.path + "/remote dir/", 0},
        {share.path + "/remote dir", 0},
        {share.path + "/remote dirx/y", 0},
        {share.path + "/deep/iso/a", 1},
        {share.path + "/deep/a", 0},
        {share.path + "/other", 0},
        {mountedShare.path + "/dir", 0},
        {"/mnt/outside/dir", 0},
        {"/tmp/somewhere", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, ZELKFSPathIsUnderMntPoint(c.path.c_str()));
    }
}

TEST(UnderMountPoint, UnreadableMountTableIsNegative)
{
    TempRoot root;
    Share share = root.makeShare();
    // TempRoot starts with an empty table, which is readable, so the file has to go to provoke the
    // open failure.
    root.removeFile("/proc/mounts");
    EXPECT_LT(ZELKFSPathIsUnderMntPoint((share.path + "/x").c_str()), 0);
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
    EXPECT_LT(ZELKFSPathIsUnderMntPoint(nullptr), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

TEST(UnderMountPoint, NoSharesMeansNoMountInsideOne)
{
    TempRoot root;
    root.removeFile("/usr/zelk/etc/shares.conf");
    // The path lies below a mount, but no share contains that mount. The answer is a plain 0, not
    // an error.
    root.addMount("//server/x", "/tmp/zms-none/dir", "cifs");
    EXPECT_EQ(0, ZELKFSPathIsUnderMntPoint("/tmp/zms-none/dir/x"));
}

} // namespace
} // namespace zelk::test
