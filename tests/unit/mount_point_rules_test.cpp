// Where a mount may go: the share name and path of a mount point, the rules
// of assigning it, the folder before a mount, the shared-folder and home rules.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "record_fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// ---- share name and path ----

TEST(RecordSharePath, ShareNameIsTheSecondComponent)
{
    // code is compared only when the call fails and share only when it succeeds, so the other one
    // may stay 0 or null.
    struct Case {
        const char *name;
        const char *path;
        int size;
        int result;
        unsigned int code;
        const char *share;
    };
    // The size counts the terminating zero: 491 characters and the zero fill 492 bytes, while 492
    // characters would need 493. Both strings must outlive the table, which keeps bare pointers
    // into them.
    std::string longName = "/vol1/" + std::string(492, 's');
    std::string fitting = "/vol1/" + std::string(491, 's');
    // "/vol1/" and "/vol1" differ: after the second slash there is a component, though an empty
    // one, and the call succeeds with an empty name. Adding 6 to the fitting path skips "/vol1/"
    // and leaves the expected name.
    const Case cases[] = {
        {"plain", "/vol1/share/dir", 492, 0, 0, "share"},
        {"no second component", "/vol1", 492, -1, ERR_BAD_MOUNT_PATH, nullptr},
        {"empty component", "/vol1/", 492, 0, 0, ""},
        {"empty path", "", 492, -1, ERR_BAD_MOUNT_PATH, nullptr},
        {"too long", longName.c_str(), 492, -1, ERR_BUFFER_TOO_SMALL, nullptr},
        {"just fits", fitting.c_str(), 492, 0, 0, fitting.c_str() + 6},
        {"negative size", "/vol1/share", -1, -1, ERR_BAD_PARAMETER, nullptr},
        {"null path", nullptr, 492, -1, ERR_BAD_PARAMETER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Larger than any size in the table, so the limit tested is the one passed in and not the
        // real end of the buffer.
        char name[1024] = "untouched";
        MOXICErrSetEx(0, "", 0);
        EXPECT_EQ(Record::getShareName(c.path, name, c.size), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(name, c.share);
        } else {
            EXPECT_EQ(MOXICErrGet(), c.code);
        }
    }
    EXPECT_EQ(Record::getShareName("/vol1/share", nullptr, 10), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_PARAMETER);
}

TEST(RecordSharePath, SharePathIsTheFirstTwoComponents)
{
    struct Case {
        const char *name;
        const char *path;
        size_t size;
        bool result;
        unsigned int code;
        const char *sharePath;
    };
    // The result "/vol1/share" has 11 characters and needs 12 bytes with its zero, hence 12 passes
    // and 11 is too small. The size has to hold only the result, not the longer input path. A
    // missing leading slash counts as a bad parameter, a missing second component as a bad mount
    // path.
    const Case cases[] = {
        {"plain", "/vol1/share/dir", 4095, true, 0, "/vol1/share"},
        {"no leading slash", "vol1/share", 4095, false, ERR_BAD_PARAMETER, nullptr},
        {"one byte more than the text", "/vol1/share/dir", 12, true, 0, "/vol1/share"},
        {"too small", "/vol1/share/dir", 11, false, ERR_BUFFER_TOO_SMALL, nullptr},
        {"no second component", "/vol1", 4095, false, ERR_BAD_MOUNT_PATH, nullptr},
        {"zero size", "/vol1/share", 0, false, ERR_BAD_PARAMETER, nullptr},
        {"null path", nullptr, 4095, false, ERR_BAD_PARAMETER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[4096] = "untouched";
        MOXICErrSetEx(0, "", 0);
        // Unlike getShareName, this returns a bool, so true means success here where 0 does there.
        EXPECT_EQ(Record::getSharePath(c.path, out, c.size), c.result);
        if (c.result) {
            EXPECT_STREQ(out, c.sharePath);
        } else {
            EXPECT_EQ(MOXICErrGet(), c.code);
        }
    }
}

// ---- assigning the mount point ----

TEST_F(RecordTest, MountPointMustBeAPlainAbsolutePath)
{
    std::string kept = folder("kept");
    // Each of these is refused for its spelling, even where it would resolve to a folder inside
    // the share. Only a single trailing slash is forgiven, so "/x//" is refused while the kept
    // path with one slash is accepted.
    const std::string refused[] = {
        "relative/dir", "", "/", share.path + "/./x", share.path + "/../x", share.path + "//x",
        share.path + "/x//", share.path + "/.", share.path + "/..", share.path + "/x/../../../etc",
    };
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
    // The record starts from an accepted value, because the loop also checks that a refused
    // assignment changes neither the mount point nor the section name.
    ASSERT_EQ(record.setMountPoint((kept + "/").c_str()), 0) << "one trailing slash is dropped";
    EXPECT_STREQ(record.getMountPoint(), kept.c_str());
    for (const std::string &path : refused) {
        SCOPED_TRACE(path);
        MOXICErrSetEx(0, "", 0);
        EXPECT_EQ(record.setMountPoint(path.c_str()), -1);
        EXPECT_EQ(MOXICErrGet(), ERR_BAD_MOUNT_PATH);
        EXPECT_STREQ(record.getMountPoint(), kept.c_str());
        EXPECT_STREQ(record.getSecName(), kept.c_str());
    }
    EXPECT_EQ(record.setMountPoint(nullptr), -1);
}

TEST_F(RecordTest, MountPointRulesOfVolumeShareAndExistingMounts)
{
    std::string kept = folder("kept");
    Share refusing = root.makeShare(/*status=*/2);
    std::string inside = folder("mnt");
    // The table now shows a file system on this folder, so a path below it would become a mount
    // within a mount.
    root.addMount("/dev/sdz1", inside, "ext4");

    struct Case {
        const char *name;
        std::string path;
        unsigned int code;   /* 0: accepted */
    };
    const Case cases[] = {
        {"share refuses mounts", refusing.path + "/dir", ERR_SHARE_REFUSED},
        {"inside an existing mount", inside + "/dir", ERR_BAD_MOUNT_PATH},
        {"no such share", "/tmp/zm-no-such-share/dir", ERR_NOT_FOUND},
        {"accepted", share.path + "/dir", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so the accepted one does not become the starting value of
        // another.
        ProbeRecord record;
        ASSERT_EQ(record.init(), 0);
        ASSERT_EQ(record.setMountPoint(kept.c_str()), 0);
        MOXICErrSetEx(0, "", 0);
        if (c.code == 0) {
            EXPECT_EQ(record.setMountPoint(c.path.c_str()), 0);
            EXPECT_STREQ(record.getMountPoint(), c.path.c_str());
            continue;
        }
        EXPECT_EQ(record.setMountPoint(c.path.c_str()), -1);
        EXPECT_EQ(MOXICErrGet(), c.code);
        EXPECT_STREQ(record.getMountPoint(), kept.c_str());
    }

    // Without a readable mount table nothing shows that the path lies outside every mount.
    root.removeFile("/proc/mounts");
    ProbeRecord unverified;
    ASSERT_EQ(unverified.init(), 0);
    // The same folder was accepted in every round above; only the missing table makes the
    // difference. A record that never had a mount point keeps its empty section name.
    ASSERT_EQ(unverified.setMountPoint(kept.c_str()), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(unverified.getSecName(), "");
    // Gives the record a mount table again, without the ext4 line, so the refusals below are due
    // to the volume.
    root.clearMounts();

    ProbeRecord offVolume;
    ASSERT_EQ(offVolume.init(), 0);
    EXPECT_EQ(offVolume.setMountPoint("/srv/share/dir"), -1) << "no volume holds /srv";

    // The path of the accepted case above, now refused merely because of what is set for the
    // volume.
    root.setVolume("/tmp", 0);
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
    EXPECT_EQ(record.setMountPoint((share.path + "/dir").c_str()), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_VOLUME_REFUSED);
}

TEST_F(RecordTest, WithUsbVolumesTheShareHoldingThePathIsAskedFor)
{
    // A share whose folder lies deeper than the second component, as on a USB disk.
    std::string usbFolder = folder("usb");
    // This replaces the whole list of shares, so the folder itself is the only registered share
    // and its parent no longer is.
    root.writeFile("/usr/zelk/etc/shares.conf", "[usbdisk]\npath = " + usbFolder + "\nstatus = 0\n");
    root.setVolume("/tmp", 0);
    std::string mountPoint = usbFolder + "/dir";

    ProbeRecord without;
    ASSERT_EQ(without.init(), 0);
    // Same path and same volume as in the second half; the setting alone turns this refusal into
    // an acceptance.
    EXPECT_EQ(without.setMountPoint(mountPoint.c_str()), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_VOLUME_REFUSED);

    root.setSetting("support_usb_volume", "yes");
    ProbeRecord with;
    ASSERT_EQ(with.init(), 0);
    EXPECT_EQ(with.setMountPoint(mountPoint.c_str()), 0);
    EXPECT_STREQ(with.getMountPoint(), mountPoint.c_str());
}

// ---- the folder before a mount ----

TEST_F(RecordTest, EmptyMeansNothingButHiddenEntries)
{
    std::string hidden = folder("hidden");
    root.writeOutside(hidden + "/.@__thumb", "x");
    std::string withFile = folder("file");
    root.writeOutside(withFile + "/a.txt", "x");

    // The folder holds a file, but its name begins with a dot, so it still counts as empty.
    EXPECT_TRUE(recordOn(hidden)->isMountPointEmpty());
    EXPECT_FALSE(recordOn(withFile)->isMountPointEmpty());
    MOXICErrSetEx(0, "", 0);
    // A folder that cannot be opened is reported as not empty. Only the error code tells this
    // apart from a folder with files, so a caller that cares must clear the code first and read it
    // afterwards.
    EXPECT_FALSE(recordOn(share.path + "/missing")->isMountPointEmpty());
    EXPECT_EQ(MOXICErrGet(), ERR_OPEN_FAILED);
}

class MountPointValidTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        homes = root.makeHomes();
        ASSERT_EQ(homes.path.size(), 19u);
        ASSERT_EQ(chmod(homes.path.c_str(), 0755), 0);
        // Three forms of home below the homes folder: directly by name, and below "@DH-" or "@LH-"
        // with a number and a name with a numbered ending. The home of dave lies elsewhere, so a
        // folder called dave below homes is not his home.
        root.addUser("alice", 2001, 100, homes.path + "/alice");
        root.addUser("CORP\\bob", 2002, 100, homes.path + "/@DH-CORP/12/bob-7");
        root.addUser("carol@dir", 2003, 100, homes.path + "/@LH-dir/7/carol-8");
        root.addUser("dave", 2004, 100, "/srv/homes-of-others/dave");
    }

    // The shares get their paths at run time, so the tables hold placeholders that are filled in
    // here.
    std::string expand(const std::string &pattern) const
    {
        return replaceAll(replaceAll(pattern, "{share}", share.path), "{homes}", homes.path);
    }

    Share homes;
};

TEST_F(MountPointValidTest, SharedFolderAndHomeRules)
{
    struct Case {
        const char *path;
        bool skipShareCheck;
        int result;
    };
    // The results: -8 for a shared folder itself, -6 for the homes folder, a home or a folder
    // grouping homes, -7 for Quillharbour in a home and all below it, 0 for allowed. Skipping the
    // share check lifts only -8: "{homes}" then gives -6. Names count as whole components and by
    // case, so "Quillharbourx" and "quillharbour" pass. A path that merely looks like a home
    // passes too: "carol-9" is allowed because the user's home is "carol-8".
    const Case cases[] = {
        {"{share}", false, -8},
        {"{share}", true, 0},
        {"{share}/dir", false, 0},
        {"{homes}", false, -8},
        {"{homes}", true, -6},
        {"{homes}/alice", false, -6},
        {"{homes}/alice", true, -6},
        {"{homes}/alice/Quillharbour", false, -7},
        {"{homes}/alice/Quillharbour/x", false, -7},
        {"{homes}/alice/Quillharbourx", false, 0},
        {"{homes}/alice/quillharbour", false, 0},
        {"{homes}/alice/docs", false, 0},
        {"{homes}/nobody", false, 0},
        {"{homes}/dave", false, 0},
        {"{homes}/@DH-CORP", false, -6},
        {"{homes}/@DH-CORP/12", false, -6},
        {"{homes}/@DH-CORP/1a/bob-7", false, 0},
        {"{homes}/@DH-CORP/12/bob", false, 0},
        {"{homes}/@DH-CORP/12/-bob", false, 0},
        {"{homes}/@DH-CORP/12/bob-7", false, -6},
        {"{homes}/@DH-CORP/12/bob-7/docs", false, 0},
        {"{homes}/@DH-CORP/12/bob-7/Quillharbour", false, -7},
        {"{homes}/@LH-dir/7/carol-8", false, -6},
        {"{homes}/@LH-dir/7/carol-8/Quillharbour/deep", false, -7},
        {"{homes}/@LH-dir/7/carol-9/Quillharbour", false, 0},
    };
    for (const Case &c : cases) {
        std::string path = expand(c.path);
        SCOPED_TRACE(path + (c.skipShareCheck ? " (share check skipped)" : ""));
        // The folder is there before it is judged, so no result can stem from a missing one.
        root.makeDir(path);
        log.clear();
        EXPECT_EQ(recordOn(path)->isMountPointValid(c.skipShareCheck), c.result);
        if (c.result == -8) {
            EXPECT_TRUE(log.contains("You are trying to mount on [" + path +
                                     "]. Cannot remote/iso mount on a shared folder"));
        }
    }
}

TEST_F(MountPointValidTest, LinksBelowTheSharedFolderAreRefused)
{
    // The targets exist before the links are made, so no refusal can be put down to a dangling
    // link.
    root.makeDir(homes.path + "/alice/docs");
    root.makeDir(homes.path + "/alice/Quillharbour");
    root.makeDir(homes.path + "/@DH-CORP/12");
    root.makeDir(share.path + "/real");
    struct Case {
        const char *link;
        const char *target;
        bool skipShareCheck;
    };
    // Wherever a link leads, inside the share or out of it, it is not followed:
    // the rules would judge one folder and the kernel mount on another.
    const Case cases[] = {
        {"{share}/to-etc", "/etc", false},
        {"{share}/to-etc-boot", "/etc", true},
        {"{share}/to-home", "{homes}/alice", false},
        {"{share}/to-itself", "{share}", false},
        {"{share}/to-real", "{share}/real", false},
        {"{share}/to-real-relative", "real", false},
        {"{homes}/alice/docs/to-quill", "{homes}/alice/Quillharbour", false},
        {"{homes}/alice/docs/to-group", "{homes}/@DH-CORP/12", false},
        {"{homes}/alice/docs/to-home", "{homes}/alice", true},
    };
    for (const Case &c : cases) {
        std::string link = expand(c.link);
        SCOPED_TRACE(link);
        ASSERT_EQ(symlink(expand(c.target).c_str(), link.c_str()), 0);
        log.clear();
        MOXICErrSetEx(0, "", 0);
        // The answer is -1 and not -6 or -8, even for a link to a home or to the share itself: the
        // link is refused before the folder behind it is judged. Skipping the share check does not
        // lift this.
        EXPECT_EQ(recordOn(link)->isMountPointValid(c.skipShareCheck), -1);
        EXPECT_EQ(MOXICErrGet(), ERR_BAD_MOUNT_PATH);
        EXPECT_TRUE(log.contains("The mount point [" + link + "] passes through a link at [" + link + "]")) << link;
    }
}

// Appliances register "homes" through a link; the users' homes name the folder
// it leads to. The rules must hold for mount points written through the link.
TEST_F(RecordTest, HomeRulesHoldWhenHomesIsRegisteredThroughALink)
{
    Share homes = root.makeLinkedHomes();
    // Two names for one folder: homes.path goes through the link, real is what it leads to. The
    // users' homes are entered under real, the mount points below are written through the link.
    char real[PATH_MAX];
    ASSERT_NE(realpath(homes.path.c_str(), real), nullptr);
    ASSERT_EQ(strlen(real), 19u) << "the users' home root";
    ASSERT_EQ(chmod(real, 0755), 0);
    root.addUser("alice", 2001, 100, std::string(real) + "/alice");
    root.addUser("erin", 2005, 100, std::string(real) + "/erin");
    root.addUser("CORP\\bob", 2002, 100, std::string(real) + "/@DH-CORP/12/bob-7");
    struct Case {
        const char *below;   /* below the homes link */
        bool skipShareCheck;
        int result;
    };
    // The link here is the registered share path itself, and it is accepted; only links below a
    // shared folder are refused. With the share check skipped, "/alice/Quillharbour/x" still gives
    // -7.
    const Case cases[] = {
        {"", false, -8},
        {"", true, -6},
        {"/alice", false, -6},
        {"/erin", false, -6},
        {"/alice/Quillharbour", false, -7},
        {"/alice/Quillharbour/x", true, -7},
        {"/alice/docs", false, 0},
        {"/@DH-CORP/12", false, -6},
        {"/@DH-CORP/12/bob-7/Quillharbour", false, -7},
        {"/@DH-CORP/12/bob-7/docs", false, 0},
    };
    for (const Case &c : cases) {
        std::string path = homes.path + c.below;
        SCOPED_TRACE(path + (c.skipShareCheck ? " (share check skipped)" : ""));
        root.makeDir(std::string(real) + c.below);
        EXPECT_EQ(recordOn(path)->isMountPointValid(c.skipShareCheck), c.result);
    }
}

TEST_F(MountPointValidTest, SkippedShareCheckAsksNoShareService)
{
    std::string mountPoint = folder("dir");
    // An empty list makes every share look-up fail. The skipped check still gives 0, so it does
    // without the look-up, while the full check fails with -1 and logs it.
    root.writeFile("/usr/zelk/etc/shares.conf", "");
    EXPECT_EQ(recordOn(mountPoint)->isMountPointValid(/*blSkipShareCheck=*/true), 0);
    EXPECT_EQ(recordOn(mountPoint)->isMountPointValid(/*blSkipShareCheck=*/false), -1);
    EXPECT_TRUE(log.contains("Failed to ZELKShareNamePathGet. [" + mountPoint + "][0x"));
}

TEST_F(MountPointValidTest, WithoutAMountPoint)
{
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
    EXPECT_EQ(record.isMountPointValid(/*blSkipShareCheck=*/false), -1);
    MOXICErrSetEx(0, "", 0);
    // Success, yet the error code is set. A caller must therefore go by the return value here and
    // not by the code.
    EXPECT_EQ(record.isMountPointValid(/*blSkipShareCheck=*/true), 0);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_PARAMETER);
}

TEST_F(MountPointValidTest, FailedUserLookUpRefuses)
{
    std::string home = homes.path + "/alice";
    root.makeDir(home);
    // Without the file the look-up itself fails, which is not the same as a user that does not
    // exist: "{homes}/nobody" gives 0 above, this gives -1.
    root.removeFile("/etc/passwd");
    EXPECT_EQ(recordOn(home)->isMountPointValid(false), -1);
    EXPECT_TRUE(log.contains("ZELKUserGet(alice) fail"));
}

TEST_F(RecordTest, WithoutAHomesShareHomeFoldersAreNotJudged)
{
    std::string mountPoint = folder("alice");
    // The folder is the user's home, which would give -6 below a homes share. No such share is
    // made in this test, so the home rules have nothing to apply to.
    root.addUser("alice", 2001, 100, mountPoint);
    EXPECT_EQ(recordOn(mountPoint)->isMountPointValid(false), 0);
}

} // namespace
} // namespace zelk::test
