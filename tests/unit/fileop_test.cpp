// Hidden entry names, the under-a-mount-point test and the immutable attribute.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <string>

#include "fixture.h"
#include "unique_fd.h"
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

// ---- the immutable attribute ----

class ImmutableAttribute : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = root.makeShare().path + "/dir";
        root.makeDir(folder);
    }
    void TearDown() override
    {
        // A kernel attribute left set would keep the folder from being removed.
        root.setSetting("immutable_attribute", "kernel");
        UniqueFd fd = open(folder);
        if (fd.valid())
            ZELKFSImmutableSet(fd.get(), 0);
    }
    static UniqueFd open(const std::string &path, int flags = O_RDONLY)
    {
        return UniqueFd(::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    }

    TempRoot root;
    std::string folder;
};

TEST_F(ImmutableAttribute, BelowARootMarkersFollowTheFolderItselfNotItsName)
{
    UniqueFd fd = open(folder);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(0, ZELKFSImmutableGet(fd.get()));
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 1));
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 1));
    EXPECT_EQ(1, ZELKFSImmutableGet(open(folder).get()));
    // The host's folder itself is left as it was: writable.
    EXPECT_EQ(0, mkdir((folder + "/still writable").c_str(), 0755));
    EXPECT_EQ(0, rmdir((folder + "/still writable").c_str()));

    const std::string moved = folder + "-moved";
    ASSERT_EQ(0, rename(folder.c_str(), moved.c_str()));
    root.makeDir(folder);
    EXPECT_EQ(1, ZELKFSImmutableGet(open(moved).get()));
    EXPECT_EQ(0, ZELKFSImmutableGet(open(folder).get()));

    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 0));
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 0));
    EXPECT_EQ(0, ZELKFSImmutableGet(open(moved).get()));
}

TEST_F(ImmutableAttribute, ChosenFaultsAnswerAsTheKernelWould)
{
    const struct {
        const char *store;
        int get;
        int set;
    } cases[] = {
        {"unsupported", -ENOTTY, -ENOTTY},
        {"denied", 0, -EPERM},
    };
    UniqueFd fd = open(folder);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        root.setSetting("immutable_attribute", c.store);
        EXPECT_EQ(c.get, ZELKFSImmutableGet(fd.get()));
        EXPECT_EQ(c.set, ZELKFSImmutableSet(fd.get(), 1));
        EXPECT_EQ(c.get, ZELKFSImmutableGet(fd.get()));
    }
}

TEST_F(ImmutableAttribute, AnOPathDescriptorCarriesNoRequest)
{
    UniqueFd path = open(folder, O_PATH);
    ASSERT_TRUE(path.valid());
    for (const char *store : {"marker", "kernel"}) {
        SCOPED_TRACE(store);
        root.setSetting("immutable_attribute", store);
        EXPECT_EQ(-EBADF, ZELKFSImmutableGet(path.get()));
        EXPECT_EQ(-EBADF, ZELKFSImmutableSet(path.get(), 1));
    }
}

TEST_F(ImmutableAttribute, TheKernelsAttributeRefusesWritesAndKeepsTheOtherAttributes)
{
    root.setSetting("immutable_attribute", "kernel");
    UniqueFd fd = open(folder);
    ASSERT_TRUE(fd.valid());
    int set = ZELKFSImmutableSet(fd.get(), 1);
    if (set == -EPERM || set == -ENOTTY || set == -EOPNOTSUPP || set == -EINVAL)
        GTEST_SKIP() << "this file system or process cannot set the attribute: " << set;
    ASSERT_EQ(0, set);
    EXPECT_EQ(1, ZELKFSImmutableGet(fd.get()));
    EXPECT_EQ(-1, mkdir((folder + "/x").c_str(), 0755));
    EXPECT_EQ(EPERM, errno);
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 0));
    EXPECT_EQ(0, ZELKFSImmutableGet(fd.get()));
    EXPECT_EQ(0, mkdir((folder + "/x").c_str(), 0755));

    // Another attribute set beforehand stays through a set and a clear.
    int flags = 0;
    ASSERT_EQ(0, ioctl(fd.get(), FS_IOC_GETFLAGS, &flags));
    int withNoDump = flags | FS_NODUMP_FL;
    if (ioctl(fd.get(), FS_IOC_SETFLAGS, &withNoDump) != 0)
        GTEST_SKIP() << "no nodump attribute here";
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 1));
    EXPECT_EQ(0, ZELKFSImmutableSet(fd.get(), 0));
    ASSERT_EQ(0, ioctl(fd.get(), FS_IOC_GETFLAGS, &flags));
    EXPECT_NE(0, flags & FS_NODUMP_FL);
}

} // namespace
} // namespace zelk::test
