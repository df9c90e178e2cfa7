// The watch: the rule that says what to do about a mount from one health
// result, the cheap probe of a mount's server, the repair pass over the
// configured mounts on stub programs and the fake mount table, and the
// events each mount keeps. The unit tier has no server to lose: the health
// prober's hook makes a mount answer ESTALE or EIO, and a listener on a port
// of the test's stands in for the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "unique_fd.h"
#include "zelkfileop.h"
#include "mount_health.h"
#include "server_probe.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::ProbeFault;

// The three program paths serve both as the place a stub is installed and as the key its runs are
// looked up by, so they must equal the paths the mount code runs. With another path, a test that
// expects no runs would pass without checking anything.
constexpr const char kUmount[] = "/bin/umount";
constexpr const char kMountNfs[] = "/usr/sbin/mount.nfs";
constexpr const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";

/* A TCP socket on 127.0.0.1 at a port of the kernel's choice: listening (a
 * server that answers) or only bound (nothing listens: connections refused). */
class LocalPort {
public:
    // Any failing step returns early and leaves port_ at 0, which a caller can check, as the first
    // probe test does. The descriptor stays in fd_ even then, so the destructor still closes it.
    explicit LocalPort(bool listening)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves sin_port at 0, which is how bind is asked for a free port.
        // The number chosen is known only after getsockname has filled the structure again.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The order matters: bind picks the port, listen is tried only for a listening socket, and
        // getsockname comes last to read the number back. Short-circuiting stops at the first
        // failure.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            (listening && listen(fd_, 16) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    // The lifetime of the object is the lifetime of the server. Several tests put one in an inner
    // block so that the port is given up at the closing brace, before the next server is made.
    ~LocalPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ---- the rule ----

struct RuleCase {
    _mount_health_ health;
    bool automatic;
    _repair_action_ want;
    // Most rows leave the status out and get "connected"; a row names one only where the stored
    // status is what it tests.
    const char *status = "connected";
};

// Each of the 17 rows runs for each of the three kinds, 51 checks in all, with the same wanted
// action whatever the kind. A rule that looked at the type would fail here.
TEST(RepairRule, HealthAndAutomaticDecideTheActionForEveryKind)
{
    TempRoot root;   // an empty mount table: nothing is mounted
    // The status matters to a mount that is not mounted: "disconnected" turns REPAIR_MOUNT into
    // REPAIR_NONE, while "fail" and "fail_reach_limit" do not. A stale mount is remounted even
    // when "disconnected" is stored. The last row gives a health value outside the expected ones
    // and wants no action.
    const RuleCase cases[] = {
        {MNT_HEALTH_OK, true, REPAIR_NONE},
        {MNT_HEALTH_OK, false, REPAIR_NONE},
        {MNT_HEALTH_STALE, true, REPAIR_REMOUNT},
        {MNT_HEALTH_STALE, false, REPAIR_REMOUNT},
        {MNT_HEALTH_UNREACHABLE, true, REPAIR_WAIT_FOR_SERVER},
        {MNT_HEALTH_UNREACHABLE, false, REPAIR_WAIT_FOR_SERVER},
        {MNT_HEALTH_NOT_MOUNTED, true, REPAIR_MOUNT},
        {MNT_HEALTH_NOT_MOUNTED, false, REPAIR_NONE},
        {MNT_HEALTH_NOT_MOUNTED, true, REPAIR_MOUNT, "fail"},
        {MNT_HEALTH_NOT_MOUNTED, true, REPAIR_MOUNT, "fail_reach_limit"},
        {MNT_HEALTH_NOT_MOUNTED, true, REPAIR_NONE, "disconnected"},   // unmounted on request
        {MNT_HEALTH_STALE, true, REPAIR_REMOUNT, "disconnected"},
        {MNT_HEALTH_MOUNTED_ELSEWHERE, true, REPAIR_REPORT},
        {MNT_HEALTH_MOUNTED_ELSEWHERE, false, REPAIR_REPORT},
        {MNT_HEALTH_OTHER_SOURCE, true, REPAIR_REPORT},
        {MNT_HEALTH_OTHER_SOURCE, false, REPAIR_REPORT},
        {static_cast<_mount_health_>(42), true, REPAIR_NONE},
    };
    for (const char *kind : {"iso", "nfs", "cifs"}) {
        for (const RuleCase &c : cases) {
            // A new Section for each row keeps the attributes of one row from deciding the next.
            Section section;
            ASSERT_EQ(0, section.initSection("/tmp/x/y"));
            ASSERT_EQ(0, section.setMountPoint("/tmp/x/y"));
            ASSERT_EQ(0, section.setAttr("type", kind));
            ASSERT_EQ(0, section.setAttr("auto mount", c.automatic ? "yes" : "no"));
            ASSERT_EQ(0, section.setAttr("status", c.status));
            // The health is handed in rather than measured, so the rule is tested apart from the
            // prober and needs no mount or server.
            EXPECT_EQ(c.want, Conf::repairAction(section, c.health))
                << kind << ", " << zelkHealthText(c.health) << ", automatic " << c.automatic << ", " << c.status;
        }
    }
}

TEST(RepairRule, ActionsAndResultsHaveTheirWords)
{
    EXPECT_STREQ("none", zelkRepairActionText(REPAIR_NONE));
    EXPECT_STREQ("remount", zelkRepairActionText(REPAIR_REMOUNT));
    EXPECT_STREQ("wait for server", zelkRepairActionText(REPAIR_WAIT_FOR_SERVER));
    EXPECT_STREQ("mount", zelkRepairActionText(REPAIR_MOUNT));
    EXPECT_STREQ("report", zelkRepairActionText(REPAIR_REPORT));
    // An unknown value must give an empty string and not a null pointer: EXPECT_STREQ tells the
    // two apart, and the words can then be printed without a check.
    EXPECT_STREQ("", zelkRepairActionText(static_cast<_repair_action_>(9)));
    EXPECT_STREQ("repaired", zelkRepairResultText(REPAIR_MADE));
    EXPECT_STREQ("waiting for the server", zelkRepairResultText(REPAIR_WAITING));
    EXPECT_STREQ("", zelkRepairResultText(static_cast<_repair_result_>(9)));
}

// ---- the interval ----

TEST(WatchInterval, WholeSecondsWithinRangeElseTheDefaultAndWhy)
{
    TempRoot root;
    struct {
        const char *stored; /* null: absent */
        int want;
        bool problem;
    } cases[] = {
        {nullptr, 60, false}, {"0", 0, false},       {"300", 300, false}, {"86400", 86400, false},
        {"86401", 60, true},  {"-5", 60, true},      {"abc", 60, true},   {"60s", 60, true},
        {"", 60, true},       {" 60", 60, true},     {"99999999999999999999", 60, true},
    };
    // Each row loads the configuration again and sets the interval in memory alone, without saving
    // it. The absent row and those after it therefore start from the same file.
    for (const auto &c : cases) {
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        if (c.stored != nullptr) {
            ASSERT_EQ(0, conf.setGeneral("watch_interval", c.stored));
        }
        // The text starts non-empty, so a good value passes only if watchInterval clears it. For
        // "300" the call must return 300 and empty the text; for "86401", one above the largest
        // value accepted, it must return 60 and leave a reason that names the 60.
        std::string problem = "untouched";
        EXPECT_EQ(c.want, conf.watchInterval(&problem)) << (c.stored ? c.stored : "(absent)");
        EXPECT_EQ(c.problem, !problem.empty()) << problem;
        if (c.problem) {
            EXPECT_NE(std::string::npos, problem.find("60 is used")) << problem;
        }
    }
}

// ---- the server probe ----

TEST(ServerProbe, ConnectsToAListenerAndTellsARefusal)
{
    LocalPort listening(true);
    // The silent socket is bound but never listens. Holding the port keeps another program from
    // taking it during the test, so the connection is refused dependably.
    LocalPort silent(false);
    ASSERT_NE(0, listening.port());
    ASSERT_NE(0, silent.port());
    // The reason is filled in beforehand so that the success below has to empty it; a stale reason
    // beside a true result would fail the test.
    std::string why = "untouched";
    EXPECT_TRUE(zelk::detail::connectsWithin("127.0.0.1", listening.port(), 2000, &why));
    EXPECT_EQ("", why);
    EXPECT_FALSE(zelk::detail::connectsWithin("127.0.0.1", silent.port(), 2000, &why));
    EXPECT_EQ("127.0.0.1 port " + std::to_string(silent.port()) + ": connection refused", why);
    // Names under .invalid are reserved and do not resolve, so this fails at the lookup, before
    // the port matters, and the reason must say so.
    EXPECT_FALSE(zelk::detail::connectsWithin("no-such-host.invalid", listening.port(), 2000, &why));
    EXPECT_NE(std::string::npos, why.find("cannot be looked up")) << why;
}

class ServerProbeOfSection : public ::testing::Test {
protected:
    // The port override holds for later probes until it is changed, so it is put back to 0 after
    // each test, even one that failed halfway.
    void TearDown() override { zelk::detail::setServerPortForTesting(0); }

    // Fills the fixture's one Section again and returns a reference to it, so the next call
    // changes what an earlier reference sees. A null type or source is left unset, which is how a
    // row asks for a missing attribute.
    Section &stored(const char *type, const char *source)
    {
        EXPECT_EQ(0, section.initSection("/tmp/s/m"));
        EXPECT_EQ(0, section.setMountPoint("/tmp/s/m"));
        if (type != nullptr) {
            EXPECT_EQ(0, section.setAttr("type", type));
        }
        if (source != nullptr) {
            EXPECT_EQ(0, section.setAttr("source", source));
        }
        return section;
    }

    TempRoot root;
    Section section;
};

// The table separates two refusals: ERR_BAD_PARAMETER for a missing answer pointer, a deadline of
// 0 or above the maximum, a missing source or an unknown type, and ERR_BAD_SOURCE for a source
// that is present but malformed. A source starting with a dash counts as malformed.
TEST_F(ServerProbeOfSection, RefusesWhatItCannotProbe)
{
    struct {
        const char *type;
        const char *source;
        int deadlineMs;
        bool nullAnswer;
        unsigned code;
    } cases[] = {
        {"nfs", "127.0.0.1:/e", 1000, true, ERR_BAD_PARAMETER},
        {"nfs", "127.0.0.1:/e", 0, false, ERR_BAD_PARAMETER},
        {"nfs", "127.0.0.1:/e", ZELK_HEALTH_DEADLINE_MAX_MS + 1, false, ERR_BAD_PARAMETER},
        {"nfs", nullptr, 1000, false, ERR_BAD_PARAMETER},
        {"smb", "//h/s", 1000, false, ERR_BAD_PARAMETER},
        {"nfs", "-oopt:/e", 1000, false, ERR_BAD_SOURCE},
        {"nfs", "host-without-export", 1000, false, ERR_BAD_SOURCE},
        {"cifs", "h/share", 1000, false, ERR_BAD_SOURCE},
    };
    for (const auto &c : cases) {
        // The row without a source follows rows that stored one, so it works only if initSection
        // drops the attributes of the previous row.
        Section &probed = stored(c.type, c.source);
        bool answered = true;
        // The last error outlives a call, so it is cleared first; otherwise a row could pass on
        // the code left by the row before.
        zelkClearError();
        EXPECT_EQ(-1, probed.probeServer(c.deadlineMs, c.nullAnswer ? nullptr : &answered))
            << c.type << " " << (c.source ? c.source : "(none)");
        EXPECT_EQ(c.code, zelkLastError()) << c.type << " " << (c.source ? c.source : "(none)");
    }
}

TEST_F(ServerProbeOfSection, AsksTheHostOfTheSourceBracketsAndAllAndAnImageByItsFile)
{
    LocalPort listening(true);
    // The override sends the NFS and CIFS probes to the test's listener in place of their usual
    // ports, so one listener serves both kinds.
    zelk::detail::setServerPortForTesting(listening.port());
    for (const char *source : {"127.0.0.1:/export", "[127.0.0.1]:/export"}) {
        bool answered = false;
        std::string why;
        // Two results are kept apart: the return value says whether the question could be asked,
        // and the flag says whether the server answered. That is why the call is asserted first
        // and the flag checked after it.
        ASSERT_EQ(0, stored("nfs", source).probeServer(2000, &answered, &why)) << zelkLastErrorLine();
        EXPECT_TRUE(answered) << source << ": " << why;
    }
    bool answered = false;
    ASSERT_EQ(0, stored("cifs", "//127.0.0.1/share").probeServer(2000, &answered));
    EXPECT_TRUE(answered);

    // An image has no server to connect to, so its file is asked instead. The missing file further
    // down still returns 0, with the flag false and the reason naming the image file.
    const std::string image = root.path() + "/disc.iso";
    root.writeFile("/disc.iso", "image");
    ASSERT_EQ(0, stored("iso", image.c_str()).probeServer(2000, &answered));
    EXPECT_TRUE(answered);
    std::string why;
    const std::string gone = image + ".gone";
    ASSERT_EQ(0, stored("iso", gone.c_str()).probeServer(2000, &answered, &why));
    EXPECT_FALSE(answered);
    EXPECT_EQ("the image file cannot be asked: no such file or directory", why);
}

// ---- the pass ----

constexpr const char kSource[] = "127.0.0.1:/export";

// The base of the pass tests. A test stores mounts, chooses their health through the fake mount
// table and the probe fault, runs pass(), and then reads the report, the stub runs, the saved
// status and the events.
class RepairPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        ASSERT_EQ(0, chmod(share.path.c_str(), 0755));
        // Both users get the ids of the test process, so what sets them apart is the list of
        // administrators, which holds "admin" alone.
        root.addUser("admin", getuid(), getgid(), "/srv/users/admin");
        root.addUser("alice", getuid(), getgid(), "/srv/users/alice");
        root.setAdministrators({"admin"});
        root.setSetting("skip_mount_secure_option", "no");
        // Two seconds is short enough for the hanging umount, which sleeps for ten, to run out of
        // time without slowing the suite much.
        root.setSetting("program_timeout", "2");
        stubUmount();
        root.stubProgram(kMountNfs);
        root.stubProgram(kNotifier);
        settings.confPath = root.confPath();
        settings.healthDeadlineMs = 2000;
        settings.probeDeadlineMs = 2000;
        settings.lockWaitSeconds = 5;
    }

    // Both hooks outlive the fixture object, so they are reset here; a fault left set would make
    // the mounts of later tests look broken.
    void TearDown() override
    {
        zelk::detail::setServerPortForTesting(0);
        zelk::detail::setProbeFaultForTesting(ProbeFault::None);
    }

    /* umount that takes the fake table's entries away when it succeeds; shell
     * runs first (to report busy, or hang). */
    void stubUmount(const std::vector<int> &statuses = {0}, const std::string &first = "")
    {
        StubOptions umount;
        umount.statuses = statuses;
        umount.shellFirst = first;
        // On status 0 the whole fake table is emptied, not just the entry of the folder given, so
        // this stub suits tests with a single mounted entry. A failing umount leaves the table as
        // it was.
        umount.shell = "[ \"$st\" = 0 ] && : >" + root.sys("/proc/mounts");
        root.stubProgram(kUmount, umount);
    }

    std::string mountPoint(const std::string &name) const { return share.path + "/" + name; }

    /* An NFS mount stored as the command stores it, saved. */
    void store(const std::string &name, bool automatic, const char *status, const char *actor = "admin",
               const char *source = kSource, const char *type = "nfs")
    {
        Conf conf;
        // The saved configuration is loaded, added to and saved again, so calls add up, and the
        // tests find the mounts in the report in the order they were stored. An ASSERT that fails
        // in this helper leaves the helper only, not the test that called it.
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        auto *section = new Section;
        const std::string path = mountPoint(name);
        root.makeDir(path);
        ASSERT_EQ(0, section->initSection(path.c_str()));
        ASSERT_EQ(0, section->setMountPoint(path.c_str()));
        ASSERT_EQ(0, section->setAttr("type", type));
        ASSERT_EQ(0, section->setAttr("source", source));
        ASSERT_EQ(0, section->setAttr("actor", actor));
        ASSERT_EQ(0, section->setAttr("advance options", ""));
        ASSERT_EQ(0, section->setAttr("auto mount", automatic ? "yes" : "no"));
        ASSERT_EQ(0, section->setAttr("status", status));
        ASSERT_EQ(0, conf.addSection(section));
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
    }

    void markMounted(const std::string &name, const char *source = kSource)
    {
        // The entry makes a stored mount count as mounted. Without it the health is "not mounted",
        // whatever status is stored; with it, a probe fault can make the mount stale or
        // unreachable.
        root.addMount(source, mountPoint(name), "nfs");
    }

    std::string storedStatus(const std::string &name)
    {
        // The file is loaded anew each time, so the answer is what the pass saved. A missing
        // section or status gives "(none)", which no test stores as a status.
        Conf conf;
        EXPECT_EQ(0, conf.init(root.confPath().c_str()));
        Section *section = conf.getSection(mountPoint(name));
        return section != nullptr && section->getAttr("status") ? section->getAttr("status") : "(none)";
    }

    // A null caller stands for the program itself. A run that does not end as REPAIR_RUN_DONE is a
    // failure here, so tests of refused or busy runs call Conf::repairMounts themselves.
    RepairReport pass(const char *caller = nullptr)
    {
        RepairReport report;
        EXPECT_EQ(REPAIR_RUN_DONE, Conf::repairMounts(caller, settings, &report)) << report.why;
        return report;
    }

    /* The whats of the events kept for one mount, oldest first. */
    std::vector<std::string> whats(const std::string &name, const char *caller = nullptr)
    {
        Conf conf;
        EXPECT_EQ(0, conf.init(root.confPath().c_str()));
        std::vector<MountEvent> events;
        EXPECT_EQ(0, conf.readEvents(caller, mountPoint(name).c_str(), &events)) << zelkLastErrorLine();
        std::vector<std::string> out;
        for (const MountEvent &event : events)
            out.push_back(event.what);
        return out;
    }

    std::vector<std::vector<std::string>> umountRuns() const
    {
        std::vector<std::vector<std::string>> runs;
        // The first argument is the program's own name and is dropped, so a normal unmount reads
        // as just the path and a lazy one as "-l" and the path. The exact comparisons would also
        // show up a force flag.
        for (const Invocation &run : root.invocations(kUmount))
            runs.emplace_back(run.argv.begin() + 1, run.argv.end());
        return runs;
    }

    size_t notifications() const
    {
        // The wait comes before the count because a notifier started by the pass may still be
        // running when the pass returns.
        EXPECT_TRUE(root.waitForStubRuns(kNotifier));
        return root.invocations(kNotifier).size();
    }

    TempRoot root;
    Share share;
    RepairSettings settings;
};

TEST_F(RepairPass, AStaleMountIsUnmountedNormallyAndMountedAgain)
{
    store("m", true, "connected");
    markMounted("m");
    // A stored "connected", an entry in the table and ESTALE from the prober together make the
    // mount stale.
    zelk::detail::setProbeFaultForTesting(ProbeFault::Error, ESTALE);
    RepairReport report = pass();
    ASSERT_EQ(1u, report.mounts.size());
    const RepairOutcome &outcome = report.mounts[0];
    EXPECT_EQ(MNT_HEALTH_STALE, outcome.health);
    EXPECT_EQ(REPAIR_REMOUNT, outcome.action);
    EXPECT_EQ(REPAIR_MADE, outcome.result) << outcome.why;
    EXPECT_EQ(1u, report.recoveriesMade);
    EXPECT_EQ(0u, report.recoveriesFailed);
    // A stale mount is recovered without asking its server first, unlike an unreachable one.
    EXPECT_EQ(0u, report.probesMade);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{mountPoint("m")}}), umountRuns());
    EXPECT_EQ(1u, root.invocations(kMountNfs).size());
    EXPECT_EQ("connected", storedStatus("m"));
    EXPECT_EQ((std::vector<std::string>{"found stale", "unmounted", "mounted again"}), whats("m"));
}

TEST_F(RepairPass, AnUnmountThatCannotFinishIsDoneLazilyNeverForced)
{
    // Only the run without -l misbehaves. The busy stub prints the message and ends with 32, then
    // 0 for the lazy run. The hanging one uses exec so that the sleep replaces the shell and no
    // child is left behind when the program is stopped for running too long.
    struct {
        const char *name;
        std::vector<int> statuses;
        std::string first;
        const char *why;
    } cases[] = {
        {"busy", {32, 0}, "[ \"$1\" = -l ] || echo \"umount: $1: target is busy.\" >&2", "lazily: a normal unmount reported it busy"},
        {"hangs", {0}, "[ \"$1\" = -l ] || exec sleep 10", "lazily: a normal unmount did not end in time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        store(c.name, true, "connected");
        markMounted(c.name);
        stubUmount(c.statuses, c.first);
        zelk::detail::setProbeFaultForTesting(ProbeFault::Error, ESTALE);
        RepairReport report = pass();
        ASSERT_EQ(1u, report.mounts.size());
        EXPECT_EQ(REPAIR_MADE, report.mounts[0].result) << report.mounts[0].why;
        EXPECT_EQ(c.why, report.mounts[0].why);
        // The order is part of the rule: one normal unmount first, then one with -l, and nothing
        // else.
        EXPECT_EQ((std::vector<std::vector<std::string>>{{mountPoint(c.name)}, {"-l", mountPoint(c.name)}}),
                  umountRuns());
        EXPECT_EQ("connected", storedStatus(c.name));
        // The section is removed and the umount runs are cleared, because the next case expects
        // exactly one mount in the report and two runs counted from zero.
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        ASSERT_EQ(0, conf.rmSection(mountPoint(c.name)));
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
        root.clearInvocations(kUmount);
    }
}

TEST_F(RepairPass, AnUnmountThatFailsOtherwiseLeavesTheMountAndSaysWhy)
{
    store("m", true, "connected");
    markMounted("m");
    // The status and the message say neither busy nor timed out, so the lazy way must not be
    // taken. With a lazy unmount the real reason would be lost.
    stubUmount({1}, "echo 'umount: permission denied' >&2");
    zelk::detail::setProbeFaultForTesting(ProbeFault::Error, ESTALE);
    RepairReport report = pass();
    ASSERT_EQ(1u, report.mounts.size());
    EXPECT_EQ(REPAIR_FAILED, report.mounts[0].result);
    EXPECT_NE(std::string::npos, report.mounts[0].why.find("permission denied")) << report.mounts[0].why;
    EXPECT_EQ(1u, report.recoveriesFailed);
    EXPECT_EQ(1u, umountRuns().size());   // no lazy unmount hides it
    EXPECT_TRUE(root.invocations(kMountNfs).empty());
    EXPECT_EQ("connected", storedStatus("m"));
    EXPECT_EQ((std::vector<std::string>{"found stale", "unmount failed"}), whats("m"));
    EXPECT_EQ(1u, notifications());

    // The same failure at the next pass is tried again, and not told again.
    RepairReport again = pass();
    EXPECT_EQ(1u, again.recoveriesFailed);
    EXPECT_FALSE(again.notified);
    EXPECT_EQ(2u, umountRuns().size());
    EXPECT_EQ((std::vector<std::string>{"found stale", "unmount failed"}), whats("m"));
    EXPECT_EQ(1u, notifications());
}

TEST_F(RepairPass, AMountUnmountedOnRequestStaysSoAndOneThatCannotBeCheckedIsToldAsItself)
{
    // This mount has a source of its own because "after" has the shared one in the mount table;
    // with the same source it would look mounted elsewhere. The CIFS source below lacks its
    // leading slashes, so its health cannot be judged, and "after" shows that the pass goes on
    // past it.
    store("unmounted", true, "disconnected", "admin", "127.0.0.3:/unmounted");
    store("unjudged", true, "connected", "admin", "h/share", "cifs");
    store("after", true, "connected");
    markMounted("after");
    RepairReport report = pass();
    ASSERT_EQ(3u, report.mounts.size());
    EXPECT_EQ(REPAIR_NONE, report.mounts[0].action);
    EXPECT_EQ(REPAIR_NOT_CHECKED, report.mounts[1].result);
    EXPECT_NE(std::string::npos, report.mounts[1].why.find("ERR_BAD_SOURCE")) << report.mounts[1].why;
    EXPECT_EQ(REPAIR_NOTHING_DONE, report.mounts[2].result);
    EXPECT_EQ(0u, report.probesMade);
    EXPECT_TRUE(root.invocations(kMountNfs).empty());
    EXPECT_TRUE(whats("unmounted").empty());
    EXPECT_EQ((std::vector<std::string>{"check failed"}), whats("unjudged"));
    EXPECT_TRUE(whats("after").empty());
    EXPECT_EQ("disconnected", storedStatus("unmounted"));
}

TEST_F(RepairPass, AnAutomaticMountThatIsNotMountedIsMountedOnceItsServerAnswers)
{
    store("m", true, "fail");
    {
        // The inner block ends the refusing socket before the real listener is made. Nothing else
        // changes between the two passes, so the server's answer alone turns waiting into mounted.
        LocalPort nothing(false);
        zelk::detail::setServerPortForTesting(nothing.port());
        RepairReport report = pass();
        ASSERT_EQ(1u, report.mounts.size());
        EXPECT_EQ(REPAIR_MOUNT, report.mounts[0].action);
        EXPECT_EQ(REPAIR_WAITING, report.mounts[0].result);
        EXPECT_NE(std::string::npos, report.mounts[0].why.find("connection refused")) << report.mounts[0].why;
        EXPECT_EQ(1u, report.probesMade);
        // Both counters are unsigned, so a sum of 0 means each is 0: waiting counts neither as a
        // mount made nor as one that failed.
        EXPECT_EQ(0u, report.mountsMade + report.mountsFailed);
        EXPECT_TRUE(root.invocations(kMountNfs).empty());
        EXPECT_EQ("fail", storedStatus("m"));
    }
    LocalPort server(true);
    zelk::detail::setServerPortForTesting(server.port());
    RepairReport report = pass();
    ASSERT_EQ(1u, report.mounts.size());
    EXPECT_EQ(REPAIR_MADE, report.mounts[0].result) << report.mounts[0].why;
    EXPECT_EQ(1u, report.mountsMade);
    EXPECT_EQ(1u, report.probesMade);
    EXPECT_EQ(1u, root.invocations(kMountNfs).size());
    EXPECT_EQ("connected", storedStatus("m"));
    EXPECT_EQ((std::vector<std::string>{"server unreachable", "mounted"}), whats("m"));
}

TEST_F(RepairPass, ItsMountsLiftTheEmptyFolderGuardAndAFailedOneRaisesIt)
{
    // A folder that cannot be opened counts as not guarded. The flag is read through a descriptor,
    // and O_NOFOLLOW makes the open fail if the folder was replaced by a symbolic link.
    auto guarded = [](const std::string &path) {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && ZELKFSImmutableGet(fd.get()) == 1;
    };
    // Each case starts from the opposite of what it expects: the mount that succeeds begins with
    // the guard set, and the one that fails with 32 begins without it. A pass that left the flag
    // alone would fail both.
    const struct {
        const char *name;
        int status;
        bool guardedBefore;
        bool guardedAfter;
    } cases[] = {
        {"mounts", 0, true, false},
        {"fails", 32, false, true},
    };
    LocalPort server(true);
    zelk::detail::setServerPortForTesting(server.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StubOptions mount;
        mount.statuses = {c.status};
        root.stubProgram(kMountNfs, mount);
        store(c.name, true, "fail");
        if (c.guardedBefore) {
            UniqueFd fd(open(mountPoint(c.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(0, ZELKFSImmutableSet(fd.get(), 1));
        }
        RepairReport report = pass();
        ASSERT_EQ(1u, report.mounts.size());
        EXPECT_EQ(REPAIR_MOUNT, report.mounts[0].action);
        EXPECT_EQ(c.guardedAfter, guarded(mountPoint(c.name)));
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        ASSERT_EQ(0, conf.rmSection(mountPoint(c.name).c_str()));
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
        // The table is emptied so that the next case, which stores the same source, does not find
        // it mounted at the previous folder.
        root.clearMounts();
    }
}

TEST_F(RepairPass, WhatTheRuleLeavesIsNeverTouched)
{
    store("manual", false, "disconnected", "admin", "127.0.0.3:/manual");
    store("elsewhere", true, "connected");
    // The shared source is mounted at a folder no section names, which makes "elsewhere" what its
    // name says. "other" has that source too, but another one sits on its own folder, and that
    // finding must win.
    root.addMount(kSource, share.path + "/other-folder", "nfs");
    store("other", true, "connected");
    markMounted("other", "127.0.0.2:/another");
    RepairReport report = pass();
    ASSERT_EQ(3u, report.mounts.size());
    EXPECT_EQ(REPAIR_NONE, report.mounts[0].action);
    EXPECT_EQ(REPAIR_NOTHING_DONE, report.mounts[0].result);
    EXPECT_EQ(MNT_HEALTH_MOUNTED_ELSEWHERE, report.mounts[1].health);
    EXPECT_EQ(REPAIR_LEFT, report.mounts[1].result);
    EXPECT_EQ(MNT_HEALTH_OTHER_SOURCE, report.mounts[2].health);
    EXPECT_EQ(REPAIR_LEFT, report.mounts[2].result);
    EXPECT_EQ("another source is mounted there: 127.0.0.2:/another", report.mounts[2].why);
    EXPECT_EQ(0u, report.probesMade);
    EXPECT_TRUE(umountRuns().empty());
    EXPECT_TRUE(root.invocations(kMountNfs).empty());
    EXPECT_TRUE(whats("manual").empty());
    // A mount left alone gets an event but no notification.
    EXPECT_EQ((std::vector<std::string>{"left alone"}), whats("other"));
    EXPECT_EQ(0u, notifications());
}

TEST_F(RepairPass, AnUnreachableMountIsLeftUntilItsServerAnswersThenRecovered)
{
    store("m", true, "connected");
    markMounted("m");
    // The fault stays set for both passes, so the mount looks unreachable each time. What changes
    // is the server probe: refused at first, then answered, and only then may the mount be
    // unmounted and mounted again.
    zelk::detail::setProbeFaultForTesting(ProbeFault::Error, EIO);
    {
        LocalPort nothing(false);
        zelk::detail::setServerPortForTesting(nothing.port());
        RepairReport report = pass();
        ASSERT_EQ(1u, report.mounts.size());
        EXPECT_EQ(REPAIR_WAIT_FOR_SERVER, report.mounts[0].action);
        EXPECT_EQ(REPAIR_WAITING, report.mounts[0].result);
        EXPECT_TRUE(umountRuns().empty());
        EXPECT_EQ("connected", storedStatus("m"));
    }
    LocalPort server(true);
    zelk::detail::setServerPortForTesting(server.port());
    RepairReport report = pass();
    ASSERT_EQ(1u, report.mounts.size());
    EXPECT_EQ(REPAIR_MADE, report.mounts[0].result) << report.mounts[0].why;
    // This counts as a recovery, not as a mount made, because the mount was still in the table and
    // had to be unmounted first.
    EXPECT_EQ(1u, report.recoveriesMade);
    EXPECT_EQ(1u, umountRuns().size());
    EXPECT_EQ((std::vector<std::string>{"server unreachable", "server back", "unmounted", "mounted again"}),
              whats("m"));
}

TEST_F(RepairPass, TheNotifierRunsOncePerChangeOfStateNotOncePerPass)
{
    store("m", true, "fail");
    LocalPort nothing(false);
    zelk::detail::setServerPortForTesting(nothing.port());
    // The first pass changes the state from nothing recorded to unreachable and notifies; the next
    // two find the same state and stay quiet.
    EXPECT_TRUE(pass().notified);
    EXPECT_FALSE(pass().notified);
    EXPECT_FALSE(pass().notified);
    EXPECT_EQ(1u, notifications());
    {
        LocalPort server(true);
        zelk::detail::setServerPortForTesting(server.port());
        RepairReport back = pass();
        // Mounting again changes the state and adds an event, but it is not a reason to notify.
        EXPECT_FALSE(back.notified);
        EXPECT_EQ(1u, back.mountsMade);
    }
    root.clearMounts();   // it fell off, and its server is away again
    // The refusing socket was kept open in the outer scope, so its port still refuses. Because
    // "mounted" came in between, the same trouble counts as new and is told a second time.
    zelk::detail::setServerPortForTesting(nothing.port());
    EXPECT_TRUE(pass().notified);
    EXPECT_EQ(2u, notifications());
    EXPECT_EQ((std::vector<std::string>{"server unreachable", "mounted", "server unreachable"}), whats("m"));
}

TEST_F(RepairPass, OnlyAnAdministratorOrTheProgramItselfRunsIt)
{
    store("m", true, "fail");
    RepairReport report;
    // A refused caller gets an empty report as well as the error, so the reply does not disclose
    // the mounts.
    EXPECT_EQ(REPAIR_RUN_REFUSED, Conf::repairMounts("alice", settings, &report));
    EXPECT_EQ(ERR_ACCESS_DENIED, zelkLastError());
    EXPECT_TRUE(report.mounts.empty());
    EXPECT_EQ(REPAIR_RUN_FAILED, Conf::repairMounts(nullptr, settings, nullptr));
    LocalPort nothing(false);
    zelk::detail::setServerPortForTesting(nothing.port());
    EXPECT_EQ(1u, pass("admin").mounts.size());
}

TEST_F(RepairPass, ABusyConfigurationIsToldNotWaitedForBeyondTheWait)
{
    store("m", true, "fail");
    ConfLock held;
    // The lock is taken by this same process, so the pass must fail to get it even from its own
    // process. With a wait of 0 it reports busy at once, not after the fixture's five seconds.
    ASSERT_EQ(ConfLock::LOCK_HELD, held.acquire(0, nullptr));
    settings.lockWaitSeconds = 0;
    RepairReport report;
    EXPECT_EQ(REPAIR_RUN_BUSY, Conf::repairMounts(nullptr, settings, &report));
    EXPECT_TRUE(report.mounts.empty());
}

// ---- the events ----

TEST_F(RepairPass, EventsAreBoundedOrderedAndGoWithTheirMount)
{
    store("kept", true, "connected");
    store("gone", true, "connected");
    std::string file = "# old events\n";
    // With N as the limit, N + 5 events are written, at times 1000 to 1000 + N + 4, and the pass
    // adds one more. Six are over the limit, so the six oldest go and the first one left is number
    // 6 at time 1006.
    for (int i = 0; i < ZELK_EVENTS_PER_MOUNT + 5; ++i)
        file += std::to_string(1000 + i) + "\t" + mountPoint("kept") + "\tmounted\tnumber\\x20" + std::to_string(i) + "\n";
    file += "999\t" + mountPoint("gone") + "\tmounted\t\n";
    file += "999\t" + share.path + "/forgotten\tmounted\t\n";
    root.writeFile("/usr/zelk/var/mount.events", file, 0600);
    {
        // "gone" had an event and a section that is now removed; "forgotten" never had a section.
        // After the pass, the events of both must have left the file.
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        ASSERT_EQ(0, conf.rmSection(mountPoint("gone")));
        ASSERT_EQ(0, conf.dumpToFile(root.confPath().c_str()));
    }
    LocalPort nothing(false);
    zelk::detail::setServerPortForTesting(nothing.port());
    pass();   // "kept" is not mounted: its server is unreachable, a new event

    Conf conf;
    ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    std::vector<MountEvent> events;
    ASSERT_EQ(0, conf.readEvents(nullptr, nullptr, &events));
    ASSERT_EQ(static_cast<size_t>(ZELK_EVENTS_PER_MOUNT), events.size());
    EXPECT_EQ("number 6", events.front().why);   // the oldest ones went
    EXPECT_EQ(1006, events.front().time);
    EXPECT_EQ("server unreachable", events.back().what);
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end(),
                               [](const MountEvent &a, const MountEvent &b) { return a.time < b.time; }));
    const std::string saved = root.readFile("/usr/zelk/var/mount.events");
    EXPECT_EQ(std::string::npos, saved.find("/gone")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("/forgotten")) << saved;
}

TEST_F(RepairPass, AUserSeesTheEventsOfHerOwnMountsAlone)
{
    store("hers", true, "fail", "alice");
    store("admins", true, "fail", "admin");
    LocalPort nothing(false);
    zelk::detail::setServerPortForTesting(nothing.port());
    pass();
    Conf conf;
    ASSERT_EQ(0, conf.init(root.confPath().c_str()));
    std::vector<MountEvent> events;
    // A null mount point asks for the events of each mount the caller may see; for alice that is
    // the one stored with her as the actor.
    ASSERT_EQ(0, conf.readEvents("alice", nullptr, &events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(mountPoint("hers"), events[0].mountPoint);
    // Naming someone else's mount is not an error but gives an empty list. The vector still holds
    // her event from the call before, so readEvents must replace its contents and not add to them.
    ASSERT_EQ(0, conf.readEvents("alice", mountPoint("admins").c_str(), &events));
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(0, conf.readEvents("admin", nullptr, &events));
    EXPECT_EQ(2u, events.size());
    // An empty caller name is a user who owns nothing, not the program itself, which is a null
    // caller. Mixing up the two would show each event to a nameless caller.
    ASSERT_EQ(0, conf.readEvents("", nullptr, &events));
    EXPECT_TRUE(events.empty());
}

TEST_F(RepairPass, ADamagedEventsFileIsToldAndBlocksNoMount)
{
    store("m", true, "fail");
    // The line has three fields where a valid one has four: even an event without a reason ends in
    // a tab, as the lines for "gone" do in the test of the bounds.
    root.writeFile("/usr/zelk/var/mount.events", "1000\t" + mountPoint("m") + "\tmounted\n", 0600);
    {
        Conf conf;
        ASSERT_EQ(0, conf.init(root.confPath().c_str()));
        std::vector<MountEvent> events;
        EXPECT_EQ(-1, conf.readEvents(nullptr, nullptr, &events));
        EXPECT_EQ(MOXI_ERR_BAD_FORMAT, zelkLastError());
        EXPECT_NE(std::string::npos, std::string(zelkLastErrorDetail()).find("line 1 of")) << zelkLastErrorDetail();
    }
    // The capture must exist before the pass, whose messages it is checked for afterwards.
    LogCapture log;
    LocalPort server(true);
    zelk::detail::setServerPortForTesting(server.port());
    RepairReport report = pass();
    ASSERT_EQ(1u, report.mounts.size());
    EXPECT_EQ(REPAIR_MADE, report.mounts[0].result) << report.mounts[0].why;
    EXPECT_TRUE(log.contains("The events cannot be read"));
    EXPECT_TRUE(log.contains(mountPoint("m") + ": mounted"));   // the journal has the event
    // The file reads without an error again and holds the new event alone, so the pass replaced
    // the damaged contents and did not append to them.
    EXPECT_EQ((std::vector<std::string>{"mounted"}), whats("m"));
}

TEST_F(RepairPass, EventTextsReadBackByteForByte)
{
    // The name holds a space, a backslash and a tab. In the events file a tab separates fields and
    // a backslash starts an escape, so either one written as it is would change how the line is
    // read.
    const std::string odd = "a b\\c\td";
    store(odd, true, "fail");
    LocalPort nothing(false);
    zelk::detail::setServerPortForTesting(nothing.port());
    pass();
    EXPECT_EQ((std::vector<std::string>{"server unreachable"}), whats(odd));
    const std::string saved = root.readFile("/usr/zelk/var/mount.events");
    // The file must hold the escaped form, \x20, \x5c and \x09, while the lookup above used the
    // plain name; together they show that writing and reading undo each other.
    EXPECT_NE(std::string::npos, saved.find("a\\x20b\\x5cc\\x09d")) << saved;
}

} // namespace
} // namespace zelk::test
