// The empty-folder guard: a configured mount's bare folder carries the
// immutable attribute (here the stand-in's markers below the system root)
// while nothing is mounted on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "folder_guard.h"
#include "unique_fd.h"
#include "zelkfileop.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// Drives a Conf against stub mount, umount and losetup programs in a temporary root and checks
// when a mount point's bare folder carries the immutable mark. A test stores a section with add(),
// may fake its mount with markMounted() or mark its folder with guard(), then runs one Conf
// operation and reads the mark back with guarded(). The stubs share the fake mount table with the
// library, so a successful mount adds a line and an unmount empties it. The outcome of the mount
// program has to be chosen with mountSucceeds() before the operation that runs it.
constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kLosetup[] = "/sbin/losetup";
constexpr const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";
// The part of the log message that faultsTold() counts; the reason that goes with it is checked
// separately.
constexpr const char kFaultTold[] = "is not kept from taking writes";

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Which faults were already told is remembered outside Conf, so a fault told in an earlier
        // test could otherwise stay silent in this one.
        zelk::detail::forgetToldGuardFaults();
        share = root.makeShare();
        ASSERT_EQ(0, chmod(share.path.c_str(), 0755));
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(0, chmod(image.c_str(), 0644));
        // alice gets the uid and gid of the test process, which also made the share and the image,
        // so the actor of the mounts owns both.
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.setSetting("skip_mount_secure_option", "no");
        mountSucceeds(true);
        StubOptions umount;   // as a real unmount, the table loses the mount
        // This empties the whole table, not just one line, so a test with several fake mounts
        // loses all of them at the first unmount.
        umount.shell = "printf '' >" + root.sys("/proc/mounts");
        root.stubProgram(kUmount, umount);
        StubOptions losetup;
        // Only a call whose first argument is -f prints a device; a detach or attach call prints
        // nothing.
        losetup.shell = "[ \"$1\" = -f ] && echo /dev/loop0";
        root.stubProgram(kLosetup, losetup);
        root.stubProgram(kNotifier);
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    }

    /* The mount program tells, in the file "seen", whether the folder it was
     * given was guarded when it ran. */
    void mountSucceeds(bool succeeds)
    {
        StubOptions mount;
        // 32 is the status mount(8) gives for a failed mount. With 0 the stub also adds its line
        // to the fake table.
        mount.statuses = {succeeds ? 0 : 32};
        // The loop leaves gdir at the last argument, where the mount point stands. Markers are
        // named by device and inode, so a folder with device 2049 and inode 131 has the marker
        // "2049-131". This has to run in shellFirst, before the stub adds the mount, to show the
        // state the program was started in.
        mount.shellFirst = "for g in \"$@\"; do gdir=$g; done\n"
                           "if [ -e " + root.sys("/run/zelk-immutable") + "/$(stat -c %d-%i \"$gdir\") ]; "
                           "then echo guarded; else echo writable; fi >>" + root.sys("/seen");
        root.stubProgram(kMount, mount);
    }
    std::vector<std::string> seenByMount() const
    {
        std::vector<std::string> seen;
        std::string all = root.readFile("/seen");
        // Takes one entry per newline, so "writable\nwritable\n" gives two entries, and text after
        // the last newline is dropped.
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            seen.push_back(all.substr(at, end - at));
        return seen;
    }

    std::string mountPoint(const std::string &name) const { return share.path + "/" + name; }

    /* A stored image mount on the folder name (made). */
    Section *add(const std::string &name, bool autoMount = true)
    {
        // Nothing here deletes the section: it is handed to conf.addSection() below, and tests
        // remove it again through conf.
        auto *section = new Section;
        const std::string path = mountPoint(name);
        root.makeDir(path);
        EXPECT_EQ(0, section->initSection(path.c_str()));
        EXPECT_EQ(0, section->setMountPoint(path.c_str()));
        EXPECT_EQ(0, section->setAttr("type", "iso"));
        EXPECT_EQ(0, section->setAttr("source", image.c_str()));
        EXPECT_EQ(0, section->setAttr("actor", "alice"));
        EXPECT_EQ(0, section->setAttr("advance options", ""));
        EXPECT_EQ(0, section->setAttr("auto mount", autoMount ? "yes" : "no"));
        EXPECT_EQ(0, conf.addSection(section));
        return section;
    }
    void markMounted(const std::string &name)
    {
        // The table names only the loop device, so this file is what ties /dev/loop3 to the image
        // that the section has as its source. The device differs from the /dev/loop0 that the
        // losetup stub offers for new mounts.
        root.writeFile("/sys/block/loop3/loop/backing_file", image + "\n");
        root.addMount("/dev/loop3", mountPoint(name), "iso9660");
    }

    // O_NOFOLLOW makes a link at the path count as not guarded, whatever its target carries. A
    // missing folder and a failed read of the attribute give false as well.
    bool guarded(const std::string &path) const
    {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && ZELKFSImmutableGet(fd.get()) == 1;
    }
    // Sets the mark by hand, as an earlier run would have left it. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void guard(const std::string &path) const
    {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(0, ZELKFSImmutableSet(fd.get(), 1)) << path;
    }

    // Counts rather than searches, because telling a fault twice has to be told apart from telling
    // it once.
    size_t faultsTold() const
    {
        const std::vector<std::string> &all = log.messages();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string &message) {
            return message.find(kFaultTold) != std::string::npos;
        }));
    }

    // Members are destroyed in reverse order, so conf and log are gone before root removes the
    // files they work with.
    TempRoot root;
    LogCapture log;
    Share share;
    std::string image;
    Conf conf;
};

// ---- set after an unmount and a failed mount ----

TEST_F(GuardTest, AnUnmountGuardsTheFolderOfAMountThatStaysConfigured)
{
    // Each function answers 0 for the expected outcome. remountOne() unmounts and then fails to
    // mount again, so its -1 is the expected answer and is turned into 0.
    const struct {
        const char *name;
        std::function<int(Conf &, const std::string &)> unmount;
    } cases[] = {
        {"keep one", [](Conf &c, const std::string &mp) { return c.umountKeepOne(mp.c_str()); }},
        {"all", [](Conf &c, const std::string &) { return c.umountAll(MNT_TYPE_ISO); }},
        {"volume", [](Conf &c, const std::string &) { return c.mountUmountOnVolume("/tmp", false); }},
        {"remount's unmount", [](Conf &c, const std::string &mp) { return c.remountOne(mp.c_str()) == -1 ? 0 : 1; }},
    };
    // Needed for the remount case: a mount that succeeded would cover the folder again and leave
    // no bare folder to guard.
    mountSucceeds(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        add(c.name);
        markMounted(c.name);
        EXPECT_EQ(0, c.unmount(conf, mountPoint(c.name)));
        EXPECT_TRUE(guarded(mountPoint(c.name)));
        EXPECT_STRNE("connected", conf.getSection(mountPoint(c.name))->getAttr("status"));
        // The calls for all mounts and for a volume act on whatever is stored, so each case has to
        // start without the section of the one before.
        conf.rmSection(mountPoint(c.name));
    }
}

TEST_F(GuardTest, TheMountProgramFindsTheFolderWritableAndAFailureGuardsItAgain)
{
    const struct {
        const char *name;
        bool succeeds;
        bool guardedAfter;
    } cases[] = {
        {"mounts", true, false},
        {"fails", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stub appends to this file, so lines of the previous case would otherwise be judged
        // again.
        root.removeFile("/seen");
        mountSucceeds(c.succeeds);
        add(c.name);
        // The folder starts guarded, so "writable" in the stub's log proves that the mark was
        // cleared before the program ran.
        guard(mountPoint(c.name));
        ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
        // Without this, a mount program that never ran would pass the loop below with nothing to
        // compare.
        ASSERT_FALSE(seenByMount().empty());
        for (const std::string &seen : seenByMount())
            EXPECT_EQ("writable", seen);
        EXPECT_EQ(c.guardedAfter, guarded(mountPoint(c.name)));
        conf.rmSection(mountPoint(c.name));
        // The case that succeeds leaves its line in the fake table, which the next case must not
        // find.
        root.clearMounts();
    }
}

TEST_F(GuardTest, AnAddWhoseMountFailsStoresItWithItsFolderGuarded)
{
    mountSucceeds(false);
    root.makeDir(mountPoint("new"));
    ISORecord record;
    ASSERT_EQ(0, record.init());
    ASSERT_EQ(0, record.setSource(image.c_str()));
    ASSERT_EQ(0, record.setMountPoint(mountPoint("new").c_str()));
    ASSERT_EQ(0, record.setActor("alice"));
    ASSERT_EQ(0, record.setAdvanceOpt(""));
    ASSERT_EQ(0, record.checkInput(false));
    // The input passed its check, so the code tells of the failed mount alone, and the folder is
    // guarded even though the add did not answer success.
    EXPECT_EQ(ADD_MOUNT_FAILED, conf.addAndMount(&record, root.confPath().c_str()));
    EXPECT_TRUE(guarded(mountPoint("new")));

    // A record mounted by a caller on its own is no configured mount: never guarded.
    root.makeDir(mountPoint("loose"));
    ISORecord loose;
    ASSERT_EQ(0, loose.init());
    ASSERT_EQ(0, loose.setSource(image.c_str()));
    ASSERT_EQ(0, loose.setMountPoint(mountPoint("loose").c_str()));
    ASSERT_EQ(0, loose.setActor("alice"));
    ASSERT_EQ(0, loose.setAdvanceOpt(""));
    // The same image, actor and failing program as above; only the way in differs, since this call
    // does not go through conf.
    EXPECT_NE(0, loose.doMount(false, false));
    EXPECT_FALSE(guarded(mountPoint("loose")));
}

// ---- cleared when forgotten ----

TEST_F(GuardTest, AForgottenMountLeavesItsFolderWritable)
{
    const struct {
        const char *name;
        bool mounted;
        std::function<void(Conf &, const std::string &)> forget;
    } cases[] = {
        {"forget", false, [](Conf &c, const std::string &mp) { c.rmSection(mp); }},
        {"unmount and forget", true, [](Conf &c, const std::string &mp) { EXPECT_EQ(0, c.umountOne(mp.c_str())); }},
        {"automatic pass", false, [](Conf &c, const std::string &) { c.mountAll(true, MNT_TYPE_ALL); }},
        {"by type", false, [](Conf &c, const std::string &) { c.rmSectionsByType(MNT_TYPE_ISO); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With auto mount off, the automatic pass drops the section instead of mounting it, which
        // its case depends on.
        add(c.name, /*autoMount=*/false);
        // Without the mark set first, a folder that was never guarded would pass the last check.
        guard(mountPoint(c.name));
        if (c.mounted)
            markMounted(c.name);
        c.forget(conf, mountPoint(c.name));
        EXPECT_EQ(nullptr, conf.getSection(mountPoint(c.name)));
        EXPECT_FALSE(guarded(mountPoint(c.name)));
    }
}

TEST_F(GuardTest, ReplacingAStoredMountKeepsItsFolderGuarded)
{
    add("kept");
    guard(mountPoint("kept"));
    ISORecord changed;
    // Starting from the stored section keeps the mount point the same, so addSection() replaces
    // the entry instead of adding a second one.
    ASSERT_EQ(0, changed.init(conf.getSection(mountPoint("kept"))));
    ASSERT_EQ(0, changed.setAdvanceOpt("ro"));
    ASSERT_EQ(0, conf.addSection(&changed));
    EXPECT_STREQ("ro", conf.getSection(mountPoint("kept"))->getAttr("advance options"));
    EXPECT_TRUE(guarded(mountPoint("kept")));
}

// ---- the setting, and where the attribute cannot be had ----

TEST_F(GuardTest, WithTheSettingOffTheAttributeIsNeverTouched)
{
    ASSERT_EQ(0, conf.setGeneral("guard_empty_folder", "No"));
    mountSucceeds(false);
    add("was guarded");
    // Marked by hand, because with the setting off the library would not do it. The stub then has
    // to report "guarded": nothing cleared the mark before the mount.
    guard(mountPoint("was guarded"));
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
    ASSERT_FALSE(seenByMount().empty());
    for (const std::string &seen : seenByMount())
        EXPECT_EQ("guarded", seen);
    EXPECT_TRUE(guarded(mountPoint("was guarded")));

    // The other direction: a folder without the mark stays without it after a failed mount and
    // after an unmount.
    add("plain");
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
    EXPECT_FALSE(guarded(mountPoint("plain")));
    markMounted("plain");
    ASSERT_EQ(0, conf.umountKeepOne(mountPoint("plain").c_str()));
    EXPECT_FALSE(guarded(mountPoint("plain")));

    // Forgetting a mount normally clears the mark; here even that leaves it in place.
    conf.rmSection(mountPoint("was guarded"));
    EXPECT_TRUE(guarded(mountPoint("was guarded")));
}

TEST_F(GuardTest, WhereTheAttributeCannotBeHadMountsAndUnmountsGoOnAndTheLogSaysSoOnce)
{
    const struct {
        const char *store;
        const char *why;
    } cases[] = {
        {"unsupported", "its file system has no immutable attribute"},
        {"denied", "CAP_LINUX_IMMUTABLE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        // Both the memory of told faults and the captured log start afresh, so the count of one
        // holds for each case by itself.
        zelk::detail::forgetToldGuardFaults();
        log.clear();
        root.setSetting("immutable_attribute", c.store);
        add(c.store);
        mountSucceeds(true);
        ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
        EXPECT_STREQ("connected", conf.getSection(mountPoint(c.store))->getAttr("status"));
        // This unmount and the failed mount below are two occasions to guard the folder. Both meet
        // the same fault, yet the log may tell it once.
        ASSERT_EQ(0, conf.umountAll(MNT_TYPE_ISO));
        EXPECT_STREQ("disconnected", conf.getSection(mountPoint(c.store))->getAttr("status"));
        mountSucceeds(false);
        ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
        EXPECT_EQ(1u, faultsTold());
        EXPECT_TRUE(log.contains(c.why));
        conf.rmSectionsByType(MNT_TYPE_ISO);
    }
}

// ---- only the folder itself, empty, unmounted, below its share ----

TEST_F(GuardTest, AFolderThatHoldsAFileOrIsStillMountedIsLeftWritable)
{
    mountSucceeds(false);
    add("holds a file");
    // Written after add() made the folder and before the failed mount, the moment at which an
    // empty folder would be guarded.
    root.writeOutside(mountPoint("holds a file") + "/note.txt", "written while away");
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
    EXPECT_FALSE(guarded(mountPoint("holds a file")));

    // An unmount that leaves the mount in place: the folder is a mount's root still.
    root.stubProgram(kUmount);
    add("still mounted");
    markMounted("still mounted");
    EXPECT_EQ(0, conf.umountKeepOne(mountPoint("still mounted").c_str()));
    EXPECT_FALSE(guarded(mountPoint("still mounted")));
}

TEST_F(GuardTest, ASharedFolderItselfIsNeverGuarded)
{
    // The automatic pass leaves the shared-folder rule out, so it tries the share itself.
    mountSucceeds(false);
    // Built by hand because add() places its mount points below the share, while this one is the
    // share itself.
    auto *section = new Section;
    ASSERT_EQ(0, section->initSection(share.path.c_str()));
    ASSERT_EQ(0, section->setMountPoint(share.path.c_str()));
    for (const auto &[key, value] : {std::pair<const char *, const char *>{"type", "iso"},
                                     {"actor", "alice"}, {"advance options", ""}, {"auto mount", "yes"}})
        ASSERT_EQ(0, section->setAttr(key, value));
    ASSERT_EQ(0, section->setAttr("source", image.c_str()));
    ASSERT_EQ(0, conf.addSection(section));
    ASSERT_EQ(0, unlink(image.c_str()));   // the share is empty now, as a mount point must be
    ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ISO));
    EXPECT_FALSE(guarded(share.path));
    // Nor is it judged by the shared-folder rule, whose refusal the log would tell.
    EXPECT_FALSE(log.contains("Cannot remote/iso mount on a shared folder"));
}

TEST_F(GuardTest, ALinkInPlaceOfTheFolderIsNeverFollowed)
{
    const std::string target = mountPoint("elsewhere");
    root.makeDir(target);
    add("linked");
    markMounted("linked");
    // A user swaps the folder for a link while it is mounted (the stub unmount
    // leaves whatever is at the path).
    ASSERT_EQ(0, rmdir(mountPoint("linked").c_str()));
    // The mount exists only in the fake table, so the real folder could be removed and its path
    // now leads to the target.
    ASSERT_EQ(0, symlink(target.c_str(), mountPoint("linked").c_str()));
    EXPECT_EQ(0, conf.umountKeepOne(mountPoint("linked").c_str()));
    EXPECT_FALSE(guarded(target));

    // Now the clearing side: forgetting the mount must not reach through the link and take the
    // target's mark away.
    guard(target);
    conf.rmSection(mountPoint("linked"));
    EXPECT_TRUE(guarded(target));
}

} // namespace
} // namespace zelk::test
