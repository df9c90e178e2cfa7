/*
 * remote_scenario - remote folders on a real kernel: NFS exports (version 3
 * over tcp, version 4, version 4 over IPv6) and SMB shares (an account with
 * and without a domain) served by real servers in their own network
 * namespaces inside the guest, mounted through NFSRecord and CIFSRecord by
 * the real "/usr/sbin/mount.nfs" and "/usr/sbin/mount.cifs", read, written
 * and unmounted; and the refusals that need a real system. Runs inside the
 * guest (tests/appliance/remote.sh), which starts the servers and exports
 * their addresses (lib/servers.sh).
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "scenario.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zs = zelk::scenario;

namespace {

using zelk::scenario::CaseName;
using zelk::scenario::statusOf;

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

const std::string kNfsAddr = env("NFS_ADDR");
const std::string kNfsAddr6 = env("NFS_ADDR6");
const std::string kNfsExport = env("NFS_EXPORT");
const std::string kSmbAddr = env("SMB_ADDR");
const std::string kSmbAddr6 = env("SMB_ADDR6");
const std::string kSmbDir = env("SMB_DIR");
const std::string kSmbShare = env("SMB_SHARE");
const std::string kSmbUser = env("SMB_USER");
const std::string kSmbPassword = env("SMB_PASSWORD");
const std::string kSmbWorkgroup = env("SMB_WORKGROUP");
const char kServed[] = "served over ";
const std::string kAliceHome = std::string(zs::kHomes) + "/alice";

enum class Kind { Nfs, Cifs };

struct RemoteMount {
    Kind kind;
    std::string source;
    std::string mountPoint;
    std::string actor = "admin";
    std::string advance;
    const char *version = "4"; /* NFS */
    std::string account;       /* CIFS */
    std::string password;      /* CIFS */
};

std::string nfsSource(const std::string &host)
{
    return host + ":" + kNfsExport;
}

std::string cifsSource(const std::string &host)
{
    return "//" + host + "/" + kSmbShare;
}

RemoteMount nfs(const std::string &source, const std::string &mountPoint, const char *version = "4",
                const std::string &actor = "admin", const std::string &advance = "")
{
    return RemoteMount{Kind::Nfs, source, mountPoint, actor, advance, version, "", ""};
}

RemoteMount cifs(const std::string &source, const std::string &mountPoint, const std::string &account,
                 const std::string &password, const std::string &actor = "admin")
{
    return RemoteMount{Kind::Cifs, source, mountPoint, actor, "", nullptr, account, password};
}

struct Filled {
    std::unique_ptr<Record> record;
    int failedAt = 0; /* 0: every setter took its value; else the number of the one that refused */
};

// A new record filled the way an appliance program fills one; stops at the
// first setter that refuses, as such a program would.
Filled fillRecord(const RemoteMount &m)
{
    Filled out;
    auto step = [&out](int number, int result) {
        if (out.failedAt == 0 && result != 0)
            out.failedAt = number;
        return out.failedAt == 0;
    };
    if (m.kind == Kind::Nfs) {
        auto nfs = std::make_unique<NFSRecord>();
        step(1, nfs->init()) && step(2, nfs->setSource(m.source.c_str())) &&
            step(3, nfs->setMountPoint(m.mountPoint.c_str())) && step(4, nfs->setActor(m.actor.c_str())) &&
            step(5, nfs->setAdvanceOpt(m.advance.c_str())) && step(6, nfs->setAutoMnt(0)) &&
            step(7, nfs->setVersion(m.version)) && step(8, nfs->setProtocol("tcp"));
        out.record = std::move(nfs);
    } else {
        auto cifs = std::make_unique<CIFSRecord>();
        step(1, cifs->init()) && step(2, cifs->setSource(m.source.c_str())) &&
            step(3, cifs->setMountPoint(m.mountPoint.c_str())) && step(4, cifs->setActor(m.actor.c_str())) &&
            step(5, cifs->setAdvanceOpt(m.advance.c_str())) && step(6, cifs->setAutoMnt(0)) &&
            step(7, cifs->setAccount(m.account.c_str())) && step(8, cifs->setCharset("utf8")) &&
            step(9, cifs->setPlainPasswd(m.password.c_str()));
        out.record = std::move(cifs);
    }
    return out;
}

struct MountCase {
    const char *name;
    RemoteMount mount;
    const char *fsType;
    std::string serverDir;
};

void PrintTo(const MountCase &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteMountTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(RemoteMountTest, MountsReadsWritesAndUnmounts)
{
    const MountCase &c = GetParam();
    const std::string &mp = c.mount.mountPoint;
    ASSERT_TRUE(zs::makeDirs(mp));

    Filled filled = fillRecord(c.mount);
    ASSERT_EQ(filled.failedAt, 0) << "setter " << filled.failedAt << ": " << zs::lastError();
    Record &record = *filled.record;
    ASSERT_EQ(record.doMount(true, false), 0) << zs::lastError();
    EXPECT_EQ(statusOf(record), "connected");
    ASSERT_TRUE(zs::storeRecord(record));
    EXPECT_EQ(zs::storedStatus(mp), "connected");

    std::optional<zs::MountEntry> entry = zs::findMount(mp);
    ASSERT_TRUE(entry.has_value()) << mp << " is not in the mount table";
    EXPECT_EQ(entry->type, c.fsType) << entry->options;
    for (const char *option : {"nodev", "noexec"})
        EXPECT_TRUE(entry->hasOption(option)) << option << " missing from " << entry->options;

    // What the server holds reads through the mount; what we write lands there.
    std::optional<std::string> served = zs::readFile(mp + "/from-server.txt");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->rfind(kServed, 0), 0u) << *served;
    const std::string written = std::string("written by the appliance through ") + c.name + "\n";
    const std::string name = std::string("from-appliance-") + c.name + ".txt";
    ASSERT_TRUE(zs::writeFile(mp + "/" + name, written));

    ASSERT_EQ(record.doUmount(), 0) << zs::lastError();
    EXPECT_EQ(statusOf(record), "disconnected");
    ASSERT_TRUE(zs::storeRecord(record));
    EXPECT_FALSE(zs::findMount(mp).has_value()) << mp << " is still mounted";
    EXPECT_FALSE(record.isMounted());
    // After the unmount the file is on the server side, whole.
    EXPECT_EQ(zs::readFile(c.serverDir + "/" + name), written);
}

const std::string kPublic = zs::kPublic;

INSTANTIATE_TEST_SUITE_P(
    Servers, RemoteMountTest,
    ::testing::Values(
        // No rpc.statd in the guest: version 3 mounts without remote locks.
        MountCase{"NfsV3Tcp", nfs(nfsSource(kNfsAddr), kPublic + "/nfs3", "3", "admin", "nolock"), "nfs", kNfsExport},
        // Before the version 4 cases: the server answers opens only after its
        // grace period. Without a domain the WORKGROUP try comes first, then
        // the plain one.
        MountCase{"CifsAccountWithoutDomain", cifs(cifsSource(kSmbAddr), kPublic + "/cifs", kSmbUser, kSmbPassword),
                  "cifs", kSmbDir},
        MountCase{"CifsAccountWithDomainIpv6",
                  cifs(cifsSource(kSmbAddr6), kPublic + "/cifs-domain", kSmbWorkgroup + "\\" + kSmbUser,
                       kSmbPassword),
                  "cifs", kSmbDir},
        MountCase{"NfsV4", nfs(nfsSource(kNfsAddr), kPublic + "/nfs4"), "nfs4", kNfsExport},
        MountCase{"NfsV4Ipv6", nfs(nfsSource("[" + kNfsAddr6 + "]"), kPublic + "/nfs6"), "nfs4", kNfsExport},
        // A non-administrator inside the own home.
        MountCase{"NfsV4ByAliceInHerHome", nfs(nfsSource(kNfsAddr), kAliceHome + "/nfs", "4", "alice"), "nfs4",
                  kNfsExport}),
    CaseName());

// Refusals: the setter or doMount says no, the status says "fail" and
// nothing is mounted.
struct RefusalCase {
    const char *name;
    RemoteMount mount;
    int refusingSetter; /* 0: every setter takes the record and doMount refuses */
    unsigned int code;  /* the error state after the refusal; ERR_NONE: not checked */
    int result;         /* doMount's result when no setter refused; 0: any failure */
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class RemoteRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RemoteRefusal, LeavesNothingMounted)
{
    const RefusalCase &c = GetParam();
    ASSERT_TRUE(zs::makeDirs(c.mount.mountPoint));
    Filled filled = fillRecord(c.mount);
    if (c.refusingSetter != 0) {
        EXPECT_EQ(filled.failedAt, c.refusingSetter) << zs::lastError();
    } else {
        ASSERT_EQ(filled.failedAt, 0) << zs::lastError();
        int result = filled.record->doMount(true, false);
        if (c.result != 0)
            EXPECT_EQ(result, c.result) << zs::lastError();
        else
            EXPECT_NE(result, 0);
        EXPECT_EQ(statusOf(*filled.record), "fail");
    }
    if (c.code != ERR_NONE) {
        EXPECT_EQ(MOXICErrGet(), c.code) << zs::lastError();
    }
    EXPECT_FALSE(zs::findMount(c.mount.mountPoint).has_value()) << c.mount.mountPoint << " was mounted";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RemoteRefusal,
    ::testing::Values(
        RefusalCase{"CifsWrongPassword",
                    cifs(cifsSource(kSmbAddr), kPublic + "/cifs-wrong", kSmbUser, "not the password"), 0, ERR_NONE,
                    0},
        RefusalCase{"NfsIntoSharedFolderWithNfsRules", nfs(nfsSource(kNfsAddr), std::string(zs::kExported) + "/nfs"),
                    3, ERR_SHARE_HAS_NFS_RULE, 0},
        RefusalCase{"CifsIntoSharedFolderWithNfsRules",
                    cifs(cifsSource(kSmbAddr), std::string(zs::kExported) + "/cifs", kSmbUser, kSmbPassword), 3,
                    ERR_SHARE_HAS_NFS_RULE, 0},
        RefusalCase{"NonAdministratorOutsideOwnHome",
                    nfs(nfsSource(kNfsAddr), kPublic + "/alice-nfs", "4", "alice"), 0, ERR_ACCESS_DENIED, -3},
        RefusalCase{"NonAdministratorInAnotherHome",
                    nfs(nfsSource(kNfsAddr), std::string(zs::kHomes) + "/bob/from-alice", "4", "alice"), 0,
                    ERR_ACCESS_DENIED, -3},
        // The guest's own addresses on the servers' links are the appliance itself.
        RefusalCase{"NfsFromOwnAddress", nfs("10.99.0.1:" + kNfsExport, kPublic + "/self4"), 2, ERR_SOURCE_IS_LOCAL,
                    0},
        RefusalCase{"NfsFromOwnIpv6Address", nfs("[fd00:99::1]:" + kNfsExport, kPublic + "/self6"), 2,
                    ERR_SOURCE_IS_LOCAL, 0},
        RefusalCase{"CifsFromLoopback",
                    cifs(cifsSource("127.0.0.1"), kPublic + "/self-cifs", kSmbUser, kSmbPassword), 2,
                    ERR_SOURCE_IS_LOCAL, 0}),
    CaseName());

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || getenv("ZELKMOUNT_ROOT") == nullptr || kNfsAddr.empty() || kSmbAddr.empty()) {
        fprintf(stderr, "remote_scenario runs inside the appliance guest (tests/appliance/remote.sh)\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
