// Record: attributes and readiness, the mount and unmount sequences (where a
// mount may go is mount_point_rules_test.cpp).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "record_fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

// ---- attributes and readiness ----

TEST_F(RecordTest, NewRecordIsNotReadyUntilItHasAMountPoint)
{
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
    // The section takes its name from the mount point: it is empty until setMountPoint() and the
    // full path afterwards.
    EXPECT_STREQ(record.getSecName(), "");
    ASSERT_EQ(record.setSource("/images/a.iso"), 0);
    ASSERT_EQ(record.setActor("alice"), 0);
    EXPECT_EQ(record.isRecordReady(), -1) << "no advance options yet";
    ASSERT_EQ(record.setAdvanceOpt(""), 0);
    EXPECT_EQ(record.isRecordReady(), -1) << "no mount point yet";
    std::string mountPoint = folder("iso");
    ASSERT_EQ(record.setMountPoint(mountPoint.c_str()), 0);
    EXPECT_EQ(record.isRecordReady(), 0) << "empty advance options count as present";
    EXPECT_STREQ(record.getSecName(), mountPoint.c_str());

    // Types are matched exactly, so "nfs4" and "CIFS" are both refused. A refusal leaves the
    // stored attribute at "iso" but turns the record's own type to unknown, so the record is no
    // longer ready until a valid type is set.
    EXPECT_EQ(record.setType("nfs4"), -1);
    EXPECT_EQ(record.setType("CIFS"), -1);
    EXPECT_STREQ(record.getSection()->getAttr("type"), "iso");
    EXPECT_EQ(record.getType(), MNT_TYPE_UNKNOWN);
    EXPECT_EQ(record.isRecordReady(), -1);
    EXPECT_EQ(record.setType(nullptr), -1);
    EXPECT_EQ(record.setType("nfs"), 0);
    EXPECT_TRUE(record.isType(MNT_TYPE_NFS));
}

// A record answers the selectors as a section of its type does: the batch
// passes choose sections, callers may choose records, by the same words.
TEST_F(RecordTest, IsTypeAnswersTheSelectorsAsASectionOfItsType)
{
    struct Case {
        const char *type;
        bool iso, nfs, cifs, remote, all, unknown;
    } cases[] = {
        {"iso", true, false, false, false, true, false},
        {"nfs", false, true, false, true, true, false},
        {"cifs", false, false, true, true, true, false},
        {"bogus", false, false, false, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ProbeRecord record;
        ASSERT_EQ(record.init(), 0);
        // The result is not checked because "bogus" is refused here, which leaves the record with
        // an unknown type. The section below stores the same word as plain text, and both must
        // still answer alike.
        record.setType(c.type);
        Section section;
        ASSERT_EQ(section.initSection("s"), 0);
        ASSERT_EQ(section.setAttr("type", c.type), 0);
        // MNT_TYPE_REMOTE covers nfs and cifs, and MNT_TYPE_ALL even holds for an unknown type.
        // The value 3 has no name in this list and must match nothing, not even a record that
        // MNT_TYPE_ALL accepts.
        const std::pair<_mount_type_, bool> selectors[] = {
            {MNT_TYPE_ISO, c.iso},       {MNT_TYPE_NFS, c.nfs}, {MNT_TYPE_CIFS, c.cifs},
            {MNT_TYPE_REMOTE, c.remote}, {MNT_TYPE_ALL, c.all}, {MNT_TYPE_UNKNOWN, c.unknown},
            {static_cast<_mount_type_>(3), false},
        };
        for (const auto &[selector, belongs] : selectors) {
            SCOPED_TRACE(static_cast<int>(selector));
            EXPECT_EQ(belongs, record.isType(selector));
            EXPECT_EQ(belongs, section.isBelongType(selector));
        }
    }
}

TEST_F(RecordTest, ARefusalForAMissingValueNamesTheValue)
{
    const std::string mountPoint = folder("needs");
    struct Case {
        const char *name;
        std::function<void(CIFSRecord &)> leaveOut;   // the setters of a complete record, but one
        const char *detail;
    };
    // Each case sets one value more than the case before it, which pins the order of the checks:
    // source, actor, options, account. The first lacks all four, yet only the source is named.
    const Case cases[] = {
        {"no source", [](CIFSRecord &) {}, "the source is not set (setSource)"},
        {"no actor", [](CIFSRecord &r) { r.setSource("//192.0.2.20/docs"); }, "the actor is not set (setActor)"},
        {"no options",
         [](CIFSRecord &r) {
             r.setSource("//192.0.2.20/docs");
             r.setActor("alice");
         },
         "the options are not set (setAdvanceOpt; \"\" for none)"},
        {"no account",
         [](CIFSRecord &r) {
             r.setSource("//192.0.2.20/docs");
             r.setActor("alice");
             r.setAdvanceOpt("");
         },
         "the account is not set (setAccount)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CIFSRecord record;
        ASSERT_EQ(0, record.init());
        ASSERT_EQ(0, record.setMountPoint(mountPoint.c_str()));
        c.leaveOut(record);
        // Clears whatever the setters left behind, so the detail read below comes from
        // checkInput().
        zelkClearError();
        // Starts as passed, so the check shows that checkInput() wrote the refusal itself.
        _mount_check_ settled = MOUNT_CHECK_PASSED;
        EXPECT_EQ(-1, record.checkInput(false, &settled));
        EXPECT_EQ(MOUNT_CHECK_NOT_READY, settled);
        EXPECT_STREQ(c.detail, zelkLastErrorDetail());
        // The line is the detail with the name of the error code added in brackets.
        EXPECT_EQ(std::string(c.detail) + " (ERR_BAD_PARAMETER)", zelkLastErrorLine());
    }
}

TEST_F(RecordTest, InitFromSectionCachesItsValues)
{
    Section bare;
    ASSERT_EQ(bare.initSection("/tmp/x"), 0);
    ASSERT_EQ(bare.setAttr("type", "cifs"), 0);
    ProbeRecord fromBare("cifs");
    // The qualified call bypasses the override in ProbeRecord, which would set the type from the
    // constructor argument. What is cached then comes from the section alone.
    ASSERT_EQ(fromBare.Record::init(&bare), 0);
    testing::internal::CaptureStderr();
    fromBare.dump();
    std::string listing = testing::internal::GetCapturedStderr();
    // Only the lines before the first "[" are compared. An absent date or status is listed as -1
    // and an absent "auto mount" as false, while "cifs" gives type 2.
    EXPECT_EQ(listing.substr(0, listing.find("[")),
              "dump record\nsec name:   /tmp/x\nmnt date:   -1\nauto mnt:   false\nmnt type:   2\n"
              "mnt status: -1\n");
    EXPECT_EQ(fromBare.getShareACLSetting(), nullptr);

    Section full;
    ASSERT_EQ(full.initSection("/tmp/y"), 0);
    ASSERT_EQ(full.setAttr("date", "1700000000"), 0);
    ASSERT_EQ(full.setAttr("status", "connected"), 0);
    ASSERT_EQ(full.setAttr("auto mount", "YES"), 0);
    ASSERT_EQ(full.setAttr("share edit zelkacl", "keep"), 0);
    ProbeRecord fromFull;
    ASSERT_EQ(fromFull.Record::init(&full), 0);
    testing::internal::CaptureStderr();
    fromFull.dump();
    listing = testing::internal::GetCapturedStderr();
    // The section has no type, so -1 is listed although the constructor's default is "iso". "YES"
    // in capitals is read as true, and "connected" as status 0.
    EXPECT_NE(listing.find("mnt date:   1700000000\nauto mnt:   true\nmnt type:   -1\nmnt status: 0\n"),
              std::string::npos)
        << listing;
    EXPECT_STREQ(fromFull.getShareACLSetting(), "keep");
    EXPECT_EQ(fromFull.Record::init(nullptr), -1);
}

TEST_F(RecordTest, AutoMountWritesYesOnlyForOne)
{
    struct Case {
        BOOL on;
        const char *stored;
        const char *listed;
    };
    // Only 1 is stored as "yes". The value 2 shows that the stored text and the listed flag are
    // decided separately: the section gets "no" while dump() lists true.
    for (const Case &c : {Case{1, "yes", "true"}, Case{0, "no", "false"}, Case{2, "no", "true"}}) {
        SCOPED_TRACE(c.on);
        ProbeRecord record;
        ASSERT_EQ(record.init(), 0);
        EXPECT_EQ(record.setAutoMnt(c.on), 0);
        EXPECT_STREQ(record.getSection()->getAttr("auto mount"), c.stored);
        testing::internal::CaptureStderr();
        record.dump();
        EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string("auto mnt:   ") + c.listed + "\n"),
                  std::string::npos);
        EXPECT_EQ(record.setUseDefPath(c.on), 0);
        EXPECT_STREQ(record.getSection()->getAttr("use default path"), c.stored);
    }
}

TEST_F(RecordTest, AdvanceOptionsThatRedirectTheMountAreRefused)
{
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
    EXPECT_EQ(record.setAdvanceOpt("nolock,rsize=65536"), 0);
    EXPECT_STREQ(record.getSection()->getAttr("advance options"), "nolock,rsize=65536");

    // A new record is needed because the first one already holds options, and a refusal has to be
    // seen leaving the attribute absent.
    ProbeRecord fresh;
    ASSERT_EQ(fresh.init(), 0);
    // One refused option rejects the whole string: "nolock" alone would be accepted, but nothing
    // of the text is stored.
    EXPECT_EQ(fresh.setAdvanceOpt("nolock,ip=10.0.0.1"), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(fresh.getSection()->getAttr("advance options"), nullptr);
}

// ---- doMount ----

struct DoMountCase {
    const char *name;
    // Runs on a record that is complete and ready, so each case only has to spoil or add what it
    // is about.
    std::function<void(TempRoot &, ProbeRecord &, const Share &)> arrange;
    int result;
    const char *status;
    // The steps in the order they were called; the list ends at the step after which doMount()
    // went no further.
    std::vector<std::string> trace;
    const char *message;   /* "" when nothing is logged; "{mp}" is the mount point */
    _mount_check_ check;   /* what checkMount says settled it */
};

/* A case shows as its name in listings and failures, not as its bytes. */
void PrintTo(const DoMountCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the record fixture to the case table. CheckMountTest derives from it so that the same
// table can be run through checkMount().
class DoMountTest : public RecordTest, public ::testing::WithParamInterface<DoMountCase> {};

TEST_P(DoMountTest, ResultStatusAndSteps)
{
    const DoMountCase &c = GetParam();
    Share homes = root.makeHomes();
    ASSERT_EQ(chmod(homes.path.c_str(), 0755), 0);
    root.addUser("alice", 2001, 100, homes.path + "/alice");
    std::string mountPoint = folder("iso");
    auto record = readyRecord(mountPoint);
    c.arrange(root, *record, share);
    // Drops what the preparation logged, so that a case without a message can demand an empty log.
    log.clear();

    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/false), c.result);
    EXPECT_EQ(statusText(*record), c.status);
    EXPECT_EQ(record->trace, c.trace);
    // The folder is created at run time, so the table cannot hold its path and uses a placeholder.
    std::string expected = replaceAll(c.message, "{mp}", record->getMountPoint());
    if (!expected.empty()) {
        EXPECT_TRUE(log.contains(expected)) << expected;
    } else {
        // gtest evaluates the streamed part only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    }
    // No time stamp was asked for, so even a successful mount must leave the date unset.
    EXPECT_EQ(record->getSection()->getDate(), -1);
}

void noChange(TempRoot &, ProbeRecord &, const Share &) {}

/* The image file on a loop device mounted on the record's mount point, as the kernel shows it. */
void mountImage(TempRoot &root, ProbeRecord &record, const std::string &file)
{
    // The mount table names only the loop device; the image behind it is read from sysfs, where
    // the kernel ends the path with a newline. Both entries are needed to tell whose image is
    // mounted.
    root.writeFile("/sys/block/loop9/loop/backing_file", file + "\n");
    root.addMount("/dev/loop9", record.getMountPoint(), "iso9660");
}

void fillFolder(TempRoot &root, ProbeRecord &record, const Share &)
{
    root.writeOutside(std::string(record.getMountPoint()) + "/file", "x");
}

// Cases that break several rules at once pin the order: ready, already mounted, limit, empty
// folder, mount. With the limit reached and a file in the folder, the record's own image already
// mounted still gives 0, and without that mount the result is -2 from the limit, not -1 from the
// content. A record that is not ready gives -3 for ERR_ACCESS_DENIED, -5 for ERR_NOT_FOUND and -1
// otherwise. What mount() returns is passed on unchanged, and any value but 0, even 1, sets the
// status to "fail".
const DoMountCase kDoMountCases[] = {
    {"Mounted", noChange, 0, "connected", {"ready", "limit", "mount"}, "", MOUNT_CHECK_PASSED},
    {"NotReady", [](TempRoot &, ProbeRecord &r, const Share &) { r.setType("bogus"); }, -1, "fail", {"ready"}, "",
     MOUNT_CHECK_NOT_READY},
    {"NotReadyAccessDenied", [](TempRoot &, ProbeRecord &r, const Share &) { r.readyCode = ERR_ACCESS_DENIED; },
     -3, "fail", {"ready"}, "", MOUNT_CHECK_NOT_READY},
    {"NotReadyNotFound", [](TempRoot &, ProbeRecord &r, const Share &) { r.readyCode = ERR_NOT_FOUND; }, -5,
     "fail", {"ready"}, "", MOUNT_CHECK_NOT_READY},
    {"NotReadyWithAStaleCode",
     [](TempRoot &, ProbeRecord &r, const Share &) {
         r.setType("bogus");
         // Set after setType(), so it is the last error on record when doMount() starts. It must
         // not be taken for the reason of this refusal, which would turn the -1 into -3.
         MOXICErrSetEx(ERR_ACCESS_DENIED, "earlier", 1);
     },
     -1, "fail", {"ready"}, "", MOUNT_CHECK_NOT_READY},
    {"AlreadyMountedDespiteLimitAndContent",
     [](TempRoot &root, ProbeRecord &r, const Share &s) {
         // The image is the record's own source, so the mount found there counts as this record's,
         // and neither the limit nor the folder's content is looked at.
         mountImage(root, r, r.getSource());
         r.limitReached = true;
         fillFolder(root, r, s);
     },
     0, "connected", {"ready"}, "", MOUNT_CHECK_MOUNTED},
    {"AnotherSourceMountedThere",
     [](TempRoot &root, ProbeRecord &r, const Share &s) {
         mountImage(root, r, "/images/other.iso");
         r.limitReached = true;
         fillFolder(root, r, s);
     },
     -1, "fail", {"ready"}, "Fail to mount. Another source is mounted on {mp}: /images/other.iso",
     MOUNT_CHECK_OTHER_SOURCE},
    {"AnotherKindMountedThere",
     [](TempRoot &root, ProbeRecord &r, const Share &) {
         // The record is of type iso; an NFS mount on its folder counts as another source, and the
         // message names the remote export.
         root.addMount("192.0.2.7:/export", r.getMountPoint(), "nfs4");
     },
     -1, "fail", {"ready"}, "Fail to mount. Another source is mounted on {mp}: 192.0.2.7:/export",
     MOUNT_CHECK_OTHER_SOURCE},
    {"LimitBeforeContent",
     [](TempRoot &root, ProbeRecord &r, const Share &s) {
         r.limitReached = true;
         fillFolder(root, r, s);
     },
     -2, "fail_reach_limit", {"ready", "limit"}, "", MOUNT_CHECK_OVER_LIMIT},
    {"NotEmpty", fillFolder, -1, "fail", {"ready", "limit"},
     "Fail to mount. The mount point {mp} is not empty.", MOUNT_CHECK_NOT_EMPTY},
    {"FolderMissing", [](TempRoot &, ProbeRecord &r, const Share &) { rmdir(r.getMountPoint()); }, -1, "fail",
     {"ready", "limit"}, "Fail to mount. The mount point {mp} is not empty.", MOUNT_CHECK_NOT_EMPTY},
    {"MountFails", [](TempRoot &, ProbeRecord &r, const Share &) { r.mountResult = -1; }, -1, "fail",
     {"ready", "limit", "mount"}, "", MOUNT_CHECK_PASSED},
    {"MountFailsWithMinusFour", [](TempRoot &, ProbeRecord &r, const Share &) { r.mountResult = -4; }, -4, "fail",
     {"ready", "limit", "mount"}, "", MOUNT_CHECK_PASSED},
    {"MountFailsPositive", [](TempRoot &, ProbeRecord &r, const Share &) { r.mountResult = 1; }, 1, "fail",
     {"ready", "limit", "mount"}, "", MOUNT_CHECK_PASSED},
};

// gtest builds the test names from these strings, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DoMountTest, ::testing::ValuesIn(kDoMountCases),
                         [](const ::testing::TestParamInfo<DoMountCase> &param) { return param.param.name; });

// checkMount is doMount without the mount program and without the status:
// the same steps in the same order, the same answer up to the program.
class CheckMountTest : public DoMountTest {};

TEST_P(CheckMountTest, DoMountsVerdictWithoutMountingOrWriting)
{
    const DoMountCase &c = GetParam();
    Share homes = root.makeHomes();
    ASSERT_EQ(chmod(homes.path.c_str(), 0755), 0);
    root.addUser("alice", 2001, 100, homes.path + "/alice");
    auto record = readyRecord(folder("iso"));
    c.arrange(root, *record, share);
    std::vector<std::string> checks = c.trace;
    // A trace ending in "mount" means that every check passed. checkMount() stops just before that
    // step, so {ready, limit, mount} becomes {ready, limit} and the expected result is 0 whatever
    // mount() would return: MountFails expects -1 from doMount() but 0 here.
    bool reachesTheProgram = !checks.empty() && checks.back() == "mount";
    if (reachesTheProgram)
        checks.pop_back();

    // Starts at a refusal, so the cases that expect MOUNT_CHECK_PASSED prove that the value was
    // written.
    _mount_check_ check = MOUNT_CHECK_NOT_READY;
    EXPECT_EQ(record->checkMount(/*blSkipShareCheck=*/false, &check), reachesTheProgram ? 0 : c.result);
    EXPECT_EQ(check, c.check);
    EXPECT_EQ(record->trace, checks) << "the same steps, and never mount()";
    EXPECT_EQ(statusText(*record), "(absent)");
    EXPECT_EQ(record->getSection()->getDate(), -1);
    // The first call changed neither the status nor the date, so the same record can be asked
    // again and must answer the same.
    record->trace.clear();
    EXPECT_EQ(record->checkMount(false), reachesTheProgram ? 0 : c.result) << "settledBy may be null";
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMountTest, ::testing::ValuesIn(kDoMountCases),
                         [](const ::testing::TestParamInfo<DoMountCase> &param) { return param.param.name; });

TEST_F(RecordTest, CheckMountJudgesTheMountPointAsDoMountDoes)
{
    Share homes = root.makeHomes();
    ASSERT_EQ(chmod(homes.path.c_str(), 0755), 0);
    root.addUser("alice", 2001, 100, homes.path + "/alice");
    root.makeDir(homes.path + "/alice/Quillharbour");
    const std::string quillharbour = homes.path + "/alice/Quillharbour";
    // The share's own top folder and one particular folder in alice's home are both refused as
    // invalid paths. Only agreement with doMount() is tested here; the codes themselves, -8 and
    // -7, are pinned by the next test.
    for (const std::string &mountPoint : {share.path, quillharbour}) {
        SCOPED_TRACE(mountPoint);
        auto record = readyRecord(mountPoint);
        _mount_check_ check = MOUNT_CHECK_PASSED;
        int verdict = record->checkMount(false, &check);
        EXPECT_EQ(check, MOUNT_CHECK_INVALID_PATH);
        // The check runs first because doMount() writes a status to the record.
        EXPECT_EQ(verdict, record->doMount(false, false));
    }
    auto fromBoot = readyRecord(share.path);
    EXPECT_EQ(fromBoot->checkMount(/*blSkipShareCheck=*/true), 0) << "the boot pass skips the share rule";
}

TEST_F(RecordTest, DoMountRefusesInvalidMountPointsAfterTheEmptinessCheck)
{
    Share homes = root.makeHomes();
    ASSERT_EQ(chmod(homes.path.c_str(), 0755), 0);
    root.addUser("alice", 2001, 100, homes.path + "/alice");
    root.addUser("erin", 2005, 100, homes.path + "/erin");
    root.makeDir(homes.path + "/alice/Quillharbour");
    root.makeDir(homes.path + "/erin");
    struct Case {
        std::string mountPoint;
        bool withFile;
        int result;
    };
    // The empty share gives -8, but with a file in it the result is -1, as emptiness is judged
    // before the path rules. The actor is alice, whose record gets -6 on erin's home and -7 on the
    // Quillharbour folder of her own.
    const Case cases[] = {
        {share.path, false, -8},
        {share.path, true, -1},
        {homes.path + "/erin", false, -6},
        {homes.path + "/alice/Quillharbour", false, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mountPoint);
        auto record = readyRecord(c.mountPoint);
        if (c.withFile)
            root.writeOutside(c.mountPoint + "/file", "x");
        log.clear();
        EXPECT_EQ(record->doMount(false, false), c.result);
        EXPECT_EQ(statusText(*record), "fail");
        std::vector<std::string> steps{"ready", "limit"};
        EXPECT_EQ(record->trace, steps) << "mount() is never reached";
        // With a file in the folder the refusal comes from the emptiness check, so the message
        // about an invalid path is not expected.
        if (!c.withFile) {
            EXPECT_TRUE(log.contains("Fail to mount. The mount point " + c.mountPoint +
                                     " is invalid path. (err=" + std::to_string(c.result) + ")"));
        }
        // The share's top folder is mounted on again after the loop, and a file left there would
        // make that mount fail as not empty.
        if (c.withFile)
            unlink((c.mountPoint + "/file").c_str());
    }
    auto fromBoot = readyRecord(share.path);
    EXPECT_EQ(fromBoot->doMount(false, /*blSkipShareCheck=*/true), 0) << "the boot pass skips the share rule";
}

TEST_F(RecordTest, TimeStampOnlyWhenAskedAndCachedValuesStay)
{
    auto record = readyRecord(folder("iso"));
    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/false, false), 0);
    EXPECT_EQ(record->getSection()->getDate(), -1);

    // Taking the time on both sides allows for the second changing during the call; the stamp only
    // has to lie between the two.
    long before = static_cast<long>(time(nullptr));
    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/true, false), 0);
    long after = static_cast<long>(time(nullptr));
    EXPECT_GE(record->getSection()->getDate(), before);
    EXPECT_LE(record->getSection()->getDate(), after);
    EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_CONNECTED);

    testing::internal::CaptureStderr();
    record->dump();
    std::string listing = testing::internal::GetCapturedStderr();
    // dump() lists the values cached in the record, which doMount() does not refresh. The section
    // already holds the new date and the connected status, while the listing still shows 0 and -1.
    EXPECT_NE(listing.find("mnt date:   0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("mnt status: -1\n"), std::string::npos) << listing;

    record->mountResult = -1;
    // Keeps the stamp of the successful mount; a failed mount that asks for a stamp must leave
    // this older date in place.
    long stampedDate = record->getSection()->getDate();
    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/true, false), -1);
    EXPECT_EQ(record->getSection()->getDate(), stampedDate) << "a failed mount writes no date";
}

// ---- doUmount ----

TEST_F(RecordTest, UmountOnlyWhatIsMounted)
{
    std::string mountPoint = folder("iso");
    auto record = readyRecord(mountPoint);
    // A failed mount leaves the status at "fail", a value that shows whether doUmount() rewrites
    // it when there is nothing to unmount.
    record->mountResult = -1;
    EXPECT_EQ(record->doMount(false, false), -1);

    EXPECT_EQ(record->doUmount(), 0) << "not mounted";
    EXPECT_EQ(statusText(*record), "fail");
    // The trace has no "umount": with no entry in the mount table, doUmount() returns 0 without
    // calling the back end and leaves the status as it was.
    EXPECT_EQ(record->trace, (std::vector<std::string>{"ready", "limit", "mount"}));

    // With an entry for the mount point the back end is called and its result decides: -1 is
    // returned and the status stays "fail", while 0 changes it to "disconnected".
    root.addMount("/dev/loop3", mountPoint, "udf");
    record->umountResult = -1;
    EXPECT_EQ(record->doUmount(), -1);
    EXPECT_EQ(statusText(*record), "fail");

    record->umountResult = 0;
    EXPECT_EQ(record->doUmount(), 0);
    EXPECT_EQ(statusText(*record), "disconnected");
}

// ---- the remote limit and the secure options ----

TEST_F(RecordTest, RemoteLimitCountsCifsAndNfsMounts)
{
    struct Case {
        const char *name;
        int counted;
        int others;
        const char *setting;   /* max_remote_connection, or null */
        bool reached;
    };
    // The limit is reached when the count equals it: 256 of the default 256, or 3 of a configured
    // 3. In the second case 255 counted and 40 other mounts make 295 in all, yet the answer is
    // false because the others do not count. A setting of 0 falls back to 256, so 255 mounts are
    // still below it.
    const Case cases[] = {
        {"256 remote mounts", 256, 0, nullptr, true},
        {"255 remote mounts", 255, 40, nullptr, false},
        {"limit from the platform", 3, 0, "3", true},
        {"below the platform's limit", 2, 5, "3", false},
        {"limit of zero means 256", 255, 0, "0", false},
    };
    const char *const countedTypes[] = {"cifs", "nfs", "nfs4"};
    // Near misses of the counted names, including another case and longer names that start alike,
    // show that the type is compared as a whole.
    const char *const otherTypes[] = {"nfsd", "cifsx", "nfs4x", "smb3", "NFS"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        // No later step takes a setting back, so the cases without one have to stand before those
        // that set it.
        if (c.setting)
            root.setSetting("max_remote_connection", c.setting);
        // The index picks the three types in turn, so 256 mounts are 86 cifs, 85 nfs and 85 nfs4;
        // only all three counted together reach the limit.
        for (int i = 0; i < c.counted; ++i)
            root.addMount("server:/export" + std::to_string(i), "/mnt/r" + std::to_string(i),
                          countedTypes[i % 3]);
        for (int i = 0; i < c.others; ++i)
            root.addMount("other" + std::to_string(i), "/mnt/o" + std::to_string(i), otherTypes[i % 5]);
        ProbeRecord record("cifs");
        // Sends the call to Record::isReachLimit(); otherwise the probe answers with its scripted
        // limitReached.
        record.baseLimit = true;
        EXPECT_EQ(record.isReachLimit(), c.reached);
    }

    root.removeFile("/proc/mounts");
    ProbeRecord unreadable("nfs");
    unreadable.baseLimit = true;
    EXPECT_TRUE(unreadable.isReachLimit()) << "an unreadable table counts as the limit";
}

TEST_F(RecordTest, RemoteRecordAtTheLimitIsRefused)
{
    // No setting is made in this test, so the default limit of 256 applies and this many mounts
    // just reach it.
    for (int i = 0; i < 256; ++i)
        root.addMount("server:/e" + std::to_string(i), "/mnt/r" + std::to_string(i), "nfs");
    auto record = readyRecord(folder("nfs"), "nfs");
    record->baseLimit = true;
    EXPECT_EQ(record->doMount(false, false), -2);
    // The refusal has a status of its own, apart from the plain "fail" of other errors.
    EXPECT_EQ(statusText(*record), "fail_reach_limit");
}

TEST_F(RecordTest, SecureOptionsAreSkippedOnlyForExactlyYes)
{
    struct Case {
        const char *value;   /* null: key absent */
        bool skip;
    };
    // The value is compared exactly, unlike "auto mount", where "YES" also counts as true.
    for (const Case &c : {Case{"yes", true}, Case{"Yes", false}, Case{"YES", false}, Case{"no", false},
                          Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // The file is written anew for each case. The null case leaves a readable file that lacks
        // the key, which is different from the missing file tested after the loop.
        root.writeFile("/etc/zelkinfo.conf", c.value ? std::string("skip_mount_secure_option = ") + c.value + "\n"
                                                      : "other = 1\n");
        ProbeRecord record;
        EXPECT_EQ(record.skipSecureMountOpts(), c.skip);
    }
    root.removeFile("/etc/zelkinfo.conf");
    log.clear();
    ProbeRecord record;
    // Without the file the answer is false, so the secure options stay on, and the failed lookup
    // is logged with the full path. The word "form" belongs to the logged text and has to match
    // it.
    EXPECT_FALSE(record.skipSecureMountOpts());
    EXPECT_TRUE(log.contains("MOXICFileGetKeyValue skip_mount_secure_option form " +
                             root.sys("/etc/zelkinfo.conf") + " failed"));
}

} // namespace
} // namespace zelk::test
