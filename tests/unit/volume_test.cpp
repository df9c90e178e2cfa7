// Volumes from "/usr/zelk/etc/volumes.conf".
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "zelkshare.h"

namespace zelk::test {
namespace {

// One path to look up and what both calls must report for it; flags is not looked at when volume
// is null.
struct VolumeCase {
    const char *path;
    const char *volume;   // null: on no volume
    unsigned flags;
};

TEST(Volume, LongestVolumePathAtSlashBoundary)
{
    TempRoot root;  // "/tmp" with flags 1
    root.setVolume("/vol1", 0);
    root.setVolume("/vol1/inner", 1);
    // Registered with a trailing slash, yet reported as "/vol2" by the extended record.
    root.setVolume("/vol2/", 3);
    // "/vol1/innerx" shares its letters with "/vol1/inner" but has no slash after them, so it
    // falls back to "/vol1". By the same rule "/vol10/share" is on no volume at all.
    const VolumeCase cases[] = {
        {"/tmp/zms-x/dir", "/tmp", 1},
        {"/vol1", "/vol1", 0},
        {"/vol1/share/dir", "/vol1", 0},
        {"/vol1/inner/share", "/vol1/inner", 1},
        {"/vol1/innerx", "/vol1", 0},
        {"/vol2/share", "/vol2", 3},
        {"/vol10/share", nullptr, 0},
        {"/", nullptr, 0},
        {"vol1/share", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.path);
        // Neither value is a result that a case expects, so the checks below prove that the call
        // wrote both fields, also where the flags are 0.
        ZELK_VOLUME volume = {-7, 7};
        ZELK_VOLUME_EX extended = {};
        int result = VolumePathParse(c.path, &volume);
        int resultEx = VolumePathParseEx(c.path, &extended);
        if (c.volume == nullptr) {
            EXPECT_LT(result, 0);
            EXPECT_LT(resultEx, 0);
            EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
            continue;
        }
        EXPECT_GE(result, 0);
        EXPECT_EQ(c.flags, volume.uiFlags);
        EXPECT_GT(volume.iVolumeId, 0);
        EXPECT_GE(resultEx, 0);
        EXPECT_STREQ(c.volume, extended.szVolumePath);
        EXPECT_EQ(c.flags, extended.uiFlags);
    }
}

TEST(Volume, ExtendedRecordIs132Bytes)
{
    // The sizes are pinned because a changed field would shift the layout for callers built
    // against the old one.
    EXPECT_EQ(132u, sizeof(ZELK_VOLUME_EX));
    EXPECT_EQ(8u, sizeof(ZELK_VOLUME));
}

TEST(Volume, AbsentFlagsAreZero)
{
    TempRoot root;
    root.writeFile("/usr/zelk/etc/volumes.conf", "[/vol1]\n[/vol2]\nflags = 1\n");
    ZELK_VOLUME volume = {};
    ASSERT_GE(VolumePathParse("/vol1/a", &volume), 0);
    EXPECT_EQ(0u, volume.uiFlags);
}

/* A registry with a malformed entry is reported, not read in part. */
TEST(Volume, MalformedRegistryIsAnError)
{
    // In the first case the fault lies in "/vol2" while the lookup asks for "/vol1", so the whole
    // registry has to be judged before an answer is given.
    const struct {
        const char *name;
        const char *content;
    } cases[] = {
        {"bad flags", "[/vol1]\n[/vol2]\nflags = one\n"},
        {"negative flags", "[/vol1]\nflags = -1\n"},
        {"relative volume", "[/vol1]\n[vol2]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.writeFile("/usr/zelk/etc/volumes.conf", c.content);
        ZELK_VOLUME volume = {};
        EXPECT_LT(VolumePathParse("/vol1/a", &volume), 0);
        EXPECT_EQ(MOXI_ERR_BAD_FORMAT, MOXICErrGet());
    }
    TempRoot root;
    root.removeFile("/usr/zelk/etc/volumes.conf");
    // A folder in place of the file exists but cannot be read as one. That is an open failure,
    // unlike an absent registry, which just means no volume.
    root.makeDir(root.sys("/usr/zelk/etc/volumes.conf"));
    ZELK_VOLUME volume = {};
    EXPECT_LT(VolumePathParse("/tmp/a", &volume), 0);
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
}

TEST(Volume, NoRegistryMeansNoVolume)
{
    TempRoot root;
    root.removeFile("/usr/zelk/etc/volumes.conf");
    ZELK_VOLUME volume = {};
    EXPECT_LT(VolumePathParse("/tmp/a", &volume), 0);
    EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
    EXPECT_LT(VolumePathParse(nullptr, &volume), 0);
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_LT(VolumePathParse("/tmp/a", nullptr), 0);
}

TEST(Volume, VolumePathTooLongForTheExtendedRecord)
{
    TempRoot root;
    // The path has 131 characters, 132 bytes with its terminator, and the whole extended record,
    // flags included, is 132 bytes. The plain record holds no path, so the same lookup succeeds
    // there.
    const std::string longVolume = "/" + std::string(130, 'v');
    root.setVolume(longVolume, 1);
    ZELK_VOLUME_EX extended = {};
    EXPECT_LT(VolumePathParseEx((longVolume + "/share").c_str(), &extended), 0);
    EXPECT_EQ(MOXI_ERR_BUFFER_SMALL, MOXICErrGet());
    ZELK_VOLUME volume = {};
    EXPECT_GE(VolumePathParse((longVolume + "/share").c_str(), &volume), 0);
}

} // namespace
} // namespace zelk::test
