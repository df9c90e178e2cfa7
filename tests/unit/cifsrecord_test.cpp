// IdentRecord and CIFSRecord: credentials, source syntax, remote target,
// option strings, the two tries, the password's way to mount.cifs, unmount, probe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelknetsdk.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

using Attributes = std::map<std::string, std::string>;

// Enciphering depends on the key of the current root, so a TempRoot must be alive before this is
// called, and the result deciphers only while that same root is in place.
std::string encipher(const std::string &plain)
{
    // Room for 1024 characters of enciphered text and the terminator, the same bound the
    // credential tests set for the stored attribute.
    char out[1025] = {};
    EXPECT_NE(nullptr, MOXICCryptSzEncrypt(plain.c_str(), out, sizeof(out)));
    return out;
}

/* A record as the configuration hands it over; "password" holds plainPassword enciphered. */
std::unique_ptr<CIFSRecord> storedCifs(Attributes attributes, const std::string &plainPassword = "pw")
{
    // emplace leaves a key that is already there, so a case that brings its own "mount point" or
    // "password" keeps it and only the gaps are filled.
    attributes.emplace("mount point", "/tmp/cifs-mp");
    attributes.emplace("password", encipher(plainPassword));
    Section stored;
    EXPECT_EQ(0, stored.initSection(attributes["mount point"].c_str()));
    // The attributes go straight into the section, past the checks in setters such as setAccount.
    // Tests use this to plant texts that a setter would refuse, for example an account of
    // "bob,uid=0".
    for (const auto &[key, value] : attributes)
        EXPECT_EQ(0, stored.setAttr(key.c_str(), value.c_str())) << key;
    auto record = std::make_unique<CIFSRecord>();
    // init succeeds only if the password deciphers under the current key, so a caller that passes
    // its own "password" must pass enciphered text.
    EXPECT_EQ(0, record->init(&stored));
    return record;
}

/* A mount-point folder "cifs-mp" in a new share: the mount runs on folders that exist. */
std::string mountFolder(TempRoot &root, const char *name = "cifs-mp")
{
    // A second call makes another share, so two folders from one root lie in different shares even
    // when their names differ as well.
    std::string folder = root.makeShare().path + "/" + name;
    root.makeDir(folder);
    return folder;
}

// Builds a record that has a source and nothing else, which is enough for the calls that only
// parse the source. Null leaves the source unset.
std::unique_ptr<CIFSRecord> cifsWithSource(const char *source)
{
    auto record = std::make_unique<CIFSRecord>();
    EXPECT_EQ(0, record->init());
    if (source != nullptr) {
        // The qualified call skips CIFSRecord's own setSource, which refuses a bad leading pair.
        // Without it a malformed source could not be stored here, and the parser's refusals could
        // not be tested.
        EXPECT_EQ(0, record->Record::setSource(source));
    }
    return record;
}

// getOpts yields two entries, and the second is the comma-joined option string that the tests
// compare.
std::string optionStringOf(CIFSRecord &record)
{
    OptionList options;
    EXPECT_EQ(0, record.getOpts(options));
    EXPECT_EQ(2u, options.size());
    // EXPECT_EQ does not stop the function, so the size is checked again before the second entry
    // is read. A wrong count gives an empty string and not a read past the end.
    return options.size() == 2 ? options[1] : std::string();
}

/* ---- credentials ---- */

TEST(Credentials, EmptyUntilSetThenRoundTrip)
{
    TempRoot root;
    CIFSRecord record;
    // The password can be read before init and is an empty string then, not null, so a caller may
    // print or compare it without a check.
    ASSERT_NE(nullptr, record.getPlainPasswd());
    EXPECT_STREQ("", record.getPlainPasswd());
    ASSERT_EQ(0, record.init());
    EXPECT_EQ(nullptr, record.getSection()->getAttr("password"));

    // The comma, blank and equals sign would have a meaning in an option string or a configuration
    // line, so the round trip has to keep them as plain text.
    ASSERT_EQ(0, record.setPlainPasswd("s3cret, with=signs"));
    EXPECT_STREQ("s3cret, with=signs", record.getPlainPasswd());
    std::string enciphered = record.getSection()->getAttr("password");
    EXPECT_EQ(std::string::npos, enciphered.find("s3cret"));
    // The stored attribute has to stay on one line, because the configuration is read line by
    // line.
    EXPECT_EQ(std::string::npos, enciphered.find('\n'));
    EXPECT_LE(enciphered.size(), 1024u);

    CIFSRecord other;
    ASSERT_EQ(0, other.init());
    ASSERT_EQ(0, other.setEncPasswd(enciphered.c_str()));
    EXPECT_STREQ("s3cret, with=signs", other.getPlainPasswd());
    // The argument is the text the record itself has just handed out. A setter that wiped its
    // buffer before reading the argument would store an empty password here.
    ASSERT_EQ(0, other.setPlainPasswd(other.getPlainPasswd()));
    CIFSRecord third;
    ASSERT_EQ(0, third.init());
    // The third record deciphers what the second one enciphered anew, which shows that the stored
    // form changed correctly along with the plain text.
    ASSERT_EQ(0, third.setEncPasswd(other.getSection()->getAttr("password")));
    EXPECT_STREQ("s3cret, with=signs", third.getPlainPasswd());
}

// A password is cut at 767 characters without an error, and the plain text and the stored form
// must agree on the cut. Otherwise the password in memory would differ from the one read back
// later.
TEST(Credentials, LongPasswordIsCutAt767)
{
    TempRoot root;
    CIFSRecord record;
    ASSERT_EQ(0, record.init());
    std::string longPassword(800, 'p');
    // Index 766 holds the last character that is kept. The 'x' there makes a cut one place too
    // early visible, which a run of equal letters would show by its length alone.
    longPassword[766] = 'x';
    ASSERT_EQ(0, record.setPlainPasswd(longPassword.c_str()));
    EXPECT_EQ(longPassword.substr(0, 767), record.getPlainPasswd());
    const char *enciphered = record.getSection()->getAttr("password");
    EXPECT_LE(strlen(enciphered), 1024u);
    CIFSRecord other;
    ASSERT_EQ(0, other.init());
    ASSERT_EQ(0, other.setEncPasswd(enciphered));
    EXPECT_EQ(longPassword.substr(0, 767), other.getPlainPasswd());
}

// Text that does not decipher under the current key gives -1 and an empty plain password, so the
// password set before it cannot be used by mistake. The attribute still takes the new text.
TEST(Credentials, ForeignTextIsRefused)
{
    std::string fromAnotherKey;
    {
        // The inner scope ends the first root before the second one begins, so only the enciphered
        // string crosses over.
        TempRoot other;   // another root, another key
        fromAnotherKey = encipher("elsewhere");
    }
    TempRoot root;
    std::string good = encipher("here");
    std::string altered = good;
    // One character in the middle is swapped for 'A', or for 'B' if it is 'A' already, so the text
    // differs from the good one in every run while its length stays the same.
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string &text : {fromAnotherKey, altered, std::string("not enciphered"), std::string()}) {
        SCOPED_TRACE(text);
        CIFSRecord record;
        ASSERT_EQ(0, record.init());
        // A password is set first so that the empty result below proves the failed call cleared
        // it, and not merely that none was there.
        ASSERT_EQ(0, record.setPlainPasswd("previous"));
        EXPECT_EQ(-1, record.setEncPasswd(text.c_str()));
        EXPECT_STREQ("", record.getPlainPasswd());
        EXPECT_EQ(text, record.getSection()->getAttr("password"));   // the new text stays stored
    }
}

// A stored section without a password and one whose password does not decipher both make init
// fail. A missing password is therefore not the same as an empty one, which is stored as
// enciphered text.
TEST(Credentials, StoredSectionMustDecrypt)
{
    TempRoot root;
    Section without;
    ASSERT_EQ(0, without.initSection("/tmp/x"));
    ASSERT_EQ(0, without.setAttr("account", "bob"));
    CIFSRecord missing;
    EXPECT_EQ(-1, missing.init(&without));

    ASSERT_EQ(0, without.setAttr("password", "garbage"));
    CIFSRecord foreign;
    EXPECT_EQ(-1, foreign.init(&without));

    auto good = storedCifs({{"account", "bob"}}, "from the file");
    EXPECT_STREQ("from the file", good->getPlainPasswd());
    EXPECT_TRUE(good->isType(MNT_TYPE_CIFS));
}

// Both values end up inside the one comma-separated option string. A comma in them would start a
// further option, as "bob,uid=0" would add uid=0, so commas and control characters, DEL included,
// are refused. The backslash stays allowed because it parts domain and user.
TEST(Credentials, AccountAndCharsetAreOneOptionValue)
{
    TempRoot root;
    CIFSRecord record;
    ASSERT_EQ(0, record.init());
    EXPECT_EQ(nullptr, record.getAccount());
    EXPECT_EQ(nullptr, record.getCharset());
    ASSERT_EQ(0, record.setAccount("OFFICE\\bob"));
    ASSERT_EQ(0, record.setCharset("utf8"));
    for (const char *bad : {"bob,uid=0", "bob\tx", "bob\x7f", ","}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, record.setAccount(bad));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
        EXPECT_EQ(-1, record.setCharset(bad));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    }
    EXPECT_EQ(-1, record.setAccount(nullptr));
    // The refused calls and the null before this line must have left the earlier values in place.
    EXPECT_STREQ("OFFICE\\bob", record.getAccount());
    EXPECT_STREQ("utf8", record.getCharset());
    // An empty account is a value of its own and is accepted, unlike null.
    EXPECT_EQ(0, record.setAccount(""));
    EXPECT_STREQ("", record.getAccount());
}

// Readiness asks whether the three attributes are present, not whether they hold text: empty
// account, empty charset and an enciphered empty password pass, while leaving out one of them
// fails.
TEST(Credentials, ReadinessWantsAccountPasswordAndCharset)
{
    TempRoot root;
    auto ready = [](const Attributes &credentials) {
        Attributes attributes = credentials;
        attributes["source"] = "//server/share";
        attributes["actor"] = "admin";
        attributes["advance options"] = "";
        attributes["mount point"] = "/tmp/cifs-mp";
        Section stored;
        EXPECT_EQ(0, stored.initSection("/tmp/cifs-mp"));
        for (const auto &[key, value] : attributes)
            EXPECT_EQ(0, stored.setAttr(key.c_str(), value.c_str()));
        CIFSRecord record;
        // The result is dropped on purpose: without a password init already fails, and the point
        // is what the readiness check then says about that record.
        record.init(&stored);
        // The qualified call runs the check of IdentRecord itself and bypasses any override in
        // CIFSRecord.
        return record.IdentRecord::isRecordReady();
    };
    std::string password = encipher("");
    EXPECT_EQ(0, ready({{"account", ""}, {"password", password}, {"charset", ""}}));
    EXPECT_EQ(-1, ready({{"password", password}, {"charset", ""}}));
    EXPECT_EQ(-1, ready({{"account", ""}, {"charset", ""}}));
    EXPECT_EQ(-1, ready({{"account", ""}, {"password", password}}));
}

// The record is built in a local byte array so that its memory can still be examined after the
// destructor has run. The test looks at the object's own bytes, where a password left unwiped in a
// member buffer would show.
TEST(Credentials, DestroyedRecordLeavesNoPlainPassword)
{
    TempRoot root;
    alignas(CIFSRecord) unsigned char storage[sizeof(CIFSRecord)];
    auto *record = new (storage) CIFSRecord;
    ASSERT_EQ(0, record->init());
    ASSERT_EQ(0, record->setPlainPasswd("wipe-me-please"));
    // The destructor has to be called by hand, since placement new leaves the lifetime to the
    // caller and the array will not do it.
    record->~CIFSRecord();
    std::string bytes(reinterpret_cast<const char *>(storage), sizeof(storage));
    EXPECT_EQ(std::string::npos, bytes.find("wipe-me-please"));
}

/* ---- source syntax ---- */

struct ShareCase {
    const char *name;
    const char *source;
    unsigned code;   /* 0: accepted */
    // Host and share are null in the refused cases, where the test compares only the result and
    // the error code.
    const char *host;
    const char *share;
};

// After the leading pair the host runs to the first separator of either kind, and the rest is the
// share with its separators untouched: "\\server/share\dir" gives "server" and "share\dir". Colons
// do not end the host, so IPv6 addresses work without brackets. A host that starts with a dash is
// refused because a program could take it for an option.
const ShareCase kShares[] = {
    {"backslashes", "\\\\server\\share", 0, "server", "share"},
    {"slashes", "//server/share", 0, "server", "share"},
    {"mixed separator and subfolder", "\\\\server/share\\dir", 0, "server", "share\\dir"},
    {"another pair", "abserver/share", ERR_BAD_SOURCE, nullptr, nullptr},
    {"ipv4", "//192.0.2.7/share", 0, "192.0.2.7", "share"},
    {"ipv6 without brackets", "//fd00:99::2/share", 0, "fd00:99::2", "share"},
    {"ipv6 in backslashes", "\\\\2001:db8::1\\share", 0, "2001:db8::1", "share"},
    {"backslash slash pair", "\\/server/share", ERR_BAD_SOURCE, nullptr, nullptr},
    {"slash backslash pair", "/\\server\\share", ERR_BAD_SOURCE, nullptr, nullptr},
    {"server only", "//server", ERR_BAD_SOURCE, nullptr, nullptr},
    {"empty share", "//server/", ERR_BAD_SOURCE, nullptr, nullptr},
    {"empty host", "///share", ERR_BAD_SOURCE, nullptr, nullptr},
    {"two characters", "//", ERR_BAD_SOURCE, nullptr, nullptr},
    {"no source", nullptr, ERR_BAD_SOURCE, nullptr, nullptr},
    {"host read as an option", "//-oremount/share", ERR_BAD_SOURCE, nullptr, nullptr},
};

TEST(CifsSource, HostAndShare)
{
    TempRoot root;
    for (const ShareCase &c : kShares) {
        SCOPED_TRACE(c.name);
        auto record = cifsWithSource(c.source);
        char host[4096] = "untouched";
        char share[4096] = "untouched";
        // The sizes are passed along with both buffers, because a part that does not fit must fail
        // and not be cut.
        int result = record->getIpShare(host, sizeof(host), share, sizeof(share));
        if (c.code == 0) {
            ASSERT_EQ(0, result);
            EXPECT_STREQ(c.host, host);
            EXPECT_STREQ(c.share, share);
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(c.code, MOXICErrGet());
        }
    }
}

// Any leading pair but "//" and "\\\\" is a typo, never two characters to drop:
// refused with its reason wherever a source is taken (a new record, a stored
// section's readiness, the mount and its plan), and mount.cifs never runs.
TEST(CifsSource, OnlyTheTwoLeadingPairsAreTaken)
{
    // Escaped for C++, the text ends in two backslashes. The same words are expected as error
    // detail, as source fault and inside the plan's refusal, so a change of wording has to reach
    // all of them.
    const std::string rule = "a CIFS source begins with // or \\\\";
    const struct {
        const char *source;
        bool taken;
    } cases[] = {
        {"//192.0.2.20/docs", true},     {"\\\\192.0.2.20\\docs", true}, {"192.0.2.20/docs", false},
        {"xx10.0.0.1/share", false},     {"\\/192.0.2.20/docs", false},  {"/\\192.0.2.20\\docs", false},
        {"/192.0.2.20/docs/x", false},   {"ab//192.0.2.20/docs", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        TempRoot root;
        // The record's actor is "admin", so the user and the administrator list are set up to
        // leave the source as the only thing that can make readiness fail.
        root.setAdministrators({"admin"});
        root.addUser("admin", 1000, 101, "/srv/users/admin");
        root.stubProgram("/usr/sbin/mount.cifs");
        LogCapture log;

        CIFSRecord typed;
        ASSERT_EQ(0, typed.init());
        // The error state outlasts a call, so it is cleared before each step whose detail is
        // compared. Otherwise the accepted cases could read the detail of an earlier refusal.
        zelkClearError();
        EXPECT_EQ(c.taken ? 0 : -1, typed.setSource(c.source));
        EXPECT_EQ(c.taken ? "" : rule, std::string(zelkLastErrorDetail()));

        // The second way in: a section from the configuration does not pass through setSource, and
        // init accepts it even with a bad source. The refusal then has to come from the readiness
        // check, the plan and the mount.
        auto stored = storedCifs({{"account", "bob"},
                                  {"charset", "utf8"},
                                  {"source", c.source},
                                  {"actor", "admin"},
                                  {"advance options", ""},
                                  {"mount point", mountFolder(root)}});
        zelkClearError();
        EXPECT_EQ(c.taken ? 0 : -1, stored->isRecordReady()) << zelkLastErrorLine();
        if (!c.taken) {
            EXPECT_EQ(ERR_BAD_SOURCE, zelkLastError());
            EXPECT_EQ(rule, zelkLastErrorDetail());
            EXPECT_EQ(rule, stored->getSourceFault());
        }
        MountPlan plan;
        EXPECT_EQ(c.taken ? 0 : -1, stored->planMount(&plan));
        // The rule must be in the refusal exactly when the source is not taken. Both sides are
        // truth values, so one line covers the accepted and the refused cases.
        EXPECT_EQ(c.taken, plan.refusal.find(rule) == std::string::npos) << plan.refusal;

        zelkClearError();
        EXPECT_EQ(c.taken ? 0 : -1, stored->doMount(false, false));
        EXPECT_EQ(c.taken ? "connected" : "fail", std::string(stored->getSection()->getAttr("status")));
        EXPECT_EQ(c.taken ? "" : rule, std::string(zelkLastErrorDetail()));
        // An accepted source gives a single run because the stub succeeds at the first try, and a
        // refused one must be stopped before any program starts.
        EXPECT_EQ(c.taken ? 1u : 0u, root.invocations("/usr/sbin/mount.cifs").size());
    }
}

// A cut host or share would name another server or folder, so the call fails instead. A 4096-byte
// buffer holds 4095 characters and the terminator: 4096 letters are refused, 4095 pass, and host
// and share are tested apart.
TEST(CifsSource, LongHostOrShareIsRefusedNotCut)
{
    TempRoot root;
    char host[4096];
    char share[4096];
    auto longHost = cifsWithSource(("//" + std::string(4096, 'h') + "/share").c_str());
    EXPECT_EQ(-1, longHost->getIpShare(host, sizeof(host), share, sizeof(share)));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());

    auto longShare = cifsWithSource(("//server/" + std::string(4096, 's')).c_str());
    EXPECT_EQ(-1, longShare->getIpShare(host, sizeof(host), share, sizeof(share)));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());

    auto fits = cifsWithSource(("//" + std::string(4095, 'h') + "/" + std::string(4095, 's')).c_str());
    EXPECT_EQ(0, fits->getIpShare(host, sizeof(host), share, sizeof(share)));
}

/* ---- remote target ---- */

std::string firstAddressOf(const char *host)
{
    // Asks for up to 20 addresses and keeps the first. An unknown name gives an empty string.
    ZELK_NET_ADDR found[20] = {};
    return ZELKNetLookupIP(host, found, 20) > 0 ? found[0].szAddr : "";
}

TEST(CifsTarget, BareNameBecomesItsAddressOthersStayAsWritten)
{
    TempRoot root;
    // The expected address is looked up at run time because localhost can be an IPv4 or an IPv6
    // address, depending on the machine.
    std::string localhostAddress = firstAddressOf("localhost");
    ASSERT_FALSE(localhostAddress.empty());
    struct {
        const char *source;
        std::string target;
    } cases[] = {
        {"//localhost/share", "\\\\" + localhostAddress + "\\share"},
        {"\\\\LocalHost\\share\\dir", "\\\\" + firstAddressOf("LocalHost") + "\\share\\dir"},
        {"//127.0.0.1/share", "\\\\127.0.0.1\\share"},
        {"//192.0.2.7/a/b", "\\\\192.0.2.7\\a/b"},
        {"//::1/share", "\\\\::1\\share"},
        {"//fd00:99::2/share", "\\\\fd00:99::2\\share"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        auto record = cifsWithSource(c.source);
        char target[4096] = {};
        ASSERT_EQ(0, record->getRemoteTarget(target, sizeof(target)));
        EXPECT_EQ(c.target, target);
    }
}

TEST(CifsTarget, TargetThatDoesNotFitFailsInsteadOfBeingCut)
{
    TempRoot root;
    // The share alone would fit, but the joined target does not: 2 for the backslashes, 9 for the
    // address, 1 for the separator and 4090 for the share make 4102 characters.
    auto record = cifsWithSource(("//127.0.0.1/" + std::string(4090, 's')).c_str());
    char target[4096] = {};
    EXPECT_EQ(-1, record->getRemoteTarget(target, sizeof(target)));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());
    char small[20];
    auto shortOne = cifsWithSource("//127.0.0.1/share");   // "\\127.0.0.1\share": 17 characters
    // The size argument decides, not the real size of the array: 17 leaves no room for the
    // terminator, 18 is just enough.
    EXPECT_EQ(-1, shortOne->getRemoteTarget(small, 17));
    EXPECT_EQ(0, shortOne->getRemoteTarget(small, 18));
}

/* ---- option strings ---- */

const char kSecureTail[] = ",nounix,file_mode=0777,dir_mode=0777,nocase,vers=zelk,nodev,noexec,noserverino";

// The account is split at its first backslash, so "D\b\c" gives domain D and user "b\c". Without a
// backslash the domain is WORKGROUP, and with nothing before it the domain option is left out. The
// secure rule gives nodev and noexec; skipping it gives nosuid in their place and lets the advance
// option "exec" through.
TEST(CifsOptions, OptionStrings)
{
    struct Case {
        const char *name;
        Attributes attributes;
        std::map<std::string, std::string> settings;
        std::string options;
    } cases[] = {
        {"domain account, no user record", {{"account", "OFFICE\\bob"}, {"charset", "utf8"}, {"actor", "ghost"}}, {},
         "soft,domain=OFFICE,user=bob,iocharset=utf8,uid=1024,gid=100" + std::string(kSecureTail)},
        {"account without domain", {{"account", "bob"}, {"charset", "cp950"}}, {},
         "soft,domain=WORKGROUP,user=bob,iocharset=cp950,uid=1024,gid=100" + std::string(kSecureTail)},
        {"empty domain part", {{"account", "\\bob"}, {"charset", "utf8"}}, {},
         "soft,user=bob,iocharset=utf8,uid=1024,gid=100" + std::string(kSecureTail)},
        {"further backslashes stay with the user", {{"account", "D\\b\\c"}, {"charset", "utf8"}}, {},
         "soft,domain=D,user=b\\c,iocharset=utf8,uid=1024,gid=100" + std::string(kSecureTail)},
        {"actor with a user record", {{"account", "D\\bob"}, {"charset", "utf8"}, {"actor", "alice"}}, {},
         "soft,domain=D,user=bob,iocharset=utf8,uid=1500,gid=1600" + std::string(kSecureTail)},
        {"advance options", {{"account", "D\\bob"}, {"charset", "utf8"}, {"advance options", "sec=ntlmssp"}}, {},
         "soft,domain=D,user=bob,iocharset=utf8,uid=1024,gid=100" + std::string(kSecureTail) + ",sec=ntlmssp"},
        {"empty advance options", {{"account", "D\\bob"}, {"charset", "utf8"}, {"advance options", ""}}, {},
         "soft,domain=D,user=bob,iocharset=utf8,uid=1024,gid=100" + std::string(kSecureTail)},
        {"stored credentials options pass", {{"account", "D\\b"}, {"charset", "u"}, {"advance options", "cruid=5"}},
         {}, "soft,domain=D,user=b,iocharset=u,uid=1024,gid=100" + std::string(kSecureTail) + ",cruid=5"},
        {"secure rule skipped", {{"account", "D\\bob"}, {"charset", "utf8"}, {"advance options", "exec"}},
         {{"skip_mount_secure_option", "yes"}},
         "soft,domain=D,user=bob,iocharset=utf8,uid=1024,gid=100,nounix,file_mode=0777,dir_mode=0777,nocase,"
         "vers=zelk,nosuid,noserverino,exec"},
        {"dialect from the settings", {{"account", "D\\bob"}, {"charset", "utf8"}}, {{"cifs_version", "3.0"}},
         "soft,domain=D,user=bob,iocharset=utf8,uid=1024,gid=100,nounix,file_mode=0777,dir_mode=0777,nocase,"
         "vers=3.0,nodev,noexec,noserverino"},
        {"no charset, no account", {}, {},
         "soft,domain=WORKGROUP,user=,iocharset=,uid=1024,gid=100" + std::string(kSecureTail)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The user alice exists in every case, yet only a record whose actor is alice gets 1500
        // and 1600. With no actor, or one without a user record such as "ghost", uid 1024 and gid
        // 100 are used.
        root.addUser("alice", 1500, 1600, "/tmp");
        for (const auto &[key, value] : c.settings)
            root.setSetting(key, value);
        auto record = storedCifs(c.attributes);
        EXPECT_EQ(c.options, optionStringOf(*record));
    }
}

// The setters' checks do not cover texts that come from the configuration, so getOpts checks again
// while it builds the string. The option name is matched without regard to case: "IP=" is refused
// as "ip=". In the last case the 4000-letter charset and the 148 characters around it exceed the
// limit of 4096.
TEST(CifsOptions, StoredTextsThatWouldInjectOptionsFail)
{
    struct Case {
        const char *name;
        Attributes attributes;
        std::map<std::string, std::string> settings;
        const char *message;
    } cases[] = {
        {"account with a comma", {{"account", "bob,uid=0"}, {"charset", "utf8"}}, {},
         "The stored \"account\" of /tmp/cifs-mp holds a comma or a control character"},
        {"charset with a comma", {{"account", "bob"}, {"charset", "utf8,uid=0"}}, {},
         "The stored \"charset\" of /tmp/cifs-mp holds a comma or a control character"},
        {"dialect with a comma", {{"account", "bob"}, {"charset", "utf8"}}, {{"cifs_version", "3.0,uid=0"}},
         "The stored \"cifs_version\" of /tmp/cifs-mp holds a comma or a control character"},
        {"redirecting option", {{"account", "bob"}, {"charset", "utf8"}, {"advance options", "IP=127.0.0.1"}}, {},
         "The advance option ip= of /tmp/cifs-mp is not allowed"},
        {"dev under the secure rule", {{"account", "bob"}, {"charset", "utf8"}, {"advance options", "dev"}}, {},
         "The advance option dev of /tmp/cifs-mp is not allowed"},
        {"too long", {{"account", "bob"}, {"charset", std::string(4000, 'c')}, {"advance options", "sec=ntlmssp"}},
         {}, "The mount options of /tmp/cifs-mp do not fit in 4096 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        for (const auto &[key, value] : c.settings)
            root.setSetting(key, value);
        auto record = storedCifs(c.attributes);
        LogCapture log;
        OptionList options;
        EXPECT_EQ(-1, record->getOpts(options));
        // A failure must leave no entries behind, or a caller could start the program with part of
        // the options.
        EXPECT_TRUE(options.empty());
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

/* ---- the tries, the password, unmount and probe ---- */

struct TryCase {
    const char *name;
    const char *account;
    // Exit statuses of the stub, in the order of its runs. A list may be longer than the runs
    // expected: {32, 0} for a domain account would turn a wrong second try into a success.
    std::vector<int> statuses;
    // What mount() returns, not the exit status: in this table 22 becomes 1, 32 becomes -1, 13
    // becomes -3 and 6 becomes -4.
    int result;
    std::vector<std::string> optionStarts;   /* one per run */
};

// A second try is made only if the first one fails and the account has no backslash. It leaves out
// the domain option, and its result is the one returned: 13 followed by 6 gives -4, not -3. An
// account with a backslash, even one with an empty domain, has settled the domain and is tried
// once.
const TryCase kTries[] = {
    {"first try succeeds", "bob", {0}, 0, {"soft,domain=WORKGROUP,user=bob,"}},
    {"second try after a failure", "bob", {32, 0}, 0, {"soft,domain=WORKGROUP,user=bob,", "soft,user=bob,"}},
    {"second try after 22", "bob", {22, 22}, 1, {"soft,domain=WORKGROUP,user=bob,", "soft,user=bob,"}},
    {"second try gives its own result", "bob", {13, 6}, -4, {"soft,domain=WORKGROUP,", "soft,user=bob,"}},
    {"domain account tried once", "OFFICE\\bob", {32, 0}, -1, {"soft,domain=OFFICE,user=bob,"}},
    {"empty domain tried once", "\\bob", {13, 0}, -3, {"soft,user=bob,"}},
};

TEST(CifsMount, TheTwoTries)
{
    for (const TryCase &c : kTries) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        StubOptions stub;
        stub.statuses = c.statuses;
        root.stubProgram("/usr/sbin/mount.cifs", stub);
        std::string mp = mountFolder(root);
        auto record = storedCifs(
            {{"account", c.account}, {"charset", "utf8"}, {"source", "//127.0.0.1/share"}, {"mount point", mp}});
        LogCapture log;
        EXPECT_EQ(c.result, record->mount());
        auto runs = root.invocations("/usr/sbin/mount.cifs");
        // This has to be an ASSERT, because the loop below uses the run number as an index into
        // the expected option starts.
        ASSERT_EQ(c.optionStarts.size(), runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(5u, runs[i].argv.size());
            EXPECT_EQ(root.sys("/usr/sbin/mount.cifs"), runs[i].argv[0]);
            EXPECT_EQ("\\\\127.0.0.1\\share", runs[i].argv[1]);
            EXPECT_EQ(mp, runs[i].argv[2]);
            EXPECT_EQ("-o", runs[i].argv[3]);
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the options begin with the expected text.
            EXPECT_EQ(0u, runs[i].argv[4].rfind(c.optionStarts[i], 0)) << runs[i].argv[4];
        }
        size_t failures = 0;
        for (const std::string &message : log.messages())
            if (message.find("Fail to mount.cifs \\\\127.0.0.1\\share " + mp + " ([") != std::string::npos)
                ++failures;
        // Each failed run logs one message, also when the next try succeeds: {32, 0} makes two
        // runs and one message, {22, 22} two runs and two messages.
        EXPECT_EQ(c.result == 0 ? runs.size() - 1 : runs.size(), failures);
    }
}

// Exit status 22 while "cifs_version" is unset adds a hint that names the key. Once the key has a
// value, even one the program refuses as well, the hint would mislead and must be absent.
TEST(CifsMount, RefusedOptionsWhileTheDialectIsUnsetNameTheKey)
{
    TempRoot root;
    StubOptions stub;
    stub.statuses = {22};
    root.stubProgram("/usr/sbin/mount.cifs", stub);
    std::string mp = mountFolder(root);
    // An account with a domain is tried once, so each mount() below makes one run and the second
    // mount is runs[1].
    auto record = storedCifs(
        {{"account", "D\\bob"}, {"charset", "utf8"}, {"source", "//127.0.0.1/share"}, {"mount point", mp}});
    {
        LogCapture log;
        EXPECT_EQ(1, record->mount());
        EXPECT_TRUE(log.contains("Fail to mount.cifs \\\\127.0.0.1\\share " + mp + " ([22]"));
        EXPECT_TRUE(log.contains("\"cifs_version\" is not set"));
    }
    root.setSetting("cifs_version", "default");
    {
        // A new capture in its own scope, so the hint logged by the first mount cannot be found
        // here.
        LogCapture log;
        EXPECT_EQ(1, record->mount());
        EXPECT_FALSE(log.contains("cifs_version"));
        auto runs = root.invocations("/usr/sbin/mount.cifs");
        ASSERT_EQ(2u, runs.size());
        EXPECT_NE(std::string::npos, runs[1].argv[4].find(",vers=default,"));
    }
}

// The password travels in the environment variable PASSWD and nowhere else, since command lines
// can be seen in the process list and logs are kept. Both tries, the logs, the stored attribute
// and the programs that run later are checked.
TEST(CifsMount, PasswordReachesOnlyMountCifsThroughPasswd)
{
    TempRoot root;
    // A failure followed by a success makes two runs, so the second try is shown to get the
    // password too.
    root.stubProgram("/usr/sbin/mount.cifs", StubOptions{{32, 0}});
    root.stubProgram("/usr/sbin/mount.nfs");
    root.stubProgram("/bin/umount");
    // The comma would split an option string, and the blank and quotes would be changed by a
    // shell; the program must receive the text exactly as it is.
    const std::string password = "p@ss, w=rd \"x\"";
    // A value left by the caller must neither reach mount.cifs in place of the record's password
    // nor remain in the process after the mount.
    setenv("PASSWD", "the caller's own", 1);
    auto record = storedCifs(
        {{"account", "bob"}, {"charset", "utf8"}, {"source", "//127.0.0.1/share"}, {"mount point", mountFolder(root)}},
        password);
    LogCapture log;
    ASSERT_EQ(0, record->mount());
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    EXPECT_EQ(0, record->umount());

    auto runs = root.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(2u, runs.size());
    for (const Invocation &run : runs) {
        EXPECT_EQ(std::optional<std::string>(password), run.env.at("PASSWD"));
        for (const std::string &argument : run.argv)
            EXPECT_EQ(std::string::npos, argument.find("p@ss")) << argument;
    }
    for (const std::string &message : log.messages())
        EXPECT_EQ(std::string::npos, message.find("p@ss")) << message;
    EXPECT_EQ(std::string::npos, std::string(record->getSection()->getAttr("password")).find("p@ss"));

    auto unmounts = root.invocations("/bin/umount");
    ASSERT_EQ(1u, unmounts.size());
    // An empty optional means the variable was not set for that run, which is more than an empty
    // value.
    EXPECT_EQ(std::nullopt, unmounts[0].env.at("PASSWD"));

    NFSRecord nfs;
    Section stored;
    std::string nfsFolder = mountFolder(root, "nfs-mp");
    ASSERT_EQ(0, stored.initSection(nfsFolder.c_str()));
    ASSERT_EQ(0, stored.setAttr("mount point", nfsFolder.c_str()));
    ASSERT_EQ(0, stored.setAttr("source", "s:/e"));
    ASSERT_EQ(0, nfs.init(&stored));
    EXPECT_EQ(0, nfs.mount());
    auto nfsRuns = root.invocations("/usr/sbin/mount.nfs");
    ASSERT_EQ(1u, nfsRuns.size());
    EXPECT_EQ(std::nullopt, nfsRuns[0].env.at("PASSWD"));
}

// PASSWD has to be gone however mount() ends: the source cannot be parsed, the options are
// refused, or the program runs and fails. In the first two cases no program is started at all.
TEST(CifsMount, PasswdIsGoneOnEveryPath)
{
    TempRoot root;
    root.stubProgram("/usr/sbin/mount.cifs", StubOptions{{13}});
    std::string mp = mountFolder(root);
    struct {
        const char *name;
        Attributes attributes;
        bool programRuns;
    } cases[] = {
        {"malformed source", {{"account", "bob"}, {"charset", "u"}, {"source", "//x"}}, false},
        {"refused options", {{"account", "bob,uid=0"}, {"charset", "u"}, {"source", "//127.0.0.1/s"}}, false},
        {"failing program", {{"account", "bob"}, {"charset", "u"}, {"source", "//127.0.0.1/s"}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so recorded runs are dropped first. Otherwise the last column
        // would be compared with the runs of an earlier case.
        root.clearInvocations("/usr/sbin/mount.cifs");
        // Set again for each case, because the mount before it has removed the variable.
        setenv("PASSWD", "left by the caller", 1);
        Attributes attributes = c.attributes;
        attributes["mount point"] = mp;
        auto record = storedCifs(attributes, "secret");
        EXPECT_NE(0, record->mount());
        EXPECT_EQ(nullptr, getenv("PASSWD"));
        EXPECT_EQ(c.programRuns, !root.invocations("/usr/sbin/mount.cifs").empty());
    }
}

TEST(CifsMount, MountsSideBySideEachHandTheirOwnPasswordAndLeaveTheProcessNone)
{
    TempRoot root;
    // Each run says it started, then waits (5 s at most) until the test lets it end.
    const std::string gate = root.sys("/gate");
    StubOptions held;
    // The count in the loop lets the stub end even if the gate file is never written, so a failed
    // test cannot leave it waiting for good.
    held.shellFirst = "touch '" + gate + ".'$$; i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 100 ]; do "
                      "sleep 0.05; i=$((i+1)); done";
    root.stubProgram("/usr/sbin/mount.cifs", held);
    const std::vector<std::pair<std::string, std::string>> mounts = {
        {mountFolder(root, "alice-mp"), "alice's secret"}, {mountFolder(root, "bob-mp"), "bob's secret"}};
    std::vector<std::unique_ptr<CIFSRecord>> records;
    for (const auto &[folder, password] : mounts)
        records.push_back(storedCifs(
            {{"account", "u"}, {"charset", "utf8"}, {"source", "//127.0.0.1/share"}, {"mount point", folder}},
            password));
    // The slots exist before the threads start, so each thread writes its own element and the
    // vector does not move. The -9 marks a slot that no mount has filled.
    std::vector<int> results(records.size(), -9);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < records.size(); ++i)
        threads.emplace_back([&, i] { results[i] = records[i]->mount(); });

    // A run counts only once its arguments are recorded, so one whose record is still being
    // written is not taken as started.
    auto startedRuns = [&] {
        size_t started = 0;
        for (const Invocation &run : root.invocations("/usr/sbin/mount.cifs"))
            started += run.argv.size() > 0 ? 1 : 0;
        return started;
    };
    for (int i = 0; i < 500 && startedRuns() < mounts.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An ASSERT here would return while the threads can still be joined, and destroying such a
    // thread ends the whole process. With EXPECT the test goes on to open the gate and join them.
    EXPECT_EQ(mounts.size(), startedRuns());
    // While both programs run, the process's own environment holds neither password.
    EXPECT_EQ(nullptr, getenv("PASSWD"));
    root.writeFile("/gate", "");
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(std::vector<int>(records.size(), 0), results);
    for (const Invocation &run : root.invocations("/usr/sbin/mount.cifs")) {
        ASSERT_GT(run.argv.size(), 2u);
        const std::string &target = run.argv[2];
        // The two runs can be recorded in either order, so a run is matched to its password by
        // mount point and not by position.
        auto own = std::find_if(mounts.begin(), mounts.end(), [&](const auto &m) { return m.first == target; });
        ASSERT_NE(mounts.end(), own) << target;
        EXPECT_EQ(std::optional<std::string>(own->second), run.env.at("PASSWD")) << target;
    }
}

// The setting replaces the default "-fk" as a whole, while "-R", "-l" and the mount point are
// always added after it in these runs.
TEST(CifsMount, UnmountFlags)
{
    TempRoot root;
    root.stubProgram("/bin/umount");
    auto record = storedCifs({{"account", "bob"}, {"charset", "u"}, {"source", "//127.0.0.1/s"}});
    EXPECT_EQ(0, record->umount());
    root.setSetting("cifs_umount_flags", "-f");
    EXPECT_EQ(0, record->umount());
    auto runs = root.invocations("/bin/umount");
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ((std::vector<std::string>{root.sys("/bin/umount"), "-fk", "-R", "-l", "/tmp/cifs-mp"}), runs[0].argv);
    EXPECT_EQ((std::vector<std::string>{root.sys("/bin/umount"), "-f", "-R", "-l", "/tmp/cifs-mp"}), runs[1].argv);

    // A failing umount gives -1.
    root.stubProgram("/bin/umount", StubOptions{{1}});
    EXPECT_EQ(-1, record->umount());

    // A setting that is not a flag would reach umount as a path to unmount;
    // flags beyond this mount point's own would widen the unmount.
    root.clearInvocations("/bin/umount");
    // The values fail for different reasons: no dash in front, a letter outside the permitted set
    // (a, A, t), a second dash, a comma, a tab, and a dash with no letter after it.
    for (const char *bad : {"/srv", "-a", "-fA", "-ft", "--all", "-f,k", "-f\tk", "-"}) {
        SCOPED_TRACE(bad);
        LogCapture log;
        root.setSetting("cifs_umount_flags", bad);
        EXPECT_EQ(-1, record->umount());
        EXPECT_TRUE(log.contains("is not a flag argument of cdfiklnqrv letters"));
        // The value with the tab is let off the exact comparison; for it, only the message about
        // the flag letters is required.
        EXPECT_TRUE(log.contains("cifs_umount_flags (" + std::string(bad) + ")") || strchr(bad, '\t') != nullptr);
    }
    EXPECT_TRUE(root.invocations("/bin/umount").empty());
    // The stub from above still ends with status 1, so it is replaced by one that succeeds before
    // an accepted value is tried.
    root.stubProgram("/bin/umount");
    root.setSetting("cifs_umount_flags", "-flv");
    EXPECT_EQ(0, record->umount());
    auto accepted = root.invocations("/bin/umount");
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ("-flv", accepted[0].argv[1]);
}

// The exit status comes back unchanged, so 3 stays 3, unlike in mount(), which translates it. The
// probe gets only the host from the source, without the share, and a source that cannot be parsed
// gives -1.
TEST(CifsProbe, Smb1SupportPassesTheProbesResult)
{
    TempRoot root;
    root.stubProgram("/usr/local/bin/smbclient", StubOptions{{3}});
    auto record = cifsWithSource("\\\\nas7\\share");
    EXPECT_EQ(3, record->checkSmb1Support());
    auto runs = root.invocations("/usr/local/bin/smbclient");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{root.sys("/usr/local/bin/smbclient"), "--query-smb1_support", "nas7", "-N"}),
              runs[0].argv);

    for (const char *bad : {"//x", "//-d10/share"}) {
        SCOPED_TRACE(bad);
        auto malformed = cifsWithSource(bad);
        EXPECT_EQ(-1, malformed->checkSmb1Support());
    }
    // Still the one run from the first probe: the malformed sources must fail before smbclient
    // starts, or "-d10" would reach it as an option.
    EXPECT_EQ(1u, root.invocations("/usr/local/bin/smbclient").size());
}

} // namespace
} // namespace zelk::test
