// The steps both remote back-ends share: the NFS-export rule, the home-folder
// rule, the mount run's result mapping (the self-address rule is
// self_address_test.cpp's).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "remote_mount.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelknetsdk.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using Attributes = std::map<std::string, std::string>;

// The body runs inside a private network with its own hosts text, and the lambda hands its
// findings back as a list of strings. It uses no EXPECT or ASSERT for that reason, so a new check
// here has to push to failures as well.
TEST(RemoteTarget, LookedUpNamesInAPrivateNetwork)
{
    // The hosts text gives nas7 a short and a dotted name for one address. The table below expects
    // the short names to turn into addresses, while nas7.example.test stays as written although
    // the hosts text lists it too.
    const std::string hosts = "198.51.100.5 nas7 nas7.example.test\n"
                              "2001:db8::5 nas6\n";
    inPrivateNetwork(hosts, {{"link", "set", "lo", "up"}}, [] {
        std::vector<std::string> failures;
        TempRoot root;
        struct {
            const char *source;
            const char *target;
        } cases[] = {
            {"//nas7/share", "\\\\198.51.100.5\\share"},
            {"//nas7.example.test/share", "\\\\nas7.example.test\\share"},
            {"\\\\nas6\\share", "\\\\2001:db8::5\\share"},
        };
        for (const auto &c : cases) {
            CIFSRecord record;
            record.init();
            // A refused source does not end the row: the target is still asked for, so one row can
            // add two entries to failures.
            if (record.setSource(c.source) != 0)
                failures.push_back(std::string(c.source) + ": refused as a source");
            // Zeroed so that the failure text below prints an empty target, not stack contents,
            // when getRemoteTarget writes nothing.
            char target[4096] = {};
            if (record.getRemoteTarget(target, sizeof(target)) != 0 || strcmp(target, c.target) != 0)
                failures.push_back(std::string(c.source) + ": target " + target);
        }

        // A failed look-up fails the target, and the mount before its program runs.
        root.stubProgram("/usr/sbin/mount.cifs");
        // The source goes in through a stored section, not through setSource, and the name ends in
        // .invalid, a top-level domain reserved so that it never resolves. The look-up therefore
        // fails whatever the hosts text says.
        Section stored;
        stored.initSection("/tmp/cifs-mp");
        for (const auto &[key, value] : Attributes{{"mount point", "/tmp/cifs-mp"},
                                                   {"source", "//fileserver.invalid/share"},
                                                   {"account", "bob"},
                                                   {"charset", "utf8"}})
            stored.setAttr(key.c_str(), value.c_str());
        CIFSRecord record;
        record.init(&stored);
        record.setPlainPasswd("secret");
        LogCapture log;
        char target[4096] = {};
        if (record.getRemoteTarget(target, sizeof(target)) != -1)
            failures.push_back("fileserver.invalid gave a target");
        if (!log.contains("cifsrecord:") || !log.contains(" Fail to ZELKNetLookupIP(fileserver.invalid)[0x"))
            failures.push_back("no look-up message");
        // mount.cifs takes its password from PASSWD. The variable is filled beforehand so that
        // finding it gone proves mount() clears it even on the path where the look-up fails and no
        // program is started.
        setenv("PASSWD", "left by the caller", 1);
        // The order of the operands matters: mount() runs first, and only if it returns -1 are the
        // environment and the list of program runs looked at.
        if (record.mount() != -1 || getenv("PASSWD") != nullptr ||
            !root.invocations("/usr/sbin/mount.cifs").empty())
            failures.push_back("the mount after a failed look-up");
        return failures;
    });
}

/* ---- source acceptance through the records ---- */

TEST(RemoteSource, RefusedSourceStaysStoredAndIsLogged)
{
    TempRoot root;
    struct {
        const char *source;
        bool cifs;
        // The two codes part the rows: ERR_SOURCE_IS_LOCAL for a well-formed source that points to
        // this machine, also in the short form 127.1, and ERR_BAD_SOURCE for one that cannot be
        // split into host and path.
        unsigned code;
        const char *message;   /* null: none */
    } cases[] = {
        {"127.0.0.1:/export", false, ERR_SOURCE_IS_LOCAL, nullptr},
        {"[::1]:/export", false, ERR_SOURCE_IS_LOCAL, nullptr},
        {"localhost:/export", false, ERR_SOURCE_IS_LOCAL, nullptr},
        {"//127.1/share", true, ERR_SOURCE_IS_LOCAL, nullptr},
        {"\\\\::1\\share", true, ERR_SOURCE_IS_LOCAL, nullptr},
        {"server/export", false, ERR_BAD_SOURCE, "nfsrecord:"},
        {"-server:/export", false, ERR_BAD_SOURCE, "Fail to getIp(-server:/export)[0x0E00 nfsrecord:"},
        {"//server", true, ERR_BAD_SOURCE, "Fail to getIpShare(//server)[0x0E00 cifsrecord:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        std::unique_ptr<Record> record;
        if (c.cifs)
            record = std::make_unique<CIFSRecord>();
        else
            record = std::make_unique<NFSRecord>();
        ASSERT_EQ(0, record->init());
        LogCapture log;
        // The error code is read straight after the call, before anything else can set it. A
        // refused source must still come back from getSource unchanged, so callers cannot take a
        // stored source for an accepted one.
        EXPECT_EQ(-1, record->setSource(c.source));
        EXPECT_EQ(c.code, MOXICErrGet());
        EXPECT_STREQ(c.source, record->getSource());
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        } else {
            // A self-address is reported through the error code alone; one log line of whatever
            // kind fails these rows.
            EXPECT_TRUE(log.messages().empty());
        }
    }
    NFSRecord nfs;
    ASSERT_EQ(0, nfs.init());
    EXPECT_EQ(0, nfs.setSource("[2001:db8::1]:/export"));
    // The last refused row left ERR_BAD_SOURCE behind, so ERR_NONE here shows that an accepted
    // source does not carry an old error along.
    EXPECT_EQ(ERR_NONE, MOXICErrGet());
    CIFSRecord cifs;
    ASSERT_EQ(0, cifs.init());
    EXPECT_EQ(0, cifs.setSource("\\\\198.51.100.4\\share"));
}

/* ---- the parts of a source: nothing may smuggle options or arguments ---- */

std::unique_ptr<Record> remoteRecord(bool cifs)
{
    // The flag is the only record of which class lies behind the returned base pointer. Callers
    // that cast back, such as sourceFaultOf, have to pass the same value.
    if (cifs)
        return std::make_unique<CIFSRecord>();
    return std::make_unique<NFSRecord>();
}

/* A shared step's message names the back-end and the line of the back-end's
 * call that ran it, never a line of the shared code. */
TEST(RemoteMount, SharedStepMessagesNameTheBackEndsCallingLine)
{
    // This file lies in tests/unit; the back-ends in src.
    std::string here = __FILE__;
    // The part of __FILE__ before the last slash is the test's folder, and two steps up lead to
    // the source tree. With a relative __FILE__ the result depends on the working directory of the
    // run, which the is_open check further down would show.
    std::string sources = here.substr(0, here.rfind('/')) + "/../../src/";
    struct {
        const char *source;
        bool cifs;
        const char *message;
        const char *file;
        const char *kind;
    } cases[] = {
        {"//server", true, " Fail to getIpShare(//server)[", "cifsrecord", "kCifsKind"},
        {"-server:/export", false, " Fail to getIp(-server:/export)[", "nfsrecord", "kNfsKind"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        std::unique_ptr<Record> record = remoteRecord(c.cifs);
        ASSERT_EQ(0, record->init());
        LogCapture log;
        EXPECT_EQ(-1, record->setSource(c.source));
        std::string line;
        // No break: when several messages hold the text, the last one is kept. An empty line after
        // the loop means that none did.
        for (const std::string &message : log.messages())
            if (message.find(c.message) != std::string::npos)
                line = message;
        ASSERT_FALSE(line.empty());
        std::string prefix = std::string(c.file) + ":";
        // The prefix must stand at position 0, because the number is read from the characters
        // right behind it.
        ASSERT_EQ(0u, line.find(prefix)) << line;
        // atoi stops at the first character that is no digit, so "nfsrecord:120 Fail" gives 120.
        // Text without a number gives 0, which the next check refuses.
        int number = atoi(line.c_str() + prefix.size());
        ASSERT_GT(number, 0) << line;

        std::ifstream file(sources + c.file + ".cpp");
        ASSERT_TRUE(file.is_open()) << sources;
        std::string text;
        // The loop has no body because getline in the condition does the work. Line numbers start
        // at 1, so for number 3 the passes at 0, 1 and 2 leave the third line in text.
        for (int at = 0; at < number && std::getline(file, text); ++at) {
        }
        // The macro and its kind have to stand together on the very line the message names.
        // Breaking that call over two lines in a back-end, or moving it into a helper, makes this
        // check fail.
        EXPECT_NE(std::string::npos, text.find(std::string("ZELK_REMOTE_CALL(") + c.kind + ")"))
            << line << "\n" << text;
    }
}

// getSourceFault is called on the concrete classes, hence the casts. They are unchecked: cifs must
// match the flag the record was made with, or the behaviour is undefined.
std::string sourceFaultOf(const Record &record, bool cifs)
{
    return cifs ? static_cast<const CIFSRecord &>(record).getSourceFault()
                : static_cast<const NFSRecord &>(record).getSourceFault();
}

// One row per refused source, shared by two tests: one passes the source to setSource, the other
// writes it into a stored section. Each new row is thus checked on both ways in.
struct AttackSource {
    const char *name;
    bool cifs;
    std::string source;
    const char *fault;   /* what getSourceFault and the log line say */
};

/* mount.cifs hands "unc=\\host\share" (and the subfolder) to the kernel inside
 * its option string; the NFS source is the argument the program reads first. */
const AttackSource kAttackSources[] = {
    {"cifs share redirects with ip=", true, "//192.0.2.7/share,ip=127.0.0.1", "the share holds a comma"},
    {"cifs share replaces the ids", true, "//192.0.2.7/share,uid=0,gid=0", "the share holds a comma"},
    {"cifs subfolder redirects", true, "//192.0.2.7/share/dir,ip=127.0.0.1", "the subfolder holds a comma"},
    {"cifs subfolder in backslashes", true, "\\\\192.0.2.7\\share\\a,ip=::1", "the subfolder holds a comma"},
    {"cifs host with an option", true, "//192.0.2.7,ip=127.0.0.1/share", "the host holds a comma"},
    {"cifs share with a tab", true, "//192.0.2.7/sha\tre", "the share holds a control character"},
    {"cifs host with 0x01", true, "//192.0.2\x01.7/share", "the host holds a control character"},
    {"cifs subfolder with 0x7f", true, "//192.0.2.7/share/d\x7f", "the subfolder holds a control character"},
    {"cifs host read as an option", true, "//-oremount/share", "the host begins with \"-\""},
    {"cifs share read as an option", true, "//192.0.2.7/-share", "the share begins with \"-\""},
    {"cifs subfolder read as an option", true, "//192.0.2.7/share/-o", "the subfolder begins with \"-\""},
    {"cifs subfolder behind doubled separators", true, "//192.0.2.7/share//-o", "the subfolder begins with \"-\""},
    {"nfs export path with addr=", false, "192.0.2.10:/export,addr=127.0.0.1", "the export path holds a comma"},
    {"nfs host with an option", false, "192.0.2.10,addr=127.0.0.1:/export", "the host holds a comma"},
    {"nfs bracketed host with an option", false, "[2001:db8::1,addr=::1]:/export", "the host holds a comma"},
    {"nfs export path with a tab", false, "192.0.2.10:/ex\tport", "the export path holds a control character"},
    {"nfs host with 0x01", false, "192.0.2.1\x01:/export", "the host holds a control character"},
    {"nfs export path with 0x7f", false, "192.0.2.10:/export\x7f", "the export path holds a control character"},
    {"nfs host read as an option", false, "-oremount:/x", "the host begins with \"-\""},
    {"nfs export path read as an option", false, "192.0.2.10:/-o", "the export path begins with \"-\""},
    {"nfs export path behind a backslash", false, "192.0.2.10:\\-o", "the export path begins with \"-\""},
};

TEST(SourceParts, AttackSourcesAreRefusedWhenSet)
{
    TempRoot root;
    for (const AttackSource &c : kAttackSources) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Record> record = remoteRecord(c.cifs);
        ASSERT_EQ(0, record->init());
        LogCapture log;
        EXPECT_EQ(-1, record->setSource(c.source.c_str()));
        EXPECT_EQ(ERR_BAD_SOURCE, MOXICErrGet());
        EXPECT_EQ(c.fault, sourceFaultOf(*record, c.cifs));
        std::string named = std::string(c.cifs ? "cannot reach mount.cifs: " : "cannot reach mount.nfs: ") + c.fault;
        EXPECT_TRUE(log.contains(named)) << named;
        EXPECT_TRUE(log.contains(c.cifs ? " Fail to getIpShare(" : " Fail to getIp("));
        // Sources with a tab, 0x01 or 0x7f must not reach the log raw. The cast matters: where
        // char is signed, a byte from 0x80 up is negative and would wrongly count as below 0x20.
        for (const std::string &message : log.messages())
            for (char ch : message)
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << message;
    }
}

TEST(SourceParts, LookAlikesStayAccepted)
{
    TempRoot root;
    struct {
        const char *name;
        bool cifs;
        // The literal for "Bücher" is split after \xbc because the next letter, c, is a hex digit
        // and would otherwise be read as part of the escape.
        const char *source;
    } cases[] = {
        {"cifs share with blanks", true, "//192.0.2.7/my share"},
        {"cifs in backslashes with a subfolder", true, "\\\\192.0.2.7\\share\\sub dir"},
        {"cifs dashes inside the names", true, "//192.0.2.7/share-2/x-y/-deeper"},
        {"cifs = in the share is one value", true, "//192.0.2.7/ip=127.0.0.1"},
        {"cifs names beyond ASCII", true, "//192.0.2.7/Ablage/B\xc3\xbc" "cher"},
        {"cifs ipv6 host", true, "//2001:db8::7/share"},
        {"cifs ipv6 host in backslashes", true, "\\\\2001:db8::7\\share\\dir"},
        {"nfs path with blanks", false, "192.0.2.10:/srv/my export"},
        {"nfs = in the path", false, "192.0.2.10:/export=ro"},
        {"nfs dashes inside the path", false, "192.0.2.10:/srv/-x"},
        {"nfs bracketed ipv6", false, "[2001:db8::7]:/export"},
        {"nfs bare ipv6", false, "2001:db8::7:/export"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Record> record = remoteRecord(c.cifs);
        ASSERT_EQ(0, record->init());
        EXPECT_EQ(0, record->setSource(c.source));
        EXPECT_EQ("", sourceFaultOf(*record, c.cifs));
    }
}

/* A section edited by hand bypasses setSource: the mount run refuses it all the same. */
TEST(SourceParts, StoredAttackSourcesNeverRunAProgram)
{
    TempRoot root;
    // The stubs record their runs, so the empty lists at the end show that the programs were there
    // to be started and were not.
    for (const char *program : {"/usr/sbin/mount.cifs", "/usr/sbin/mount.nfs", "/usr/local/bin/smbclient"})
        root.stubProgram(program);
    Share share = root.makeShare();
    root.addUser("admin", 1000, 101, "/tmp");
    root.setAdministrators({"admin"});
    char enciphered[1025] = {};
    ASSERT_NE(nullptr, MOXICCryptSzEncrypt("pw", enciphered, sizeof(enciphered)));
    int n = 0;
    for (const AttackSource &c : kAttackSources) {
        SCOPED_TRACE(c.name);
        // Every row gets a folder of its own, so the status or leftovers of one mount point cannot
        // affect the next row.
        std::string mountPoint = share.path + "/mp" + std::to_string(n++);
        root.makeDir(mountPoint);
        // The actor is an administrator because the mount points lie outside any home folder. For
        // another user the home-folder rule could refuse the mount first, and the source check
        // would go untested.
        Attributes attributes = {{"mount point", mountPoint}, {"source", c.source}, {"actor", "admin"},
                                 {"advance options", ""}, {"type", c.cifs ? "cifs" : "nfs"}};
        if (c.cifs) {
            attributes.insert({{"account", "OFFICE\\bob"}, {"charset", "utf8"}, {"password", enciphered}});
        } else {
            attributes.insert({{"version", "4"}, {"protocol", "tcp"}});
        }
        Section stored;
        ASSERT_EQ(0, stored.initSection(mountPoint.c_str()));
        for (const auto &[key, value] : attributes)
            ASSERT_EQ(0, stored.setAttr(key.c_str(), value.c_str()));
        std::unique_ptr<Record> record = remoteRecord(c.cifs);
        // Loading the section has to succeed even with a bad source; the refusal is due only when
        // the record is used.
        ASSERT_EQ(0, record->init(&stored));
        LogCapture log;
        EXPECT_EQ(-1, record->doMount(false, false));
        EXPECT_EQ(MNT_STATUS_FAIL, record->getSection()->getStatus());
        EXPECT_TRUE(log.contains(std::string("cannot reach mount.") + (c.cifs ? "cifs: " : "nfs: ") + c.fault));
        if (c.cifs) {
            // The SMB1 check is a second way to a program that takes the source, so it has to
            // refuse by itself and leave the smbclient stub without a run.
            EXPECT_EQ(-1, static_cast<CIFSRecord &>(*record).checkSmb1Support());
        }
    }
    EXPECT_TRUE(root.invocations("/usr/sbin/mount.cifs").empty());
    EXPECT_TRUE(root.invocations("/usr/sbin/mount.nfs").empty());
    EXPECT_TRUE(root.invocations("/usr/local/bin/smbclient").empty());
    EXPECT_EQ(nullptr, getenv("PASSWD"));
}

/* ---- the NFS-export rule ---- */

TEST(RemoteMountPoint, SharedFolderWithNfsRulesIsRefused)
{
    TempRoot root;
    Share exported = root.makeShare();
    Share plain = root.makeShare();
    root.makeDir(exported.path + "/mp");
    root.makeDir(plain.path + "/mp");
    // The rule names the share's folder while the mount point is "/mp" below it, so a match
    // requires going from the mount point to its share.
    root.setExports(exported.path + " 192.0.2.0/24(rw,no_subtree_check)\n");
    for (bool cifs : {false, true}) {
        SCOPED_TRACE(cifs ? "cifs" : "nfs");
        std::unique_ptr<Record> record;
        if (cifs)
            record = std::make_unique<CIFSRecord>();
        else
            record = std::make_unique<NFSRecord>();
        ASSERT_EQ(0, record->init());
        // The share without a rule comes first: its acceptance shows that the refusal after it
        // stems from the export rule and not from the way the folders were set up.
        ASSERT_EQ(0, record->setMountPoint((plain.path + "/mp").c_str()));
        EXPECT_EQ(-1, record->setMountPoint((exported.path + "/mp").c_str()));
        EXPECT_EQ(ERR_SHARE_HAS_NFS_RULE, MOXICErrGet());
        EXPECT_EQ(exported.path + "/mp", record->getMountPoint());   // stays stored
    }
}

TEST(RemoteMountPoint, UnreadableRuleFileIsLogged)
{
    TempRoot root;
    Share share = root.makeShare();
    root.makeDir(share.path + "/mp");
    // A folder stands where the rule file belongs, so it cannot be read as a file. The mount point
    // must then be refused; treating the failure as "no rules" would let an exported share
    // through.
    root.makeDir(root.sys("/etc/exports_zelk"));
    NFSRecord record;
    ASSERT_EQ(0, record.init());
    LogCapture log;
    EXPECT_EQ(-1, record.setMountPoint((share.path + "/mp").c_str()));
    EXPECT_TRUE(log.contains("nfsrecord:")) << (log.messages().empty() ? "" : log.messages()[0]);
    EXPECT_TRUE(log.contains(" Failed to get NFS rule by " + share.path));
}

/* ---- readiness and the home-folder rule ---- */

class HomeFolderRule : public ::testing::Test {
protected:
    // Builds the homes that the path cases rely on: a neighbour whose name starts with "alice", a
    // link from alice's home into bob's, and "alias", a second way to alice's home. The home of
    // "gone" is recorded for the user but never created.
    void SetUp() override
    {
        homes = root.makeHomes();
        other = root.makeShare();
        for (const char *dir : {"/alice/nas2", "/alice2/x", "/bob/inbox"})
            root.makeDir(homes.path + dir);
        ASSERT_EQ(0, symlink((homes.path + "/bob").c_str(), (homes.path + "/alice/to-bob").c_str()));
        ASSERT_EQ(0, symlink((homes.path + "/alice").c_str(), (homes.path + "/alias").c_str()));
        root.addUser("alice", 1500, 100, homes.path + "/alice");
        root.addUser("linked", 1501, 100, homes.path + "/alias");
        root.addUser("gone", 1502, 100, homes.path + "/gone");
        root.addUser("admin", 1000, 101, "/tmp");
        root.setAdministrators({"admin"});
    }

    /* Readiness of an NFS record of actor mounted at mountPoint. */
    Verdict ready(const std::string &actor, const std::string &mountPoint, const char *type = "nfs",
                  const std::string &options = "")
    {
        Section stored;
        EXPECT_EQ(0, stored.initSection(mountPoint.c_str()));
        Attributes attributes = {{"mount point", mountPoint}, {"source", "198.51.100.2:/e"}, {"actor", actor},
                                 {"advance options", options}, {"type", type}};
        for (const auto &[key, value] : attributes)
            EXPECT_EQ(0, stored.setAttr(key.c_str(), value.c_str()));
        NFSRecord record;
        EXPECT_EQ(0, record.init(&stored));
        // Set after init, so the record holds the other type whatever init made of the stored one.
        if (strcmp(type, "nfs") != 0)
            record.setType(type);
        // Clears the error left by init or an earlier call, so that the code in the verdict comes
        // from isRecordReady. The result is taken before the code is read for the same reason.
        MOXICErrSetEx(0, "test", 0);
        int result = record.isRecordReady();
        return {result, MOXICErrGet()};
    }

    // gtest builds a new fixture object for each test, so users, links and group changes made in
    // one test do not reach the next.
    TempRoot root;
    Share homes;
    Share other;
};

// Both sides are resolved before they are compared. "/alice2/x" starts with the text "/alice" yet
// lies outside, "/alice/new/../../bob/inbox" ends in bob's home, and a folder not made yet is
// judged by where its path would lead.
TEST_F(HomeFolderRule, MountPointMustLieInsideTheResolvedHome)
{
    struct {
        const char *name;
        std::string actor;
        std::string mountPoint;
        int result;
        unsigned code;
    } cases[] = {
        {"inside", "alice", homes.path + "/alice/nas2", 0, 0},
        {"not made yet", "alice", homes.path + "/alice/new/deeper", 0, 0},
        {"the home itself", "alice", homes.path + "/alice", 0, 0},
        {"sibling with the same prefix", "alice", homes.path + "/alice2/x", -1, ERR_ACCESS_DENIED},
        {"another share", "alice", other.path + "/x", -1, ERR_ACCESS_DENIED},
        {"link into another home", "alice", homes.path + "/alice/to-bob", -1, ERR_ACCESS_DENIED},
        {"below a link into another home", "alice", homes.path + "/alice/to-bob/inbox", -1, ERR_ACCESS_DENIED},
        {"not made yet below a link", "alice", homes.path + "/alice/to-bob/new", -1, ERR_ACCESS_DENIED},
        {"dot-dot out of the home", "alice", homes.path + "/alice/new/../../bob/inbox", -1, ERR_ACCESS_DENIED},
        {"home recorded through a link", "linked", homes.path + "/alice/nas2", 0, 0},
        {"mount point written through a link", "alice", homes.path + "/alias/nas2", 0, 0},
        {"administrator anywhere", "admin", other.path + "/x", 0, 0},
        {"home that no longer exists", "gone", homes.path + "/gone/x", -1, ERR_NOT_FOUND},
        // Paths that cannot be followed are refused as such, not as outside the home.
        {"a name longer than a name may be", "alice", homes.path + "/alice/" + std::string(300, 'n'), -1,
         ERR_BAD_MOUNT_PATH},
        {"a loop of links", "alice", homes.path + "/alice/loop/x", -1, ERR_BAD_MOUNT_PATH},
    };
    // The link points to its own name, so following it never ends and the system gives up with an
    // error. It has to exist before the loop below; the table only holds the path as text.
    ASSERT_EQ(0, symlink("loop", (homes.path + "/alice/loop").c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Verdict verdict = ready(c.actor, c.mountPoint);
        EXPECT_EQ(c.result, verdict.result);
        // The code is compared for refusals only, as it has no fixed meaning after a success.
        if (c.result != 0) {
            EXPECT_EQ(c.code, verdict.code);
        }
        if (c.code == ERR_NOT_FOUND) {
            // The message names the home, not the mount point below it: the home is what could not
            // be resolved.
            EXPECT_TRUE(log.contains("nfsrecord:") && log.contains(" Fail to readlink(" + homes.path + "/gone) ["));
        }
        if (c.code == ERR_BAD_MOUNT_PATH) {
            // Position 0 means that the detail begins with this text; what follows it is left
            // open.
            EXPECT_EQ(0u, std::string(zelkLastErrorDetail()).find("the mount point cannot be followed: "))
                << zelkLastErrorDetail();
        }
    }
}

// The same options, "ro,bind", are tried for both kinds of user: alice is refused because of
// "bind", the administrator is not. The detail text is read before the next call to ready, which
// could replace it.
TEST_F(HomeFolderRule, AUserWhoIsNoAdministratorPassesOnlyListedOptions)
{
    const std::string own = homes.path + "/alice/nas2";
    EXPECT_EQ(0, ready("alice", own, "nfs", "soft,timeo=30").result);
    Verdict bind = ready("alice", own, "nfs", "ro,bind");
    EXPECT_EQ(-1, bind.result);
    EXPECT_EQ(ERR_BAD_PARAMETER, bind.code);
    EXPECT_STREQ("\"bind\" is not allowed for a user who is not an administrator", zelkLastErrorDetail());
    EXPECT_EQ(0, ready("admin", other.path + "/x", "nfs", "ro,bind").result) << "administrators keep their rules";
}

TEST_F(HomeFolderRule, ReadinessMessages)
{
    {
        LogCapture log;
        EXPECT_EQ(-1, ready("nobody", homes.path + "/alice/nas2").result);
        EXPECT_TRUE(log.contains(" Fail to get user(nobody)[0x"));
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, ready("admin", homes.path + "/alice/nas2", "cifs").result);
        EXPECT_TRUE(log.contains(" The record's type is not nfs"));
    }
    {
        // A record without a stored section has neither source nor mount point, so it must report
        // that it is not ready before the other rules come into play.
        NFSRecord record;
        ASSERT_EQ(0, record.init());
        LogCapture log;
        EXPECT_EQ(-1, record.isRecordReady());
        EXPECT_TRUE(log.contains("nfsrecord:") && log.contains(" The record is not ready"));
    }
}

TEST_F(HomeFolderRule, FailedAdministratorsQueryMeansTheHomeFolderRuleDecides)
{
    // An administrator with a home of his own: anywhere while the group database
    // reads, only inside that home while it does not.
    root.makeDir(homes.path + "/chief/nas");
    root.addUser("chief", 1503, 101, homes.path + "/chief");   // administrators by the primary group
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; they get the
        // root as an argument.
        void (*breakGroups)(TempRoot &);
        bool logged;   /* a failed query, not a plain "no" */
        unsigned outsideCode;
    } cases[] = {
        {"readable", [](TempRoot &) {}, false, 0},
        {"missing", [](TempRoot &r) { r.removeFile("/etc/group"); }, true, ERR_ACCESS_DENIED},
        {"a folder", [](TempRoot &r) {
             r.removeFile("/etc/group");
             r.makeDir(r.sys("/etc/group"));
         }, true, ERR_ACCESS_DENIED},
        {"malformed", [](TempRoot &r) { r.writeFile("/etc/group", "administrators:x:one-hundred-one:chief\n"); },
         false, ERR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a readable group file. The list names only admin, so chief counts
        // as administrator through his primary group 101 alone.
        root.setAdministrators({"admin"});
        c.breakGroups(root);
        LogCapture log;
        Verdict outside = ready("chief", homes.path + "/alice/nas2");
        EXPECT_EQ(c.outsideCode == 0 ? 0 : -1, outside.result);
        if (c.outsideCode != 0) {
            EXPECT_EQ(c.outsideCode, outside.code);
        }
        // A missing file or a folder in its place is a failed query and is logged. The malformed
        // line can be read but yields no administrators group, so chief is simply not a member and
        // nothing is logged.
        EXPECT_EQ(c.logged, log.contains(" Fail to ZELKGroupIsAdminGroupMem(chief)[0x"));
        // His own home stays open to chief in every row: losing the group database narrows his
        // rights to the home-folder rule and does not lock him out.
        EXPECT_EQ(0, ready("chief", homes.path + "/chief/nas").result);
        // Removes the folder left by the "a folder" row so that a file can be written there again.
        // In the other rows rmdir fails on a file or a missing path, and the result is ignored on
        // purpose.
        rmdir(root.sys("/etc/group").c_str());
    }
}

/* ---- the mount run ---- */

TEST(RemoteMountRun, ResultMapping)
{
    // Only 13, 22 and 6 have results of their own; 32, 1 and 255 stand for the rest and end as -1.
    // Status 22 gives a positive 1, so a caller testing for "below 0" would miss that failure.
    struct {
        int status;
        int result;
    } cases[] = {{0, 0}, {13, -3}, {22, 1}, {6, -4}, {32, -1}, {1, -1}, {255, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        TempRoot root;
        root.stubProgram("/usr/sbin/mount.nfs", StubOptions{{c.status}});
        std::string mp = root.makeShare().path + "/mp";
        root.makeDir(mp);
        Section stored;
        ASSERT_EQ(0, stored.initSection(mp.c_str()));
        for (const auto &[key, value] : Attributes{{"mount point", mp}, {"source", "server:/e"}})
            ASSERT_EQ(0, stored.setAttr(key.c_str(), value.c_str()));
        NFSRecord record;
        ASSERT_EQ(0, record.init(&stored));
        LogCapture log;
        EXPECT_EQ(c.result, record.mount());
        std::string failure = " Fail to mount.nfs server:/e " + mp + " ([" + std::to_string(c.status) + "] ";
        // One comparison covers both directions: with status 13 the log must hold "([13] " after
        // the source and mount point, and with status 0 the failure text must be absent.
        EXPECT_EQ(c.status != 0, log.contains(failure)) << failure;
    }
}

// Unlike the test above, no stub is placed in the root, so there is no program to start and no
// exit status to map.
TEST(RemoteMountRun, MissingProgramFails)
{
    TempRoot root;
    Section stored;
    ASSERT_EQ(0, stored.initSection("/tmp/mp"));
    ASSERT_EQ(0, stored.setAttr("mount point", "/tmp/mp"));
    ASSERT_EQ(0, stored.setAttr("source", "server:/e"));
    NFSRecord record;
    ASSERT_EQ(0, record.init(&stored));
    EXPECT_EQ(-1, record.mount());
}

/* A refusal inside the mount run ends as a failed mount with status "fail". */
TEST(RemoteMountRun, RefusalsInsideTheRunWriteFail)
{
    TempRoot root;
    root.stubProgram("/usr/sbin/mount.nfs");
    Share share = root.makeShare();
    root.addUser("admin", 1000, 101, "/tmp");
    root.setAdministrators({"admin"});
    struct {
        const char *name;
        // Holds only what makes the row fail. The long source has 8 + 4100 = 4108 characters, more
        // than the 4096-byte target buffers used in the first test, and the comma in the protocol
        // would add "sec=sys" as an option of its own.
        Attributes attributes;
    } cases[] = {
        {"redirecting option", {{"source", "server:/e"}, {"advance options", "addr=127.0.0.1"}}},
        {"protocol with a comma", {{"source", "server:/e"}, {"advance options", ""}, {"protocol", "tcp,sec=sys"}}},
        {"target too long", {{"source", "server:/" + std::string(4100, 'x')}, {"advance options", ""}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string mountPoint = share.path + "/mp" + std::to_string(n++);
        root.makeDir(mountPoint);
        Section stored;
        ASSERT_EQ(0, stored.initSection(mountPoint.c_str()));
        // The table is walked as const, so the fields common to all rows are added to a copy.
        Attributes attributes = c.attributes;
        attributes["mount point"] = mountPoint;
        attributes["actor"] = "admin";
        attributes["type"] = "nfs";
        for (const auto &[key, value] : attributes)
            ASSERT_EQ(0, stored.setAttr(key.c_str(), value.c_str()));
        NFSRecord record;
        ASSERT_EQ(0, record.init(&stored));
        LogCapture log;
        // doMount is called here and not mount(), because the status in the section is part of
        // what is checked.
        EXPECT_EQ(-1, record.doMount(false, false));
        EXPECT_EQ(MNT_STATUS_FAIL, record.getSection()->getStatus());
        EXPECT_FALSE(log.messages().empty());
    }
    // Looked at once after the loop, so a run started by any of the rows fails the test.
    EXPECT_TRUE(root.invocations("/usr/sbin/mount.nfs").empty());
}

} // namespace
} // namespace zelk::test
