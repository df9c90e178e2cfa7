// Program runs: exit statuses, argument vectors, environment, standard input
// and output, start failures, deaths by signal, the run-time limit, reaping of
// fire-and-forget runs (no thread, no zombie, the limit still holds) and
// descriptors kept from the programs and from the watcher of a detached run.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so setting the system time during a test cannot distort the limits
// checked against it.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads until fread() returns 0, which for a pipe means that the last holder of the write end has
// closed it; a program still running keeps this waiting. Call it before MOXICPclose(), while the
// stream is still valid.
std::string readAll(FILE *stream)
{
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), stream)) > 0)
        text.append(buffer, n);
    return text;
}

class Program : public ::testing::Test {
protected:
    /* A sh script at a system path below the root; its full path. */
    std::string script(const std::string &absolute, const std::string &body)
    {
        // The "#!/bin/sh" line and the execute bits of 0755 let the kernel start the file directly
        // by its path.
        root.writeFile(absolute, "#!/bin/sh\n" + body + "\n", 0755);
        return root.sys(absolute);
    }

    TempRoot root;
};

TEST_F(Program, ExitStatusIsTheResult)
{
    // Each status goes through three ways of starting a program. 255 is the largest status a
    // process can exit with, and it must stay distinct from the -1 that stands for a failed run.
    for (int status : {0, 1, 32, 255}) {
        SCOPED_TRACE(status);
        std::string path = script("/bin/exit" + std::to_string(status), "exit " + std::to_string(status));
        EXPECT_EQ(status, MOXICExec(path.c_str(), nullptr, nullptr, nullptr, nullptr));
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        EXPECT_EQ(status, MOXICExecv(path.c_str(), argv, 1));
        FILE *stream = MOXICPopen(path.c_str(), "r", nullptr);
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(status, MOXICPclose(stream));
    }
}

TEST_F(Program, ArgumentsArePassedAsTheyAreWithoutAShell)
{
    root.stubProgram("/bin/mount");
    std::string path = root.sys("/bin/mount");
    // A shell would run the touch, split the text at ; and | and expand the *. The argument must
    // arrive unchanged, and the file must not exist at the end.
    const char *tricky = "$(touch /tmp/zm-never) ;|&*'\"";
    // All four argument places are filled and no null follows them. The empty string is an
    // argument of its own and does not end the list.
    EXPECT_EQ(0, MOXICExec(path.c_str(), "-o", "a b", "", tricky));
    // The first null ends the list, so runs[1] holds only the path and "first"; "after the null"
    // must not appear.
    EXPECT_EQ(0, MOXICExec(path.c_str(), "first", nullptr, "after the null", nullptr));
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("x y"), const_cast<char *>(""), nullptr};
    EXPECT_EQ(0, MOXICExecv(path.c_str(), argv, 1));

    std::vector<Invocation> runs = root.invocations("/bin/mount");
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ((std::vector<std::string>{path, "-o", "a b", "", tricky}), runs[0].argv);
    EXPECT_EQ((std::vector<std::string>{path, "first"}), runs[1].argv);
    EXPECT_EQ((std::vector<std::string>{path, "x y", ""}), runs[2].argv);
    EXPECT_NE(0, access("/tmp/zm-never", F_OK));
}

TEST_F(Program, EnvironmentIsTheCallersAtTheCall)
{
    root.stubProgram("/usr/sbin/mount.cifs");
    std::string path = root.sys("/usr/sbin/mount.cifs");
    // The variable is set for the first run and gone for the second, so an environment copied once
    // and reused would fail one of the two checks below. The space, quotes and equals sign show
    // that the value is not parsed on the way.
    setenv("PASSWD", "se cret=\"x\"", 1);
    EXPECT_EQ(0, MOXICExec(path.c_str(), "//host/share", nullptr, nullptr, nullptr));
    unsetenv("PASSWD");
    EXPECT_EQ(0, MOXICExec(path.c_str(), "//host/share", nullptr, nullptr, nullptr));

    std::vector<Invocation> runs = root.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(std::optional<std::string>("se cret=\"x\""), runs[0].env["PASSWD"]);
    EXPECT_EQ(std::nullopt, runs[1].env["PASSWD"]);
}

TEST_F(Program, AGivenEnvironmentIsTheProgramsWholeEnvironment)
{
    StubOptions logged;
    logged.env = {"PASSWD", "HOME"};
    root.stubProgram("/usr/sbin/mount.cifs", logged);
    std::string path = root.sys("/usr/sbin/mount.cifs");
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    setenv("PASSWD", "the caller's", 1);
    char passwd[] = "PASSWD=the run's own";
    char *envp[] = {passwd, nullptr};
    char said[64];
    EXPECT_EQ(0, MOXICExecveErr(path.c_str(), argv, envp, 1, said, sizeof(said), nullptr));
    // The run gets its own PASSWD through envp, and the caller's variable of the same name must be
    // untouched afterwards.
    EXPECT_STREQ("the caller's", getenv("PASSWD"));
    unsetenv("PASSWD");
    // A null envp is refused and does not mean "inherit". The single invocation recorded below
    // shows that this call did not start the program.
    EXPECT_EQ(-1, MOXICExecveErr(path.c_str(), argv, nullptr, 1, said, sizeof(said), nullptr));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());

    std::vector<Invocation> runs = root.invocations("/usr/sbin/mount.cifs");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(std::optional<std::string>("the run's own"), runs[0].env["PASSWD"]);
    // HOME is not in envp, so the run must not get it from the caller's environment.
    EXPECT_EQ(std::nullopt, runs[0].env["HOME"]);
}

TEST_F(Program, PopenReadsStandardOutputAndInputIsEmpty)
{
    // One run shows four things: the arguments as received, one per line, an empty standard input,
    // standard error kept out of the stream, and exit status 3 arriving through MOXICPclose().
    std::string path = script("/sbin/losetup",
                              "printf '%s\\n' \"$@\"\n"
                              "if read -r line; then echo \"stdin: $line\"; else echo 'stdin: end'; fi\n"
                              "echo 'to stderr' >&2\n"
                              "exit 3");
    FILE *stream = MOXICPopen(path.c_str(), "r", "-j", "/share/a b.iso", nullptr);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ("-j\n/share/a b.iso\nstdin: end\n", readAll(stream));
    EXPECT_EQ(3, MOXICPclose(stream));

    // Mode "w" is refused although the path is a working script, so the error can only come from
    // the mode.
    EXPECT_EQ(nullptr, MOXICPopen(path.c_str(), "w", nullptr));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

TEST_F(Program, ProgramsThatCannotStartFail)
{
    // Without a single execute bit the exec fails even for root, so the case does not depend on
    // who runs the tests.
    root.writeFile("/bin/not-executable", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"missing", root.sys("/bin/none")},
        {"not executable", root.sys("/bin/not-executable")},
        {"a folder", root.sys("/bin")},
    };
    // The failure has to show in the starting call itself: MOXICPopen() returns null instead of a
    // stream that fails later, and MOXICExecl() returns -1. The error text must name the path that
    // could not be started.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, MOXICExec(c.path.c_str(), nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(MOXI_ERR_EXEC_FAILED, MOXICErrGet());
        EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find(c.path));
        EXPECT_EQ(nullptr, MOXICPopen(c.path.c_str(), "r", nullptr));
        EXPECT_EQ(-1, MOXICExecl(c.path.c_str(), 0xBB, nullptr));
    }
}

TEST_F(Program, DeathBySignalIsAFailure)
{
    // $$ is the pid of the shell running the script, so the started process itself dies by signal
    // 9 and has no exit status to return.
    std::string path = script("/bin/umount", "kill -KILL $$");
    EXPECT_EQ(-1, MOXICExec(path.c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(MOXI_ERR_EXEC_FAILED, MOXICErrGet());
    EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find("signal 9"));
}

// Programs that outlive "program_timeout" (1 s), and how long stopping each may take.
struct TimeoutCase {
    const char *name;
    const char *body;
    // An upper bound in seconds; the case that ignores SIGTERM gets more room, as the first signal
    // does not end it.
    double atMost;
};
// exec replaces the shell with sleep, so a signal to the started pid reaches the sleeping process
// itself. A signal ignored through trap '' stays ignored across exec, so in the second case
// SIGTERM has no effect on sleep either.
const TimeoutCase kTimeoutCases[] = {
    {"ends on SIGTERM", "exec sleep 30", 5.0},
    {"ignores SIGTERM", "trap '' TERM\nexec sleep 30", 8.0},
};

TEST_F(Program, RunPastTheTimeoutIsStopped)
{
    root.setSetting("program_timeout", "1");
    for (const TimeoutCase &c : kTimeoutCases) {
        SCOPED_TRACE(c.name);
        std::string path = script("/usr/sbin/mount.nfs", c.body);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(-1, MOXICExec(path.c_str(), nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
        // The lower bound catches a run stopped early; 0.9 leaves a little slack below the 1 s
        // limit.
        EXPECT_GE(secondsSince(start), 0.9);
        EXPECT_LT(secondsSince(start), c.atMost);
    }
    // The limit also holds for a program behind a stream: it writes nothing and would sleep for 30
    // s, but MOXICPclose() must come back with the timeout error.
    std::string path = script("/usr/local/bin/smbclient", "exec sleep 30");
    FILE *stream = MOXICPopen(path.c_str(), "r", nullptr);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(-1, MOXICPclose(stream));
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
}

TEST_F(Program, FireAndForgetLeavesNoZombie)
{
    std::string pidFile = root.sys("/stub/notifier.pid");
    std::string path = script("/usr/zelk/bin/zelkhoxnotify", "echo $$ > '" + pidFile + "'\nexit 7");
    // The result 0 says only that the program was started: the script exits with 7, and that
    // status is not reported here.
    ASSERT_EQ(0, MOXICExecl(path.c_str(), 0xBB, "mount", "fail", nullptr));

    // The program's own pid, once it has written it; then /proc/<pid> must go (reaped, not a zombie).
    std::string pid;
    // Up to 500 rounds of 10 ms, about 5 s, for the script to get as far as writing its pid.
    for (int i = 0; i < 500 && pid.empty(); ++i) {
        std::ifstream(pidFile) >> pid;
        if (pid.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // A zombie keeps its /proc entry until its parent waits for it, so a missing entry proves
        // both that the process ended and that it was reaped.
        gone = access(("/proc/" + pid).c_str(), F_OK) != 0;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << pid << " was not reaped";
}

// Counts the entries of /proc/self/task, one per thread of this process, leaving out "." and "..".
// A folder that cannot be opened gives -1, which the caller's ASSERT_GT rejects.
int threadCount()
{
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent *task = readdir(tasks))
        count += task->d_name[0] != '.';
    closedir(tasks);
    return count;
}

// The pid a started script wrote into file, once it has; "" after 5 s.
std::string awaitPid(const std::string &file)
{
    std::string pid;
    for (int i = 0; i < 500 && pid.empty(); ++i) {
        // The file is opened afresh each round; one that is missing or still empty leaves pid
        // empty, and the next round tries again.
        std::ifstream(file) >> pid;
        if (pid.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

// Whether /proc/<pid> went away (the process ended and was reaped) within seconds.
bool goneWithin(const std::string &pid, double seconds)
{
    Clock::time_point start = Clock::now();
    // The entry is looked up before the time is tested, so a process already gone gives true
    // whatever the limit.
    while (access(("/proc/" + pid).c_str(), F_OK) == 0) {
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(Program, FireAndForgetStartsNoThreadAndLeavesNoChildOfTheCaller)
{
    std::string pidFile = root.sys("/stub/notifier.pid");
    // The 0.3 s sleep keeps the program alive after the call returns, so that a watching thread or
    // a direct child would still be there to be counted.
    std::string path = script("/usr/zelk/bin/zelkhoxnotify", "echo $$ > '" + pidFile + "'\nsleep 0.3\nexit 3");
    int threads = threadCount();
    ASSERT_GT(threads, 0);
    ASSERT_EQ(0, MOXICExecl(path.c_str(), 0xBB, "mount", "fail", nullptr));
    EXPECT_EQ(threads, threadCount());
    EXPECT_EQ(std::vector<std::string>{}, childProcesses()) << "a child of the caller remains";

    std::string pid = awaitPid(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(goneWithin(pid, 5)) << "process " << pid << " was not reaped";
    // Counted again once the program has ended, so that nothing started for the clean-up stays
    // behind either.
    EXPECT_EQ(threads, threadCount());
    EXPECT_EQ(std::vector<std::string>{}, childProcesses());

    // One that cannot start says so, and leaves nothing behind either.
    EXPECT_EQ(-1, MOXICExecl(root.sys("/bin/none").c_str(), 0xBB, nullptr));
    EXPECT_EQ(MOXI_ERR_EXEC_FAILED, MOXICErrGet());
    EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find(root.sys("/bin/none")));
    EXPECT_EQ(threads, threadCount());
    EXPECT_EQ(std::vector<std::string>{}, childProcesses());
}

TEST_F(Program, FireAndForgetRunPastTheTimeoutIsStopped)
{
    root.setSetting("program_timeout", "1");
    for (const TimeoutCase &c : kTimeoutCases) {
        SCOPED_TRACE(c.name);
        std::string pidFile = root.sys("/stub/notifier.pid");
        // The pid file of the previous case has to go first, or awaitPid() would return the old,
        // dead pid at once.
        root.removeFile("/stub/notifier.pid");
        std::string path = script("/usr/zelk/bin/zelkhoxnotify", "echo $$ > '" + pidFile + "'\n" + c.body);
        Clock::time_point start = Clock::now();
        ASSERT_EQ(0, MOXICExecl(path.c_str(), 0xBB, nullptr));
        std::string pid = awaitPid(pidFile);
        ASSERT_FALSE(pid.empty());
        // Expecting false makes this a wait of about 0.8 s during which the program must stay
        // alive, as its limit is 1 s. The next call starts its own clock, so the first case allows
        // about 0.8 + 5.0 = 5.8 s from here.
        EXPECT_FALSE(goneWithin(pid, 0.8)) << "stopped before its time";
        EXPECT_TRUE(goneWithin(pid, c.atMost)) << "process " << pid << " outlived program_timeout";
        EXPECT_GE(secondsSince(start), 0.9);
    }
}

TEST_F(Program, FireAndForgetWatcherHoldsNoDescriptorOfTheCaller)
{
    root.writeFile("/etc/leak-marker", "x");
    // Opened without O_CLOEXEC, so every process forked from this one inherits it unless something
    // closes it there.
    int leaked = open(root.sys("/etc/leak-marker").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);
    struct stat marker;
    ASSERT_EQ(0, fstat(leaked, &marker));
    // The script's parent is the process that watches it.
    std::string pidFile = root.sys("/stub/watcher.pid");
    // The sleep keeps the program running, and with it the watcher, while the watcher's
    // descriptors are listed below.
    std::string path = script("/usr/zelk/bin/zelkhoxnotify", "echo $PPID > '" + pidFile + "'\nsleep 1");
    ASSERT_EQ(0, MOXICExecl(path.c_str(), 0xBB, nullptr));
    // This closes only the caller's descriptor; a copy inherited by the watcher would stay open
    // and be found.
    close(leaked);
    std::string watcher = awaitPid(pidFile);
    ASSERT_FALSE(watcher.empty());
    // The watcher must be a process of its own; were it the test process, the list below would be
    // the caller's own descriptors.
    ASSERT_NE(std::to_string(getpid()), watcher);

    DIR *fds = opendir(("/proc/" + watcher + "/fd").c_str());
    ASSERT_NE(nullptr, fds);
    int seen = 0;
    while (dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        ++seen;
        std::string link = "/proc/" + watcher + "/fd/" + entry->d_name;
        char target[256] = {};
        ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        // Its own pidfd on the program aside, only standard input, output and error.
        if (atoi(entry->d_name) > 2) {
            // If readlink() fails, the target is the empty string, which fails this comparison as
            // well.
            EXPECT_EQ("anon_inode:[pidfd]", std::string(target, length > 0 ? static_cast<size_t>(length) : 0))
                << "descriptor " << entry->d_name << " kept by the watcher";
        }
        struct stat st;
        // stat() follows the /proc link to the open file, so comparing device and inode finds the
        // marker under any name, on descriptors 0 to 2 too.
        if (stat(link.c_str(), &st) == 0) {
            EXPECT_FALSE(st.st_dev == marker.st_dev && st.st_ino == marker.st_ino) << link;
        }
    }
    closedir(fds);
    // Without this, a listing that came back empty would pass the test with nothing checked.
    EXPECT_GE(seen, 1);
}

TEST_F(Program, NoDescriptorReachesTheProgram)
{
    // One of the caller's own without close-on-exec, one of the platform's (a cached INI file).
    root.writeFile("/etc/leak-marker", "x");
    int leaked = open(root.sys("/etc/leak-marker").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);
    root.writeFile("/usr/zelk/etc/shares.conf", "[s]\npath = /tmp\n");
    MOXI_SZ_LIST *list = MOXICSzListAlloc(4);
    ASSERT_EQ(1, MOXICFileEnumSection(root.sys("/usr/zelk/etc/shares.conf").c_str(), &list));
    MOXICSzListFree(list);

    // ls itself opens only the folder it lists (as 3).
    std::string path = script("/bin/fds", "exec ls -l /proc/self/fd/");
    FILE *stream = MOXICPopen(path.c_str(), "r", nullptr);
    ASSERT_NE(nullptr, stream);
    std::string listing = readAll(stream);
    EXPECT_EQ(0, MOXICPclose(stream));
    close(leaked);

    std::istringstream lines(listing);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> ");
        // Lines without an arrow, such as the "total" line of ls -l, describe no descriptor.
        if (arrow == std::string::npos)
            continue;
        // For a line ending in "10:00 3 -> /proc/77/fd", arrow is the space after the 3; the
        // search backwards from just before it finds the space ahead of the 3, so the number is
        // "3". Adding 4 to arrow skips " -> " and leaves the target.
        size_t number = line.rfind(' ', arrow - 1) + 1;
        int fd = std::stoi(line.substr(number, arrow - number));
        std::string target = line.substr(arrow + 4);
        ++seen;
        if (fd == 0) {
            EXPECT_EQ("/dev/null", target);
        } else if (fd == 1) {
            EXPECT_EQ(0u, target.rfind("pipe:", 0)) << target;
        } else if (fd > 2) {
            // Above 2, only the folder that ls opened itself may appear; the marker file or the
            // INI file would show its own path here.
            EXPECT_EQ(0u, target.rfind("/proc/", 0)) << "descriptor " << fd << " reached the program: " << target;
        }
    }
    EXPECT_GE(seen, 3) << listing;
}

/* A run whose standard error the caller keeps: the first bytes of it, the
 * rest dropped, and a program that writes more than a pipe holds, or goes on
 * writing past its deadline, never holds the caller beyond that deadline. */
TEST_F(Program, StandardErrorIsKeptForTheCallerUpToItsRoom)
{
    struct Case {
        const char *name;
        const char *body;
        int result;
        const char *kept;   /* whole text kept; null: only a check of its length */
        // The expected cut flag: 1 when part of the text was dropped, 0 when all of it fitted.
        int cut;
    };
    const Case cases[] = {
        {"a failure with words", "echo 'mount.nfs: access denied by server' >&2; echo out; exit 32", 32,
         "mount.nfs: access denied by server\n", 0},
        {"silence", "exit 0", 0, "", 0},
        {"more than a pipe holds, then the end", "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 3", 3, nullptr, 1},
        {"a child that keeps the pipe", "(sleep 5 >&2 &) ; echo gone >&2; exit 1", 1, "gone\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = script("/usr/sbin/mount.nfs", c.body);
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        char kept[64];
        // Starts at a value no case expects, so a flag that was never written fails the check.
        int cut = -1;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(c.result, MOXICExecvErr(path.c_str(), argv, 1, kept, sizeof(kept), &cut));
        // The background sleep in the last case holds the pipe open for 5 s, so staying under 4 s
        // proves that the call ends with the program and does not wait for the pipe to close. The
        // 300000 bytes exceed the 65536 a Linux pipe holds by default, so that program can finish
        // only if the caller goes on reading after its buffer is full.
        EXPECT_LT(secondsSince(start), 4.0);
        if (c.kept != nullptr)
            EXPECT_STREQ(c.kept, kept);
        else
            EXPECT_EQ(std::string(sizeof(kept) - 1, 'x'), kept);
        EXPECT_EQ(c.cut, cut);
    }

    root.setSetting("program_timeout", "1");
    std::string path = script("/usr/sbin/mount.nfs", "while :; do echo still >&2; done");
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    char kept[16];
    Clock::time_point start = Clock::now();
    // The flag pointer may be null. With 16 bytes of room at most 15 characters are kept, so two
    // full lines and "sti" would fit; the check needs only the first line.
    EXPECT_EQ(-1, MOXICExecvErr(path.c_str(), argv, 1, kept, sizeof(kept), nullptr));
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
    EXPECT_LT(secondsSince(start), 4.5);
    EXPECT_EQ(0u, std::string(kept).rfind("still\n", 0)) << kept;

    // No buffer, or a buffer without room, is refused; the loop script would otherwise run up to
    // its limit again.
    EXPECT_EQ(-1, MOXICExecvErr(path.c_str(), argv, 1, nullptr, 16, nullptr));
    EXPECT_EQ(-1, MOXICExecvErr(path.c_str(), argv, 1, kept, 0, nullptr));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

TEST_F(Program, NullArgumentsAreRefused)
{
    EXPECT_EQ(-1, MOXICExec(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, MOXICExecv(nullptr, nullptr, 1));
    char *empty[] = {nullptr};
    // The path is usable, but a vector without even argv[0] is refused.
    EXPECT_EQ(-1, MOXICExecv("/bin/true", empty, 1));
    EXPECT_EQ(-1, MOXICExecl(nullptr, 0xBB, nullptr));
    EXPECT_EQ(nullptr, MOXICPopen(nullptr, "r", nullptr));
    EXPECT_EQ(nullptr, MOXICPopen("/bin/true", nullptr, nullptr));
    EXPECT_EQ(-1, MOXICPclose(nullptr));
    // stdin is a valid stream that did not come from MOXICPopen(), so there is no program to wait
    // for and the call must fail.
    EXPECT_EQ(-1, MOXICPclose(stdin));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

} // namespace
} // namespace zelk::test
