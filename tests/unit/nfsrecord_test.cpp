// NFSRecord: source syntax, remote target, option strings, settings, mount and unmount.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "fixture.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using Attributes = std::map<std::string, std::string>;

/* A record as the configuration hands it over: the attributes stored as they are. */
std::unique_ptr<NFSRecord> storedNfs(const Attributes &attributes)
{
    Section stored;
    const auto mountPoint = attributes.find("mount point");
    // The section is named after the mount point, or gets an empty name if there is none; the loop
    // then stores "mount point" as an attribute as well.
    EXPECT_EQ(0, stored.initSection(mountPoint != attributes.end() ? mountPoint->second.c_str() : ""));
    for (const auto &[key, value] : attributes)
        EXPECT_EQ(0, stored.setAttr(key.c_str(), value.c_str())) << key;
    auto record = std::make_unique<NFSRecord>();
    // The section ends with this function while the record lives on, so the record must not depend
    // on it after init.
    EXPECT_EQ(0, record->init(&stored));
    return record;
}

std::unique_ptr<NFSRecord> nfsWithSource(const char *source)
{
    auto record = std::make_unique<NFSRecord>();
    EXPECT_EQ(0, record->init());
    if (source != nullptr) {
        // The qualified call runs Record's own setSource, whatever NFSRecord may override. It has
        // to accept even the malformed texts of kSources, so that getIp and getRemoteTarget are
        // the ones to refuse them.
        EXPECT_EQ(0, record->Record::setSource(source));
    }
    return record;
}

// Rows with a code leave host and target null, because the test reads them only for accepted
// sources.
struct SourceCase {
    const char *name;
    const char *source;   /* null: none stored */
    unsigned code;        /* 0: accepted */
    const char *host;
    const char *target;
};

// The host ends at the first colon followed by a slash or backslash: "server:/a:/b" gives
// "server". For "fe80::1:/export" that is the colon after the 1, so the host is "fe80::1", and the
// target gains brackets to keep the address apart from the path. Brackets already there are
// dropped from the host but kept in the target, and a backslash stays as it is. A host that starts
// with a dash is refused, with or without brackets, since a mount program could take it for an
// option.
const SourceCase kSources[] = {
    {"name and slash", "server:/export", 0, "server", "server:/export"},
    {"name and backslash", "server:\\export", 0, "server", "server:\\export"},
    {"ipv4", "192.0.2.10:/srv/nfs", 0, "192.0.2.10", "192.0.2.10:/srv/nfs"},
    {"ipv6 in brackets", "[fe80::1]:/export", 0, "fe80::1", "[fe80::1]:/export"},
    {"bare ipv6", "fe80::1:/export", 0, "fe80::1", "[fe80::1]:/export"},
    {"bare ipv6 global", "2001:db8::5:/a/b", 0, "2001:db8::5", "[2001:db8::5]:/a/b"},
    {"bracketed ipv6 with backslash", "[2001:db8::5]:\\x", 0, "2001:db8::5", "[2001:db8::5]:\\x"},
    {"first colon-slash wins", "server:/a:/b", 0, "server", "server:/a:/b"},
    {"no closing bracket", "[fe80::1:/export", ERR_BAD_SOURCE, nullptr, nullptr},
    {"empty host", ":/export", ERR_BAD_SOURCE, nullptr, nullptr},
    {"empty host in brackets", "[]:/export", ERR_BAD_SOURCE, nullptr, nullptr},
    {"no colon separator", "server/export", ERR_BAD_SOURCE, nullptr, nullptr},
    {"empty source", "", ERR_BAD_SOURCE, nullptr, nullptr},
    {"no source", nullptr, ERR_BAD_SOURCE, nullptr, nullptr},
    {"host read as an option", "-oremount:/x", ERR_BAD_SOURCE, nullptr, nullptr},
    {"bracketed host read as an option", "[-v]:/x", ERR_BAD_SOURCE, nullptr, nullptr},
};

TEST(NfsSource, HostAndTarget)
{
    TempRoot root;
    for (const SourceCase &c : kSources) {
        SCOPED_TRACE(c.name);
        auto record = nfsWithSource(c.source);
        char host[4096] = "untouched";
        char target[4096] = {};
        // Clears the last error, so a code left by the row before cannot satisfy this one.
        MOXICErrSetEx(0, "test", 0);
        int hostResult = record->getIp(host, sizeof(host));
        // Read before getRemoteTarget runs, because that call may set the code anew.
        unsigned hostCode = MOXICErrGet();
        int targetResult = record->getRemoteTarget(target, sizeof(target));
        if (c.code == 0) {
            ASSERT_EQ(0, hostResult);
            EXPECT_STREQ(c.host, host);
            ASSERT_EQ(0, targetResult);
            EXPECT_STREQ(c.target, target);
        } else {
            EXPECT_EQ(-1, hostResult);
            EXPECT_EQ(c.code, hostCode);
            EXPECT_EQ(-1, targetResult);
            EXPECT_EQ(c.code, MOXICErrGet());
        }
    }
}

TEST(NfsSource, HostThatDoesNotFitIsRefused)
{
    TempRoot root;
    // 4096 letters need 4097 bytes with the terminator, one more than the buffer has. The second
    // record below has 4095 letters and fills the buffer exactly.
    std::string host(4096, 'h');
    auto record = nfsWithSource((host + ":/export").c_str());
    char buffer[4096];
    EXPECT_EQ(-1, record->getIp(buffer, sizeof(buffer)));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());

    auto fits = nfsWithSource((std::string(4095, 'h') + ":/export").c_str());
    EXPECT_EQ(0, fits->getIp(buffer, sizeof(buffer)));
    EXPECT_EQ(4095u, strlen(buffer));
}

TEST(NfsSource, TargetThatDoesNotFitFailsInsteadOfBeingCut)
{
    TempRoot root;
    // "server:/" and 5000 letters make 5008 characters. A cut target would still look valid but
    // name another folder on the server.
    auto record = nfsWithSource(("server:/" + std::string(5000, 'p')).c_str());
    char target[4096];
    EXPECT_EQ(-1, record->getRemoteTarget(target, sizeof(target)));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());

    auto ipv6 = nfsWithSource("[fe80::1]:/export");
    char small[17];   // "[fe80::1]:/export" needs 18 bytes
    EXPECT_EQ(-1, ipv6->getRemoteTarget(small, sizeof(small)));
    // The target has 17 characters and a terminator, so 18 bytes are just enough. Together with
    // the 17-byte buffer this catches a limit that is off by one in either direction.
    char exact[18];
    EXPECT_EQ(0, ipv6->getRemoteTarget(exact, sizeof(exact)));
}

TEST(NfsSettings, ProtocolAndVersionTakeOnlyTheirPairs)
{
    TempRoot root;
    NFSRecord record;
    ASSERT_EQ(0, record.init());
    EXPECT_EQ(nullptr, record.getProtocol());
    EXPECT_EQ(nullptr, record.getVersion());
    // Valid values go in first, so that the checks after the two loops can show that no refused
    // call changed them.
    EXPECT_EQ(0, record.setProtocol("tcp"));
    EXPECT_EQ(0, record.setVersion("4"));
    // Matching is exact, with no change of case and no trimming. "tcp6" is refused too: the 6 is
    // not a setting but is added by getOpts when the source is an IPv6 address.
    for (const char *bad : {"TCP", "tcp6", "", "udp "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, record.setProtocol(bad));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    }
    for (const char *bad : {"4.1", "nfs4", "2", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, record.setVersion(bad));
        EXPECT_EQ(ERR_BAD_PARAMETER, MOXICErrGet());
    }
    EXPECT_EQ(-1, record.setProtocol(nullptr));
    EXPECT_EQ(-1, record.setVersion(nullptr));
    EXPECT_STREQ("tcp", record.getProtocol());
    EXPECT_STREQ("4", record.getVersion());
    // The other valid pair must replace the first, so a setter that only works once would fail
    // here.
    EXPECT_EQ(0, record.setProtocol("udp"));
    EXPECT_EQ(0, record.setVersion("3"));
    EXPECT_STREQ("udp", record.getProtocol());
    EXPECT_STREQ("3", record.getVersion());
}

// Rows fill either options or message. A row without options needs a message, because the test
// then looks for it in the log.
struct OptionCase {
    const char *name;
    bool skipSecure;
    Attributes attributes;
    const char *options;   /* null: getOpts refuses */
    const char *message;   /* part of the message of a refusal */
};

// The string is built in a fixed order: nfsvers and proto if stored, the retry and timeout values,
// the mount restrictions, then the advance options. For an IPv6 source tcp and udp become tcp6 and
// udp6, while "rdma" stays. Skipping the secure rule replaces "nodev,noexec" with "nosuid". As
// later options win, an appended "exec" would undo "noexec", so it is refused unless the rule is
// skipped; mountaddr= is refused even then, in any letter case. A comma in the version or protocol
// would smuggle in a further option: "4,sec=none" would add sec=none.
const OptionCase kOptions[] = {
    {"v3 tcp ipv4 secure", false, {{"version", "3"}, {"protocol", "tcp"}, {"source", "192.0.2.1:/e"}},
     "nfsvers=3,proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"v4 udp ipv6 skipped", true, {{"version", "4"}, {"protocol", "udp"}, {"source", "[fe80::1]:/e"}},
     "nfsvers=4,proto=udp6,retry=0,timeo=50,retrans=2,nosuid", nullptr},
    {"tcp over bare ipv6", false, {{"version", "4"}, {"protocol", "tcp"}, {"source", "2001:db8::1:/e"}},
     "nfsvers=4,proto=tcp6,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"tcp to a name", false, {{"version", "4"}, {"protocol", "tcp"}, {"source", "server:/e"}},
     "nfsvers=4,proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"other stored protocol kept", false, {{"version", "4"}, {"protocol", "rdma"}, {"source", "[fe80::1]:/e"}},
     "nfsvers=4,proto=rdma,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"no version", false, {{"protocol", "tcp"}, {"source", "server:/e"}},
     "proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"no protocol", false, {{"version", "3"}, {"source", "server:/e"}},
     "nfsvers=3,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"neither", true, {{"source", "server:/e"}}, "retry=0,timeo=50,retrans=2,nosuid", nullptr},
    {"malformed source counts as not ipv6", false, {{"version", "3"}, {"protocol", "udp"}, {"source", "x"}},
     "nfsvers=3,proto=udp,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"advance options appended", false,
     {{"version", "3"}, {"protocol", "tcp"}, {"source", "s:/e"}, {"advance options", "nolock,rsize=65536"}},
     "nfsvers=3,proto=tcp,retry=0,timeo=50,retrans=2,nodev,noexec,nolock,rsize=65536", nullptr},
    {"empty advance options", false, {{"version", "3"}, {"source", "s:/e"}, {"advance options", ""}},
     "nfsvers=3,retry=0,timeo=50,retrans=2,nodev,noexec", nullptr},
    {"stored identity options pass", false, {{"source", "s:/e"}, {"advance options", "uid=0,clientaddr=1.2.3.4"}},
     "retry=0,timeo=50,retrans=2,nodev,noexec,uid=0,clientaddr=1.2.3.4", nullptr},
    {"exec with the rule skipped", true, {{"source", "s:/e"}, {"advance options", "exec"}},
     "retry=0,timeo=50,retrans=2,nosuid,exec", nullptr},
    {"exec under the secure rule", false, {{"source", "s:/e"}, {"advance options", "exec"}}, nullptr,
     "The advance option exec of /tmp/nfs-mp is not allowed"},
    {"mountaddr redirects", true, {{"source", "s:/e"}, {"advance options", "nolock,MountAddr=127.0.0.1"}}, nullptr,
     "The advance option mountaddr= of /tmp/nfs-mp is not allowed"},
    {"protocol with a comma", false, {{"protocol", "tcp,nolock"}, {"source", "s:/e"}}, nullptr,
     "The stored \"protocol\" of /tmp/nfs-mp holds a comma or a control character"},
    {"version with a comma", false, {{"version", "4,sec=none"}, {"source", "s:/e"}}, nullptr,
     "The stored \"version\" of /tmp/nfs-mp holds a comma or a control character"},
    {"version with a tab", false, {{"version", "4\tx"}, {"source", "s:/e"}}, nullptr,
     "The stored \"version\" of /tmp/nfs-mp holds a comma or a control character"},
};

TEST(NfsOptions, OptionStrings)
{
    for (const OptionCase &c : kOptions) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.skipSecure)
            root.setSetting("skip_mount_secure_option", "yes");
        // A copy, because the table is const. The mount point is the same for each row, and the
        // expected refusal messages name it.
        Attributes attributes = c.attributes;
        attributes["mount point"] = "/tmp/nfs-mp";
        auto record = storedNfs(attributes);
        LogCapture log;
        // The entry already in the list shows that getOpts appends to it and, when it refuses,
        // leaves it as it was.
        OptionList options{"kept"};
        int result = record->getOpts(options);
        if (c.options != nullptr) {
            ASSERT_EQ(0, result);
            // Success adds exactly two words, "-o" and one comma-separated string.
            EXPECT_EQ((OptionList{"kept", "-o", c.options}), options);
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_EQ((OptionList{"kept"}), options);
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
    }
}

TEST(NfsOptions, StringThatDoesNotFitFailsInsteadOfBeingCut)
{
    TempRoot root;
    // The value alone is 4106 characters, "rsize=" and 4100 digits, so the string passes 4096
    // bytes whatever comes before it. Cutting it would change the number or drop options without
    // notice.
    auto record = storedNfs({{"mount point", "/tmp/nfs-mp"}, {"source", "s:/e"},
                             {"advance options", "rsize=" + std::string(4100, '1')}});
    LogCapture log;
    OptionList options;
    EXPECT_EQ(-1, record->getOpts(options));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, MOXICErrGet());
    // Not even the "-o" may be left behind, or the next word would be taken as its value.
    EXPECT_TRUE(options.empty());
    EXPECT_TRUE(log.contains("The mount options of /tmp/nfs-mp do not fit in 4096 bytes"));
}

TEST(NfsMount, ArgumentVectorAndUnmount)
{
    TempRoot root;
    root.stubProgram("/usr/sbin/mount.nfs");
    root.stubProgram("/bin/umount");
    // Removed from the test's own environment, so that the check on the recorded run cannot fail
    // because of a value inherited from outside.
    unsetenv("PASSWD");
    // The blank in the name shows that the path reaches both programs as a single word and is not
    // split by a shell.
    std::string mp = root.makeShare().path + "/nfs mp";
    root.makeDir(mp);
    auto record = storedNfs({{"mount point", mp}, {"source", "fe80::1:/srv/nfs"},
                             {"version", "4"}, {"protocol", "tcp"}, {"advance options", ""}});
    EXPECT_EQ(0, record->mount());
    EXPECT_EQ(0, record->umount());

    auto runs = root.invocations("/usr/sbin/mount.nfs");
    ASSERT_EQ(1u, runs.size());
    // The bare IPv6 source arrives in brackets and turns tcp into tcp6. The target and mount point
    // come before "-o", and the empty advance options leave no comma at the end.
    EXPECT_EQ((std::vector<std::string>{root.sys("/usr/sbin/mount.nfs"), "[fe80::1]:/srv/nfs", mp, "-o",
                                        "nfsvers=4,proto=tcp6,retry=0,timeo=50,retrans=2,nodev,noexec"}),
              runs[0].argv);
    EXPECT_EQ(std::nullopt, runs[0].env["PASSWD"]);

    auto unmounts = root.invocations("/bin/umount");
    ASSERT_EQ(1u, unmounts.size());
    // Recursive, forced and lazy, with the mount point last; a single run is expected.
    EXPECT_EQ((std::vector<std::string>{root.sys("/bin/umount"), "-R", "-f", "-l", mp}), unmounts[0].argv);
}

TEST(NfsMount, UnmountFailureIsMinusOne)
{
    TempRoot root;
    StubOptions failing;
    // The stub is given status 32, and the caller must see a plain -1 instead of that number.
    failing.statuses = {32};
    root.stubProgram("/bin/umount", failing);
    auto record = storedNfs({{"mount point", "/tmp/nfs-mp"}, {"source", "s:/e"}});
    EXPECT_EQ(-1, record->umount());
}

TEST(NfsMount, InitSetsTheType)
{
    TempRoot root;
    NFSRecord fresh;
    ASSERT_EQ(0, fresh.init());
    EXPECT_TRUE(fresh.isType(MNT_TYPE_NFS));
    // A stored type of "cifs" must not survive init: both isType and the attribute in the record's
    // section have to say NFS afterwards.
    auto stored = storedNfs({{"mount point", "/tmp/x"}, {"type", "cifs"}});
    EXPECT_TRUE(stored->isType(MNT_TYPE_NFS));
    EXPECT_STREQ("nfs", stored->getSection()->getAttr("type"));
}

} // namespace
} // namespace zelk::test
