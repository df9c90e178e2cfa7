// The folder a mount lands on: links below a shared folder, a shared folder
// registered through a link, and a folder swapped between the checks and the
// mount program. Every case runs with openat2 and with the walk one component
// at a time that stands in where openat2 is missing.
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
#include "mount_folder.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using Argv = std::vector<std::string>;

// A path that can't be resolved yields a text in parentheses, which equals no absolute path, so a
// comparison fails and shows the path at fault.
std::string resolved(const std::string &path)
{
    char out[PATH_MAX];
    return realpath(path.c_str(), out) != nullptr ? std::string(out) : "(unresolved " + path + ")";
}

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder isn't expanded again. With "{share}" replaced by "/v/s", "{share}/a" becomes
// "/v/s/a" and the next search starts at 4. The placeholder must not be empty: an empty one
// matches at every position and the loop would never end.
std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Becomes the last part of each test's name, so it has to differ for the two values and may hold
// only letters, digits and underscores, as googletest demands.
const char *walkName(bool forced)
{
    return forced ? "ComponentWalk" : "Openat2";
}

// The parameter picks how paths are walked: true forces the component walk, false leaves the
// choice to the library. SetUp builds the same share, image, user and stub programs for either, so
// both walks face identical expectations.
class MountFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        zelk::detail::setComponentWalkForced(GetParam());
        share = root.makeShare();
        outside = root.makeShare().path;   // another share: a place outside this one
        ASSERT_EQ(chmod(share.path.c_str(), 0755), 0);
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(chmod(image.c_str(), 0644), 0);
        // The user gets the test process's own ids, so what the test creates belongs to the actor
        // of the records.
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.setAdministrators({"alice"});
        for (const char *program : {"/bin/mount", "/bin/umount", "/usr/sbin/mount.nfs"})
            root.stubProgram(program);
        // The device name printed here is the one later expected from getDev and in the detach
        // call.
        StubOptions losetup;
        losetup.output = "/dev/loop0\n";
        root.stubProgram("/sbin/losetup", losetup);
    }

    // The switch outlives the fixture, so it is put back here; otherwise a forced walk would leak
    // into tests that run afterwards in the same process.
    void TearDown() override { zelk::detail::setComponentWalkForced(false); }

    /* An image record on mountPoint as the configuration hands it over (no assignment rules). */
    std::unique_ptr<Record> stored(const std::string &mountPoint, const char *type = "iso")
    {
        // The attributes go into a bare section instead of through the record's setters. That is
        // how a mount point which ISORecord::setMountPoint refuses still reaches doMount, whose
        // own check can then be tested.
        Section section;
        EXPECT_EQ(section.initSection(mountPoint.c_str()), 0);
        EXPECT_EQ(section.setMountPoint(mountPoint.c_str()), 0);
        EXPECT_EQ(section.setAttr("type", type), 0);
        EXPECT_EQ(section.setAttr("source", strcmp(type, "iso") == 0 ? image.c_str() : "192.0.2.7:/export"), 0);
        EXPECT_EQ(section.setAttr("actor", "alice"), 0);
        EXPECT_EQ(section.setAttr("advance options", ""), 0);
        std::unique_ptr<Record> record(Conf::createRecord(&section));
        EXPECT_NE(record, nullptr);
        // EXPECT_NE reports a null record but doesn't stop, so the guard keeps init from being
        // called on it.
        if (record) {
            EXPECT_EQ(record->init(&section), 0);
        }
        return record;
    }

    std::string expand(const std::string &pattern) const
    {
        return replaceAll(replaceAll(pattern, "{share}", share.path), "{outside}", outside);
    }

    TempRoot root;
    LogCapture log;
    Share share;
    std::string outside;
    std::string image;
};

// Each link is tried at both gates: when a fresh record is given the mount point, and when a
// stored record is mounted.
TEST_P(MountFolderTest, LinksBelowTheSharedFolderAreRefusedEverywhere)
{
    root.makeDir(share.path + "/real");
    root.makeDir(share.path + "/mnt/dir");
    root.makeDir(outside + "/x");
    // Needed by the last case alone: its link leads to a folder that the mount table lists as
    // mounted.
    root.addMount("/dev/sdz1", share.path + "/mnt", "ext4");
    struct Case {
        const char *name;
        const char *link;
        const char *target;
        const char *mountPoint;
    };
    // The link and the mount point differ where a folder below the link is used: for "{share}/c/x"
    // the log must name "{share}/c". The relative target "real" is resolved from the link's own
    // folder, so it also means "{share}/real".
    const Case cases[] = {
        {"a link inside the share", "{share}/a", "{share}/real", "{share}/a"},
        {"a relative link inside the share", "{share}/b", "real", "{share}/b"},
        {"a folder below a link inside the share", "{share}/c", "{share}/real", "{share}/c/x"},
        {"a link out of the share", "{share}/out", "{outside}", "{share}/out"},
        {"a folder below a link out of the share", "{share}/out2", "{outside}", "{share}/out2/x"},
        {"a link into a mounted folder", "{share}/to-mnt", "{share}/mnt", "{share}/to-mnt/dir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string link = expand(c.link);
        std::string mountPoint = expand(c.mountPoint);
        // The link has to exist before the folder is made. In the other order makeDir would create
        // a real folder under that name and symlink would fail with EEXIST.
        ASSERT_EQ(symlink(expand(c.target).c_str(), link.c_str()), 0);
        root.makeDir(mountPoint);   // through the link: the folder exists where it leads
        root.clearInvocations("/bin/mount");
        log.clear();

        ISORecord fresh;
        ASSERT_EQ(fresh.init(), 0);
        // Clears the error, so that the code read below can't be a leftover of the previous case.
        MOXICErrSetEx(0, "", 0);
        EXPECT_EQ(fresh.setMountPoint(mountPoint.c_str()), -1);
        EXPECT_EQ(MOXICErrGet(), ERR_BAD_MOUNT_PATH);
        // A refused mount point leaves no trace: the section name stays empty.
        EXPECT_STREQ(fresh.getSecName(), "");

        std::unique_ptr<Record> record = stored(mountPoint);
        EXPECT_EQ(record->doMount(false, false), -1);
        EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_FAIL);
        EXPECT_TRUE(root.invocations("/bin/mount").empty());
        EXPECT_TRUE(log.contains("The mount point [" + mountPoint + "] passes through a link at [" + link + "]"));
        EXPECT_TRUE(log.contains("The mount point " + mountPoint + " is invalid path. (err=-1)"));
        // The link is refused before the folder's content is looked at. The link "{share}/out"
        // shows it: it leads to a folder already holding "x", which an emptiness check would have
        // complained about.
        EXPECT_FALSE(log.contains("is not empty"));
    }
}

TEST_P(MountFolderTest, ShareRegisteredThroughALinkIsMountedByItsKernelName)
{
    Share linked = root.makeLinkedShare();
    std::string real = resolved(linked.path);
    // Without a difference between the two names, the comparisons below would prove nothing.
    ASSERT_NE(real, linked.path);
    std::string mountPoint = linked.path + "/iso";
    std::string kernelPath = real + "/iso";
    root.makeDir(kernelPath);

    ISORecord record;
    ASSERT_EQ(record.init(), 0);
    ASSERT_EQ(record.setMountPoint(mountPoint.c_str()), 0);
    ASSERT_EQ(record.setSource(image.c_str()), 0);
    ASSERT_EQ(record.setActor("alice"), 0);
    ASSERT_EQ(record.setAdvanceOpt(""), 0);
    EXPECT_STREQ(record.getMountPoint(), mountPoint.c_str()) << "stored as written";

    ASSERT_EQ(record.doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/false), 0);
    EXPECT_EQ(record.getSection()->getStatus(), MNT_STATUS_CONNECTED);
    std::vector<Invocation> mounts = root.invocations("/bin/mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].argv.back(), kernelPath) << "the program gets the link-free name";

    // The record keeps the written name while the mount was made on the kernel's, so both lookups
    // have to resolve the name before they compare.
    EXPECT_TRUE(record.isMounted());
    EXPECT_TRUE(record.getSection()->isMounted());
    char device[64];
    EXPECT_EQ(ISORecord::getDev(mountPoint.c_str(), device, sizeof(device)), 1);
    EXPECT_STREQ(device, "/dev/loop0");

    Conf conf;
    ASSERT_EQ(conf.init(root.confPath().c_str()), 0);
    ASSERT_EQ(conf.addSection(&record), 0);
    EXPECT_EQ(conf.typeCount(MNT_TYPE_ISO), 1);
    ASSERT_EQ(conf.dumpToFile(root.confPath().c_str()), 0);
    EXPECT_EQ(record.getCurrTypeCount(), 1) << "the image count sees it too";

    root.writeFile("/sys/block/loop0/loop/backing_file", image + "\n");   // the kernel's name of the mounted image
    // Mounting what is already mounted counts as success, and the program's call count stays at
    // one.
    EXPECT_EQ(record.doMount(false, false), 0);
    EXPECT_EQ(root.invocations("/bin/mount").size(), 1u) << "no second mount stacked on the first";

    EXPECT_EQ(record.doUmount(), 0);
    EXPECT_EQ(record.getSection()->getStatus(), MNT_STATUS_DISCONNECTED);
    std::vector<Invocation> umounts = root.invocations("/bin/umount");
    ASSERT_EQ(umounts.size(), 1u);
    EXPECT_EQ(umounts[0].argv, (Argv{root.sys("/bin/umount"), "-R", kernelPath}));
    // Only the last call is compared, because losetup also ran earlier, to attach the image.
    EXPECT_EQ(root.invocations("/sbin/losetup").back().argv, (Argv{root.sys("/sbin/losetup"), "-d", "/dev/loop0"}));
}

// The table lists the outer mount by its real path while the record names it through the link.
// Comparing the written name with the table would find no enclosing mount and let this one
// through.
TEST_P(MountFolderTest, InsideAMountIsJudgedByTheKernelName)
{
    Share linked = root.makeLinkedShare();
    std::string real = resolved(linked.path);
    root.makeDir(real + "/mnt/dir");
    root.addMount("/dev/sdz1", real + "/mnt", "ext4");
    std::string mountPoint = linked.path + "/mnt/dir";

    ISORecord fresh;
    ASSERT_EQ(fresh.init(), 0);
    MOXICErrSetEx(0, "", 0);
    EXPECT_EQ(fresh.setMountPoint(mountPoint.c_str()), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_MOUNT_PATH);

    std::unique_ptr<Record> record = stored(mountPoint);
    EXPECT_EQ(record->doMount(false, false), -1);
    EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_FAIL);
    // The judgement uses the resolved path, but the message keeps the name the user wrote.
    EXPECT_TRUE(log.contains("The mount point [" + mountPoint + "] lies inside another mount"));
    EXPECT_TRUE(root.invocations("/bin/mount").empty());
}

/* A mount program that, before it "mounts", swaps the checked folder: the
 * mount lands wherever the name leads then. */
struct SwapCase {
    const char *name;
    const char *type;        /* record type */
    const char *program;     /* the mount program */
    const char *swap;        /* sh: {folder} is the checked folder, {parent} its parent, {outside} a folder outside the share */
    const char *landsOn;     /* where the program's mount lands */
    Argv unmount;            /* the unmount of the landed mount, after the umount program's path */
};

// The link cases move the mount to another path, and the unmount has to follow it there. In the
// two fresh-folder cases the path stays the same and only the directory behind it is new, so
// comparing names can't detect the swap. An NFS mount is expected to be undone with "-f -l", an
// image with "-R".
const SwapCase kSwaps[] = {
    {"ImageOnALinkOutOfTheShare", "iso", "/bin/mount", "mv '{folder}' '{folder}.checked'; ln -s '{outside}' '{folder}'",
     "{outside}", {"-R", "{outside}"}},
    {"ImageOnAFreshFolder", "iso", "/bin/mount", "mv '{folder}' '{folder}.checked'; mkdir '{folder}'", "{folder}",
     {"-R", "{folder}"}},
    {"ImageOnAFolderInAFreshParent", "iso", "/bin/mount", "mv '{parent}' '{parent}.checked'; mkdir -p '{folder}'",
     "{folder}", {"-R", "{folder}"}},
    {"NfsOnALinkOutOfTheShare", "nfs", "/usr/sbin/mount.nfs",
     "mv '{folder}' '{folder}.checked'; ln -s '{outside}' '{folder}'", "{outside}", {"-f", "-l", "{outside}"}},
};

// A suite of its own, with the same fixture; it needs its own instantiation below, or its test
// would not run.
class SwapTest : public MountFolderTest {};

TEST_P(SwapTest, AMountThatLandsElsewhereIsUnmountedAndFails)
{
    for (const SwapCase &c : kSwaps) {
        SCOPED_TRACE(c.name);
        // Each case works below its own parent, so moved folders and links left by one case don't
        // get in the way of the next.
        std::string parent = share.path + "/" + c.name;
        std::string folder = parent + "/mp";
        root.makeDir(folder);
        auto fill = [&](std::string text) {
            return replaceAll(replaceAll(replaceAll(text, "{folder}", folder), "{parent}", parent), "{outside}",
                              outside);
        };
        std::string landsOn = fill(c.landsOn);
        std::string fsType = strcmp(c.type, "iso") == 0 ? "udf" : "nfs";
        StubOptions mount;
        // The stub must not list the mount by itself: the script below does, at the place the
        // swapped name leads to.
        mount.addsMount = false;
        // The swap runs first, then one line is appended to the mount table. For an image on a
        // fresh folder it reads "/dev/loop0 <folder> udf ro 0 0". The doubled backslash leaves
        // "\n" for the shell's printf to turn into the line end.
        mount.shell = fill(c.swap) + "\nprintf '/dev/loop0 %s " + fsType + " ro 0 0\\n' '" + landsOn + "' >>'" +
                      root.sys("/proc/mounts") + "'";
        root.stubProgram(c.program, mount);
        root.clearInvocations("/bin/umount");
        log.clear();

        std::unique_ptr<Record> record = stored(folder, c.type);
        EXPECT_EQ(record->doMount(false, false), -1);
        EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_FAIL);
        EXPECT_EQ(MOXICErrGet(), ERR_BAD_MOUNT_PATH);
        EXPECT_EQ(root.invocations(c.program).size(), 1u) << "no second try on a changed folder";
        EXPECT_TRUE(log.contains("Fail to mount on " + folder +
                                 ": the mount is not on the folder that was checked (mounted elsewhere or the "
                                 "folder changed)"));
        std::vector<Invocation> umounts = root.invocations("/bin/umount");
        ASSERT_EQ(umounts.size(), 1u);
        // For the case with a fresh parent this grows to the umount program's path, "-R" and the
        // folder.
        Argv expected{root.sys("/bin/umount")};
        for (const std::string &word : c.unmount)
            expected.push_back(fill(word));
        EXPECT_EQ(umounts[0].argv, expected);
        // Three cases share "/bin/mount" and each expects exactly one call, so calls and table
        // entries are dropped before the next one.
        root.clearMounts();
        root.clearInvocations(c.program);
    }
}

TEST_P(MountFolderTest, TheHeldFolderIsReadNotTheNameAfterASwap)
{
    std::string folder = share.path + "/held";
    root.makeDir(folder);
    std::unique_ptr<Record> record = stored(folder);
    // Asked before the rename, while the name still leads to the empty folder, so that this is the
    // folder the record holds.
    ASSERT_TRUE(record->isMountPointEmpty());
    // The name now leads to a full folder; the folder held for the mount is still the empty one.
    ASSERT_EQ(rename(folder.c_str(), (folder + ".checked").c_str()), 0);
    root.makeDir(folder);
    root.writeOutside(folder + "/file", "x");
    EXPECT_TRUE(record->isMountPointEmpty());
    // A new record holds nothing yet, so it follows the name to the full folder. This shows that
    // the answer above came from the held folder and not from a check that misses the file.
    std::unique_ptr<Record> fresh = stored(folder);
    EXPECT_FALSE(fresh->isMountPointEmpty());
}

// Bool() runs each test twice, giving names that end in "/Openat2" for false and "/ComponentWalk"
// for true.
INSTANTIATE_TEST_SUITE_P(Walks, MountFolderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) { return walkName(param.param); });
INSTANTIATE_TEST_SUITE_P(Walks, SwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) { return walkName(param.param); });

} // namespace
} // namespace zelk::test
