// Record: attributes, where a mount may go, and the mount and unmount sequences.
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
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

/* A record whose back-end steps are scripted and traced. */
class ProbeRecord : public Record {
public:
    explicit ProbeRecord(const char *type = "iso") : type_(type) {}

    int init() override { return Record::init() == 0 ? setType(type_) : -1; }
    int init(const Section *src) override { return Record::init(src) == 0 ? setType(type_) : -1; }
    int isRecordReady() override
    {
        trace.push_back("ready");
        if (readyCode) {
            MOXICErrSetEx(*readyCode, "probe", 1);
            return -1;
        }
        return Record::isRecordReady();
    }
    int mount() override
    {
        trace.push_back("mount");
        return mountResult;
    }
    int umount() override
    {
        trace.push_back("umount");
        return umountResult;
    }
    bool isReachLimit() override
    {
        trace.push_back("limit");
        return baseLimit ? Record::isReachLimit() : limitReached;
    }

    std::vector<std::string> trace;
    std::optional<unsigned int> readyCode;
    int mountResult = 0;
    int umountResult = 0;
    bool limitReached = false;
    bool baseLimit = false;

private:
    const char *type_;
};

std::string statusText(const Record &record)
{
    const char *status = record.getSection()->getAttr("status");
    return status ? status : "(absent)";
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(chmod(share.path.c_str(), 0755), 0);
    }

    /* A folder below the share (made), as a mount point. */
    std::string folder(const std::string &name)
    {
        std::string path = share.path + "/" + name;
        root.makeDir(path);
        return path;
    }

    /* A record that is ready to mount on mountPoint. */
    std::unique_ptr<ProbeRecord> readyRecord(const std::string &mountPoint, const char *type = "iso")
    {
        auto record = std::make_unique<ProbeRecord>(type);
        EXPECT_EQ(record->init(), 0);
        EXPECT_EQ(record->setMountPoint(mountPoint.c_str()), 0) << mountPoint;
        EXPECT_EQ(record->setSource("/images/disc.iso"), 0);
        EXPECT_EQ(record->setActor("alice"), 0);
        EXPECT_EQ(record->setAdvanceOpt(""), 0);
        record->trace.clear();
        return record;
    }

    /* A record that holds mountPoint as given, without the assignment rules. */
    std::unique_ptr<ProbeRecord> recordOn(const std::string &mountPoint)
    {
        Section stored;
        EXPECT_EQ(stored.initSection("stored"), 0);
        EXPECT_EQ(stored.setMountPoint(mountPoint.c_str()), 0);
        auto record = std::make_unique<ProbeRecord>();
        EXPECT_EQ(record->init(&stored), 0);
        return record;
    }

    TempRoot root;
    LogCapture log;
    Share share;
};

// ---- attributes and readiness ----

TEST_F(RecordTest, NewRecordIsNotReadyUntilItHasAMountPoint)
{
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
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

    EXPECT_EQ(record.setType("nfs4"), -1);
    EXPECT_EQ(record.setType("CIFS"), -1);
    EXPECT_STREQ(record.getSection()->getAttr("type"), "iso");
    EXPECT_EQ(record.getType(), MNT_TYPE_UNKNOWN);
    EXPECT_EQ(record.isRecordReady(), -1);
    EXPECT_EQ(record.setType(nullptr), -1);
    EXPECT_EQ(record.setType("nfs"), 0);
    EXPECT_TRUE(record.isType(MNT_TYPE_NFS));
    EXPECT_FALSE(record.isType(MNT_TYPE_REMOTE));
}

TEST_F(RecordTest, InitFromSectionCachesItsValues)
{
    Section bare;
    ASSERT_EQ(bare.initSection("/tmp/x"), 0);
    ASSERT_EQ(bare.setAttr("type", "cifs"), 0);
    ProbeRecord fromBare("cifs");
    ASSERT_EQ(fromBare.Record::init(&bare), 0);
    testing::internal::CaptureStderr();
    fromBare.dump();
    std::string listing = testing::internal::GetCapturedStderr();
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

    ProbeRecord fresh;
    ASSERT_EQ(fresh.init(), 0);
    EXPECT_EQ(fresh.setAdvanceOpt("nolock,ip=10.0.0.1"), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_PARAMETER);
    EXPECT_EQ(fresh.getSection()->getAttr("advance options"), nullptr);
}

// ---- share name and path ----

TEST(RecordSharePath, ShareNameIsTheSecondComponent)
{
    struct Case {
        const char *name;
        const char *path;
        int size;
        int result;
        unsigned int code;
        const char *share;
    };
    std::string longName = "/vol1/" + std::string(492, 's');
    std::string fitting = "/vol1/" + std::string(491, 's');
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
    const std::string refused[] = {
        "relative/dir", "", "/", share.path + "/./x", share.path + "/../x", share.path + "//x",
        share.path + "/x//", share.path + "/.", share.path + "/..", share.path + "/x/../../../etc",
    };
    ProbeRecord record;
    ASSERT_EQ(record.init(), 0);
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
    ASSERT_EQ(unverified.setMountPoint(kept.c_str()), -1);
    EXPECT_EQ(MOXICErrGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(unverified.getSecName(), "");
    root.clearMounts();

    ProbeRecord offVolume;
    ASSERT_EQ(offVolume.init(), 0);
    EXPECT_EQ(offVolume.setMountPoint("/srv/share/dir"), -1) << "no volume holds /srv";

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
    root.writeFile("/usr/zelk/etc/shares.conf", "[usbdisk]\npath = " + usbFolder + "\nstatus = 0\n");
    root.setVolume("/tmp", 0);
    std::string mountPoint = usbFolder + "/dir";

    ProbeRecord without;
    ASSERT_EQ(without.init(), 0);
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

    EXPECT_TRUE(recordOn(hidden)->isMountPointEmpty());
    EXPECT_FALSE(recordOn(withFile)->isMountPointEmpty());
    MOXICErrSetEx(0, "", 0);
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
        root.addUser("alice", 2001, 100, homes.path + "/alice");
        root.addUser("CORP\\bob", 2002, 100, homes.path + "/@DH-CORP/12/bob-7");
        root.addUser("carol@dir", 2003, 100, homes.path + "/@LH-dir/7/carol-8");
        root.addUser("dave", 2004, 100, "/srv/homes-of-others/dave");
    }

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
    EXPECT_EQ(record.isMountPointValid(/*blSkipShareCheck=*/true), 0);
    EXPECT_EQ(MOXICErrGet(), ERR_BAD_PARAMETER);
}

TEST_F(MountPointValidTest, FailedUserLookUpRefuses)
{
    std::string home = homes.path + "/alice";
    root.makeDir(home);
    root.removeFile("/etc/passwd");
    EXPECT_EQ(recordOn(home)->isMountPointValid(false), -1);
    EXPECT_TRUE(log.contains("ZELKUserGet(alice) fail"));
}

TEST_F(RecordTest, WithoutAHomesShareHomeFoldersAreNotJudged)
{
    std::string mountPoint = folder("alice");
    root.addUser("alice", 2001, 100, mountPoint);
    EXPECT_EQ(recordOn(mountPoint)->isMountPointValid(false), 0);
}

// ---- doMount ----

struct DoMountCase {
    const char *name;
    std::function<void(TempRoot &, ProbeRecord &, const Share &)> arrange;
    int result;
    const char *status;
    std::vector<std::string> trace;
    const char *message;   /* "" when nothing is logged; "{mp}" is the mount point */
    _mount_check_ check;   /* what checkMount says settled it */
};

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
    log.clear();

    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/false), c.result);
    EXPECT_EQ(statusText(*record), c.status);
    EXPECT_EQ(record->trace, c.trace);
    std::string expected = replaceAll(c.message, "{mp}", record->getMountPoint());
    if (!expected.empty()) {
        EXPECT_TRUE(log.contains(expected)) << expected;
    } else {
        EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    }
    EXPECT_EQ(record->getSection()->getDate(), -1);
}

void noChange(TempRoot &, ProbeRecord &, const Share &) {}

void fillFolder(TempRoot &root, ProbeRecord &record, const Share &)
{
    root.writeOutside(std::string(record.getMountPoint()) + "/file", "x");
}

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
         MOXICErrSetEx(ERR_ACCESS_DENIED, "earlier", 1);
     },
     -1, "fail", {"ready"}, "", MOUNT_CHECK_NOT_READY},
    {"AlreadyMountedDespiteLimitAndContent",
     [](TempRoot &root, ProbeRecord &r, const Share &s) {
         root.addMount("/dev/loop9", r.getMountPoint(), "iso9660");
         r.limitReached = true;
         fillFolder(root, r, s);
     },
     0, "connected", {"ready"}, "", MOUNT_CHECK_MOUNTED},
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
    bool reachesTheProgram = !checks.empty() && checks.back() == "mount";
    if (reachesTheProgram)
        checks.pop_back();

    _mount_check_ check = MOUNT_CHECK_NOT_READY;
    EXPECT_EQ(record->checkMount(/*blSkipShareCheck=*/false, &check), reachesTheProgram ? 0 : c.result);
    EXPECT_EQ(check, c.check);
    EXPECT_EQ(record->trace, checks) << "the same steps, and never mount()";
    EXPECT_EQ(statusText(*record), "(absent)");
    EXPECT_EQ(record->getSection()->getDate(), -1);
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
    for (const std::string &mountPoint : {share.path, quillharbour}) {
        SCOPED_TRACE(mountPoint);
        auto record = readyRecord(mountPoint);
        _mount_check_ check = MOUNT_CHECK_PASSED;
        int verdict = record->checkMount(false, &check);
        EXPECT_EQ(check, MOUNT_CHECK_INVALID_PATH);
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
        if (!c.withFile) {
            EXPECT_TRUE(log.contains("Fail to mount. The mount point " + c.mountPoint +
                                     " is invalid path. (err=" + std::to_string(c.result) + ")"));
        }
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

    long before = static_cast<long>(time(nullptr));
    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/true, false), 0);
    long after = static_cast<long>(time(nullptr));
    EXPECT_GE(record->getSection()->getDate(), before);
    EXPECT_LE(record->getSection()->getDate(), after);
    EXPECT_EQ(record->getSection()->getStatus(), MNT_STATUS_CONNECTED);

    testing::internal::CaptureStderr();
    record->dump();
    std::string listing = testing::internal::GetCapturedStderr();
    EXPECT_NE(listing.find("mnt date:   0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("mnt status: -1\n"), std::string::npos) << listing;

    record->mountResult = -1;
    long stampedDate = record->getSection()->getDate();
    EXPECT_EQ(record->doMount(/*blSetTimeStamp=*/true, false), -1);
    EXPECT_EQ(record->getSection()->getDate(), stampedDate) << "a failed mount writes no date";
}

// ---- doUmount ----

TEST_F(RecordTest, UmountOnlyWhatIsMounted)
{
    std::string mountPoint = folder("iso");
    auto record = readyRecord(mountPoint);
    record->mountResult = -1;
    EXPECT_EQ(record->doMount(false, false), -1);

    EXPECT_EQ(record->doUmount(), 0) << "not mounted";
    EXPECT_EQ(statusText(*record), "fail");
    EXPECT_EQ(record->trace, (std::vector<std::string>{"ready", "limit", "mount"}));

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
    const Case cases[] = {
        {"256 remote mounts", 256, 0, nullptr, true},
        {"255 remote mounts", 255, 40, nullptr, false},
        {"limit from the platform", 3, 0, "3", true},
        {"below the platform's limit", 2, 5, "3", false},
        {"limit of zero means 256", 255, 0, "0", false},
    };
    const char *const countedTypes[] = {"cifs", "nfs", "nfs4"};
    const char *const otherTypes[] = {"nfsd", "cifsx", "nfs4x", "smb3", "NFS"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        if (c.setting)
            root.setSetting("max_remote_connection", c.setting);
        for (int i = 0; i < c.counted; ++i)
            root.addMount("server:/export" + std::to_string(i), "/mnt/r" + std::to_string(i),
                          countedTypes[i % 3]);
        for (int i = 0; i < c.others; ++i)
            root.addMount("other" + std::to_string(i), "/mnt/o" + std::to_string(i), otherTypes[i % 5]);
        ProbeRecord record("cifs");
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
    for (int i = 0; i < 256; ++i)
        root.addMount("server:/e" + std::to_string(i), "/mnt/r" + std::to_string(i), "nfs");
    auto record = readyRecord(folder("nfs"), "nfs");
    record->baseLimit = true;
    EXPECT_EQ(record->doMount(false, false), -2);
    EXPECT_EQ(statusText(*record), "fail_reach_limit");
}

TEST_F(RecordTest, SecureOptionsAreSkippedOnlyForExactlyYes)
{
    struct Case {
        const char *value;   /* null: key absent */
        bool skip;
    };
    for (const Case &c : {Case{"yes", true}, Case{"Yes", false}, Case{"YES", false}, Case{"no", false},
                          Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        root.writeFile("/etc/zelkinfo.conf", c.value ? std::string("skip_mount_secure_option = ") + c.value + "\n"
                                                      : "other = 1\n");
        ProbeRecord record;
        EXPECT_EQ(record.skipSecureMountOpts(), c.skip);
    }
    root.removeFile("/etc/zelkinfo.conf");
    log.clear();
    ProbeRecord record;
    EXPECT_FALSE(record.skipSecureMountOpts());
    EXPECT_TRUE(log.contains("MOXICFileGetKeyValue skip_mount_secure_option form " +
                             root.sys("/etc/zelkinfo.conf") + " failed"));
}

} // namespace
} // namespace zelk::test
