// A declared state against configurations: what planApply decides each
// changes, that a refused state changes and runs nothing, and what
// applyState runs for each step, on stub mount programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "unique_fd.h"
#include "zelkfileop.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// Exercises the planning and applying of a declared state against a stored configuration, inside a
// temporary root where the mount programs are stubs that record their runs. The fixture builds a
// base state of three mounts, and the tests vary one thing in it and compare the plan, the
// outcomes, the recorded runs and the saved file. Tests that need mounts already stored call
// applyBase first and only then open a Conf of their own, so they see what was written to disk.
// The unmount stub edits the fake mount table, so a later step sees the folder as free.
constexpr const char kMount[] = "/bin/mount";
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kMountNfs[] = "/usr/sbin/mount.nfs";
constexpr const char kMountCifs[] = "/usr/sbin/mount.cifs";
constexpr const char kLosetup[] = "/sbin/losetup";

class DeclaredStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The share comes first because the image path and the mount points are built from its
        // path.
        share_ = root_.makeShare();
        ASSERT_EQ(0, chmod(share_.path.c_str(), 0755));
        image_ = share_.path + "/disc.iso";
        root_.writeOutside(image_, "image bytes");
        ASSERT_EQ(0, chmod(image_.c_str(), 0644));
        // The user who acts for all three mounts takes the uid and gid of the process running the
        // test, which is also the owner of the files that process creates.
        root_.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root_.setAdministrators({"admin"});
        root_.setSetting("cifs_version", "default");
        root_.setSetting("cifs_umount_flags", "-f");
        for (const char *program : {kMount, kMountNfs, kMountCifs})
            root_.stubProgram(program);
        // An unmount takes its folder (the last argument) out of the fake table.
        const std::string table = root_.sys("/proc/mounts");
        StubOptions umount;
        // The empty loop leaves the last argument in $last, and awk keeps the lines whose second
        // field, the mount point, differs from it. The result goes to a ".new" file first, because
        // redirecting straight into the table would truncate it before awk reads it. The rename
        // runs only if awk succeeded.
        umount.shell = "for last; do :; done; awk -v d=\"$last\" '$2 != d' '" + table + "' >'" + table +
                       ".new' && mv '" + table + ".new' '" + table + "'";
        root_.stubProgram(kUmount, umount);
        StubOptions losetup;
        losetup.output = "/dev/loop7\n";
        root_.stubProgram(kLosetup, losetup);
        // The losetup stub answers /dev/loop7 whatever it is asked, and this file names the image
        // as what backs that device. The two must agree, or the mounted loop device could not be
        // traced back to the declared source.
        root_.writeFile("/sys/block/loop7/loop/backing_file", image_ + "\n");
        for (const char *name : {"iso", "nfs", "cifs", "extra"})
            root_.makeDir(mountPoint(name));
    }

    // Gives the path without a trailing slash, the form in which the stored sections are looked up
    // by the tests.
    std::string mountPoint(const std::string &name) const { return share_.path + "/" + name; }

    /* One image, one NFS export and one CIFS share, all for admin. */
    DeclaredState baseState() const
    {
        // The order iso, nfs, cifs is relied on: the cases below change entries by index 0, 1 and
        // 2, and the outcomes are checked in the same order. The mounted field stays unset in all
        // three, which asks for no mounting or unmounting of a mount that is already stored.
        DeclaredMount iso;
        iso.type = MNT_TYPE_ISO;
        iso.mountPoint = mountPoint("iso");
        iso.source = image_;
        iso.actor = "admin";
        iso.autoMount = true;
        DeclaredMount nfs;
        nfs.type = MNT_TYPE_NFS;
        nfs.mountPoint = mountPoint("nfs");
        nfs.source = "192.0.2.10:/export/a";
        nfs.actor = "admin";
        DeclaredMount cifs;
        cifs.type = MNT_TYPE_CIFS;
        cifs.mountPoint = mountPoint("cifs");
        cifs.source = "//192.0.2.7/share";
        cifs.actor = "admin";
        // The escape stands for one backslash, so the account is a domain and a user name; the
        // export test expects it back in this form.
        cifs.account = "OFFICE\\bob";
        cifs.password = "secret";
        return {iso, nfs, cifs};
    }

    /* The base state stored and mounted, as a first apply leaves it. */
    void applyBase()
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
        std::vector<ApplyOutcome> outcomes;
        ApplyRefusal refusal;
        ASSERT_EQ(APPLY_DONE, conf.applyState(baseState(), false, root_.confPath().c_str(), &outcomes, &refusal))
            << refusal.field << ": " << refusal.reason;
        ASSERT_EQ(3u, outcomes.size());
        // All three being adds shows that the configuration held none of them before, so the tests
        // that follow start from exactly this state.
        for (const ApplyOutcome &outcome : outcomes)
            EXPECT_EQ(APPLY_ADD, outcome.action) << outcome.mountPoint;
        // Drops the runs of the first apply, so that counts taken later belong to the step under
        // test alone.
        clearRuns();
    }

    void clearRuns()
    {
        for (const char *program : {kMount, kUmount, kMountNfs, kMountCifs, kLosetup})
            root_.clearInvocations(program);
    }

    size_t runCount() const
    {
        size_t runs = 0;
        // This list and the one in clearRuns must name the same programs. One missing here would
        // let a run go unnoticed where a test expects zero.
        for (const char *program : {kMount, kUmount, kMountNfs, kMountCifs, kLosetup})
            runs += root_.invocations(program).size();
        return runs;
    }

    /* The folder carries the immutable attribute (the stand-in's marker below the root). */
    static bool guarded(const std::string &path)
    {
        // Opens the folder itself and refuses a symbolic link in its place. A failed open and any
        // answer other than 1 both read as not guarded, so false alone does not prove that the
        // folder exists.
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && ZELKFSImmutableGet(fd.get()) == 1;
    }

    TempRoot root_;
    Share share_;
    std::string image_;
};

/* What a step is expected to be: its action and the keys that differ. */
struct Expected {
    _apply_action_ action;
    // Compared as a vector, so the order counts: options comes before auto_mount when both differ.
    std::vector<std::string> differences;
};

struct PlanCase {
    const char *name;
    std::function<void(DeclaredState &)> change; /* applied to the base state */
    bool prune;
    bool unmountedNow;                           /* the fake mount table emptied first, as after a reboot */
    std::map<std::string, Expected> expected;    /* by folder name; every step of the plan */
};

// Joins the fixture with the case, so each case runs SetUp again and gets a root of its own.
class DeclaredStatePlan : public DeclaredStateTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(DeclaredStatePlan, DecidesWhatEachMountPointChanges)
{
    applyBase();
    const PlanCase &test = GetParam();
    // The table is emptied after the apply, so the mounts are still stored but no longer mounted.
    if (test.unmountedNow)
        root_.clearMounts();
    DeclaredState state = baseState();
    test.change(state);
    // Taken after applyBase has written the file and before planning, so the comparison at the end
    // covers planning only.
    const std::string before = root_.readFile("/usr/zelk/etc/mount.conf");

    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyStep> plan;
    ApplyRefusal refusal;
    ASSERT_EQ(0, conf.planApply(state, test.prune, &plan, &refusal)) << refusal.field << ": " << refusal.reason;

    std::map<std::string, Expected> seen;
    // Cuts the share's path and the slash after it: with a share at /share, size 6, substr(7)
    // turns "/share/nfs" into "nfs". The trailing slash case still expects the key "nfs", so the
    // plan must give the mount point without that slash.
    for (const ApplyStep &step : plan)
        seen[step.mountPoint.substr(share_.path.size() + 1)] = {step.action, step.differences};
    // Equal sizes, together with every expected name being found below, make the two sets equal. A
    // step the case does not list therefore fails here.
    ASSERT_EQ(test.expected.size(), seen.size());
    for (const auto &[name, expected] : test.expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, seen.count(name));
        // The actions are compared by name so that a failure prints words instead of numbers.
        EXPECT_STREQ(zelkApplyActionName(expected.action), zelkApplyActionName(seen[name].action));
        EXPECT_EQ(expected.differences, seen[name].differences);
    }
    // Planning is a dry run: nothing ran and nothing was written.
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(before, root_.readFile("/usr/zelk/etc/mount.conf"));
}

// A mount that needs nothing still has a step in the plan, so each case lists its unchanged mounts
// too. Only a stored mount that is neither declared nor pruned has no step.
const Expected kSame{APPLY_UNCHANGED, {}};

INSTANTIATE_TEST_SUITE_P(
    States, DeclaredStatePlan,
    ::testing::Values(
        PlanCase{"TheSameStateChangesNothing", [](DeclaredState &) {}, false, false,
                 {{"iso", kSame}, {"nfs", kSame}, {"cifs", kSame}}},
        PlanCase{"ATrailingSlashIsTheSameMountPoint", [](DeclaredState &s) { s[1].mountPoint += "/"; }, false, false,
                 {{"iso", kSame}, {"nfs", kSame}, {"cifs", kSame}}},
        PlanCase{"AnotherSourceIsAChange", [](DeclaredState &s) { s[1].source = "192.0.2.11:/export/b"; }, false,
                 false, {{"iso", kSame}, {"nfs", {APPLY_CHANGE, {"source"}}}, {"cifs", kSame}}},
        PlanCase{"OptionsAndTheAutomaticFlagAreChanges",
                 [](DeclaredState &s) {
                     s[0].options = "noatime";
                     s[0].autoMount = false;
                 },
                 false, false, {{"iso", {APPLY_CHANGE, {"options", "auto_mount"}}}, {"nfs", kSame}, {"cifs", kSame}}},
        PlanCase{"TheKindsFieldsAreCompared",
                 [](DeclaredState &s) {
                     s[1].nfsVersion = "3";
                     s[2].charset = "iso8859-1";
                 },
                 false, false,
                 {{"iso", kSame}, {"nfs", {APPLY_CHANGE, {"nfs_version"}}}, {"cifs", {APPLY_CHANGE, {"charset"}}}}},
        PlanCase{"AnotherPasswordIsAChange",
                 [](DeclaredState &s) { s[2].password = "other"; }, false, false,
                 {{"iso", kSame}, {"nfs", kSame}, {"cifs", {APPLY_CHANGE, {"password"}}}}},
        PlanCase{"NoPasswordKeepsTheStoredOne", [](DeclaredState &s) { s[2].password.reset(); }, false, false,
                 {{"iso", kSame}, {"nfs", kSame}, {"cifs", kSame}}},
        PlanCase{"AnotherKindIsAChangeOfType",
                 [](DeclaredState &s) {
                     // The source changes along with the type, because an NFS export would not do
                     // as an image. Only "type" is expected, so another kind is reported alone,
                     // without the fields that differ as a result.
                     s[1].type = MNT_TYPE_ISO;
                     s[1].source = s[0].source;
                 },
                 false, false, {{"iso", kSame}, {"nfs", {APPLY_CHANGE, {"type"}}}, {"cifs", kSame}}},
        PlanCase{"AMountNotListedIsLeftAloneWithoutPrune", [](DeclaredState &s) { s.erase(s.begin() + 1); }, false,
                 false, {{"iso", kSame}, {"cifs", kSame}}},
        PlanCase{"AMountNotListedIsForgottenWithPrune", [](DeclaredState &s) { s.erase(s.begin() + 1); }, true, false,
                 {{"iso", kSame}, {"nfs", {APPLY_FORGET, {}}}, {"cifs", kSame}}},
        PlanCase{"ANewMountPointIsAnAdd",
                 [](DeclaredState &s) {
                     DeclaredMount extra = s[1];
                     // Takes the three letters of "nfs" off the end and puts the new name there:
                     // "/share/nfs" becomes "/share/extra". The copy keeps the export of the entry
                     // it came from, so two mount points may have the same source.
                     extra.mountPoint = extra.mountPoint.substr(0, extra.mountPoint.size() - 3) + "extra";
                     s.push_back(extra);
                 },
                 false, false, {{"iso", kSame}, {"nfs", kSame}, {"cifs", kSame}, {"extra", {APPLY_ADD, {}}}}},
        PlanCase{"DeclaredNotMountedWhileMountedIsAnUnmount", [](DeclaredState &s) { s[0].mounted = false; }, false,
                 false, {{"iso", {APPLY_UNMOUNT, {}}}, {"nfs", kSame}, {"cifs", kSame}}},
        PlanCase{"DeclaredMountedWhileNotMountedIsAMount", [](DeclaredState &s) { s[1].mounted = true; }, false, true,
                 {{"iso", kSame}, {"nfs", {APPLY_MOUNT, {}}}, {"cifs", kSame}}},
        PlanCase{"WithoutMountedNothingIsMountedAgain", [](DeclaredState &) {}, false, true,
                 {{"iso", kSame}, {"nfs", kSame}, {"cifs", kSame}}}),
    [](const ::testing::TestParamInfo<PlanCase> &param) { return std::string(param.param.name); });

struct RefusalCase {
    const char *name;
    // The share's path is passed in because it exists only once the fixture has made its root,
    // while the cases are built before any test runs.
    std::function<void(DeclaredState &, const std::string &share)> change;
    // Zero-based position of the entry that is blamed. When entries 1 and 2 claim one mount point,
    // the later one, 2, is named.
    size_t entry;
    const char *field;
};

class DeclaredStateRefusal : public DeclaredStateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeclaredStateRefusal, OneBadEntryRefusesTheWholeStateAndNothingRuns)
{
    const RefusalCase &test = GetParam();
    DeclaredState state = baseState();
    test.change(state, share_.path);
    // Gives the configuration a known content without any mount, before init reads it, so that the
    // file can be compared afterwards.
    root_.writeFile("/usr/zelk/etc/mount.conf", "[general]\n");
    const std::string before = root_.readFile("/usr/zelk/etc/mount.conf");

    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyStep> plan;
    ApplyRefusal refusal;
    EXPECT_EQ(-1, conf.planApply(state, true, &plan, &refusal));
    EXPECT_EQ(test.entry, refusal.entry);
    EXPECT_EQ(test.field, refusal.field) << refusal.reason;
    EXPECT_FALSE(refusal.reason.empty());

    std::vector<ApplyOutcome> outcomes;
    ApplyRefusal applied;
    EXPECT_EQ(APPLY_REFUSED, conf.applyState(state, true, root_.confPath().c_str(), &outcomes, &applied));
    // applyState must refuse for the same reason as the plan did, so a dry run foretells what a
    // real apply would say.
    EXPECT_EQ(refusal.reason, applied.reason);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(0u, runCount());
    EXPECT_EQ(before, root_.readFile("/usr/zelk/etc/mount.conf"));
    // The configuration in memory stays empty as well. In the cases that blame entry 2, the two
    // good entries before it must not have been added.
    EXPECT_TRUE(conf.getSectionBegin() == conf.getSectionEnd());
}

// Each case spoils one thing in a base state that is otherwise accepted. A missing password is
// refused here because nothing is stored to take it from, whereas the plan cases allow it for a
// mount that already has one.
INSTANTIATE_TEST_SUITE_P(
    Entries, DeclaredStateRefusal,
    ::testing::Values(
        RefusalCase{"TwoEntriesOnOneMountPoint",
                    [](DeclaredState &s, const std::string &) { s[2].mountPoint = s[1].mountPoint + "/"; }, 2,
                    "mount_point"},
        RefusalCase{"AnUnknownKind", [](DeclaredState &s, const std::string &) { s[1].type = MNT_TYPE_UNKNOWN; }, 1,
                    "type"},
        RefusalCase{"AMountPointOutsideTheSharedFolders",
                    [](DeclaredState &s, const std::string &) { s[0].mountPoint = "/etc"; }, 0, "mount_point"},
        RefusalCase{"AnNfsSourceWithoutExport",
                    [](DeclaredState &s, const std::string &) { s[1].source = "192.0.2.10"; }, 1, "source"},
        RefusalCase{"AnOptionThatRedirectsTheMount",
                    [](DeclaredState &s, const std::string &) { s[1].options = "suid"; }, 1, "options"},
        RefusalCase{"AnActorWhoIsNoUser", [](DeclaredState &s, const std::string &) { s[2].actor = "eve"; }, 2,
                    "actor"},
        RefusalCase{"AnImageThatIsNotThere",
                    [](DeclaredState &s, const std::string &share) { s[0].source = share + "/gone.iso"; }, 0,
                    "source"},
        RefusalCase{"ANewCifsMountWithoutPassword",
                    [](DeclaredState &s, const std::string &) { s[2].password.reset(); }, 2, "password"},
        RefusalCase{"AnAccountWithAComma",
                    [](DeclaredState &s, const std::string &) { s[2].account = "bob,uid=0"; }, 2, "account"},
        RefusalCase{"AnNfsVersionNotOffered", [](DeclaredState &s, const std::string &) { s[1].nfsVersion = "2"; },
                    1, "nfs_version"}),
    [](const ::testing::TestParamInfo<RefusalCase> &param) { return std::string(param.param.name); });

TEST_F(DeclaredStateTest, AChangeUnmountsReplacesInPlaceAndMountsTheNewSource)
{
    applyBase();
    DeclaredState state = baseState();
    state[1].source = "192.0.2.11:/export/b";
    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyOutcome> outcomes;
    ASSERT_EQ(APPLY_DONE, conf.applyState(state, false, root_.confPath().c_str(), &outcomes, nullptr));

    ASSERT_EQ(1u, root_.invocations(kUmount).size());
    // The folder is the last argument of an unmount, which is also what the stub relies on to edit
    // the table.
    EXPECT_EQ(mountPoint("nfs"), root_.invocations(kUmount)[0].argv.back());
    ASSERT_EQ(1u, root_.invocations(kMountNfs).size());
    // argv[0] is the program's name, so the source is at index 1.
    EXPECT_EQ("192.0.2.11:/export/b", root_.invocations(kMountNfs)[0].argv[1]);
    // The image and the share were not touched.
    EXPECT_TRUE(root_.invocations(kMount).empty());
    EXPECT_TRUE(root_.invocations(kMountCifs).empty());

    // Reads the file again with a fresh object, so the checks below are about what was saved and
    // not about what the first object holds.
    Conf saved;
    ASSERT_EQ(0, saved.init(root_.confPath().c_str()));
    std::vector<std::string> order;
    for (auto it = saved.getSectionBegin(); it != saved.getSectionEnd(); ++it)
        order.push_back((*it)->getKey());
    // The changed mount keeps its place in the middle. Removing it and adding it again at the end
    // would give iso, cifs, nfs.
    EXPECT_EQ((std::vector<std::string>{mountPoint("iso"), mountPoint("nfs"), mountPoint("cifs")}), order);
    const Section *nfs = saved.getSection(mountPoint("nfs"));
    ASSERT_NE(nullptr, nfs);
    EXPECT_STREQ("192.0.2.11:/export/b", nfs->getAttr("source"));
    EXPECT_EQ(MNT_STATUS_CONNECTED, nfs->getStatus());
    EXPECT_FALSE(guarded(mountPoint("nfs"))) << "the guard the unmount raised is lifted for the new mount";
}

TEST_F(DeclaredStateTest, AStoredMountDeclaredMountedLiftsTheGuardOfItsFolder)
{
    applyBase();
    {
        // This object unmounts the export but keeps its section, and writes that to the file. The
        // dump has to come before the next init, which would otherwise read the mount as the first
        // apply left it.
        Conf conf;
        ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
        ASSERT_EQ(0, conf.umountKeepOne(mountPoint("nfs").c_str()));
        ASSERT_EQ(0, conf.dumpToFile(root_.confPath().c_str()));
    }
    ASSERT_TRUE(guarded(mountPoint("nfs"))) << "an unmount guards the bare folder";
    DeclaredState state = baseState();
    // Without this the stored mount would count as unchanged and stay unmounted, with its folder
    // still guarded.
    state[1].mounted = true;
    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyOutcome> outcomes;
    ASSERT_EQ(APPLY_DONE, conf.applyState(state, false, root_.confPath().c_str(), &outcomes, nullptr));
    ASSERT_EQ(1u, root_.invocations(kMountNfs).size());
    EXPECT_FALSE(guarded(mountPoint("nfs")));
}

TEST_F(DeclaredStateTest, AFailedMountIsKeptAndTheOtherStepsStillRun)
{
    StubOptions refusing;
    refusing.statuses = {32};
    // The failing stub replaces the one from SetUp before anything is applied. applyBase cannot be
    // used here, since it requires every mount to succeed.
    root_.stubProgram(kMountNfs, refusing);
    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyOutcome> outcomes;
    ASSERT_EQ(APPLY_FAILED, conf.applyState(baseState(), false, root_.confPath().c_str(), &outcomes, nullptr));
    ASSERT_EQ(3u, outcomes.size());
    // The outcomes follow the declared order, so index 1 is the failed export, and the done flag
    // at index 2 shows that the failure did not stop the steps after it.
    EXPECT_TRUE(outcomes[0].done);
    EXPECT_FALSE(outcomes[1].done);
    EXPECT_FALSE(outcomes[1].why.empty());
    EXPECT_TRUE(outcomes[2].done);

    Conf saved;
    ASSERT_EQ(0, saved.init(root_.confPath().c_str()));
    // The file is saved even though the apply reports a failure, and the mount that failed is kept
    // in it with a status that says so.
    ASSERT_NE(nullptr, saved.getSection(mountPoint("nfs")));
    EXPECT_EQ(MNT_STATUS_FAIL, saved.getSection(mountPoint("nfs"))->getStatus());
    EXPECT_EQ(MNT_STATUS_CONNECTED, saved.getSection(mountPoint("cifs"))->getStatus());
}

TEST_F(DeclaredStateTest, PruneUnmountsAndForgetsAndDeclaredUnmountedKeepsTheMount)
{
    applyBase();
    DeclaredState state = baseState();
    // Removing index 1 leaves iso at 0 and cifs at 1, so the next line still means the image.
    state.erase(state.begin() + 1);
    state[0].mounted = false;
    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    std::vector<ApplyOutcome> outcomes;
    ASSERT_EQ(APPLY_DONE, conf.applyState(state, true, root_.confPath().c_str(), &outcomes, nullptr));
    // One unmount is for the pruned export and one for the image declared unmounted. They part
    // afterwards: the export loses its section, while the image keeps its own as disconnected.
    EXPECT_EQ(2u, root_.invocations(kUmount).size());

    Conf saved;
    ASSERT_EQ(0, saved.init(root_.confPath().c_str()));
    EXPECT_EQ(nullptr, saved.getSection(mountPoint("nfs")));
    ASSERT_NE(nullptr, saved.getSection(mountPoint("iso")));
    EXPECT_EQ(MNT_STATUS_DISCONNECTED, saved.getSection(mountPoint("iso"))->getStatus());
    EXPECT_FALSE(saved.getSection(mountPoint("iso"))->isMounted());
}

TEST_F(DeclaredStateTest, AnExportedStateIsTheConfigurationWithoutAnyPassword)
{
    applyBase();
    Conf conf;
    ASSERT_EQ(0, conf.init(root_.confPath().c_str()));
    DeclaredState exported;
    std::vector<std::string> skipped;
    ASSERT_EQ(0, conf.declaredState(MNT_TYPE_ALL, &exported, &skipped));
    ASSERT_EQ(3u, exported.size());
    EXPECT_TRUE(skipped.empty());
    for (const DeclaredMount &mount : exported) {
        // Neither field is exported: the password stays out of the state, and whether something is
        // mounted now is not part of what is declared.
        EXPECT_FALSE(mount.password.has_value());
        EXPECT_FALSE(mount.mounted.has_value());
    }
    EXPECT_EQ("OFFICE\\bob", exported[2].account);
    // The base state never set a version, so this is the default that was in force when the mount
    // was stored.
    EXPECT_EQ("4", exported[1].nfsVersion);

    std::vector<ApplyStep> plan;
    // The export is fed straight back, with prune on. The absent passwords keep the stored ones
    // and every stored mount is listed, so there is nothing to change or forget.
    ASSERT_EQ(0, conf.planApply(exported, true, &plan, nullptr));
    for (const ApplyStep &step : plan)
        EXPECT_EQ(APPLY_UNCHANGED, step.action) << step.mountPoint;

    // Asking for the remote kinds leaves out the image, which makes two of three.
    DeclaredState remote;
    ASSERT_EQ(0, conf.declaredState(MNT_TYPE_REMOTE, &remote, nullptr));
    EXPECT_EQ(2u, remote.size());
}

} // namespace
} // namespace zelk::test
