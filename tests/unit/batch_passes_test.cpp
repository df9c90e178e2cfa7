// Conf's record factory, the batch passes over the configuration and the
// mount privileges, on stub mount programs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using Argv = std::vector<std::string>;

// These are the paths as the code under test names them. The stubs stand below the temporary root,
// so an expected argument vector starts with root.sys(kUmount) and not with the bare constant.
constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kLosetup[] = "/sbin/losetup";
constexpr const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";

// The notifier is started and not waited for: its log is complete once no
// child of ours is left.
void waitForChildren()
{
    // The wait is bounded: 500 turns of 10 ms, about five seconds, after which a child that hangs
    // becomes a failure and not an endless test.
    for (int i = 0; i < 500 && !childProcesses().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion leaves only this helper, not the test that called it, so a caller goes on
    // after the failure is recorded.
    ASSERT_TRUE(childProcesses().empty());
}

// Null and "" mean different things here. A null field leaves the key out of the section, while an
// empty name still gives the section a name, the share's path with a slash, but no "mount point"
// key.
struct MountSpec {
    std::string name;      /* folder below the share; "" for a section without "mount point" */
    const char *type;      /* null: no "type" key */
    bool autoMount;
    const char *actor;     /* null: no "actor" key */
    const char *status;    /* null: no "status" key */
};

// The cases share one in-memory Conf, one temporary root with stub programs, and a fake mount
// table. Stub logs and the table grow until a test clears them, so a test that loops over rows has
// to reset sections, mounts and invocations itself before it counts anything.
class BatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(0, chmod(share.path.c_str(), 0755));
        image = share.path + "/disc.iso";
        root.writeOutside(image, "image bytes");
        ASSERT_EQ(0, chmod(image.c_str(), 0644));
        // The three accounts carry the uid and gid of the running process, so file ownership
        // cannot tell them apart. What makes "admin" different is the group membership set below,
        // and that is the property the actor rules ask about.
        root.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.addUser("bob", getuid(), getgid(), "/srv/users/bob");
        root.setAdministrators({"admin"});
        root.setSetting("skip_mount_secure_option", "no");
        root.stubProgram(kMount);
        root.stubProgram(kUmount);
        StubOptions losetup;
        // Only a call with -f gets an answer, the name of a free loop device; other calls print
        // nothing.
        losetup.shell = "[ \"$1\" = -f ] && echo /dev/loop0";
        root.stubProgram(kLosetup, losetup);
        root.stubProgram(kNotifier);
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        // These cases give the stub programs' statuses by the order of their runs
        // and read the mount table's order: one section at a time. The passes
        // side by side are held to the same outcomes below (ParallelPass).
        ASSERT_EQ(0, conf.setGeneral("mount_parallelism", "1"));
    }

    std::string mountPoint(const std::string &name) const { return share.path + "/" + name; }

    // The configuration keeps the very object given to it, and the pointer returned is that same
    // object: tests change the section through it after it was added and read the status a pass
    // wrote. Nobody here deletes it, and it must not be used once a pass or rmSection has taken
    // the section away.
    Section *add(const MountSpec &wanted)
    {
        auto *section = new Section;
        std::string path = mountPoint(wanted.name);
        root.makeDir(path);
        EXPECT_EQ(0, section->initSection(path.c_str()));
        // With an empty name the section is stored without a key, which is how a test gets a
        // section that has no mount point, or one whose mount point it sets itself afterwards.
        if (!wanted.name.empty()) {
            EXPECT_EQ(0, section->setMountPoint(path.c_str()));
        }
        if (wanted.type) {
            EXPECT_EQ(0, section->setAttr("type", wanted.type));
        }
        // An absent type becomes "" so that the comparisons below are valid. Anything but the
        // exact "nfs" and "cifs" gets the image as its source, so "ISO" or "xfs" differs from a
        // good image section in its type alone.
        std::string type = wanted.type ? wanted.type : "";
        std::string source = type == "nfs" ? "192.0.2.7:/export" : type == "cifs" ? "//192.0.2.7/share" : image;
        EXPECT_EQ(0, section->setAttr("source", source.c_str()));
        if (type == "cifs") {
            // A CIFS record is made only from a password this appliance enciphered.
            char enciphered[1025];
            EXPECT_NE(nullptr, MOXICCryptSzEncrypt("secret", enciphered, sizeof(enciphered)));
            EXPECT_EQ(0, section->setAttr("password", enciphered));
            EXPECT_EQ(0, section->setAttr("account", "alice"));
            EXPECT_EQ(0, section->setAttr("charset", "utf8"));
        }
        if (wanted.actor) {
            EXPECT_EQ(0, section->setAttr("actor", wanted.actor));
        }
        EXPECT_EQ(0, section->setAttr("advance options", ""));
        EXPECT_EQ(0, section->setAttr("auto mount", wanted.autoMount ? "yes" : "no"));
        if (wanted.status) {
            EXPECT_EQ(0, section->setAttr("status", wanted.status));
        }
        EXPECT_EQ(0, conf.addSection(section));
        return section;
    }

    Section *addImage(const std::string &name, bool autoMount = true, const char *actor = "alice")
    {
        return add({name, "iso", autoMount, actor, nullptr});
    }

    // A CIFS mount whose stored password does not decipher here (another
    // appliance's key, or a key made anew).
    Section *addUndecipherable(const std::string &name, const char *actor, const char *status)
    {
        Section *section = add({name, "cifs", true, actor, status});
        // The section is first built complete, with a password that does decipher, and only then
        // spoiled. The password is therefore the single thing that can keep its record from being
        // made.
        EXPECT_EQ(0, section->setAttr("password", "not-enciphered"));
        return section;
    }

    void removeAllSections()
    {
        // The iterator is advanced before the removal sees its old value. Removing first and
        // stepping afterwards would step from an element that is no longer there.
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd();)
            conf.rmSection(it++);
    }

    // Mounted as its own source would be, the source add() stores for its type.
    void markMounted(const std::string &name, const char *fsType = "iso9660")
    {
        const std::string type = fsType;
        // The device has to fit the section's source, or the entry would count as somebody else's
        // mount on the same folder. For an image the link is indirect: the table names /dev/loop3,
        // and the backing_file entry written below leads from that device back to the image.
        const std::string device = type == "nfs"    ? "192.0.2.7:/export"
                                   : type == "cifs" ? "//192.0.2.7/share"
                                                    : "/dev/loop3";
        if (device == "/dev/loop3")
            root.writeFile("/sys/block/loop3/loop/backing_file", image + "\n");
        root.addMount(device, mountPoint(name), fsType);
    }

    std::vector<std::string> names() const
    {
        // Names come back in the order of the configuration, so comparing the whole vector checks
        // order and content together. Only a name below the share is shortened; one from elsewhere
        // stays whole and cannot be mistaken for a folder of the share.
        std::vector<std::string> out;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            std::string name = (*it)->getSecName();
            out.push_back(name.rfind(share.path + "/", 0) == 0 ? name.substr(share.path.size() + 1) : name);
        }
        return out;
    }

    const char *status(const std::string &name) const
    {
        // Three answers are possible: the stored text, null when the section has no "status" key,
        // and "(no section)" when a pass removed it. The last keeps a vanished section from
        // looking like one whose status was never set.
        Section *section = conf.getSection(mountPoint(name));
        return section ? section->getAttr("status") : "(no section)";
    }

    // The mount points that "/bin/mount" was run for, in order.
    std::vector<std::string> mountedPoints() const
    {
        // The mount point is the last argument of the mount program, and it is taken to lie below
        // the share. An image tried twice, as UDF and then as ISO 9660, appears twice in the
        // result.
        std::vector<std::string> out;
        for (const Invocation &run : root.invocations(kMount))
            out.push_back(run.argv.back().substr(share.path.size() + 1));
        return out;
    }

    /* The stub unmount leaves the fake table as it was; this one takes the
     * entries away as a real unmount would. */
    void unmountEmptiesTheTable()
    {
        StubOptions umount;
        // The whole table is emptied, whatever the unmount was asked for, so this suits tests with
        // a single mount. A remount needs it: a mount still found in the table counts as connected
        // and no mount program would run.
        umount.shell = "printf '' >" + root.sys("/proc/mounts");
        root.stubProgram(kUmount, umount);
    }

    /* "busy", mounted with an unmount program that fails, and "odd", of a type no
     * record class has: two sections no unmount can take away. */
    void addUnmountableSections()
    {
        StubOptions failing;
        // The last status of a list goes on for the runs after it, so a list of one makes the
        // program fail however often it is run.
        failing.statuses = {1};
        root.stubProgram(kUmount, failing);
        add({"busy", "iso", true, "alice", "connected"});
        markMounted("busy");
        add({"odd", "ISO", true, "alice", "connected"});
    }

    // The pass does not wait for the notifier, so counting right after the pass could miss it. The
    // children are waited for first, then the stub's log, and only then are the runs counted. The
    // number covers what ran since the last clearInvocations, not just the latest pass.
    size_t notices()
    {
        waitForChildren();
        EXPECT_TRUE(root.waitForStubRuns(kNotifier));
        return root.invocations(kNotifier).size();
    }

    // The root stands first because members are destroyed in reverse order: the configuration and
    // the log capture are gone before the temporary tree is taken down.
    TempRoot root;
    LogCapture log;
    Share share;
    std::string image;
    Conf conf;
};

// ---- createRecord ----

TEST_F(BatchTest, FactoryBuildsTheClassOfTheType)
{
    // The type has to match exactly. "ISO" and "nfs4" look close to known types, yet they give no
    // record, just as an absent type does.
    struct Case {
        const char *type;
        const char *want;  /* null: no record */
    } cases[] = {
        {"iso", "iso"}, {"nfs", "nfs"}, {"cifs", "cifs"}, {"ISO", nullptr}, {"nfs4", nullptr}, {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "(absent)");
        Section *section = add({std::string("f-") + (c.type ? c.type : "none"), c.type, true, "alice", nullptr});
        // The caller owns the record the factory makes, hence the unique_ptr. It is made from the
        // section's type alone at this point; the section's values are read by the init call
        // further down.
        std::unique_ptr<Record> record(Conf::createRecord(section));
        if (c.want == nullptr) {
            EXPECT_EQ(nullptr, record);
            continue;
        }
        ASSERT_NE(nullptr, record);
        // The three lines together demand exactly one class. For "nfs" the first and third compare
        // false with a failed cast, and only the second compares true with a cast that succeeds.
        EXPECT_EQ(std::string("iso") == c.want, dynamic_cast<ISORecord *>(record.get()) != nullptr);
        EXPECT_EQ(std::string("nfs") == c.want, dynamic_cast<NFSRecord *>(record.get()) != nullptr);
        EXPECT_EQ(std::string("cifs") == c.want, dynamic_cast<CIFSRecord *>(record.get()) != nullptr);
        ASSERT_EQ(0, record->init(section));
        EXPECT_EQ(Section::type2mntType(c.type), record->getType());
    }
    EXPECT_EQ(nullptr, Conf::createRecord(nullptr));
}

// ---- addSection(const Record*) ----

TEST_F(BatchTest, StoringARecordReplacesItsMountAndMovesItLast)
{
    // Two sections are needed to see the order: storing a record for "a" again removes the old "a"
    // and appends the new one, so "a, b" becomes "b, a".
    addImage("a");
    addImage("b");
    root.makeDir(mountPoint("a"));
    ISORecord record;
    ASSERT_EQ(0, record.init());
    ASSERT_EQ(0, record.setMountPoint(mountPoint("a").c_str()));
    ASSERT_EQ(0, record.setSource("/tmp/other.iso"));
    ASSERT_EQ(0, record.setActor("bob"));
    ASSERT_EQ(0, conf.addSection(&record));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names());
    Section *stored = conf.getSection(mountPoint("a"));
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ("/tmp/other.iso", stored->getAttr("source"));
    EXPECT_STREQ("bob", stored->getAttr("actor"));
    EXPECT_STREQ("iso", stored->getAttr("type"));
    // The configuration keeps a copy of the record's section. The record here lives on the stack
    // and dies with the test, so a shared section would leave the configuration with a dangling
    // pointer.
    EXPECT_NE(record.getSection(), stored);

    // Storing the same record once more replaces its own earlier copy, and as "a" is already last
    // the order stays as it is.
    ASSERT_EQ(0, conf.addSection(&record));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names());
}

TEST_F(BatchTest, RecordWithoutMountPointIsRefusedAndChangesNothing)
{
    addImage("a");
    ISORecord record;
    ASSERT_EQ(0, record.init());
    ASSERT_EQ(0, record.setSource(image.c_str()));
    // The error state is wiped first, so the code read afterwards must have been set by the
    // refused call and not by an earlier step.
    MOXICErrSetEx(0, "", 0);
    EXPECT_EQ(-1, conf.addSection(&record));
    EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    // The cast picks the overload for records; a bare nullptr would fit the one for sections as
    // well and would not compile.
    EXPECT_EQ(-1, conf.addSection(static_cast<const Record *>(nullptr)));
    EXPECT_EQ(std::vector<std::string>{"a"}, names());
}

// ---- addAndMount ----

class AddAndMount : public BatchTest {
protected:
    /* A new image mount on "new", as a caller has it once its input is judged. */
    std::unique_ptr<ISORecord> newRecord()
    {
        // The folder has to exist and the fields have to be set before checkInput, which judges
        // the record as a whole. The record is not yet part of the configuration: addAndMount
        // stores its own copy, and the caller keeps this one.
        root.makeDir(mountPoint("new"));
        auto record = std::make_unique<ISORecord>();
        EXPECT_EQ(0, record->init());
        EXPECT_EQ(0, record->setSource(image.c_str()));
        EXPECT_EQ(0, record->setMountPoint(mountPoint("new").c_str()));
        EXPECT_EQ(0, record->setActor("alice"));
        EXPECT_EQ(0, record->setAdvanceOpt(""));
        EXPECT_EQ(0, record->setAutoMnt(1));
        EXPECT_EQ(0, record->checkInput(false));
        return record;
    }

    /* The "status" the file at path holds for "new"; "(none)" when it holds no such mount. */
    std::string statusInFile(const std::string &path) const
    {
        // The file is read into a configuration of its own, so the answer shows what was saved and
        // not what the fixture's conf holds in memory. The texts in parentheses keep an unreadable
        // file, a missing mount and a missing status apart when a check fails.
        Conf saved;
        if (saved.init(path.c_str()) != 0)
            return "(unreadable)";
        Section *section = saved.getSection(mountPoint("new"));
        if (section == nullptr)
            return "(none)";
        return section->getAttr("status") ? section->getAttr("status") : "(no status)";
    }

    std::vector<int> seen;   /* what the hook was shown */
    // The hook writes into "seen" through the fixture, so a test that calls addAndMount several
    // times has to clear the vector in between. It receives the mount's result, where 0 means
    // mounted.
    Conf::MountHook hook = [this](int mounted) { seen.push_back(mounted); };
};

TEST_F(AddAndMount, TheMountIsSavedAsFailedBeforeAnyProgramRunsThenWithItsOutcome)
{
    // What the file held while the mount program ran.
    const std::string during = root.sys("/during.conf");
    StubOptions mount;
    // The copy is made by the mount program itself before it does anything else, so it shows the
    // file as it stood between the two saves. "fail" there and "connected" at the end prove the
    // order: if the process died during the mount, the file would already name the mount as
    // failed.
    mount.shellFirst = "cp " + root.confPath() + " " + during;
    root.stubProgram(kMount, mount);
    std::unique_ptr<ISORecord> record = newRecord();
    EXPECT_EQ(ADD_MOUNTED, conf.addAndMount(record.get(), root.confPath().c_str(), hook));
    EXPECT_EQ(std::vector<int>{0}, seen);
    EXPECT_EQ("fail", statusInFile(during));
    EXPECT_EQ("connected", statusInFile(root.confPath()));
    Conf saved;
    ASSERT_EQ(0, saved.init(root.confPath().c_str()));
    ASSERT_NE(nullptr, saved.getSection(mountPoint("new")));
    EXPECT_NE(nullptr, saved.getSection(mountPoint("new"))->getAttr("date"));
    EXPECT_STREQ("yes", saved.getSection(mountPoint("new"))->getAttr("auto mount"));
}

TEST_F(AddAndMount, EachFailingStepLeavesTheFileAsTheOutcomeSays)
{
    enum Step { ConfiguredAlready, FirstSaveFails, MountFails, SecondSaveFails };
    // The counts follow from where the steps stop. A record refused, or a first save that fails,
    // runs nothing. A failing image mount takes two runs, UDF and then ISO 9660. When the second
    // save fails, the mount has succeeded with one run and is taken down again with one unmount,
    // and the file keeps the "fail" of the first save.
    struct Case {
        const char *name;
        Step step;
        _add_outcome_ want;
        size_t mountRuns;
        size_t umountRuns;       /* a mount taken down again */
        const char *fileStatus;  /* what the file at the path given holds for "new" */
    } cases[] = {
        {"configured already", ConfiguredAlready, ADD_NOT_STORED, 0, 0, "connected"},
        {"the save before the mount fails", FirstSaveFails, ADD_NOT_SAVED, 0, 0, "(none)"},
        {"the mount fails", MountFails, ADD_MOUNT_FAILED, 2, 0, "fail"},
        {"the save after the mount fails", SecondSaveFails, ADD_OUTCOME_NOT_SAVED, 1, 1, "fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearMounts();
        seen.clear();
        StubOptions mount;
        // The file gets a folder of its own, apart from the usual configuration, so that a row can
        // take the folder away without harming the rest of the root.
        std::string path = root.sys("/saved/mount.conf");
        std::string fileAfter = path;
        root.writeFile("/saved/mount.conf", "");
        if (c.step == ConfiguredAlready) {
            // The folder is already configured for bob and saved as "connected". The new record
            // must be refused without touching that section, which is why bob is looked for again
            // after the call.
            add({"new", "iso", false, "bob", "connected"});
            ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
        }
        // Only the path given to addAndMount changes. fileAfter still names the empty file written
        // above, and that is why this row expects "(none)" there.
        if (c.step == FirstSaveFails)
            path = root.sys("/no such folder/mount.conf");
        if (c.step == MountFails)
            mount.statuses = {32};
        if (c.step == SecondSaveFails) {
            // The folder of the file goes away while the mount runs.
            mount.shell = "mv " + root.sys("/saved") + " " + root.sys("/saved.away") + " && touch " + root.sys("/saved");
            fileAfter = root.sys("/saved.away/mount.conf");
        }
        root.stubProgram(kMount, mount);
        root.clearInvocations(kMount);
        root.clearInvocations(kUmount);
        std::unique_ptr<ISORecord> record = newRecord();
        zelkClearError();
        EXPECT_EQ(c.want, conf.addAndMount(record.get(), path.c_str(), hook));
        EXPECT_EQ(c.mountRuns, root.invocations(kMount).size());
        EXPECT_EQ(c.umountRuns, root.invocations(kUmount).size());
        EXPECT_EQ(c.fileStatus, statusInFile(fileAfter));
        if (c.step == ConfiguredAlready) {
            EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
            EXPECT_STREQ("bob", conf.getSection(mountPoint("new"))->getAttr("actor"));
        }
        if (c.step == FirstSaveFails || c.step == SecondSaveFails) {
            EXPECT_NE(ERR_NONE, zelkLastError());   // the save's, not hidden by the steps after it
        }
        // After a failed first save the mount must leave memory too; otherwise a later save of the
        // same configuration would store a mount the caller was told does not exist.
        if (c.step == FirstSaveFails) {
            EXPECT_EQ(nullptr, conf.getSection(mountPoint("new")));
        }
        // The hook sees every mount that ran, and only those.
        EXPECT_EQ(c.mountRuns == 0 ? 0u : 1u, seen.size());
        if (c.step == MountFails && !seen.empty()) {
            EXPECT_NE(0, seen[0]);
        }
        // Both names are cleared, since a row may have left a folder, or a plain file and a moved
        // folder. The next row starts by writing /saved/mount.conf and needs the name free.
        removeTree(root.sys("/saved"));
        removeTree(root.sys("/saved.away"));
    }
    EXPECT_EQ(ADD_NOT_STORED, conf.addAndMount(nullptr, root.confPath().c_str()));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
}

// ---- mountAll ----

TEST_F(BatchTest, MountAllMountsEverySectionOfTheTypeAndCopiesTheStatus)
{
    // The automatic mark plays no part in a plain pass: "i2" is not marked and is mounted all the
    // same. The NFS section is of another type and keeps the status it came with.
    addImage("i1");
    addImage("i2", /*autoMount=*/false);
    add({"n1", "nfs", false, "alice", "connected"});
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ISO));
    EXPECT_EQ((std::vector<std::string>{"i1", "i2"}), mountedPoints());
    EXPECT_STREQ("connected", status("i1"));
    EXPECT_STREQ("connected", status("i2"));
    EXPECT_STREQ("connected", status("n1"));
    // Only the status travels back: the record's other attributes stay with it.
    EXPECT_EQ(nullptr, conf.getSection(mountPoint("i1"))->getAttr("date"));
    EXPECT_EQ((std::vector<std::string>{"i1", "i2", "n1"}), names());
    EXPECT_EQ(0u, notices());
}

TEST_F(BatchTest, AutomaticPassDropsUnmarkedUnmountedSectionsOfEveryType)
{
    // The automatic rule is wider than the type asked for. "manual", "nfs-manual" and "odd-manual"
    // are neither marked nor mounted, and they go although the pass is for images only.
    // "manual-mounted" stays because the table shows it mounted, and "nfs-auto" stays because of
    // its mark, but it is of another type and so is not tried.
    addImage("auto");
    addImage("manual-mounted", /*autoMount=*/false);
    markMounted("manual-mounted");
    addImage("manual", /*autoMount=*/false);
    add({"nfs-manual", "nfs", false, "alice", nullptr});
    add({"odd-manual", "Iso", false, "alice", nullptr});
    add({"nfs-auto", "nfs", true, "alice", "disconnected"});
    ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ISO));
    EXPECT_EQ((std::vector<std::string>{"auto", "manual-mounted", "nfs-auto"}), names());
    // The mounted one is found mounted: connected, and nothing run for it.
    EXPECT_EQ(std::vector<std::string>{"auto"}, mountedPoints());
    EXPECT_STREQ("connected", status("auto"));
    EXPECT_STREQ("connected", status("manual-mounted"));
    EXPECT_STREQ("disconnected", status("nfs-auto"));
    EXPECT_EQ(0u, notices());
}

TEST_F(BatchTest, AutomaticPassLeavesTheSharedFolderRuleOut)
{
    // An empty share's own folder as mount point: refused unless the rule is left out.
    Share bare = root.makeShare();
    // The section is added without a mount point and then given the share's own folder, a place
    // add() cannot express. The configuration holds this same object, so the pass sees the change.
    Section *section = add({"", "iso", true, "alice", nullptr});
    ASSERT_EQ(0, section->setMountPoint(bare.path.c_str()));
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ALL));
    EXPECT_TRUE(root.invocations(kMount).empty());
    EXPECT_STREQ("fail", section->getAttr("status"));
    EXPECT_EQ(1u, notices());

    // The first pass has sent its notice. Clearing the log makes the count of 0 below speak for
    // the automatic pass alone.
    root.clearInvocations(kNotifier);
    ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ALL));
    EXPECT_EQ(1u, root.invocations(kMount).size());
    EXPECT_STREQ("connected", section->getAttr("status"));
    EXPECT_EQ(0u, notices());
}

TEST_F(BatchTest, UnrecognisedTypeIsRemovedAndCountsAsAFailure)
{
    // The two sections without a usable type stand between two good images, so the walk has to
    // remove neighbours and still reach "i2". Two removals count as failures, yet one notice goes
    // out for the pass.
    addImage("i1");
    add({"odd", "ISO", true, "alice", "connected"});
    add({"none", nullptr, true, "alice", nullptr});
    addImage("i2");
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ALL));
    EXPECT_EQ((std::vector<std::string>{"i1", "i2"}), names());
    EXPECT_EQ((std::vector<std::string>{"i1", "i2"}), mountedPoints());
    EXPECT_EQ(1u, notices());
}

TEST_F(BatchTest, OneNoticePerPassWithItsArgumentVector)
{
    StubOptions failing;
    failing.statuses = {32};
    root.stubProgram(kMount, failing);
    // Four images with two tries each give the eight runs expected below, while the number of
    // notices stays at one.
    for (int i = 0; i < 4; ++i)
        addImage("f" + std::to_string(i));
    ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ALL));
    // Each image is tried as UDF, then as ISO 9660.
    EXPECT_EQ(8u, root.invocations(kMount).size());
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ("fail", status("f" + std::to_string(i)));
    ASSERT_EQ(1u, notices());
    EXPECT_EQ((Argv{root.sys(kNotifier), "-c", "ZELK.QDX.App.Pellora3.Instance", "@administrators",
                    "pellora_notify_automount_failed"}),
              root.invocations(kNotifier)[0].argv);
}

TEST_F(BatchTest, AFailedSectionWithoutMountPointIsNotLostForTheNotice)
{
    // Without a mount point there is no key by which a failure could be listed. The notice must
    // still go out, so the pass cannot rely on a list of keys alone to know that something failed.
    add({"", "iso", true, "alice", nullptr});
    ASSERT_EQ(nullptr, (*conf.getSectionBegin())->getKey());
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_ALL));
    EXPECT_EQ(1u, notices());
}

TEST_F(BatchTest, NoticeThatCannotStartChangesNothing)
{
    // With its program gone the notifier cannot start. The pass must still return 0 and keep its
    // results: "odd" removed and "i1" connected.
    root.removeFile(kNotifier);
    add({"odd", "ISO", true, "alice", nullptr});
    addImage("i1");
    EXPECT_EQ(0, conf.mountAll(false, MNT_TYPE_ALL));
    EXPECT_EQ(std::vector<std::string>{"i1"}, names());
    EXPECT_STREQ("connected", status("i1"));
    waitForChildren();
}

TEST_F(BatchTest, NothingSelectedSendsNoNotice)
{
    addImage("i1");
    add({"n1", "nfs", false, "alice", nullptr});
    // No section is of the type asked for, so nothing is tried, removed or announced. The empty
    // configuration below shows the same for a walk with no sections.
    ASSERT_EQ(0, conf.mountAll(false, MNT_TYPE_CIFS));
    EXPECT_TRUE(mountedPoints().empty());
    EXPECT_EQ((std::vector<std::string>{"i1", "n1"}), names());
    EXPECT_EQ(0u, notices());

    Conf empty;
    ASSERT_EQ(0, empty.init(root.sys("/none.conf").c_str()));
    EXPECT_EQ(0, empty.mountAll(true, MNT_TYPE_ALL));
    EXPECT_EQ(0u, notices());
}

TEST_F(BatchTest, RemovalsWhileWalkingKeepTheRestInOrder)
{
    // Every other section goes; the walk must step past each removal.
    std::vector<std::string> kept;
    // By the remainder of i, sections 0, 3, 6 and 9 have a bad type, 1, 4, 7 and 10 are unmarked,
    // and 2, 5, 8 and 11 are kept. Two neighbours are thus removed before each survivor, for two
    // different reasons, and w2, w5, w8, w11 must remain in that order. The eight removals bring a
    // single notice, because of the bad types.
    for (int i = 0; i < 12; ++i) {
        std::string name = "w" + std::to_string(i);
        if (i % 3 == 0) {
            add({name, "bad", true, "alice", nullptr});
        } else if (i % 3 == 1) {
            addImage(name, /*autoMount=*/false);
        } else {
            addImage(name);
            kept.push_back(name);
        }
    }
    ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ALL));
    EXPECT_EQ(kept, names());
    EXPECT_EQ(kept, mountedPoints());
    EXPECT_EQ(1u, notices());
}

TEST_F(BatchTest, OnlyAZeroMountResultIsASuccess)
{
    // The remote back-ends answer 1 for a mount program's 22 (options refused):
    // the status is "fail", and the pass must notify.
    struct Case {
        const char *type;
        const char *program;
        int exitStatus;
        const char *status;
        size_t notices;
    } cases[] = {
        {"cifs", "/usr/sbin/mount.cifs", 22, "fail", 1},
        {"nfs", "/usr/sbin/mount.nfs", 22, "fail", 1},
        {"cifs", "/usr/sbin/mount.cifs", 32, "fail", 1},
        {"cifs", "/usr/sbin/mount.cifs", 0, "connected", 0},
        {"nfs", "/usr/sbin/mount.nfs", 0, "connected", 0},
    };
    // The rows reuse one mount point, so sections, table and notice log are reset each time. Exit
    // status 22 is the interesting one: the record answers it with 1, and a pass that looked only
    // for a negative result would take it as a success and stay silent.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " exits " + std::to_string(c.exitStatus));
        removeAllSections();
        // The previous case's mount is another source on the same folder.
        root.clearMounts();
        root.clearInvocations(kNotifier);
        StubOptions program;
        program.statuses = {c.exitStatus};
        root.stubProgram(c.program, program);
        add({"remote", c.type, true, "admin", "disconnected"});
        ASSERT_EQ(0, conf.mountAll(true, MNT_TYPE_ALL));
        EXPECT_FALSE(root.invocations(c.program).empty());
        EXPECT_STREQ(c.status, status("remote"));
        EXPECT_EQ(c.notices, notices());
    }
}

// ---- umountAll ----

TEST_F(BatchTest, UmountAllUnmountsTheTypeAndCopiesEveryStatus)
{
    // The sections cover the ways a status can move. The mounted one becomes "disconnected", the
    // one that was never mounted and has no status becomes "fail", and "disconnected" stays. A
    // single unmount run shows that nothing is started for a section the table does not list.
    addImage("mounted");
    markMounted("mounted");
    add({"unmounted", "iso", true, "alice", nullptr});
    add({"kept", "iso", true, "alice", "disconnected"});
    add({"nfs", "nfs", true, "alice", "connected"});
    markMounted("nfs", "nfs");
    add({"odd", "xfs", true, "alice", nullptr});
    ASSERT_EQ(0, conf.umountAll(MNT_TYPE_ISO));
    EXPECT_EQ((Argv{root.sys(kUmount), "-R", mountPoint("mounted")}), root.invocations(kUmount).at(0).argv);
    EXPECT_EQ(1u, root.invocations(kUmount).size());
    EXPECT_STREQ("disconnected", status("mounted"));
    EXPECT_STREQ("fail", status("unmounted"));
    EXPECT_STREQ("disconnected", status("kept"));
    EXPECT_STREQ("connected", status("nfs"));
    EXPECT_EQ((std::vector<std::string>{"mounted", "unmounted", "kept", "nfs", "odd"}), names());

    // In the first call "odd" was outside the type asked for and survived. The call for all types
    // takes it in, finds no record class for it and removes it.
    ASSERT_EQ(0, conf.umountAll(MNT_TYPE_ALL));
    EXPECT_EQ((std::vector<std::string>{"mounted", "unmounted", "kept", "nfs"}), names());
}

// ---- umountAllAtShutdown ----

// What the shutdown's pass does when the unmount program cannot take a mount
// away, and what the plain pass does then: one row per way the program ends.
TEST_F(BatchTest, UmountAllAtShutdownDetachesWhatItsProgramLeaves)
{
    // The lazy unmount (-l) takes the mount out of the table, as the kernel would.
    const std::string detachEmpties = "case \" $* \" in *\" -l \"*) printf '' >" + root.sys("/proc/mounts") + ";; esac";
    // Take {32, 0} at shutdown: the first run fails with 32, the second is the lazy one, takes the
    // entry out of the table, and the status is "disconnected" after two runs. With the plain pass
    // the same list stops after one run and leaves "connected". In the row with {32, 32} nothing
    // empties the table, so the mount is still there and the status says so.
    struct Case {
        const char *name;
        bool atShutdown;
        std::vector<int> statuses;   /* of the unmount program's runs */
        bool programHangs;           /* the first run outlives program_timeout */
        bool detachEmpties;          /* a run with -l takes the mount away */
        size_t runs;
        const char *status;
    } cases[] = {
        {"unmounted by its program", true, {0}, false, true, 1, "disconnected"},
        {"busy folder: the program fails, the lazy unmount takes it", true, {32, 0}, false, true, 2, "disconnected"},
        {"a server that does not answer: the program is stopped", true, {0}, true, true, 2, "disconnected"},
        {"the lazy unmount fails too: still mounted", true, {32, 32}, false, false, 2, "connected"},
        {"the plain pass leaves a busy mount as it is", false, {32, 0}, false, true, 1, "connected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearMounts();
        // The hanging run sleeps for 30 seconds against a limit of one, so it is stopped by the
        // limit and not by its own end. The other rows get 120 seconds, so a slow machine does not
        // turn them into timeouts.
        root.setSetting("program_timeout", c.programHangs ? "1" : "120");
        StubOptions umount;
        umount.statuses = c.statuses;
        umount.shell = c.detachEmpties ? detachEmpties : "";
        // The arguments are padded with blanks so that -l matches only as a word of its own. A run
        // with it goes straight through, and only the ordinary unmount sleeps.
        if (c.programHangs)
            umount.shellFirst = "case \" $* \" in *\" -l \"*) ;; *) exec sleep 30;; esac";
        root.stubProgram(kUmount, umount);
        root.clearInvocations(kUmount);
        add({"disc", "iso", true, "alice", "connected"});
        markMounted("disc");
        ASSERT_EQ(0, c.atShutdown ? conf.umountAllAtShutdown(MNT_TYPE_ALL) : conf.umountAll(MNT_TYPE_ALL));
        std::vector<Invocation> runs = root.invocations(kUmount);
        ASSERT_EQ(c.runs, runs.size());
        if (c.runs == 2) {
            // No file-system helper (-i): umount.nfs would talk to the server that does not answer.
            EXPECT_EQ((Argv{root.sys(kUmount), "-i", "-l", mountPoint("disc")}), runs.at(1).argv);
        }
        EXPECT_STREQ(c.status, status("disc"));
        EXPECT_EQ(std::vector<std::string>{"disc"}, names());
    }
}

TEST_F(BatchTest, UmountAllAtShutdownRunsNothingForWhatIsNotMounted)
{
    // Neither section is in the table. No program runs, not even the lazy unmount, and the stored
    // statuses stay as they were, "fail" included.
    add({"kept", "iso", true, "alice", "disconnected"});
    add({"nfs", "nfs", true, "alice", "fail"});
    ASSERT_EQ(0, conf.umountAllAtShutdown(MNT_TYPE_ALL));
    EXPECT_TRUE(root.invocations(kUmount).empty());
    EXPECT_STREQ("disconnected", status("kept"));
    EXPECT_STREQ("fail", status("nfs"));
}

// ---- umountOne ----

TEST_F(BatchTest, UmountOneUnmountsAndForgets)
{
    // "a" is in the mount table and "b" is not. Both are forgotten, but the count of unmount runs
    // stays at one after the second call.
    addImage("a");
    markMounted("a");
    addImage("b");
    EXPECT_EQ(0, conf.umountOne(mountPoint("a").c_str()));
    EXPECT_EQ(std::vector<std::string>{"b"}, names());
    EXPECT_EQ(1u, root.invocations(kUmount).size());
    // Not mounted at all: forgotten without running anything.
    EXPECT_EQ(0, conf.umountOne(mountPoint("b").c_str()));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(1u, root.invocations(kUmount).size());
}

TEST_F(BatchTest, UmountOneFailuresKeepTheSection)
{
    addUnmountableSections();
    struct Case {
        const char *name;
        const char *mountPoint;
    } cases[] = {
        {"unmount fails", "busy"},
        {"unrecognised type", "odd"},
        {"no such mount point", "none"},
        {"trailing slash", "busy/"},
    };
    // The failing calls run one after another on the same two sections, which works only because a
    // failure changes nothing. "busy/" shows that the mount point is compared as text, with no
    // trimming of a trailing slash.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, conf.umountOne(mountPoint(c.mountPoint).c_str()));
        EXPECT_EQ((std::vector<std::string>{"busy", "odd"}), names());
        EXPECT_STREQ("connected", status("busy"));
    }
    EXPECT_EQ(-1, conf.umountOne(nullptr));
}

TEST_F(BatchTest, UmountOneForgetsTheSectionItUnmounted)
{
    // A hand-edited file may name a section otherwise than its mount point.
    Section *section = add({"named", "iso", true, "alice", nullptr});
    ASSERT_EQ(0, section->setAttr("mount point", mountPoint("real").c_str()));
    add({"real-twin", "iso", true, "alice", nullptr});
    EXPECT_EQ(0, conf.umountOne(mountPoint("real").c_str()));
    EXPECT_EQ(std::vector<std::string>{"real-twin"}, names());
}

// ---- umountKeepOne ----

TEST_F(BatchTest, UmountKeepOneUnmountsAndKeepsTheSectionWithItsStatus)
{
    addImage("a");
    markMounted("a");
    // With the entry gone, the mount has really ended from the configuration's point of view. The
    // difference from umountOne is that the section survives with its new status, ready to be
    // mounted again.
    unmountEmptiesTheTable();
    EXPECT_EQ(0, conf.umountKeepOne(mountPoint("a").c_str()));
    EXPECT_EQ(std::vector<std::string>{"a"}, names());
    EXPECT_EQ(1u, root.invocations(kUmount).size());
    EXPECT_STREQ("disconnected", status("a"));
}

TEST_F(BatchTest, UmountKeepOneFailuresSayWhatWasLeft)
{
    addUnmountableSections();
    struct Case {
        const char *name;
        const char *mountPoint;
    } cases[] = {
        {"unrecognised type", "odd"},
        {"no such mount point", "none"},
        {"unmount fails: still mounted, still connected", "busy"},
    };
    // The result is -1 in each row, and both sections remain with their place in the order. A
    // failed unmount also leaves "connected" standing, since the mount is still there.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, conf.umountKeepOne(mountPoint(c.mountPoint).c_str()));
        EXPECT_EQ((std::vector<std::string>{"busy", "odd"}), names());
        EXPECT_STREQ("connected", status("busy"));
    }
    EXPECT_EQ(-1, conf.umountKeepOne(nullptr));
}

// ---- remountOne ----

TEST_F(BatchTest, RemountUnmountsThenMountsAndCopiesTheStatus)
{
    // The stored status disagrees with the table on purpose: it says "fail" for a mount that is
    // there. The "connected" at the end must therefore have been written by the remount.
    add({"a", "iso", true, "alice", "fail"});
    markMounted("a");
    unmountEmptiesTheTable();
    EXPECT_EQ(0, conf.remountOne(mountPoint("a").c_str()));
    EXPECT_EQ(1u, root.invocations(kUmount).size());
    EXPECT_EQ(std::vector<std::string>{"a"}, mountedPoints());
    EXPECT_STREQ("connected", status("a"));
}

TEST_F(BatchTest, RemountWhoseMountFailsAfterTheUnmountSaysFail)
{
    add({"a", "iso", true, "alice", "connected"});
    markMounted("a");
    unmountEmptiesTheTable();
    StubOptions failing;
    // The unmount has succeeded by the time the mount fails, so the old "connected" would now be
    // untrue. This is the case where a failed remount must change the status, unlike a failure
    // before the unmount.
    failing.statuses = {32};
    root.stubProgram(kMount, failing);
    EXPECT_EQ(-1, conf.remountOne(mountPoint("a").c_str()));
    EXPECT_STREQ("fail", status("a"));
}

TEST_F(BatchTest, RemountWhoseMountProgramRefusesTheOptionsFails)
{
    // The mount program's 22 becomes a positive result inside the record. remountOne has to turn
    // it into -1, because a caller that checks for a negative value would otherwise read it as
    // done. The single run of each program shows that nothing is tried twice.
    add({"a", "nfs", true, "admin", "connected"});
    markMounted("a", "nfs");
    unmountEmptiesTheTable();
    StubOptions refusing;
    refusing.statuses = {22};
    root.stubProgram("/usr/sbin/mount.nfs", refusing);
    EXPECT_EQ(-1, conf.remountOne(mountPoint("a").c_str()));
    EXPECT_EQ(1u, root.invocations(kUmount).size());
    EXPECT_EQ(1u, root.invocations("/usr/sbin/mount.nfs").size());
    EXPECT_STREQ("fail", status("a"));
}

TEST_F(BatchTest, RemountAndVolumeMountKeepTheSharedFolderRule)
{
    // A shared folder's own folder as mount point: the boot pass leaves the
    // rule out (AutomaticPassLeavesTheSharedFolderRuleOut); these two do not.
    struct Case {
        // The lambdas capture nothing, so they convert to plain function pointers and one table
        // can hold calls of different methods. The results differ by design: remountOne answers
        // for its one mount with -1, while the volume walk returns 0 and reports the refusal
        // through the section's status.
        const char *name;
        int (*run)(Conf &, const std::string &);
        int result;
    } cases[] = {
        {"remountOne", [](Conf &c, const std::string &mp) { return c.remountOne(mp.c_str()); }, -1},
        {"mountUmountOnVolume", [](Conf &c, const std::string &) { return c.mountUmountOnVolume("/tmp", true); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        Share bare = root.makeShare();
        Section *section = add({"", "iso", true, "alice", "connected"});
        ASSERT_EQ(0, section->setMountPoint(bare.path.c_str()));
        EXPECT_EQ(c.result, c.run(conf, bare.path));
        EXPECT_TRUE(root.invocations(kMount).empty());
        EXPECT_STREQ("fail", section->getAttr("status"));
        EXPECT_TRUE(log.contains("Cannot remote/iso mount on a shared folder"));
    }
}

TEST_F(BatchTest, RemountFailuresBeforeTheUnmountKeepTheStatus)
{
    addUnmountableSections();
    // Each of the three stops before any mount: the unmount fails, the type has no record, or the
    // section does not exist. No mount program may run, as the old mount could still be in place.
    for (const char *name : {"busy", "odd", "none"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(-1, conf.remountOne(mountPoint(name).c_str()));
    }
    EXPECT_STREQ("connected", status("busy"));
    EXPECT_STREQ("connected", status("odd"));
    EXPECT_TRUE(mountedPoints().empty());
    EXPECT_EQ(-1, conf.remountOne(nullptr));
}

// ---- which sections a pass takes ----

TEST_F(BatchTest, PassRulesSayWhatEachPassTakes)
{
    // The sections are chosen so that the rules disagree: marked or not, mounted or not,
    // administrator, ordinary user or no actor, and one type no class knows. The order in which
    // they are added must stay the order of the table below, because the boot pass at the end is
    // compared with it by index.
    addImage("auto-iso");
    addImage("manual-iso", /*autoMount=*/false, "admin");
    add({"manual-nfs-mounted", "nfs", false, "alice", nullptr});
    markMounted("manual-nfs-mounted", "nfs");
    add({"odd", "xfs", true, "alice", nullptr});
    add({"cifs-nobody", "cifs", false, nullptr, nullptr});
    // Read "manual-nfs-mounted" as an example. It is unmarked but in the table, so the boot pass
    // neither forgets it nor leaves it out. It is no image, so the plain image pass skips it. It
    // is remote and belongs to alice, so the remote unmount and the remote actor rule both take
    // it.
    struct Case {
        const char *name;
        bool forgotten;             /* isForgottenByAutoPass */
        bool bootAll;               /* isInMountPass(s, true, ALL) */
        bool plainIso;              /* isInMountPass(s, false, ISO) */
        bool umountRemote;          /* isInUmountPass(s, REMOTE) */
        bool actorIso, actorRemote; /* isUnmountedByActor(s, ISO / REMOTE) */
    } cases[] = {
        {"auto-iso", false, true, true, false, true, false},
        {"manual-iso", true, false, true, false, false, false},
        {"manual-nfs-mounted", false, true, false, true, false, true},
        {"odd", false, true, false, false, false, false},
        {"cifs-nobody", true, false, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Section &section = *conf.getSection(mountPoint(c.name));
        EXPECT_EQ(c.forgotten, Conf::isForgottenByAutoPass(section));
        EXPECT_EQ(c.bootAll, Conf::isInMountPass(section, true, MNT_TYPE_ALL));
        EXPECT_EQ(c.plainIso, Conf::isInMountPass(section, false, MNT_TYPE_ISO));
        EXPECT_EQ(c.umountRemote, Conf::isInUmountPass(section, MNT_TYPE_REMOTE));
        EXPECT_EQ(c.actorIso, Conf::isUnmountedByActor(section, MNT_TYPE_ISO));
        EXPECT_EQ(c.actorRemote, Conf::isUnmountedByActor(section, MNT_TYPE_REMOTE));
        // The volume is compared as exact text with the one the mount point lies on, so "/tmp/"
        // does not match "/tmp". Null matches nothing, and neither does a section without a mount
        // point, as the bare one below shows.
        EXPECT_TRUE(Conf::isOnVolume(section, "/tmp"));
        EXPECT_FALSE(Conf::isOnVolume(section, "/tmp/"));
        EXPECT_FALSE(Conf::isOnVolume(section, nullptr));
    }
    Section bare;
    ASSERT_EQ(0, bare.initSection("bare"));
    EXPECT_FALSE(Conf::isOnVolume(bare, "/tmp"));
    EXPECT_TRUE(Conf::isAdministrator("admin"));
    // An ordinary user, a name that is not in the user database, an empty name and null are all
    // answered with false, so a section without an actor is handled like one of an ordinary user.
    for (const char *user : {"alice", "ghost", "", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(Conf::isAdministrator(user)) << (user ? user : "(null)");

    // The privilege change lists by the same rule, kind by kind, in file order.
    std::vector<std::string> listed{"stale"};
    // With both kinds closed, images come before remote mounts and the order of the configuration
    // holds within a kind. "manual-iso" is missing because admin owns it, and "odd" because it is
    // of neither kind.
    ASSERT_EQ(0, conf.mountsUnmountedBy("everyone", ZELKMNT_PRIVILEGE{false, false}, &listed));
    EXPECT_EQ((std::vector<std::string>{mountPoint("auto-iso"), mountPoint("manual-nfs-mounted"),
                                        mountPoint("cifs-nobody")}),
              listed);
    ASSERT_EQ(0, conf.mountsUnmountedBy("everyone", ZELKMNT_PRIVILEGE{true, true}, &listed));
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(-1, conf.mountsUnmountedBy("alice", ZELKMNT_PRIVILEGE{false, false}, &listed));
    EXPECT_EQ(-1, conf.mountsUnmountedBy("everyone", ZELKMNT_PRIVILEGE{false, false}, nullptr));

    // The boot pass forgets and tries exactly what the rules say.
    std::vector<std::pair<std::string, _pass_outcome_>> seen;
    // The hook sees each section the pass decides about, those it forgets included, so five
    // sections must give five calls. It copies the key, since a forgotten section does not outlive
    // the pass.
    MountPass pass(true, MNT_TYPE_ALL, [&](const Section &section, _pass_outcome_ outcome) {
        seen.emplace_back(section.getKey() ? section.getKey() : "", outcome);
    });
    ASSERT_EQ(0, pass.round(conf));
    ASSERT_EQ(std::size(cases), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(mountPoint(cases[i].name), seen[i].first);
        EXPECT_EQ(cases[i].forgotten, seen[i].second == PASS_FORGOTTEN);
    }
    // Index 0 is "auto-iso" and index 3 is "odd". The unrecognised type is what makes finish()
    // answer false and send the notice; the two sections forgotten by the automatic rule are no
    // failures.
    EXPECT_EQ(PASS_MOUNTED, seen[0].second);
    EXPECT_EQ(PASS_UNRECOGNISED, seen[3].second);
    EXPECT_EQ((std::vector<std::string>{"auto-iso", "manual-nfs-mounted"}), names());
    EXPECT_FALSE(pass.finish());
    EXPECT_EQ(1u, notices());
}

// ---- MountPass: rounds, the retry list and the one notice ----

TEST_F(BatchTest, MountPassRunUntilRetriesUnderTheLockAndTheCallersGate)
{
    addImage("healthy");
    addImage("flaky");
    // runUntil reads the configuration from its file, not from the fixture's conf, so the sections
    // have to be saved first.
    ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
    // The healthy one mounts with the first run; the flaky one fails its two
    // tries (UDF, then ISO 9660) in the first round and mounts in the second.
    root.stubProgram(kMount, StubOptions{{0, 32, 32, 0}});
    std::vector<std::string> seen;
    // The text joins the folder and the outcome's number, as in "healthy:0" for mounted and
    // "flaky:1" for failed. The vector then shows in one comparison that the second round tried
    // only the flaky image.
    MountPass pass(true, MNT_TYPE_ALL, [&](const Section &section, _pass_outcome_ outcome) {
        seen.push_back(std::string(section.getKey()).substr(share.path.size() + 1) + ":" + std::to_string(outcome));
    });
    // The gate is entered before each round's lock and left after its save,
    // and the configuration lock is free between rounds.
    int entered = 0, left = 0;
    bool lockFreeInGate = true;
    MountPass::Schedule schedule;
    schedule.retrySeconds = 30;
    schedule.lockWaitSeconds = 1;
    // The probe asks for the lock without waiting and gives it back when the gate returns, so the
    // round can take it right after. If the previous round still held the lock, or this one had
    // taken it before the gate, the probe would fail and the flag would stay false.
    schedule.enterRound = [&](double waitSeconds) {
        EXPECT_GT(waitSeconds, 0);
        ConfLock probe;
        lockFreeInGate = lockFreeInGate && probe.acquire(0, nullptr) == ConfLock::LOCK_HELD;
        return ++entered > 0;
    };
    schedule.leaveRound = [&] { ++left; };
    // The text is filled beforehand, so the check for "" proves that a run that ended well clears
    // it.
    std::string why = "stale";
    EXPECT_EQ(MountPass::RUN_ENDED, pass.runUntil(schedule, &why));
    EXPECT_EQ("", why);
    EXPECT_EQ((std::vector<std::string>{"healthy:0", "flaky:1", "flaky:0"}), seen);
    EXPECT_EQ(2, entered);
    EXPECT_EQ(2, left);
    EXPECT_TRUE(lockFreeInGate) << "a round held the configuration lock before its gate";
    EXPECT_TRUE(pass.retryList().empty());
    Conf saved;
    ASSERT_EQ(0, saved.init(root.confPath().c_str()));
    EXPECT_STREQ("connected", saved.getSection(mountPoint("flaky"))->getAttr("status")) << "each round is saved";
    EXPECT_TRUE(pass.finish());
    EXPECT_EQ(0u, notices());
}

TEST_F(BatchTest, MountPassRunUntilEndsAtTheDeadlineOrWhenTheConfigurationIsBusy)
{
    addImage("flaky");
    ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
    root.stubProgram(kMount, StubOptions{{32}});

    // No seconds to retry in: one round, and the failure stays on the list.
    MountPass once(true, MNT_TYPE_ALL);
    MountPass::Schedule schedule;
    schedule.lockWaitSeconds = 1;
    EXPECT_EQ(MountPass::RUN_ENDED, once.runUntil(schedule, nullptr));
    EXPECT_EQ(std::vector<std::string>{mountPoint("flaky")}, once.retryList());
    EXPECT_EQ(2u, root.invocations(kMount).size());

    // The lock held elsewhere for the whole wait: busy, nothing tried.
    root.clearInvocations(kMount);
    {
        // The block limits how long the lock is held: it is released before the next part of the
        // test. A wait of 0.1 seconds keeps the busy case short, and the reason text must not be
        // empty.
        ConfLock held;
        ASSERT_EQ(ConfLock::LOCK_HELD, held.acquire(0, nullptr));
        MountPass busy(true, MNT_TYPE_ALL);
        schedule.lockWaitSeconds = 0.1;
        std::string why;
        EXPECT_EQ(MountPass::RUN_BUSY, busy.runUntil(schedule, &why));
        EXPECT_FALSE(why.empty());
    }
    // A gate that stays shut is busy the same way.
    MountPass shut(true, MNT_TYPE_ALL);
    // The gate refuses, so the run ends before the lock or a mount is tried. The result is the
    // same as for a lock that is held elsewhere, and a caller needs to handle only one kind of
    // busy.
    schedule.enterRound = [](double) { return false; };
    std::string why;
    EXPECT_EQ(MountPass::RUN_BUSY, shut.runUntil(schedule, &why));
    EXPECT_TRUE(root.invocations(kMount).empty()) << "a busy pass tried a mount";

    // A configuration that cannot be read (a folder where the file should be): failed, saying which.
    schedule.enterRound = nullptr;
    // A folder in the file's place exists but cannot be read as a configuration, unlike a missing
    // file, which other tests load as an empty one. The gate is removed first, or the run would
    // end as busy before it got to the file.
    schedule.confPath = root.sys("/usr/zelk/etc/a-folder.conf");
    root.makeDir(schedule.confPath);
    MountPass unreadable(true, MNT_TYPE_ALL);
    EXPECT_EQ(MountPass::RUN_FAILED, unreadable.runUntil(schedule, &why));
    EXPECT_EQ("cannot read " + schedule.confPath, why);
    EXPECT_TRUE(root.invocations(kMount).empty());
}


/* Every round's outcomes reach the caller once the round is saved: what the
 * automatic rule forgot, what failed and why, and what a later round mounted. */
TEST_F(BatchTest, MountPassRunUntilHandsOverEachSavedRoundsOutcomes)
{
    addImage("flaky");
    addImage("manual", /*autoMount=*/false);
    ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
    // Both tries of the first round fail (UDF, then ISO 9660); the second round mounts.
    StubOptions failing{{32, 32, 0}};
    // The message goes to the error output on each run of the stub. It appears in the reason of
    // the failed round only, so the mounted outcome in the second round must come with an empty
    // reason.
    failing.shell = "echo 'no medium found' >&2";
    root.stubProgram(kMount, failing);
    std::vector<std::vector<std::string>> rounds;
    MountPass pass(true, MNT_TYPE_ALL);
    MountPass::Schedule schedule;
    schedule.retrySeconds = 30;
    schedule.lockWaitSeconds = 1;
    // The callback loads the stored file again, and the forgotten section must be missing from it
    // already. This is the order a caller depends on: once it is told of an outcome, the file
    // agrees. The text built below joins folder, outcome number, status and reason.
    schedule.onRoundSaved = [&](const std::vector<PassOutcome> &round) {
        // Told after the save: the stored file says what the round did.
        Conf saved;
        EXPECT_EQ(0, saved.init(root.confPath().c_str()));
        EXPECT_EQ(nullptr, saved.getSection(mountPoint("manual")));
        rounds.emplace_back();
        for (const PassOutcome &seen : round)
            rounds.back().push_back(seen.mountPoint.substr(share.path.size() + 1) + ":" +
                                    std::to_string(seen.outcome) + ":" + zelkStatusText(seen.status) + ":" +
                                    seen.why);
    };
    ASSERT_EQ(MountPass::RUN_ENDED, pass.runUntil(schedule, nullptr));
    // The first round reports two outcomes, the flaky image with its reason and the forgotten
    // section with none; the second reports one. Together that makes the three that outcomes()
    // must still hold after the run.
    const std::vector<std::vector<std::string>> expected = {
        {"flaky:1:fail:mount exited with status 32: no medium found", "manual:2:fail:"},
        {"flaky:0:connected:"},
    };
    EXPECT_EQ(expected, rounds);
    ASSERT_EQ(3u, pass.outcomes().size()) << "every round's outcomes are kept";
    EXPECT_EQ(PASS_MOUNTED, pass.outcomes().back().outcome);
    EXPECT_TRUE(pass.finish());
}

TEST_F(BatchTest, MountPassRetriesOnlyItsListAndNotifiesOnceAtTheEnd)
{
    // In the first row the statuses are used up as two, two and one: both tries fail in rounds one
    // and two, and the UDF try succeeds in round three, so the outcomes are failed, failed,
    // mounted. In the last row the image recovers, but the CIFS mount that cannot be deciphered
    // still makes the pass end with a notice.
    struct Case {
        const char *name;
        std::vector<int> mountStatuses;   /* "/bin/mount", run by run: UDF then ISO 9660 per try */
        bool undecipherable;              /* plus a CIFS mount no retry helps */
        std::vector<_pass_outcome_> flaky;   /* the flaky image's outcome, round by round */
        bool allMounted;
        size_t notices;
    } cases[] = {
        {"mounts in the third round", {32, 32, 32, 32, 0}, false, {PASS_FAILED, PASS_FAILED, PASS_MOUNTED}, true, 0},
        {"still failing at the end", {32}, false, {PASS_FAILED, PASS_FAILED, PASS_FAILED}, false, 1},
        {"retried well, but one no retry helps", {32, 32, 0}, true, {PASS_FAILED, PASS_MOUNTED}, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearMounts();
        root.clearInvocations(kNotifier);
        addImage("healthy");
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
        // The healthy one mounts with the first run; the flaky one follows the table.
        StubOptions mount;
        mount.statuses = {0};
        // The healthy image stands first in the configuration and takes the leading 0. Without it
        // the flaky image's statuses would shift by one run.
        mount.statuses.insert(mount.statuses.end(), c.mountStatuses.begin(), c.mountStatuses.end());
        root.stubProgram(kMount, mount);
        addImage("flaky");
        if (c.undecipherable)
            addUndecipherable("cifs", "admin", "connected");
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));

        std::vector<_pass_outcome_> flaky;
        std::vector<std::string> others;
        MountPass pass(true, MNT_TYPE_ALL, [&](const Section &section, _pass_outcome_ outcome) {
            std::string key = section.getKey();
            if (key == mountPoint("flaky"))
                flaky.push_back(outcome);
            else
                others.push_back(key.substr(share.path.size() + 1) + ":" + std::to_string(outcome));
        });
        // Each round loads the configuration anew and saves it, as a caller that
        // lets go of the file between rounds does.
        for (size_t round = 0; round < 3; ++round) {
            // Nothing of the configuration survives from one round to the next except through the
            // file. What the pass carries over is its own state: the retry list, and whether
            // something failed for good.
            Conf loaded;
            ASSERT_EQ(0, loaded.init(root.confPath().c_str()));
            // This section would be forgotten by the automatic rule in a first round. It must
            // still be in the file at the end, so the rule is applied once and not again in the
            // retries. Each row reaches this point, as each needs at least two rounds.
            if (round == 1) {
                // Added meanwhile, neither automatic nor mounted: a retry round leaves it alone.
                auto *manual = new Section;
                ASSERT_EQ(0, manual->initSection(mountPoint("manual").c_str()));
                ASSERT_EQ(0, manual->setMountPoint(mountPoint("manual").c_str()));
                ASSERT_EQ(0, manual->setAttr("type", "iso"));
                ASSERT_EQ(0, loaded.addSection(manual));
            }
            ASSERT_EQ(0, pass.round(loaded));
            ASSERT_EQ(0, loaded.dumpToFile(root.confPath().c_str()));
            if (pass.retryList().empty())
                break;
            EXPECT_EQ(std::vector<std::string>{mountPoint("flaky")}, pass.retryList());
        }
        EXPECT_EQ(c.flaky, flaky);
        // The healthy image and the undecipherable mount may appear once each, from the first
        // round. A second entry would mean that a later round had tried more than its list.
        std::vector<std::string> expectedOthers{"healthy:0"};
        if (c.undecipherable)
            expectedOthers.push_back("cifs:4");
        EXPECT_EQ(expectedOthers, others) << "only the retry list is tried again";
        EXPECT_EQ(0u, notices()) << "no notice before the end";
        EXPECT_EQ(c.allMounted, pass.finish());
        EXPECT_EQ(c.notices, notices());
        // finish() may be called again and gives the same answer without a second notice. After it
        // the pass is closed, and a further round is refused with -1.
        EXPECT_EQ(c.allMounted, pass.finish());
        EXPECT_EQ(c.notices, notices()) << "one notice per pass";
        EXPECT_EQ(-1, pass.round(conf));

        Conf last;
        ASSERT_EQ(0, last.init(root.confPath().c_str()));
        ASSERT_NE(nullptr, last.getSection(mountPoint("manual")));
        EXPECT_STREQ(c.flaky.back() == PASS_MOUNTED ? "connected" : "fail",
                     last.getSection(mountPoint("flaky"))->getAttr("status"));
    }
}

// ---- the image limit over a pass ----

// The mount directories of the fake table that are folders of stored image sections.
size_t tableEntriesOn(const std::string &table, const std::vector<std::string> &folders)
{
    size_t entries = 0;
    std::istringstream lines(table);
    std::string device, dir, rest;
    // A line is read as device, folder and the remainder. The count is by line, so two mounts on
    // the same folder count as two, as long as the folder is in the list.
    while (lines >> device >> dir && std::getline(lines, rest))
        entries += std::count(folders.begin(), folders.end(), dir);
    return entries;
}

TEST_F(BatchTest, ImageLimitReachedInThePassStopsTheNextImageAndTheCountFollowsTheTable)
{
    // The limit is 16, and the rows differ in who uses it up: 3 mounted before leave room for 13,
    // and one mounted by somebody else during the pass leaves 15. In the last two rows the first
    // mount program changes the table while the pass is under way, so a count taken only once at
    // the start would allow one image too many.
    struct Case {
        const char *name;
        int mountedBefore;         /* of the pass's images, in the table before the pass */
        bool elsewhereMeanwhile;   /* the first mount program also mounts a stored image the pass does not take */
        bool storedMeanwhile;      /* ... or stores and mounts a new image section */
        size_t programRuns;        /* images the pass mounts itself */
    } cases[] = {
        {"none mounted before", 0, false, false, 16},
        {"three mounted before", 3, false, false, 13},
        {"one mounted elsewhere meanwhile", 0, true, false, 15},
        {"one stored and mounted meanwhile", 0, false, true, 15},
    };
    // Twenty images are more than the limit in each row, so there are always some left to be
    // refused.
    const int images = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearMounts();
        std::vector<std::string> folders;
        for (int i = 0; i < images; ++i) {
            std::string name = "image" + std::to_string(i);
            addImage(name);
            folders.push_back(mountPoint(name));
            if (i < c.mountedBefore)
                markMounted(name);
        }
        // Mounts on folders that no stored image section names do not count.
        root.addMount("/dev/loop40", mountPoint("unstored"), "udf");
        addImage("elsewhere");
        folders.push_back(mountPoint("elsewhere"));
        // "elsewhere" is saved and then dropped from memory. The file still stores it as an image
        // section, so its mount counts, but the pass walks the memory and does not mount it
        // itself.
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
        ASSERT_EQ(0, conf.rmSection(mountPoint("elsewhere")));

        StubOptions mount;
        std::string table = root.sys("/proc/mounts");
        if (c.elsewhereMeanwhile)
            mount.shell = "[ $n -eq 0 ] && echo '/dev/loop41 " + mountPoint("elsewhere") + " udf ro 0 0' >>" + table;
        if (c.storedMeanwhile) {
            std::string late = mountPoint("late");
            root.makeDir(late);
            folders.push_back(late);
            // The stub does two things in its first run only: it appends a new image section to
            // the configuration file and puts its mount into the table. The image counts although
            // the pass never had it in memory, so the count has to look at the stored sections
            // again while the pass is running.
            mount.shell = "[ $n -eq 0 ] && { printf '[%s]\\nmount point = %s\\ntype = iso\\nsource = %s\\nactor = alice\\n' " +
                          late + " " + late + " " + image + " >>" + root.confPath() + "; echo '/dev/loop42 " + late +
                          " udf ro 0 0' >>" + table + "; }";
        }
        root.stubProgram(kMount, mount);

        std::vector<std::string> outcomes;
        MountPass pass(false, MNT_TYPE_ALL, [&](const Section &section, _pass_outcome_ outcome) {
            outcomes.push_back(std::to_string(outcome) + " " + section.getAttr("status"));
        });
        ASSERT_EQ(0, pass.round(conf));

        // With three mounted before and 13 runs, 16 entries are connected and the remaining four
        // read "fail_reach_limit". With one mounted elsewhere, 15 are connected and five are
        // refused.
        size_t connected = c.mountedBefore + c.programRuns;
        std::vector<std::string> expected(connected, std::to_string(PASS_MOUNTED) + " connected");
        expected.resize(images, std::to_string(PASS_FAILED) + " fail_reach_limit");
        EXPECT_EQ(expected, outcomes);
        EXPECT_EQ(c.programRuns, root.invocations(kMount).size()) << "no program runs past the limit";
        size_t shown = tableEntriesOn(root.readFile("/proc/mounts"), folders);
        EXPECT_EQ(16u, shown);
        // A fresh record does the counting by itself and must arrive at the number read from the
        // table, with the mount on the unstored folder left out.
        ISORecord counter;
        ASSERT_EQ(0, counter.init());
        EXPECT_EQ(static_cast<int>(shown), counter.getCurrTypeCount());
        root.clearInvocations(kMount);
    }
}

// ---- umountByActor ----

TEST_F(BatchTest, UmountByActorForgetsNonAdministratorsMountsOfTheType)
{
    // The remote kind covers NFS and CIFS, so the image stays although alice owns it. A missing
    // actor and an unknown user count as not being an administrator, and of the remote mounts only
    // the one admin owns is kept.
    addImage("iso-alice");
    add({"nfs-alice", "nfs", true, "alice", nullptr});
    add({"nfs-admin", "nfs", true, "admin", nullptr});
    add({"cifs-bob", "cifs", true, "bob", nullptr});
    add({"cifs-nobody", "cifs", true, nullptr, nullptr});
    add({"cifs-unknown", "cifs", true, "ghost", nullptr});
    EXPECT_EQ(0, conf.umountByActor(MNT_TYPE_REMOTE, "everyone"));
    EXPECT_EQ((std::vector<std::string>{"iso-alice", "nfs-admin"}), names());
}

TEST_F(BatchTest, UmountByActorSelectsByType)
{
    struct Case {
        _mount_type_ type;
        std::vector<std::string> left;
    } cases[] = {
        {MNT_TYPE_ISO, {"nfs", "cifs", "odd", "iso-admin"}},
        {MNT_TYPE_NFS, {"iso", "cifs", "odd", "iso-admin"}},
        {MNT_TYPE_ALL, {"odd", "iso-admin"}},
        {MNT_TYPE_UNKNOWN, {"iso", "nfs", "cifs", "odd", "iso-admin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd();)
            conf.rmSection(it++);
        addImage("iso");
        add({"nfs", "nfs", true, "alice", nullptr});
        add({"cifs", "cifs", true, "alice", nullptr});
        add({"odd", "xfs", true, "alice", nullptr});
        addImage("iso-admin", true, "admin");
        // Asking for all types, or for the unknown type, also takes in "odd", which has no record
        // to unmount with. The result is then -1 and "odd" stays, though with all types the mounts
        // that can be unmounted are still forgotten.
        int want = c.type == MNT_TYPE_ALL || c.type == MNT_TYPE_UNKNOWN ? -1 : 0;  // "odd" cannot be unmounted
        EXPECT_EQ(want, conf.umountByActor(c.type, "everyone"));
        EXPECT_EQ(c.left, names());
    }
}

TEST_F(BatchTest, UmountByActorAcceptsOnlyEveryone)
{
    addImage("iso-alice");
    // The name is compared exactly, so a capital letter or a trailing blank is enough for a
    // refusal, and a refused call leaves the sections alone.
    for (const char *who : {"Everyone", "everyone ", "alice", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(who ? who : "(null)");
        EXPECT_EQ(-1, conf.umountByActor(MNT_TYPE_ALL, who));
        EXPECT_EQ(std::vector<std::string>{"iso-alice"}, names());
    }
}

TEST_F(BatchTest, UmountByActorGoesOnAfterAFailure)
{
    StubOptions umount;
    // The first unmount fails and the second succeeds. The walk has to go on to "second" and
    // forget it, yet still return -1 for "first", which stays configured.
    umount.statuses = {1, 0};
    root.stubProgram(kUmount, umount);
    addImage("first");
    markMounted("first");
    addImage("second");
    root.addMount("/dev/loop4", mountPoint("second"), "udf");
    EXPECT_EQ(-1, conf.umountByActor(MNT_TYPE_ISO, "everyone"));
    EXPECT_EQ(std::vector<std::string>{"first"}, names());
}

TEST_F(BatchTest, UmountByActorKeepsOnlyWhenTheCheckAnswersOne)
{
    // An administrator whose membership cannot be read is not kept.
    struct Case {
        const char *name;
        void (*breakGroups)(TempRoot &);
        std::vector<std::string> left;
    } cases[] = {
        {"group database readable", [](TempRoot &) {}, {"admin-nfs"}},
        {"group database missing", [](TempRoot &r) { r.removeFile("/etc/group"); }, {}},
        {"group database is a folder", [](TempRoot &r) {
             r.removeFile("/etc/group");
             r.makeDir(r.sys("/etc/group"));
         }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The group file is written anew for each row, because the row before may have removed it.
        // It has to happen before breakGroups, which spoils it again.
        root.setAdministrators({"admin"});
        removeAllSections();
        add({"admin-nfs", "nfs", true, "admin", nullptr});
        add({"alice-nfs", "nfs", true, "alice", nullptr});
        c.breakGroups(root);
        EXPECT_EQ(0, conf.umountByActor(MNT_TYPE_NFS, "everyone"));
        EXPECT_EQ(c.left, names());
        // rmdir removes only an empty folder. It clears the one the last row made and does nothing
        // to the regular file of the first.
        rmdir(root.sys("/etc/group").c_str());
    }
}

// ---- a CIFS mount whose stored password no longer deciphers ----

TEST_F(BatchTest, UnmountingPassesNeedNoPassword)
{
    const std::string cifsUmount = root.sys(kUmount);
    // Five ways lead to an unmount, and each has to manage with a password that does not decipher.
    // They differ in what becomes of the section: passes over a type or a volume keep it as
    // "disconnected", while the calls that forget a mount remove it.
    struct Case {
        const char *name;
        int (*run)(Conf &, const std::string &);
        int result;
        bool kept;   /* the section stays configured, "disconnected" */
    } cases[] = {
        {"umountAll", [](Conf &c, const std::string &) { return c.umountAll(MNT_TYPE_CIFS); }, 0, true},
        {"umountOne", [](Conf &c, const std::string &mp) { return c.umountOne(mp.c_str()); }, 0, false},
        {"umountByActor", [](Conf &c, const std::string &) { return c.umountByActor(MNT_TYPE_REMOTE, "everyone"); },
         0, false},
        {"mountUmountOnVolume", [](Conf &c, const std::string &) { return c.mountUmountOnVolume("/tmp", false); }, 0,
         true},
        {"setPrivilege",
         [](Conf &c, const std::string &) { return c.setPrivilege("everyone", ZELKMNT_PRIVILEGE{true, false}); }, 0,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearMounts();
        root.clearInvocations(kUmount);
        addUndecipherable("cifs", "alice", "connected");
        markMounted("cifs", "cifs");
        EXPECT_EQ(c.result, c.run(conf, mountPoint("cifs")));
        ASSERT_EQ(1u, root.invocations(kUmount).size());
        // A CIFS mount is taken down with force and lazily, unlike an image, whose unmount carries
        // only -R.
        EXPECT_EQ((Argv{cifsUmount, "-fk", "-R", "-l", mountPoint("cifs")}), root.invocations(kUmount)[0].argv);
        if (c.kept) {
            EXPECT_EQ(std::vector<std::string>{"cifs"}, names());
            EXPECT_STREQ("disconnected", status("cifs"));
        } else {
            EXPECT_TRUE(names().empty());
        }
    }
    // The last row closed the remote kind, and the privilege is stored inverted: not allowed for
    // users means "yes" for administrators only.
    EXPECT_STREQ("yes", conf.getGeneral("remote admin only", nullptr));
}

TEST_F(BatchTest, MountingPassesNeedThePasswordAndLeaveTheStatus)
{
    struct Case {
        const char *name;
        int (*run)(Conf &, const std::string &);
        int result;
        size_t notices;
    } cases[] = {
        {"mountAll", [](Conf &c, const std::string &) { return c.mountAll(false, MNT_TYPE_ALL); }, 0, 1},
        {"automatic mountAll", [](Conf &c, const std::string &) { return c.mountAll(true, MNT_TYPE_CIFS); }, 0, 1},
        {"remountOne", [](Conf &c, const std::string &mp) { return c.remountOne(mp.c_str()); }, -1, 0},
        {"mountUmountOnVolume", [](Conf &c, const std::string &) { return c.mountUmountOnVolume("/tmp", true); }, 0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeAllSections();
        root.clearInvocations(kNotifier);
        // Both statuses are tried because one alone could not show that nothing was written. A
        // pass that always stored "disconnected" would get past the second value but not the
        // first.
        for (const char *stored : {"connected", "disconnected"}) {
            SCOPED_TRACE(stored);
            removeAllSections();
            addUndecipherable("cifs", "admin", stored);
            root.clearInvocations(kNotifier);
            EXPECT_EQ(c.result, c.run(conf, mountPoint("cifs")));
            EXPECT_EQ(std::vector<std::string>{"cifs"}, names());
            EXPECT_STREQ(stored, status("cifs"));
            EXPECT_EQ(c.notices, notices());
        }
    }
    EXPECT_TRUE(root.invocations("/usr/sbin/mount.cifs").empty());
    EXPECT_TRUE(root.invocations(kUmount).empty());
}

// ---- mountUmountOnVolume ----

class VolumeTest : public BatchTest {
protected:
    // The base set-up has to come first, as it makes the root, the accounts and the configuration.
    // The second share is then registered as a volume of its own, so the tests have sections on
    // two volumes, "/tmp" and other.path.
    void SetUp() override
    {
        BatchTest::SetUp();
        other = root.makeShare();
        ASSERT_EQ(0, chmod(other.path.c_str(), 0755));
        root.setVolume(other.path, 1);
    }

    Section *addOnOther(const std::string &name, const char *status)
    {
        // The helper mirrors add() for the second volume. The automatic mark is left out, since
        // the volume walk goes by the volume and not by the mark.
        auto *section = new Section;
        std::string path = other.path + "/" + name;
        root.makeDir(path);
        EXPECT_EQ(0, section->initSection(path.c_str()));
        EXPECT_EQ(0, section->setMountPoint(path.c_str()));
        EXPECT_EQ(0, section->setAttr("type", "iso"));
        EXPECT_EQ(0, section->setAttr("source", image.c_str()));
        EXPECT_EQ(0, section->setAttr("actor", "alice"));
        EXPECT_EQ(0, section->setAttr("advance options", ""));
        if (status) {
            EXPECT_EQ(0, section->setAttr("status", status));
        }
        EXPECT_EQ(0, conf.addSection(section));
        return section;
    }

    Share other;
};

/* A volume is what the registry names, exactly; the walk refuses anything else and touches nothing. */
TEST_F(VolumeTest, OnlyARegisteredVolumeIsAVolume)
{
    struct Case {
        const char *volume;
        int result;
        unsigned int code;
        const char *detail;
    };
    // The table keeps bare pointers into these two strings, so they have to live as long as the
    // table does.
    const std::string nested = other.path;
    const std::string inside = mountPoint("here");
    // A path that is no volume but could be one is "not found", while a relative, empty or null
    // one is a bad parameter. A folder inside a volume is refused as well: the name has to be the
    // volume's own path and not something below it.
    const Case cases[] = {
        {"/tmp", 0, ERR_NONE, ""},
        {nested.c_str(), 0, ERR_NONE, ""},
        {"/vol9", -1, ERR_NOT_FOUND, "no such volume"},
        {inside.c_str(), -1, ERR_NOT_FOUND, "no such volume"},
        {"/", -1, ERR_NOT_FOUND, "no such volume"},
        {"tmp", -1, ERR_BAD_PARAMETER, "a volume is an absolute path, for example /vol1"},
        {"", -1, ERR_BAD_PARAMETER, "a volume is an absolute path, for example /vol1"},
        {nullptr, -1, ERR_BAD_PARAMETER, "a volume is an absolute path, for example /vol1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume ? c.volume : "null");
        zelkClearError();
        EXPECT_EQ(c.result, zelkCheckVolume(c.volume));
        if (c.result != 0) {
            EXPECT_EQ(c.code, zelkLastError());
            EXPECT_STREQ(c.detail, zelkLastErrorDetail());
        }
    }

    // A walk over no volume would have rewritten the status of every mount.
    addImage("here");
    // The two sections carry different statuses, none and "connected", so that a rewrite of either
    // kind would show. The refused walk must leave both.
    addOnOther("there", "connected");
    EXPECT_EQ(-1, conf.mountUmountOnVolume("/vol9", true));
    EXPECT_EQ(ERR_NOT_FOUND, zelkLastError());
    EXPECT_EQ(nullptr, conf.getSection(mountPoint("here"))->getAttr("status"));
    EXPECT_STREQ("connected", conf.getSection(other.path + "/there")->getAttr("status"));
    EXPECT_TRUE(root.invocations(kMount).empty());
}

TEST_F(VolumeTest, MountsTheVolumesSectionsAndRewritesTheOthersStatus)
{
    // Only "here" lies on "/tmp" and is mounted. The two others are not tried, but their status is
    // gone over: a missing one becomes "fail", and "disconnected" stays.
    addImage("here");
    Section *away = addOnOther("away", nullptr);
    Section *awayKept = addOnOther("away-kept", "disconnected");
    ASSERT_EQ(0, conf.mountUmountOnVolume("/tmp", true));
    EXPECT_EQ(std::vector<std::string>{"here"}, mountedPoints());
    EXPECT_STREQ("connected", status("here"));
    EXPECT_STREQ("fail", away->getAttr("status"));
    EXPECT_STREQ("disconnected", awayKept->getAttr("status"));
    EXPECT_NE(nullptr, conf.getSection(mountPoint("here")));
}

TEST_F(VolumeTest, UnmountsTheVolumesSections)
{
    // Now the walk is for the other volume. "away" is unmounted with one run, while "here" is only
    // passed over and gets "fail" for its missing status, even though the table lists it.
    Section *away = addOnOther("away", "connected");
    root.addMount("/dev/loop5", other.path + "/away", "udf");
    addImage("here");
    markMounted("here");
    ASSERT_EQ(0, conf.mountUmountOnVolume(other.path.c_str(), false));
    ASSERT_EQ(1u, root.invocations(kUmount).size());
    EXPECT_EQ((Argv{root.sys(kUmount), "-R", other.path + "/away"}), root.invocations(kUmount)[0].argv);
    EXPECT_STREQ("disconnected", away->getAttr("status"));
    EXPECT_STREQ("fail", status("here"));
}

TEST_F(VolumeTest, SectionsWithoutRecordOrVolumeAreSkippedWithTheirStatus)
{
    // Next to them, a section on another volume has its status rewritten ("fail").
    Section *away = addOnOther("away", nullptr);
    Section *noRecord = addUndecipherable("cifs", "admin", nullptr);
    ASSERT_EQ(nullptr, noRecord->getAttr("status"));
    // The mount point of this section lies in a folder that does not exist, so no volume can be
    // found for it. It must be skipped without a status in both directions.
    auto *noVolume = new Section;
    ASSERT_EQ(0, noVolume->initSection("/zm-no-volume/x"));
    ASSERT_EQ(0, noVolume->setMountPoint("/zm-no-volume/x"));
    for (const auto &[key, value] : std::vector<std::pair<const char *, std::string>>{
             {"type", "iso"}, {"source", image}, {"actor", "alice"}, {"advance options", ""}})
        ASSERT_EQ(0, noVolume->setAttr(key, value.c_str()));
    conf.addSection(noVolume);
    // Mounting has to come first. The unmounting walk gives the undecipherable section the status
    // "fail", and the check that mounting leaves it without one would then no longer hold.
    for (bool blMount : {true, false}) {
        SCOPED_TRACE(blMount ? "mount" : "umount");
        ASSERT_EQ(0, conf.mountUmountOnVolume(other.path.c_str(), blMount));
        EXPECT_EQ(nullptr, noVolume->getAttr("status"));
        if (blMount) {
            EXPECT_EQ(nullptr, noRecord->getAttr("status"));
            EXPECT_STREQ("connected", away->getAttr("status"));
        } else {
            // Unmounting needs no password: its record is made, and its status copied.
            EXPECT_STREQ("fail", noRecord->getAttr("status"));
            EXPECT_STREQ("disconnected", away->getAttr("status"));
        }
    }
    EXPECT_TRUE(root.invocations("/usr/sbin/mount.cifs").empty());
}

TEST_F(VolumeTest, TheHookSeesWhatTheWalkDidWithEachSectionOnTheVolume)
{
    struct Seen {
        std::string mountPoint;
        _pass_outcome_ outcome;
        unsigned int code;   /* the error state the hook saw */
    };
    std::vector<Seen> seen;
    auto hook = [&seen](const Section &section, _pass_outcome_ outcome) {
        // The error state is read inside the hook because the walk goes on afterwards and later
        // steps may change it.
        seen.push_back({section.getKey() ? section.getKey() : "", outcome, zelkLastError()});
    };
    addImage("here");
    addImage("full");
    // A file inside the folder makes it an unfit mount point, so this section fails where its
    // neighbour "here" is mounted.
    root.writeOutside(mountPoint("full") + "/file", "x");
    addUndecipherable("secret", "admin", nullptr);
    Section *away = addOnOther("away", nullptr);

    // Four sections are configured and three are reported, in the order of the configuration. The
    // return value is 0 despite one failed and one unreadable section, so a caller learns of those
    // through the hook.
    ASSERT_EQ(0, conf.mountUmountOnVolume("/tmp", true, hook));
    ASSERT_EQ(3u, seen.size()) << "the section on another volume is not the walk's to tell";
    EXPECT_EQ(mountPoint("here"), seen[0].mountPoint);
    EXPECT_EQ(PASS_MOUNTED, seen[0].outcome);
    EXPECT_EQ(mountPoint("full"), seen[1].mountPoint);
    EXPECT_EQ(PASS_FAILED, seen[1].outcome);
    EXPECT_EQ(mountPoint("secret"), seen[2].mountPoint);
    EXPECT_EQ(PASS_UNREADABLE, seen[2].outcome);
    EXPECT_NE(static_cast<unsigned int>(ERR_NONE), seen[2].code) << "the hook sees the code Record::init left";

    seen.clear();
    root.addMount("/dev/loop5", other.path + "/away", "udf");
    ASSERT_EQ(0, conf.mountUmountOnVolume(other.path.c_str(), false, hook));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(away->getKey(), seen[0].mountPoint);
    EXPECT_EQ(PASS_UNMOUNTED, seen[0].outcome);

    seen.clear();
    // The section is added last, so the walk has dealt with the others by the time it stops here.
    // The hook is told of it before the call returns -1.
    add({"odd", "ISO", true, "alice", nullptr});
    EXPECT_EQ(-1, conf.mountUmountOnVolume("/tmp", true, hook));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(mountPoint("odd"), seen.back().mountPoint);
    EXPECT_EQ(PASS_UNRECOGNISED, seen.back().outcome) << "the section the walk stops at";
}

TEST_F(VolumeTest, UnrecognisedTypeStopsTheWalk)
{
    // Unlike mountAll, which removes a section of unknown type and goes on, this walk stops at it.
    // "first" keeps its new status, and "after" is not reached and stays without one.
    add({"first", "iso", true, "alice", nullptr});
    add({"odd", "ISO", true, "alice", nullptr});
    add({"after", "iso", true, "alice", nullptr});
    EXPECT_EQ(-1, conf.mountUmountOnVolume("/tmp", true));
    EXPECT_EQ(std::vector<std::string>{"first"}, mountedPoints());
    EXPECT_STREQ("connected", status("first"));
    EXPECT_EQ(nullptr, conf.getSection(mountPoint("after"))->getAttr("status"));
    EXPECT_EQ(-1, conf.mountUmountOnVolume(nullptr, true));
    Conf empty;
    ASSERT_EQ(0, empty.init(root.sys("/none.conf").c_str()));
    EXPECT_EQ(0, empty.mountUmountOnVolume("/tmp", true));
}

// ---- privileges ----

TEST_F(BatchTest, SetPrivilegeAcceptsOnlyEveryone)
{
    addImage("iso-alice");
    for (const char *who : {"Everyone", "admin", "", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(who ? who : "(null)");
        // The key is set to "no" beforehand because the refused call asks for the opposite. If a
        // wrong name were accepted, the key would read "yes" and the section would be gone.
        ASSERT_EQ(0, conf.setGeneral("iso admin only", "no"));
        EXPECT_EQ(-1, conf.setPrivilege(who, ZELKMNT_PRIVILEGE{false, false}));
        EXPECT_STREQ("no", conf.getGeneral("iso admin only", nullptr));
        EXPECT_EQ(std::vector<std::string>{"iso-alice"}, names());
    }
}

TEST_F(BatchTest, OpeningBothKindsUnmountsNothing)
{
    addImage("iso-alice");
    add({"nfs-alice", "nfs", true, "alice", nullptr});
    // Allowing users a kind is stored as "no" under its administrators-only key. Nothing has to be
    // unmounted then, and alice keeps both mounts.
    EXPECT_EQ(0, conf.setPrivilege("everyone", ZELKMNT_PRIVILEGE{true, true}));
    EXPECT_STREQ("no", conf.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("no", conf.getGeneral("remote admin only", nullptr));
    EXPECT_EQ((std::vector<std::string>{"iso-alice", "nfs-alice"}), names());
}

TEST_F(BatchTest, TighteningImagesForgetsNonAdministratorsImages)
{
    addImage("iso-alice");
    markMounted("iso-alice");
    addImage("iso-admin", true, "admin");
    add({"nfs-alice", "nfs", true, "alice", nullptr});
    // Only the image kind is closed. Alice's image is unmounted with one run and forgotten,
    // admin's image is kept for its owner, and alice's NFS mount is kept because its kind is still
    // open.
    EXPECT_EQ(0, conf.setPrivilege("everyone", ZELKMNT_PRIVILEGE{false, true}));
    EXPECT_STREQ("yes", conf.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("no", conf.getGeneral("remote admin only", nullptr));
    EXPECT_EQ((std::vector<std::string>{"iso-admin", "nfs-alice"}), names());
    EXPECT_EQ(1u, root.invocations(kUmount).size());
}

TEST_F(BatchTest, FailedUnmountLeavesTheKeyAndIsLogged)
{
    // init has already written "yes" for both kinds, so the image key is opened by hand to make a
    // wrong change visible. The unmount of the image fails, the key stays "no", and the call ends
    // there: the NFS mount is still configured, and the remote key still reads "yes" from init.
    ASSERT_EQ(0, conf.setGeneral("iso admin only", "no"));
    StubOptions failing;
    failing.statuses = {1};
    root.stubProgram(kUmount, failing);
    addImage("iso-alice");
    markMounted("iso-alice");
    add({"nfs-alice", "nfs", true, "alice", nullptr});
    EXPECT_EQ(-1, conf.setPrivilege("everyone", ZELKMNT_PRIVILEGE{false, false}));
    EXPECT_STREQ("no", conf.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("yes", conf.getGeneral("remote admin only", nullptr));
    EXPECT_EQ((std::vector<std::string>{"iso-alice", "nfs-alice"}), names());
    EXPECT_TRUE(log.contains("mount_conf:"));
    EXPECT_TRUE(log.contains(" umountByActor(iso, everyone) fail"));
}

TEST_F(BatchTest, GetPrivilegeReadsTheKeysForNonAdministrators)
{
    // Only "yes" in any case closes a kind, so "true" and "1" leave it open. A missing key depends
    // on the rest of the file: without mounts the kinds are closed, with a stored mount they are
    // open. An administrator gets both whatever the keys say, and an unknown user is treated like
    // an ordinary one.
    struct Case {
        const char *isoKey;     /* null: absent */
        const char *remoteKey;
        bool withMounts;
        const char *user;
        bool iso, remote;
    } cases[] = {
        {"YES", "no", false, nullptr, false, true},
        {"no", "Yes", true, "alice", true, false},
        {"yes", "yes", true, "admin", true, true},
        {"true", "1", true, nullptr, true, true},
        {nullptr, nullptr, false, nullptr, false, false},
        {nullptr, nullptr, true, nullptr, true, true},
        {nullptr, nullptr, false, "admin", true, true},
        {"yes", "yes", true, "ghost", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.isoKey ? c.isoKey : "-") + "/" + (c.remoteKey ? c.remoteKey : "-") + " " +
                     (c.user ? c.user : "(null)"));
        Conf fresh;
        std::string text = "[general]\n";
        if (c.isoKey)
            text += std::string("iso admin only = ") + c.isoKey + "\n";
        if (c.remoteKey)
            text += std::string("remote admin only = ") + c.remoteKey + "\n";
        if (c.withMounts)
            text += "[/tmp/x]\nmount point = /tmp/x\ntype = iso\n";
        root.writeFile("/usr/zelk/etc/mount.conf", text);
        ASSERT_EQ(0, fresh.init(root.confPath().c_str()));
        // The answer is preset to the opposite of what is expected, so a field the call did not
        // write would fail the check.
        ZELKMNT_PRIVILEGE privilege{!c.iso, !c.remote};
        EXPECT_EQ(0, fresh.getPrivilege(c.user, &privilege));
        EXPECT_EQ(c.iso, privilege.blIsoMount);
        EXPECT_EQ(c.remote, privilege.blRemoteMount);
    }
}

TEST_F(BatchTest, FailedAdministratorCheckIsLoggedAndCountsAsNot)
{
    ASSERT_EQ(0, conf.setGeneral("iso admin only", "yes"));
    ASSERT_EQ(0, conf.setGeneral("remote admin only", "no"));
    // Admin would be allowed both kinds if the membership could be read. With the group file gone
    // only the keys decide, so images are refused and remote mounts are allowed, and the call
    // itself still returns 0.
    root.removeFile("/etc/group");
    ZELKMNT_PRIVILEGE privilege{true, false};
    EXPECT_EQ(0, conf.getPrivilege("admin", &privilege));
    EXPECT_FALSE(privilege.blIsoMount);
    EXPECT_TRUE(privilege.blRemoteMount);
    EXPECT_TRUE(log.contains(" Fail to check MOXIGroupIsAdminGroupMem(admin)[0x"));
}

TEST_F(BatchTest, DefaultsOfAFreshConfigurationAreWhatSetPrivilegeStores)
{
    // init wrote both keys "yes" for an empty configuration: what
    // setPrivilege("everyone", p) stores for the p of a non-administrator.
    ZELKMNT_PRIVILEGE privilege{true, true};
    // A null user stands for somebody who is no administrator, so the answer shows the stored
    // keys. Feeding it back through setPrivilege must leave both keys as init wrote them; if
    // reading and storing disagreed, saving an unchanged setting would alter it.
    ASSERT_EQ(0, conf.getPrivilege(nullptr, &privilege));
    EXPECT_FALSE(privilege.blIsoMount);
    EXPECT_FALSE(privilege.blRemoteMount);
    std::string iso = conf.getGeneral("iso admin only", "");
    std::string remote = conf.getGeneral("remote admin only", "");
    ASSERT_EQ(0, conf.setPrivilege("everyone", privilege));
    EXPECT_EQ(iso, conf.getGeneral("iso admin only", ""));
    EXPECT_EQ(remote, conf.getGeneral("remote admin only", ""));
}

} // namespace
} // namespace zelk::test
