// The health check of a configured mount: where the mount table shows it (at
// its mount point as isMounted judges it, its source elsewhere, nowhere), and
// what the prober's answer makes of a mounted one, a prober that never answers
// included. The unit tier has no server to lose: the prober's test hook makes
// it answer an errno, or wait forever, as on a dead server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "mount_health.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using zelk::detail::ProbeFault;

constexpr int kDeadlineMs = 5000;

std::string resolved(const std::string &path)
{
    char out[PATH_MAX];
    return realpath(path.c_str(), out) != nullptr ? std::string(out) : "(unresolved " + path + ")";
}

/* Whether the process is gone or has ended (a zombie its new parent has not reaped yet). */
bool hasEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool endsWithin(pid_t pid, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!hasEnded(pid)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class MountHealth : public ::testing::Test {
protected:
    void SetUp() override
    {
        share = root.makeShare();
        image = share.path + "/images/disc.iso";
        root.writeOutside(image, "image");
    }

    void TearDown() override { zelk::detail::setProbeFaultForTesting(ProbeFault::None); }

    /* A folder of the share, made. */
    std::string folder(const std::string &name)
    {
        std::string path = share.path + "/" + name;
        root.makeDir(path);
        return path;
    }

    /* A stored section of type on mountPoint with source. */
    void store(const std::string &mountPoint, const char *type, const std::string &source)
    {
        ASSERT_EQ(0, section.initSection(mountPoint.c_str()));
        ASSERT_EQ(0, section.setMountPoint(mountPoint.c_str()));
        ASSERT_EQ(0, section.setAttr("type", type));
        ASSERT_EQ(0, section.setAttr("source", source.c_str()));
    }

    /* The loop device's backing file as the kernel would show it. */
    void setBackingFile(int loop, const std::string &file)
    {
        root.writeFile("/sys/block/loop" + std::to_string(loop) + "/loop/backing_file", file + "\n");
    }

    /* The health found, or a text naming the failure. */
    std::string health(int deadlineMs = kDeadlineMs)
    {
        zelkClearError();
        _mount_health_ found = MNT_HEALTH_OK;
        if (section.checkHealth(deadlineMs, &found) != 0)
            return std::string("failed: ") + (zelkErrName(zelkLastError()) ? zelkErrName(zelkLastError()) : "?");
        return zelkHealthText(found);
    }

    TempRoot root;
    Share share;
    std::string image;
    Section section;
};

TEST_F(MountHealth, TextsOfTheStates)
{
    EXPECT_STREQ("ok", zelkHealthText(MNT_HEALTH_OK));
    EXPECT_STREQ("stale", zelkHealthText(MNT_HEALTH_STALE));
    EXPECT_STREQ("unreachable", zelkHealthText(MNT_HEALTH_UNREACHABLE));
    EXPECT_STREQ("not mounted", zelkHealthText(MNT_HEALTH_NOT_MOUNTED));
    EXPECT_STREQ("mounted elsewhere", zelkHealthText(MNT_HEALTH_MOUNTED_ELSEWHERE));
    EXPECT_STREQ("holding another source", zelkHealthText(MNT_HEALTH_OTHER_SOURCE));
    EXPECT_STREQ("", zelkHealthText(static_cast<_mount_health_>(99)));
}

// A folder the table lists at the mount point is asked for real: a plain
// folder answers. The judgement of "there" is isMounted's.
TEST_F(MountHealth, AMountAtTheMountPointThatAnswersIsOk)
{
    std::string mp = folder("iso");
    store(mp, "iso", image);
    EXPECT_EQ("not mounted", health());
    setBackingFile(3, image);
    root.addMount("/dev/loop3", mp, "iso9660");
    EXPECT_TRUE(section.isMounted());
    EXPECT_EQ("ok", health());
    EXPECT_TRUE(childProcesses().empty()) << "the starter is reaped and the prober is not our child";
}

TEST_F(MountHealth, OnAShareRegisteredThroughALinkTheKernelNameCounts)
{
    Share linked = root.makeLinkedShare();
    std::string real = resolved(linked.path);
    root.makeDir(real + "/iso");
    store(linked.path + "/iso", "iso", image);
    setBackingFile(4, image);
    root.addMount("/dev/loop3", linked.path + "/iso", "iso9660");   // the written name: not the kernel's
    EXPECT_FALSE(section.isMounted());
    EXPECT_EQ("not mounted", health());
    root.addMount("/dev/loop4", real + "/iso", "iso9660");
    EXPECT_TRUE(section.isMounted());
    EXPECT_EQ("ok", health());
}

struct ElsewhereCase {
    const char *name;
    const char *type;
    std::string source;      /* as stored */
    std::string device;      /* as the table shows it, on another folder */
    const char *fsType;
    bool elsewhere;
};

// The record's source on another folder, by kind; a look-alike is not it.
TEST_F(MountHealth, TheSourceOnAnotherFolderIsMountedElsewhere)
{
    const std::vector<ElsewhereCase> cases = {
        {"nfs as stored", "nfs", "192.0.2.7:/export/a", "192.0.2.7:/export/a", "nfs4", true},
        {"nfs version 3", "nfs", "192.0.2.7:/export/a", "192.0.2.7:/export/a/", "nfs", true},
        {"nfs in brackets for IPv6", "nfs", "fd00:99::2:/srv/nfs", "[fd00:99::2]:/srv/nfs", "nfs4", true},
        {"nfs another export", "nfs", "192.0.2.7:/export/a", "192.0.2.7:/export/b", "nfs4", false},
        {"nfs source of another file system type", "nfs", "192.0.2.7:/export/a", "192.0.2.7:/export/a", "fuse",
         false},
        {"cifs with backslashes", "cifs", "\\\\192.0.2.20\\docs", "//192.0.2.20/docs", "cifs", true},
        {"cifs host in another case", "cifs", "//FILES.example/docs/sub", "//files.example/docs/sub", "smb3", true},
        {"cifs a host without domain as its address", "cifs", "//localhost/docs", "//127.0.0.1/docs", "cifs", true},
        {"cifs another share", "cifs", "//192.0.2.20/docs", "//192.0.2.20/doc", "cifs", false},
        {"cifs share in another case", "cifs", "//192.0.2.20/docs", "//192.0.2.20/DOCS", "cifs", false},
    };
    std::string mp = folder("mp");
    std::string other = folder("other");
    for (const ElsewhereCase &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        store(mp, c.type, c.source);
        root.addMount(c.device, other, c.fsType);
        EXPECT_EQ(c.elsewhere ? "mounted elsewhere" : "not mounted", health());
        root.addMount(c.device, mp, c.fsType);
        EXPECT_EQ(c.elsewhere ? "ok" : "holding another source", health())
            << "at the mount point, its own source is judged as elsewhere";
    }
}

// An image is known by the backing file of the loop device the table shows,
// which the kernel names by the resolved path of its shared folder.
TEST_F(MountHealth, AnImageIsFoundElsewhereThroughItsLoopDevice)
{
    std::string mp = folder("iso");
    std::string other = folder("other");
    store(mp, "iso", image);
    root.addMount("/dev/loop5", other, "iso9660");
    setBackingFile(5, share.path + "/images/another.iso");
    EXPECT_EQ("not mounted", health());
    setBackingFile(5, image);
    EXPECT_EQ("mounted elsewhere", health());

    Share linked = root.makeLinkedShare();
    std::string linkedImage = linked.path + "/disc.iso";
    root.writeOutside(resolved(linked.path) + "/disc.iso", "image");
    store(mp, "iso", linkedImage);
    setBackingFile(5, resolved(linked.path) + "/disc.iso");
    EXPECT_EQ("mounted elsewhere", health());

    // Only a loop device's own name leads below "/sys".
    root.clearMounts();
    root.addMount("/dev/loop5/../loop5", other, "iso9660");
    EXPECT_EQ("not mounted", health());
}

// What a reader of the mount point sees is judged: the last mount the table
// lists there. Another source there is never ok, and no prober is asked.
TEST_F(MountHealth, AnotherSourceAtTheMountPointIsNotOk)
{
    std::string mp = folder("mp");
    std::string otherImage = share.path + "/images/other.iso";
    setBackingFile(5, image);
    setBackingFile(6, otherImage);
    zelk::detail::setProbeFaultForTesting(ProbeFault::Stall);   // a probe would make it "unreachable"
    struct Case {
        const char *name;
        const char *type;
        std::string source;
        std::vector<std::pair<std::string, std::string>> mounts;   /* device, type: bottom first */
        const char *health;
    };
    const std::vector<Case> cases = {
        {"another image", "iso", image, {{"/dev/loop6", "iso9660"}}, "holding another source"},
        {"an export for an image", "iso", image, {{"192.0.2.7:/export/a", "nfs4"}}, "holding another source"},
        {"another export", "nfs", "192.0.2.7:/export/a", {{"192.0.2.7:/export/b", "nfs4"}}, "holding another source"},
        {"another share", "cifs", "//192.0.2.20/docs", {{"//192.0.2.20/other", "cifs"}}, "holding another source"},
        {"another host", "cifs", "//192.0.2.20/docs", {{"//2.0.2.20/docs", "cifs"}}, "holding another source"},
        {"its own under another", "iso", image, {{"/dev/loop5", "iso9660"}, {"/dev/loop6", "udf"}},
         "holding another source"},
        {"its own over another", "iso", image, {{"/dev/loop6", "iso9660"}, {"/dev/loop5", "udf"}}, "unreachable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.clearMounts();
        store(mp, c.type, c.source);
        for (const auto &[device, fsType] : c.mounts)
            root.addMount(device, mp, fsType);
        EXPECT_EQ(c.health, health(200));
    }
}

// A CIFS source its record refuses is reported with the record's reason,
// mounted or not: compared as written it would be another host's.
TEST_F(MountHealth, ACifsSourceTheRecordRefusesIsReportedWithItsReason)
{
    std::string mp = folder("mp");
    for (const char *source : {"192.0.2.20/docs", "xx10.0.0.1/share"}) {
        SCOPED_TRACE(source);
        root.clearMounts();
        store(mp, "cifs", source);
        EXPECT_EQ("failed: ERR_BAD_SOURCE", health());
        EXPECT_STREQ("a CIFS source begins with // or \\\\", zelkLastErrorDetail());
        root.addMount("//10.0.0.1/share", mp, "cifs");
        EXPECT_EQ("failed: ERR_BAD_SOURCE", health());
    }
}

struct AnswerCase {
    const char *name;
    int error;
    const char *health;
};

// The prober's answer, through the real pipe from the real prober.
TEST_F(MountHealth, TheProbersAnswerDecidesForAMountedFolder)
{
    const std::vector<AnswerCase> cases = {
        {"answers", 0, "ok"},
        {"stale handle", ESTALE, "stale"},
        {"input or output error", EIO, "unreachable"},
        {"timed out", ETIMEDOUT, "unreachable"},
        {"host is down", EHOSTDOWN, "unreachable"},
        {"not connected", ENOTCONN, "unreachable"},
        {"permission denied", EACCES, "failed: ERR_OPEN_FAILED"},
    };
    std::string mp = folder("nfs");
    store(mp, "nfs", "192.0.2.7:/export/a");
    root.addMount("192.0.2.7:/export/a", mp, "nfs4");
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        zelk::detail::setProbeFaultForTesting(ProbeFault::Error, c.error);
        EXPECT_EQ(c.health, health());
    }
}

// A prober that never answers, as on a dead server: the check ends at its
// deadline (not at the prober's own alarm, ten seconds later), kills the
// prober and leaves no child of ours behind, also with the caller's SIGCHLD
// ignored and SIGALRM blocked.
TEST_F(MountHealth, AProberThatNeverAnswersIsUnreachableAndKilledAtTheDeadline)
{
    std::string mp = folder("nfs");
    store(mp, "nfs", "192.0.2.7:/export/a");
    root.addMount("192.0.2.7:/export/a", mp, "nfs4");
    zelk::detail::setProbeFaultForTesting(ProbeFault::Stall);
    for (bool oddCaller : {false, true}) {
        SCOPED_TRACE(oddCaller ? "SIGCHLD ignored, SIGALRM blocked" : "default signals");
        sigset_t alarmOnly, oldMask;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        if (oddCaller) {
            signal(SIGCHLD, SIG_IGN);
            sigprocmask(SIG_BLOCK, &alarmOnly, &oldMask);
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ("unreachable", health(300));
        auto took = std::chrono::steady_clock::now() - started;
        if (oddCaller) {
            signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        }
        EXPECT_LT(took, std::chrono::seconds(5)) << "waited for the prober";
        pid_t prober = zelk::detail::lastProberForTesting();
        ASSERT_GT(prober, 0);
        EXPECT_TRUE(endsWithin(prober, std::chrono::seconds(5))) << "the prober " << prober << " was not killed";
        EXPECT_TRUE(childProcesses().empty());
    }
}

// A prober that hangs holds nothing of the caller's open: no lock, no pipe end.
TEST_F(MountHealth, AStalledProberHoldsNoneOfTheCallersDescriptors)
{
    std::string mp = folder("nfs");
    store(mp, "nfs", "192.0.2.7:/export/a");
    root.addMount("192.0.2.7:/export/a", mp, "nfs4");
    zelk::detail::setProbeFaultForTesting(ProbeFault::Stall);
    std::string found;
    std::thread checking([&] { found = health(3000); });
    std::vector<std::string> descriptors;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    pid_t prober = -1;
    while ((prober = zelk::detail::lastProberForTesting()) <= 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (prober > 0) {
        std::string dir = "/proc/" + std::to_string(prober) + "/fd";
        if (DIR *fds = opendir(dir.c_str())) {
            while (struct dirent *entry = readdir(fds))
                if (entry->d_name[0] != '.')
                    descriptors.push_back(entry->d_name);
            closedir(fds);
        }
    }
    checking.join();
    ASSERT_GT(prober, 0);
    EXPECT_EQ(1u, descriptors.size()) << "only its end of the pipe";
    EXPECT_EQ("unreachable", found);
}

TEST_F(MountHealth, RefusalsAndAnUnreadableTable)
{
    std::string mp = folder("nfs");
    store(mp, "nfs", "192.0.2.7:/export/a");
    _mount_health_ found;
    for (int deadline : {ZELK_HEALTH_DEADLINE_MIN_MS - 1, ZELK_HEALTH_DEADLINE_MAX_MS + 1}) {
        zelkClearError();
        EXPECT_EQ(-1, section.checkHealth(deadline, &found)) << deadline;
        EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    }
    zelkClearError();
    EXPECT_EQ(-1, section.checkHealth(kDeadlineMs, nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());
    Section unnamed;
    ASSERT_EQ(0, unnamed.initSection("x"));
    zelkClearError();
    EXPECT_EQ(-1, unnamed.checkHealth(kDeadlineMs, &found));
    EXPECT_EQ(ERR_BAD_PARAMETER, zelkLastError());

    // Listed but gone: the folder answers ENOENT, which says nothing of the server.
    root.addMount("192.0.2.7:/export/a", share.path + "/gone", "nfs4");
    store(share.path + "/gone", "nfs", "192.0.2.7:/export/a");
    EXPECT_EQ("failed: ERR_OPEN_FAILED", health());

    root.removeFile("/proc/mounts");
    EXPECT_EQ("failed: ERR_OPEN_FAILED", health());
}

// The size is asked of a folder mounted where the record says, by the same
// bounded prober: never of the folder beneath an unmounted mount point, and
// a prober that stalls or answers an error leaves it unknown, in time.
TEST_F(MountHealth, SpaceIsAskedOnlyOfAMountedFolderAndWithinTheDeadline)
{
    std::string mp = folder("nfs");
    store(mp, "nfs", "192.0.2.7:/export/a");
    MountSpace space;
    space.answered = true;
    ASSERT_EQ(0, section.checkSpace(kDeadlineMs, &space));
    EXPECT_FALSE(space.answered) << "not mounted: the folder beneath was asked";

    root.addMount("192.0.2.7:/export/a", mp, "nfs4");
    ASSERT_EQ(0, section.checkSpace(kDeadlineMs, &space));
    struct statvfs real;
    ASSERT_EQ(0, statvfs(mp.c_str(), &real));
    ASSERT_TRUE(space.answered);
    EXPECT_EQ(static_cast<unsigned long long>(real.f_frsize) * real.f_blocks, space.totalBytes);
    EXPECT_LE(space.usedBytes + space.freeBytes, space.totalBytes);
    EXPECT_GT(space.freeBytes, 0u);

    struct Case {
        const char *what;
        ProbeFault fault;
        int error;
    };
    const Case cases[] = {{"a prober that never answers", ProbeFault::Stall, 0},
                          {"a folder that answers an error", ProbeFault::Error, EIO}};
    for (const Case &c : cases) {
        zelk::detail::setProbeFaultForTesting(c.fault, c.error);
        space.answered = true;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(0, section.checkSpace(300, &space)) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
        EXPECT_FALSE(space.answered) << c.what;
        EXPECT_EQ(0u, space.totalBytes) << c.what;
        pid_t prober = zelk::detail::lastProberForTesting();
        ASSERT_GT(prober, 0) << c.what;
        EXPECT_TRUE(endsWithin(prober, std::chrono::seconds(5))) << c.what;
    }
    EXPECT_EQ(-1, section.checkSpace(kDeadlineMs, nullptr));
    EXPECT_EQ(-1, section.checkSpace(0, &space));
}

} // namespace
} // namespace zelk::test
