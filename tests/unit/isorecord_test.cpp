// ISORecord: options, the mount and unmount programs, the image limit and the
// checks on the image file.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "image_count.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using Argv = std::vector<std::string>;

// Fixture for the ISORecord tests. Every test starts with its own temporary system root, a share
// holding one readable image, a user alice, and stubs for mount, umount and losetup. The tests
// then judge a record by its return codes, its section's status, the log, and the argument lists
// the stubs recorded.
class ISORecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        // Actors other than the process's own user must be able to pass through the share to reach
        // an image. Together with mode 0644 on the image below, this lets the "readable by all"
        // cases succeed for hugo and for an unknown actor.
        ASSERT_EQ(chmod(share.path.c_str(), 0755), 0);
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(chmod(image.c_str(), 0644), 0);
        // alice gets the ids of the running process, so she owns the files the tests create and
        // can read even those with mode 0600. It also lets ids() predict the uid and gid in her
        // mount options.
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.setSetting("skip_mount_secure_option", "no");
        root.stubProgram("/bin/mount");
        root.stubProgram("/bin/umount");
        // The mount path asks losetup -f for a free device. If the stub printed nothing, the
        // record would count as at its limit and doMount would return -2, so the default stub
        // names a device.
        StubOptions losetup;
        losetup.output = "/dev/loop0\n";
        root.stubProgram("/sbin/losetup", losetup);
    }

    std::string folder(const std::string &name)
    {
        std::string path = share.path + "/" + name;
        root.makeDir(path);
        return path;
    }

    // Builds a record by the setters, as a new mount would be, without running or storing
    // anything. The checks are EXPECT and not ASSERT because a gtest ASSERT returns without a
    // value and so cannot be used in a function that returns one.
    std::unique_ptr<ISORecord> imageRecord(const std::string &mountPoint, const std::string &source,
                                           const char *actor = "alice")
    {
        auto record = std::make_unique<ISORecord>();
        EXPECT_EQ(record->init(), 0);
        EXPECT_EQ(record->setMountPoint(mountPoint.c_str()), 0) << mountPoint;
        EXPECT_EQ(record->setSource(source.c_str()), 0);
        EXPECT_EQ(record->setActor(actor), 0);
        EXPECT_EQ(record->setAdvanceOpt(""), 0);
        return record;
    }

    /* The stored configuration: `mounted` image sections whose folders are in the
     * mount table, then `unmounted` ones that are not, and a mounted remote section. */
    void storeImages(int mounted, int unmounted)
    {
        // The remote section is mounted but has type cifs, so a correct image count must leave it
        // out. With storeImages(15, 3) the file holds 19 mount sections, 16 of them are in the
        // table, and the count must be 15.
        std::string remote = share.path + "/remote";
        std::string conf = "[general]\niso admin only = no\nremote admin only = no\n[" + remote +
                           "]\nmount point = " + remote + "\ntype = cifs\nsource = //server/share\n";
        root.addMount("//server/share", remote, "cifs");
        for (int i = 0; i < mounted + unmounted; ++i) {
            std::string mountPoint = share.path + "/stored" + std::to_string(i);
            // Unmounted sections also say "status = connected", so a count that trusted the stored
            // status instead of the mount table would come out too high.
            conf += "[" + mountPoint + "]\nmount point = " + mountPoint + "\ntype = iso\nsource = " + image +
                    "\nactor = alice\nadvance options = \nstatus = connected\n";
            // The file system alternates so that both kinds of image must be counted: of 15
            // mounted images, 8 are iso9660 and 7 are udf.
            if (i < mounted)
                root.addMount("/dev/loop" + std::to_string(i), mountPoint, i % 2 ? "udf" : "iso9660", "ro");
        }
        root.writeFile("/usr/zelk/etc/mount.conf", conf);
    }

    // The expected argument list, one element per argument, with the program's path below the test
    // root. The file system type stands at index 4, which UdfIsTriedBeforeIso9660 reads directly.
    Argv mountArgv(const std::string &options, const std::string &fsType, const std::string &source,
                   const std::string &mountPoint) const
    {
        return {root.sys("/bin/mount"), "-o", options, "-t", fsType, source, mountPoint};
    }

    std::string ids() const { return "uid=" + std::to_string(getuid()) + ",gid=" + std::to_string(getgid()); }

    // Declared first, so it is built before the other members and destroyed after them.
    TempRoot root;
    LogCapture log;
    Share share;
    std::string image;
};

TEST_F(ISORecordTest, BothInitsSetTheImageType)
{
    ISORecord fresh;
    ASSERT_EQ(fresh.init(), 0);
    EXPECT_STREQ(fresh.getSection()->getAttr("type"), "iso");
    EXPECT_TRUE(fresh.isType(MNT_TYPE_ISO));

    Section stored;
    ASSERT_EQ(stored.initSection("/tmp/x"), 0);
    // The stored section deliberately has another type: init from a section must overwrite it with
    // iso, not keep what was copied.
    ASSERT_EQ(stored.setAttr("type", "nfs"), 0);
    ISORecord copied;
    ASSERT_EQ(copied.init(&stored), 0);
    EXPECT_STREQ(copied.getSection()->getAttr("type"), "iso");
    EXPECT_EQ(copied.getType(), MNT_TYPE_ISO);
}

TEST_F(ISORecordTest, OptionTextsByteForByte)
{
    // Ids given by the test and not taken from the process, so the option texts can be written out
    // literally.
    root.addUser("olga", 2001, 300, "/srv/users/olga");
    struct Case {
        const char *name;
        _image_format_ format;
        const char *skipSetting;
        const char *actor;
        int size;
        const char *options;
    };
    // The setting swaps "noexec,nodev" for "nosuid", and check=relaxed appears for iso9660 alone.
    // An actor with no user entry falls back to uid 1024 and gid 100. An unknown format gives an
    // empty text and still returns 0. With size 10 the text is cut to 9 characters, "-o ro,loo",
    // plus the terminator.
    const Case cases[] = {
        {"iso9660 secure", IMAGE_ISO9660, "no", "olga", 4096,
         "-o ro,loop,utf8,uid=2001,gid=300,check=relaxed,noexec,nodev,unhide -t iso9660"},
        {"iso9660 skipped", IMAGE_ISO9660, "yes", "olga", 4096,
         "-o ro,loop,utf8,uid=2001,gid=300,check=relaxed,nosuid,unhide -t iso9660"},
        {"udf secure", IMAGE_UDF, "no", "olga", 4096, "-o ro,loop,utf8,uid=2001,gid=300,noexec,nodev,unhide -t udf"},
        {"udf skipped", IMAGE_UDF, "yes", "olga", 4096, "-o ro,loop,utf8,uid=2001,gid=300,nosuid,unhide -t udf"},
        {"unknown actor", IMAGE_UDF, "no", "nobody-here", 4096,
         "-o ro,loop,utf8,uid=1024,gid=100,noexec,nodev,unhide -t udf"},
        {"other format", static_cast<_image_format_>(7), "no", "olga", 4096, ""},
        {"cut to the buffer", IMAGE_UDF, "no", "olga", 10, "-o ro,loo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.setSetting("skip_mount_secure_option", c.skipSetting);
        ISORecord record;
        ASSERT_EQ(record.init(), 0);
        ASSERT_EQ(record.setActor(c.actor), 0);
        char buffer[4096];
        // Filled with a non-zero byte so that the terminator must come from getOpts. The last
        // check in the loop looks at the final byte of the given size, which must be zero even
        // when the text is far shorter than 4096.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(record.getOpts(c.format, buffer, c.size), 0);
        EXPECT_STREQ(buffer, c.options);
        EXPECT_EQ(buffer[c.size - 1], '\0');
    }
}

TEST_F(ISORecordTest, MountArgumentsKeepSourceAndMountPointWhole)
{
    // The image name has one space and the folder name two in a row. Building a command line and
    // splitting it again would break the names apart or lose a space, so both must arrive as
    // single arguments.
    std::string source = share.path + "/my disc.iso";
    root.writeOutside(source, "image");
    std::string mountPoint = folder("my  iso");
    auto record = imageRecord(mountPoint, source);
    EXPECT_EQ(record->imageMount(IMAGE_UDF), 0);

    root.setSetting("skip_mount_secure_option", "yes");
    EXPECT_EQ(record->imageMount(IMAGE_ISO9660), 0);

    std::vector<Invocation> runs = root.invocations("/bin/mount");
    // ASSERT, because the lines below index both runs and must not be reached with fewer.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv, mountArgv("ro,loop,utf8," + ids() + ",noexec,nodev,unhide", "udf", source, mountPoint));
    EXPECT_EQ(runs[1].argv,
              mountArgv("ro,loop,utf8," + ids() + ",check=relaxed,nosuid,unhide", "iso9660", source, mountPoint));
}

TEST_F(ISORecordTest, UdfIsTriedBeforeIso9660)
{
    struct Case {
        const char *name;
        // Exit statuses of the mount stub, run by run: {32, 0} fails the udf try and lets the
        // iso9660 try succeed.
        std::vector<int> statuses;
        int result;
        std::vector<std::string> fsTypes;
        bool failureLogged;   /* the system log tells of an image that cannot be mounted, not of a first try */
    };
    const Case cases[] = {
        {"udf mounts", {0}, 0, {"udf"}, false},
        {"iso9660 after udf", {32, 0}, 0, {"udf", "iso9660"}, false},
        {"neither", {32, 32}, -1, {"udf", "iso9660"}, true},
    };
    std::string mountPoint = folder("iso");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StubOptions mount;
        mount.statuses = c.statuses;
        root.stubProgram("/bin/mount", mount);
        // The recorded runs and the log last for the whole test, so both are emptied before each
        // case; otherwise the types tried earlier would show up in this one.
        root.clearInvocations("/bin/mount");
        log.clear();
        auto record = imageRecord(mountPoint, image);
        EXPECT_EQ(record->mount(), c.result);
        std::vector<std::string> tried;
        for (const Invocation &run : root.invocations("/bin/mount"))
            tried.push_back(run.argv.at(4));
        EXPECT_EQ(tried, c.fsTypes);
        // Compared with the expected flag in both directions: the case that succeeds on the second
        // try also saw status 32, yet must not log the failure.
        EXPECT_EQ(c.failureLogged, log.contains("Fail to mount the image " + image + " on " + mountPoint + " ([32] "));
    }
}

TEST_F(ISORecordTest, ImageMountsEndToEndAndUnmountsThenDetaches)
{
    std::string mountPoint = folder("iso");
    StubOptions mount;
    // The empty loop leaves the last argument, the mount point, in $last. The stub then appends a
    // row to the test's mount table, as a real mount would, so that isMounted and the later
    // unmount find /dev/loop5 there.
    mount.shell = "for last; do :; done; printf '/dev/loop5 %s udf ro 0 0\\n' \"$last\" >>'" +
                  root.sys("/proc/mounts") + "'";
    root.stubProgram("/bin/mount", mount);
    root.writeFile("/sys/block/loop5/loop/backing_file", image + "\n");   // as the kernel shows it once mounted
    auto record = imageRecord(mountPoint, image);

    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false), 0);
    EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_CONNECTED);
    EXPECT_GT(record->getSection()->getDate(), 0);
    EXPECT_TRUE(record->isMounted());
    EXPECT_EQ(root.invocations("/sbin/losetup").at(0).argv, (Argv{root.sys("/sbin/losetup"), "-f"}));
    ASSERT_EQ(root.invocations("/bin/mount").size(), 1u);

    // The table now shows the folder mounted, and loop5's backing file is this record's own image,
    // so the second call succeeds without running mount again.
    EXPECT_EQ(record->doMount(true, false), 0) << "already mounted";
    EXPECT_EQ(root.invocations("/bin/mount").size(), 1u);

    // Drops the losetup -f run made while mounting, so that what is recorded from here on belongs
    // to the unmount.
    root.clearInvocations("/sbin/losetup");
    EXPECT_EQ(record->doUmount(), 0);
    EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_DISCONNECTED);
    std::vector<Invocation> umounts = root.invocations("/bin/umount");
    ASSERT_EQ(umounts.size(), 1u);
    EXPECT_EQ(umounts[0].argv, (Argv{root.sys("/bin/umount"), "-R", mountPoint}));
    std::vector<Invocation> detaches = root.invocations("/sbin/losetup");
    ASSERT_EQ(detaches.size(), 1u);
    // The device detached is /dev/loop5, taken from the mount table, and not /dev/loop0, which
    // losetup -f had offered before the mount.
    EXPECT_EQ(detaches[0].argv, (Argv{root.sys("/sbin/losetup"), "-d", "/dev/loop5"}));
}

// Only the record's own image makes a mounted folder a success: another image
// there is a refusal that names what is mounted, and nothing is run.
TEST_F(ISORecordTest, AnotherImageOnTheFolderIsRefusedAndNamed)
{
    std::string mountPoint = folder("iso");
    std::string other = share.path + "/other.iso";
    root.writeOutside(other, "other bytes");
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    // The source of a mounted image is found in two steps: the table gives the device for the
    // folder, and the device's backing_file gives the image. Here they lead to the fixture's
    // image, while the record below asks for other.iso.
    root.writeFile("/sys/block/loop5/loop/backing_file", image + "\n");
    root.addMount("/dev/loop5", mountPoint, "udf", "ro");

    auto intruder = imageRecord(mountPoint, other);
    // Starts at the passing value, so the check further down proves that checkInput wrote the
    // reason.
    _mount_check_ check = MOUNT_CHECK_PASSED;
    zelkClearError();
    EXPECT_EQ(intruder->checkInput(false, &check), -1);
    EXPECT_EQ(check, MOUNT_CHECK_OTHER_SOURCE);
    EXPECT_EQ(intruder->doMount(true, false), -1);
    EXPECT_EQ(intruder->getSection()->getStatus(), MNT_STATUS_FAIL);
    EXPECT_EQ(zelkLastError(), ERR_OTHER_SOURCE_MOUNTED);
    EXPECT_EQ(std::string(zelkLastErrorDetail()), "another source is mounted there: " + image);
    EXPECT_EQ(zelkMountCheckText(check, -1, mountPoint.c_str()), "another source is mounted on " + mountPoint);
    EXPECT_TRUE(root.invocations("/bin/mount").empty());
    // The refusal comes before the search for a free loop device, so losetup is not run either.
    EXPECT_TRUE(root.invocations("/sbin/losetup").empty());

    auto own = imageRecord(mountPoint, image);
    EXPECT_EQ(own->doMount(true, false), 0);
    EXPECT_EQ(own->getSection()->getStatus(), MNT_STATUS_CONNECTED);
    EXPECT_TRUE(root.invocations("/bin/mount").empty());
}

TEST_F(ISORecordTest, UnmountSequence)
{
    std::string mountPoint = share.path + "/iso1";
    struct Case {
        const char *name;
        // The table also holds a neighbour whose path begins with this mount point, so "nothing
        // mounted there" fails if paths are compared by prefix.
        const char *device;   /* in the mount table on the mount point; null: none */
        int umountStatus;
        int detachStatus;
        int result;
        size_t umounts;
        size_t detaches;
    };
    // The result follows umount alone: a failed detach still returns 0, while a failed umount
    // returns -1 and must leave the device attached, since the mount still uses it. With nothing
    // mounted, the call succeeds and runs no program. The device "-a" would reach losetup as an
    // option, so the unmount is done but the detach is left out.
    const Case cases[] = {
        {"unmounted then detached", "/dev/loop2", 0, 0, 0, 1, 1},
        {"failed detach still succeeds", "/dev/loop2", 0, 1, 0, 1, 1},
        {"failed unmount keeps the device", "/dev/loop2", 32, 0, -1, 1, 0},
        {"nothing mounted there", nullptr, 0, 0, 0, 0, 0},
        {"a device that is no path is not detached", "-a", 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        root.addMount("/dev/loop1", mountPoint + "0", "udf");
        if (c.device)
            root.addMount(c.device, mountPoint, "iso9660");
        StubOptions umount;
        umount.statuses = {c.umountStatus};
        root.stubProgram("/bin/umount", umount);
        StubOptions detach;
        detach.statuses = {c.detachStatus};
        root.stubProgram("/sbin/losetup", detach);
        root.clearInvocations("/bin/umount");
        root.clearInvocations("/sbin/losetup");

        // The section's name differs from its mount point, so the unmount has to work from the
        // stored mount point.
        Section stored;
        ASSERT_EQ(stored.initSection("x"), 0);
        ASSERT_EQ(stored.setMountPoint(mountPoint.c_str()), 0);
        ISORecord record;
        ASSERT_EQ(record.init(&stored), 0);
        EXPECT_EQ(record.umount(), c.result);
        EXPECT_EQ(root.invocations("/bin/umount").size(), c.umounts);
        EXPECT_EQ(root.invocations("/sbin/losetup").size(), c.detaches);
    }
}

TEST_F(ISORecordTest, UnmountWithoutAMountTableFails)
{
    // An unreadable table is not the same as a table without the folder: the latter returns 0 in
    // UnmountSequence, but here nothing is known about the folder, so the call fails and umount is
    // not run.
    root.removeFile("/proc/mounts");
    Section stored;
    ASSERT_EQ(stored.initSection("x"), 0);
    std::string mountPoint = share.path + "/iso";
    ASSERT_EQ(stored.setMountPoint(mountPoint.c_str()), 0);
    ISORecord record;
    ASSERT_EQ(record.init(&stored), 0);
    EXPECT_EQ(record.umount(), -1);
    EXPECT_TRUE(log.contains("Fail to getDev(" + mountPoint + "),[0x0900 isorecord:"));
    EXPECT_TRUE(root.invocations("/bin/umount").empty());
}

TEST_F(ISORecordTest, DeviceOfAMountPointComparesWholeDirectories)
{
    std::string base = share.path + "/iso1";
    root.addMount("/dev/loop1", base + "0", "udf");
    root.addMount("/dev/loop2", base, "iso9660");
    root.addMount("/dev/loop3", base + "/inner", "udf");
    // A second mount on the same folder covers the first. The later row must win, so the lookup
    // gives /dev/loop4 and not /dev/loop2.
    root.addMount("/dev/loop4", base, "udf");
    root.addMount("/dev/loop7", share.path + "/my iso", "udf");
    struct Case {
        std::string mountPoint;
        int size;
        int result;
        const char *device;
    };
    // getDev returns 1 when found and 0 when not. "/iso" is a mere prefix of the mounted paths and
    // must not match. With size 6 the device is cut to "/dev/", five characters plus the
    // terminator, and still counts as found.
    const Case cases[] = {
        {base, 4096, 1, "/dev/loop4"},
        {base + "0", 4096, 1, "/dev/loop1"},
        {share.path + "/iso", 4096, 0, ""},
        {share.path + "/my iso", 4096, 1, "/dev/loop7"},
        {base, 6, 1, "/dev/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        // The filler tells two outcomes apart: a folder that is not mounted clears the buffer,
        // while a table that cannot be opened leaves it as it was.
        char device[4096] = "untouched";
        EXPECT_EQ(ISORecord::getDev(c.mountPoint.c_str(), device, c.size), c.result);
        EXPECT_STREQ(device, c.device);
    }

    root.removeFile("/proc/mounts");
    char device[16] = "untouched";
    // Resets the error so that ERR_OPEN_FAILED must come from the call below.
    MOXICErrSetEx(0, "", 0);
    EXPECT_EQ(ISORecord::getDev(base.c_str(), device, sizeof(device)), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(device, "untouched");
}

// ---- the image limit ----

TEST_F(ISORecordTest, SixteenMountedImagesRefuseTheNext)
{
    struct Case {
        const char *name;
        int mounted;
        int unmounted;
        int result;
        const char *status;
    };
    // The limit is tested before the new mount is added: with 15 mounted the next becomes the
    // sixteenth and passes, with 16 it is refused with -2. The three unmounted sections in the
    // first case would push the count to 18 if they were included.
    const Case cases[] = {
        {"15 mounted", 15, 3, 0, "connected"},
        {"16 mounted", 16, 0, -2, "fail_reach_limit"},
        {"nothing stored", 0, 0, 0, "connected"},
    };
    std::string mountPoint = folder("new");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        // Mounts that are not stored image sections do not count.
        for (int i = 0; i < 5; ++i)
            root.addMount("/dev/loop" + std::to_string(40 + i), share.path + "/other" + std::to_string(i), "udf");
        storeImages(c.mounted, c.unmounted);
        root.clearInvocations("/bin/mount");
        auto record = imageRecord(mountPoint, image);
        EXPECT_EQ(record->getCurrTypeCount(), c.mounted);
        EXPECT_EQ(record->doMount(false, false), c.result);
        EXPECT_EQ(record->getSection()->getAttr("status"), std::string(c.status));
        EXPECT_EQ(root.invocations("/bin/mount").empty(), c.result != 0);
    }
}

TEST_F(ISORecordTest, LimitIsReachedWithoutAFreeLoopDeviceOrAReadableConfiguration)
{
    std::string mountPoint = folder("new");
    storeImages(0, 2);

    // Default options print no output, so no free device is named. The limit counts as reached
    // although no stored image is mounted.
    root.stubProgram("/sbin/losetup", StubOptions{});
    auto noDevice = imageRecord(mountPoint, image);
    EXPECT_TRUE(noDevice->isReachLimit()) << "losetup -f printed nothing";
    EXPECT_EQ(noDevice->doMount(false, false), -2);
    EXPECT_STREQ(noDevice->getSection()->getAttr("status"), "fail_reach_limit");

    root.removeFile("/sbin/losetup");
    auto noProgram = imageRecord(mountPoint, image);
    EXPECT_TRUE(noProgram->isReachLimit());

    StubOptions losetup;
    losetup.output = "/dev/loop0\n";
    // Restores the working losetup, so that the refusals below come from the count and not from a
    // missing device.
    root.stubProgram("/sbin/losetup", losetup);
    root.writeFile("/usr/zelk/etc/mount.conf", "this is not a configuration line\n");
    log.clear();
    auto badConf = imageRecord(mountPoint, image);
    // A count that cannot be made is -1, and doMount treats it like a full one: it returns -2
    // instead of mounting without knowing the number.
    EXPECT_EQ(badConf->getCurrTypeCount(), -1);
    EXPECT_TRUE(log.contains("get mount.conf failed"));
    EXPECT_EQ(badConf->doMount(false, false), -2);
    EXPECT_TRUE(root.invocations("/bin/mount").empty());

    // The count's lock cannot be taken: its folder is a file.
    storeImages(0, 2);
    // The folder must go before a file can take its name. The configuration was made valid again
    // just above, so the lock is what makes this count fail.
    removeTree(root.sys("/var/lock/zelk"));
    root.writeFile("/var/lock/zelk", "");
    log.clear();
    auto busy = imageRecord(mountPoint, image);
    EXPECT_EQ(busy->getCurrTypeCount(), -1);
    EXPECT_TRUE(log.contains("System busy"));
    EXPECT_EQ(busy->doMount(false, false), -2);
    EXPECT_STREQ(busy->getSection()->getAttr("status"), "fail_reach_limit");
    EXPECT_TRUE(root.invocations("/bin/mount").empty());
}

// Within a pass the counts keep the stored sections, yet each count sees the
// table, the file and the shared folders' links as they are at that moment.
TEST_F(ISORecordTest, CountsOfAPassFollowTheTableTheFileAndTheSharedFoldersLink)
{
    Share linked = root.makeLinkedShare();
    char first[PATH_MAX];
    // The kernel lists mounts by resolved path, so the link's target is resolved now, while the
    // link still points to it; the rows added below are built from this name.
    ASSERT_NE(realpath(linked.path.c_str(), first), nullptr);
    char otherTemplate[] = "/tmp/zmsother-XXXXXX";
    ASSERT_NE(mkdtemp(otherTemplate), nullptr);
    std::string other = otherTemplate;

    std::string conf = "[general]\niso admin only = no\n";
    // Both sections are stored under the link's path, while their table rows will use the resolved
    // one. A plain text comparison of the two would count nothing.
    for (const char *name : {"a", "b"}) {
        std::string mountPoint = linked.path + "/" + name;
        conf += "[" + mountPoint + "]\nmount point = " + mountPoint + "\ntype = iso\nsource = " + image + "\n";
    }
    root.writeFile("/usr/zelk/etc/mount.conf", conf);
    root.addMount("/dev/loop0", std::string(first) + "/a", "iso9660", "ro");
    auto record = imageRecord(folder("new"), image);

    // Lives until the end of the test, so all the counts below belong to one pass and would show
    // any answer kept for too long.
    zelk::detail::ImageCountPass pass;
    EXPECT_EQ(record->getCurrTypeCount(), 1) << "by the kernel name below the link";
    root.addMount("/dev/loop1", std::string(first) + "/b", "udf", "ro");
    EXPECT_EQ(record->getCurrTypeCount(), 2) << "a mount made meanwhile";
    root.clearMounts();
    root.addMount("/dev/loop1", std::string(first) + "/b", "udf", "ro");
    EXPECT_EQ(record->getCurrTypeCount(), 1) << "an unmount made meanwhile";

    // The shared folder's link now leads elsewhere: the same stored folders have other kernel names.
    ASSERT_EQ(unlink(linked.path.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), linked.path.c_str()), 0);
    // The table still holds b under the old target, but the stored folders now resolve below the
    // new one, so nothing matches until a row for the new a is added.
    EXPECT_EQ(record->getCurrTypeCount(), 0);
    root.addMount("/dev/loop2", other + "/a", "udf", "ro");
    EXPECT_EQ(record->getCurrTypeCount(), 1);

    root.writeFile("/usr/zelk/etc/mount.conf", "[general]\niso admin only = no\n");
    EXPECT_EQ(record->getCurrTypeCount(), 0) << "the file written meanwhile";
    root.writeFile("/usr/zelk/etc/mount.conf", "this is not a configuration line\n");
    EXPECT_EQ(record->getCurrTypeCount(), -1) << "and read again, not served from what was kept";
    removeTree(other);
}

// ---- the image file ----

TEST_F(ISORecordTest, ImageMustBeAFileTheActorMayRead)
{
    root.addUser("gina", 2002, 300, "/srv/users/gina");
    root.addUser("hugo", 2003, 300, "/srv/users/hugo");
    // gina's own group is 300, like hugo's, but she is also listed in a group with the process's
    // gid. This is the one difference that lets her read the group image and not him.
    root.addGroup("imagers", getegid(), {"gina"});
    std::string mountPoint = folder("iso");
    std::string privateImage = share.path + "/private.iso";
    root.writeOutside(privateImage, "image");
    ASSERT_EQ(chmod(privateImage.c_str(), 0600), 0);
    std::string groupImage = share.path + "/group.iso";
    root.writeOutside(groupImage, "image");
    ASSERT_EQ(chmod(groupImage.c_str(), 0640), 0);
    // An owner of -1 leaves the owner unchanged. The group is set explicitly because a new file
    // may take its group from the folder instead of from the process.
    ASSERT_EQ(chown(groupImage.c_str(), static_cast<uid_t>(-1), getegid()), 0);
    std::string link = share.path + "/link.iso";
    // The link leads to the image that everyone may read, so its refusal is due to its being a
    // link and not to permissions.
    ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
    std::string dir = folder("folder.iso");

    struct Case {
        const char *name;
        std::string source;
        const char *actor;
        bool mounts;
    };
    // An actor without a user entry is held to the permissions for others: the 0644 image mounts
    // and the 0600 one does not. The two sources that begin with a dash would be read by mount as
    // options, so they must be refused before it runs.
    const Case cases[] = {
        {"readable by all", image, "hugo", true},
        {"the process's own user", privateImage, "alice", true},
        {"private to another user", privateImage, "hugo", false},
        {"unknown actor, private image", privateImage, "nobody-here", false},
        {"unknown actor, readable image", image, "nobody-here", true},
        {"through a supplementary group", groupImage, "gina", true},
        {"not in the group", groupImage, "hugo", false},
        {"an option", "-oremount,rw", "alice", false},
        {"a long option", "--source=/etc/shadow", "alice", false},
        {"relative", "disc.iso", "alice", false},
        {"a folder", dir, "alice", false},
        {"a link", link, "alice", false},
        {"missing", share.path + "/missing.iso", "alice", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearInvocations("/bin/mount");
        root.clearMounts();   // the mount of the case before
        log.clear();
        auto record = imageRecord(mountPoint, c.source, c.actor);
        EXPECT_EQ(record->doMount(false, false), c.mounts ? 0 : -1);
        // The plain "fail" status separates a refused image from the limit, which would leave
        // "fail_reach_limit".
        EXPECT_STREQ(record->getSection()->getAttr("status"), c.mounts ? "connected" : "fail");
        EXPECT_EQ(root.invocations("/bin/mount").empty(), !c.mounts);
        if (!c.mounts) {
            EXPECT_TRUE(log.contains("[" + c.source + "]")) << "the message names the image";
        }
    }
}

TEST_F(ISORecordTest, AnImageIsJudgedAsTheActorReachesIt)
{
    root.addUser("hugo", 2003, 300, "/srv/users/hugo");
    // A folder only the process's own user may search, and one everyone may search but not list.
    const std::string sealed = share.path + "/sealed";
    const std::string passable = share.path + "/passable";
    for (const std::string &dir : {sealed, passable}) {
        root.makeDir(dir);
        root.writeOutside(dir + "/present.iso", "image");
        // Both images are readable by everyone, so the folder's mode alone decides the outcome.
        ASSERT_EQ(chmod((dir + "/present.iso").c_str(), 0644), 0);
    }
    ASSERT_EQ(chmod(sealed.c_str(), 0700), 0);
    ASSERT_EQ(chmod(passable.c_str(), 0711), 0);
    struct Case {
        const char *name;
        std::string source;
        const char *actor;
        int result;
        const char *detail;
    };
    // Behind the sealed folder hugo gets the same text for a present and a missing image, so the
    // answer does not tell him which it is. Where the actor can search the folder, a missing image
    // is reported as not found.
    const Case cases[] = {
        {"present, behind a folder she may not search", sealed + "/present.iso", "hugo", -1,
         "may not be read by \"hugo\""},
        {"missing, behind a folder she may not search", sealed + "/missing.iso", "hugo", -1,
         "may not be read by \"hugo\""},
        {"present, the folder's own user", sealed + "/present.iso", "alice", 0, ""},
        {"missing, the folder's own user", sealed + "/missing.iso", "alice", -1,
         "cannot be found: no such file or directory"},
        {"present, through a folder she may pass", passable + "/present.iso", "hugo", 0, ""},
        {"missing, in a folder she may pass", passable + "/missing.iso", "hugo", -1,
         "cannot be found: no such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto record = imageRecord(folder("iso"), c.source, c.actor);
        // The successful cases expect an empty detail, which a text left over from the case before
        // would spoil.
        zelkClearError();
        EXPECT_EQ(c.result, record->checkImage());
        EXPECT_STREQ(c.detail, zelkLastErrorDetail());
    }
    chmod(sealed.c_str(), 0755);
}

TEST_F(ISORecordTest, ImageMountRefusesASourceThatIsNoPath)
{
    auto record = imageRecord(folder("iso"), "-oremount");
    // Calls the mount step directly, without doMount and its checks beforehand, so imageMount
    // itself must refuse a source that begins with a dash.
    EXPECT_NE(record->imageMount(IMAGE_UDF), 0);
    EXPECT_TRUE(root.invocations("/bin/mount").empty());
}

TEST_F(ISORecordTest, LoopStatusOfSomethingThatIsNoLoopDevice)
{
    ISORecord record;
    loop_info64 info{};
    // An existing plain file and, below, a path that does not exist: both must give false, so a
    // caller cannot mistake the zeroed info for a device's answer.
    EXPECT_FALSE(record.query_loop(image.c_str(), &info));
    EXPECT_FALSE(record.query_loop((share.path + "/missing").c_str(), &info));
}

} // namespace
} // namespace zelk::test
