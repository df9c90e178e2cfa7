// The library's messages in the journal: the fields each message carries (its
// priority, and the mount point of the mount it concerns), when the journal is
// taken at all, and that a mount's and a health check's messages name their
// mount point. Hermetic: the journal's socket is looked for below the system
// root, and what would be sent to it is caught (setJournalSink); nothing here
// logs where the journal is absent, which would be syslog's.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "log.h"
#include "mount_health.h"
#include "unique_fd.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::journalFields;
using zelk::detail::LogMountScope;

constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr const char kLogName[] = "log_journal_test";

/* What would have reached the journal, message by message. */
std::mutex g_sentLock;
std::vector<std::vector<std::string>> g_sent;

int catchFields(const std::vector<std::string> &fields)
{
    std::lock_guard<std::mutex> hold(g_sentLock);
    g_sent.push_back(fields);
    return 0;
}

/* The value of field NAME in fields, or "(absent)". */
std::string fieldOf(const std::vector<std::string> &fields, const std::string &name)
{
    for (const std::string &field : fields) {
        if (field.compare(0, name.size() + 1, name + "=") == 0)
            return field.substr(name.size() + 1);
    }
    return "(absent)";
}

/* A datagram socket bound where the journal's would be, below the root. */
UniqueFd fakeJournal(TempRoot &root)
{
    root.makeDir(root.sys("/run/systemd/journal"));
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = root.sys(kJournalSocket);
    if (path.size() >= sizeof(address.sun_path))
        ADD_FAILURE() << "the root's path is too long for a socket: " << path;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(0, bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address))) << strerror(errno);
    return fd;
}

/* A root with a journal whose messages the test catches. */
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> hold(g_sentLock);
            g_sent.clear();
        }
        zelk::detail::setJournalSink(catchFields);
        zelkSetLogSink(ZELK_LOG_SYSLOG, false, nullptr, nullptr);
        journal_ = fakeJournal(root_);
    }
    void TearDown() override
    {
        zelk::detail::setJournalSink(nullptr);
        zelk::detail::setProbeFaultForTesting(zelk::detail::ProbeFault::None);
    }

    /* The mount points of the messages sent that hold text, one per message ("(absent)" for none). */
    std::vector<std::string> mountPointsOfMessagesWith(const std::string &text)
    {
        std::lock_guard<std::mutex> hold(g_sentLock);
        std::vector<std::string> found;
        for (const auto &fields : g_sent) {
            if (fieldOf(fields, "MESSAGE").find(text) != std::string::npos)
                found.push_back(fieldOf(fields, "MOUNT_POINT"));
        }
        return found;
    }

    TempRoot root_;
    UniqueFd journal_;
};

TEST(JournalFields, APriorityAlwaysAndAMountPointOnlyWhenTheMessageConcernsOne)
{
    struct Case {
        const char *name;
        const char *mountPoint;
        std::string expectedMountPoint;
    };
    const std::string oddBytes = std::string("/vol1/share/a\nb\xff c=d", 20);
    const Case cases[] = {
        {"no mount", nullptr, "(absent)"},
        {"an empty mount point", "", "(absent)"},
        {"a mount point", "/vol1/share/iso", "/vol1/share/iso"},
        // As stored, byte for byte: a search for it finds it; the message stays escaped.
        {"a line break and a byte that is no UTF-8", oddBytes.c_str(), oddBytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> fields = journalFields(LOG_ERR, "record:12 Fail to mount.", c.mountPoint);
        EXPECT_EQ("record:12 Fail to mount.", fieldOf(fields, "MESSAGE"));
        EXPECT_EQ("3", fieldOf(fields, "PRIORITY"));
        EXPECT_EQ(program_invocation_short_name, fieldOf(fields, "SYSLOG_IDENTIFIER"));
        EXPECT_EQ(c.expectedMountPoint, fieldOf(fields, "MOUNT_POINT"));
        EXPECT_EQ(c.mountPoint != nullptr && *c.mountPoint ? 4u : 3u, fields.size());
    }
    EXPECT_EQ("7", fieldOf(journalFields(LOG_DEBUG, "note", nullptr), "PRIORITY"));
}

TEST(JournalChoice, TheJournalOnlyWhereItsSocketIsElseSyslog)
{
    TempRoot root;
    EXPECT_FALSE(zelk::detail::journalIsThere()) << "no socket";
    root.writeFile(kJournalSocket, "");
    EXPECT_FALSE(zelk::detail::journalIsThere()) << "a file that is not a socket";
    unlink(root.sys(kJournalSocket).c_str());
    UniqueFd journal = fakeJournal(root);
    EXPECT_TRUE(zelk::detail::journalIsThere());
}

TEST_F(JournalTest, TheMountInHandIsTheInnermostOfThisThreadsScopes)
{
    ZELK_LOG("outside any mount");
    {
        LogMountScope outer("/vol1/share/a");
        ZELK_LOG("first within a");
        {
            LogMountScope inner("/vol1/share/b");
            ZELK_LOG("within b");
        }
        ZELK_LOG("back within a");
        std::thread([] { ZELK_LOG("another thread"); }).join();
    }
    ZELK_LOG("after every mount");
    EXPECT_EQ(std::vector<std::string>{"(absent)"}, mountPointsOfMessagesWith("outside any mount"));
    EXPECT_EQ(std::vector<std::string>{"/vol1/share/a"}, mountPointsOfMessagesWith("first within a"));
    EXPECT_EQ(std::vector<std::string>{"/vol1/share/b"}, mountPointsOfMessagesWith("within b"));
    EXPECT_EQ(std::vector<std::string>{"/vol1/share/a"}, mountPointsOfMessagesWith("back within a"));
    EXPECT_EQ(std::vector<std::string>{"(absent)"}, mountPointsOfMessagesWith("another thread"));
    EXPECT_EQ(std::vector<std::string>{"(absent)"}, mountPointsOfMessagesWith("after every mount"));
}

TEST_F(JournalTest, AMountsAndAHealthChecksMessagesNameTheirMountPoint)
{
    StubOptions failing;
    failing.statuses = {5};
    root_.stubProgram("/bin/mount", failing);
    StubOptions losetup;
    losetup.output = "/dev/loop7\n";
    root_.stubProgram("/sbin/losetup", losetup);
    Share share = root_.makeShare();
    root_.addUser("alice", getuid(), getgid(), share.path);
    const std::string mountPoint = share.path + "/iso";
    root_.makeDir(mountPoint);
    root_.writeOutside(share.path + "/disc.iso", "image");
    ISORecord record;
    ASSERT_EQ(0, record.init());
    ASSERT_EQ(0, record.setMountPoint(mountPoint.c_str()));
    ASSERT_EQ(0, record.setSource((share.path + "/disc.iso").c_str()));
    ASSERT_EQ(0, record.setActor("alice"));
    ASSERT_EQ(0, record.setAdvanceOpt(""));
    {
        std::lock_guard<std::mutex> hold(g_sentLock);
        g_sent.clear();
    }
    EXPECT_EQ(-1, record.doMount(false, false));
    // No settings file here: the mount logs that it reads none.
    EXPECT_EQ(std::vector<std::string>{mountPoint}, mountPointsOfMessagesWith("skip_mount_secure_option"));

    const std::string nfsMountPoint = share.path + "/nfs";
    root_.makeDir(nfsMountPoint);
    Section section;
    ASSERT_EQ(0, section.initSection(nfsMountPoint.c_str()));
    ASSERT_EQ(0, section.setMountPoint(nfsMountPoint.c_str()));
    ASSERT_EQ(0, section.setAttr("type", "nfs"));
    ASSERT_EQ(0, section.setAttr("source", "192.0.2.7:/export/a"));
    root_.addMount("192.0.2.7:/export/a", nfsMountPoint, "nfs4");
    zelk::detail::setProbeFaultForTesting(zelk::detail::ProbeFault::Error, EACCES);
    _mount_health_ health = MNT_HEALTH_OK;
    EXPECT_EQ(-1, section.checkHealth(2000, &health));
    EXPECT_EQ(std::vector<std::string>{nfsMountPoint}, mountPointsOfMessagesWith("cannot be asked for its health"));
}

} // namespace
} // namespace zelk::test
