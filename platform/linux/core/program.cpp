// Program runs: posix_spawn with an explicit argument vector and no shell,
// standard input from /dev/null, the caller's environment as it is at the
// call, and no descriptor of the caller's beyond standard output and error.
// A run may last "program_timeout" seconds ("/etc/zelkinfo.conf", absent: 120);
// then it gets SIGTERM and, after a short grace, SIGKILL. No thread is ever
// started: a waited run waits in the caller's thread (on a pidfd where the
// kernel has them), and a fire-and-forget run is watched by a process of its own.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform_error.h"
#include "error_state.h"
#include "sys_path.h"
#include "unique_fd.h"
#include "zelkcore.h"

extern char **environ;

namespace zelk::core {
namespace {

constexpr const char kErrFile[] = "program";
constexpr const char kSettingsFile[] = "/etc/zelkinfo.conf";
constexpr int kDefaultTimeoutSeconds = 120;
constexpr int64_t kGraceMs = 2000;   // between SIGTERM and SIGKILL
constexpr size_t kMaxArguments = 4096;

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int timeoutSeconds()
{
    PreservedError keep;  // a missing or odd settings file is no failure of the run
    char text[64];
    if (MOXICFileGetKeyValue(sysPath(kSettingsFile).c_str(), "program_timeout", text, sizeof(text), 0) <= 0)
        return kDefaultTimeoutSeconds;
    char *end = nullptr;
    errno = 0;
    long seconds = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || seconds <= 0 || seconds > INT_MAX / 1000)
        return kDefaultTimeoutSeconds;
    return static_cast<int>(seconds);
}

class SpawnSetup {
public:
    SpawnSetup() : ok_(posix_spawn_file_actions_init(&actions_) == 0 && posix_spawnattr_init(&attr_) == 0) {}
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    /* stdoutFd, stderrFd >= 0: the child's standard output, error; else the caller's. */
    bool prepare(int stdoutFd, int stderrFd = -1)
    {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // Signals the caller blocks or ignores are the caller's business, not the program's.
        return ok_ && posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               (stdoutFd < 0 || posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1) == 0) &&
               (stderrFd < 0 || posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2) == 0) &&
               closeTheRest() && posix_spawnattr_setsigmask(&attr_, &none) == 0 && posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
               posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawn_file_actions_t *actions() const { return &actions_; }

private:
    // Our own descriptors are close-on-exec; this keeps the caller's from the program too.
    bool closeTheRest()
    {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        return posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
#else
        return true;
#endif
    }

public:
    const posix_spawnattr_t *attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_;
};

// Starts path; -1 with the error set when it cannot be started.
pid_t start(const char *path, const std::vector<char *> &argv, int stdoutFd, int stderrFd = -1,
            char *const *envp = nullptr)
{
    SpawnSetup setup;
    if (!setup.prepare(stdoutFd, stderrFd)) {
        setErrorText(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__, "%s: cannot prepare the run", path);
        return -1;
    }
    pid_t pid = -1;
    int error = posix_spawn(&pid, path, setup.actions(), setup.attr(), argv.data(), envp != nullptr ? envp : environ);
    if (error != 0) {
        setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: cannot start: %s", path, strerror(error));
        return -1;
    }
    return pid;
}

// Waiting for a child of ours. These use only calls that are safe in a forked
// child (no allocation, no lock), since the watchdog of a fire-and-forget run
// uses them too.

/* The read end of a child's standard error and the caller's buffer for its
 * first bytes; the rest is read and dropped. No allocation: see above. */
struct ErrorCapture {
    int fd = -1;          /* non-blocking; -1 once at its end */
    char *text = nullptr;
    size_t room = 0;      /* bytes of text for the output, the terminator not counted */
    size_t kept = 0;
    bool cut = false;

    /* Reads what is there now, at most a bounded number of times (a writer as
     * fast as the reader must not keep the caller here). */
    void drain()
    {
        for (int round = 0; fd >= 0 && round < 64; ++round) {
            char chunk[4096];
            ssize_t got = read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            if (got <= 0) {
                fd = -1;   // its end (or an error: nothing more to read either way); the owner closes it
                return;
            }
            size_t take = std::min(static_cast<size_t>(got), room - kept);
            memcpy(text + kept, chunk, take);
            kept += take;
            text[kept] = '\0';
            cut = cut || take < static_cast<size_t>(got);
        }
    }
};

/* A pidfd for pid, or -1 where the kernel has none. */
int openPidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

/* Whether the child ended and was reaped; status -1 when it was reaped elsewhere
 * (SIGCHLD ignored, or a waitpid(-1) of the caller's). */
bool reapNow(pid_t pid, int &status)
{
    for (;;) {
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return true;
        if (reaped == 0)
            return false;
        if (errno != EINTR) {
            status = -1;
            return true;
        }
    }
}

/* Whether the child ended (and was reaped) before the deadline, in monotonic ms.
 * With a pidfd the wait sleeps until the child ends; without, it polls waitpid.
 * Meanwhile what the child writes to capture (may be null) is read as it comes. */
bool reapBy(pid_t pid, int pidfd, int64_t deadline, int &status, ErrorCapture *capture)
{
    int64_t pause = 1;
    for (;;) {
        if (reapNow(pid, status))
            return true;
        int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd ready[2];
        nfds_t count = 0;
        if (pidfd >= 0)
            ready[count++] = {pidfd, POLLIN, 0};
        if (capture != nullptr && capture->fd >= 0)
            ready[count++] = {capture->fd, POLLIN, 0};
        int64_t wait = pidfd >= 0 ? left : std::min(pause, left);
        if (count > 0)
            poll(ready, count, static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
        else {
            struct timespec sleep = {0, static_cast<long>(wait) * 1000000};
            nanosleep(&sleep, nullptr);
        }
        if (capture != nullptr)
            capture->drain();
        if (pidfd < 0)
            pause = std::min<int64_t>(pause * 2, 50);
    }
}

/* Waits until the deadline, then stops the child (SIGTERM, then SIGKILL after the
 * grace) and reaps it. false when it had to be stopped. */
bool reapOrStop(pid_t pid, int pidfd, int64_t deadline, int &status, ErrorCapture *capture = nullptr)
{
    if (reapBy(pid, pidfd, deadline, status, capture))
        return true;
    kill(pid, SIGTERM);
    if (!reapBy(pid, pidfd, monotonicMs() + kGraceMs, status, capture)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return false;
}

// A started child until it is reaped.
class Child {
public:
    Child(const char *path, pid_t pid) : path_(path), pid_(pid), pidfd_(openPidfd(pid)) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /* The exit status, or -1 with the error set; deadline in monotonic ms. What
     * the child writes to capture (may be null) is read meanwhile. */
    int wait(int64_t deadline, int timeout, ErrorCapture *capture = nullptr);

private:
    int result(int status);

    std::string path_;
    pid_t pid_;
    UniqueFd pidfd_;
};

int Child::result(int status)
{
    if (status == -1) {
        setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: its exit status was taken elsewhere",
                     path_.c_str());
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: ended by signal %d", path_.c_str(),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
}

int Child::wait(int64_t deadline, int timeout, ErrorCapture *capture)
{
    int status = 0;
    bool ended = reapOrStop(pid_, pidfd_.get(), deadline, status, capture);
    // What it wrote just before it ended; a child of its own that keeps the pipe is not waited for.
    if (capture != nullptr)
        capture->drain();
    if (ended)
        return result(status);
    setErrorText(MOXI_ERR_TIMEOUT, kErrFile, __LINE__, "%s: still running after %d s (program_timeout), stopped",
                 path_.c_str(), timeout);
    return -1;
}

int runAndWait(const char *path, const std::vector<char *> &argv)
{
    int timeout = timeoutSeconds();
    int64_t deadline = monotonicMs() + int64_t(timeout) * 1000;
    pid_t pid = start(path, argv, -1);
    if (pid < 0)
        return -1;
    Child child(path, pid);
    return child.wait(deadline, timeout);
}

/* A write end kept apart from the standard descriptors, which the child gets by dup2. */
UniqueFd awayFromStandard(UniqueFd fd)
{
    if (fd.valid() && fd.get() <= 2)
        return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    return fd;
}

/* runAndWait with the child's standard error read into capture's buffer; envp null: the caller's. */
int runAndCapture(const char *path, const std::vector<char *> &argv, ErrorCapture &capture, char *const *envp)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: no pipe: %s", path, strerror(errno));
        return -1;
    }
    UniqueFd reading = awayFromStandard(UniqueFd(ends[0]));
    UniqueFd writing = awayFromStandard(UniqueFd(ends[1]));
    if (!reading.valid() || !writing.valid() || fcntl(reading.get(), F_SETFL, O_NONBLOCK) != 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: no pipe: %s", path, strerror(errno));
        return -1;
    }
    int timeout = timeoutSeconds();
    int64_t deadline = monotonicMs() + int64_t(timeout) * 1000;
    pid_t pid = start(path, argv, -1, writing.get(), envp);
    // Only the child may hold the write end now, so its end is the pipe's end.
    writing.reset();
    if (pid < 0)
        return -1;
    capture.fd = reading.get();
    Child child(path, pid);
    return child.wait(deadline, timeout, &capture);
}

// Arguments after the fixed ones up to the first null; false when there are absurdly many.
bool collectArguments(std::vector<char *> &argv, va_list args)
{
    while (char *arg = va_arg(args, char *)) {
        if (argv.size() >= kMaxArguments)
            return false;
        argv.push_back(arg);
    }
    argv.push_back(nullptr);
    return true;
}

// A null-terminated argument vector copied, its terminator included; false when there are absurdly many.
bool copyArguments(char *const argv[], std::vector<char *> &vector)
{
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i >= kMaxArguments)
            return false;
        vector.push_back(argv[i]);
    }
    vector.push_back(nullptr);
    return true;
}

// Streams of MOXICPopen to their programs, for MOXICPclose.
struct OpenRun {
    pid_t pid;
    int64_t deadline;
    int timeout;
    std::string path;
};
std::mutex g_runsMutex;
std::map<FILE *, OpenRun> g_runs;

FILE *openRun(const char *path, const std::vector<char *> &argv)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: no pipe: %s", path, strerror(errno));
        return nullptr;
    }
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    // With standard output closed in the caller the write end could be 1 itself,
    // and a dup onto itself would keep its close-on-exec flag.
    if (writing.get() <= 2)
        writing = UniqueFd(fcntl(writing.get(), F_DUPFD_CLOEXEC, 3));
    int timeout = timeoutSeconds();
    int64_t deadline = monotonicMs() + int64_t(timeout) * 1000;
    pid_t pid = writing.valid() ? start(path, argv, writing.get()) : -1;
    writing.reset();
    if (pid < 0)
        return nullptr;
    FILE *stream = fdopen(reading.get(), "r");
    if (stream == nullptr) {
        reading.reset();
        Child(path, pid).wait(monotonicMs(), timeout);
        setErrorText(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__, "%s: no stream for its output", path);
        return nullptr;
    }
    reading.release();   // the stream closes it
    std::lock_guard<std::mutex> guard(g_runsMutex);
    g_runs[stream] = OpenRun{pid, deadline, timeout, path};
    return stream;
}

// ---- Fire and forget ----
// The caller's thread starts a first child and reaps it at once; that child
// starts the watchdog and ends, so the watchdog is adopted by init (or the
// caller's subreaper) and is never the caller's zombie. The watchdog starts the
// program, tells the caller through a pipe whether it started, and then waits
// for it with the same deadline as a waited run. Between fork and exit both
// children use only calls that are safe in a forked child of a threaded caller.

/* Descriptors first..last (inclusive) closed. */
void closeRange(unsigned int first, unsigned int last)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0)
        return;
#endif
    struct rlimit limit;
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = first; fd <= last && fd < end; ++fd)
        close(static_cast<int>(fd));
}

/* The watchdog: no handler of the caller's runs here, and it holds none of the
 * caller's descriptors (an inherited lock or a deleted file would live as long
 * as the program) but standard output and error and the report pipe. */
[[noreturn]] void runWatchdog(const char *path, char *const *argv, const SpawnSetup &setup, int report,
                              int64_t deadline)
{
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &standard, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    closeRange(3, static_cast<unsigned int>(report) - 1);
    closeRange(static_cast<unsigned int>(report) + 1, ~0u);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    pid_t pid = -1;
    int error = posix_spawn(&pid, path, setup.actions(), setup.attr(), argv, environ);
    while (write(report, &error, sizeof(error)) < 0 && errno == EINTR) {
    }
    close(report);
    if (error != 0)
        _exit(1);
    int pidfd = openPidfd(pid);
    int status = 0;
    reapOrStop(pid, pidfd, deadline, status, nullptr);
    _exit(0);
}

/* 0 once the program has started; -1 with the error set. */
int startDetached(const char *path, const std::vector<char *> &argv, int64_t deadline)
{
    SpawnSetup setup;
    if (!setup.prepare(-1)) {
        setErrorText(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__, "%s: cannot prepare the run", path);
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: no pipe: %s", path, strerror(errno));
        return -1;
    }
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    // Kept apart from standard output and error, which the watchdog keeps for the program.
    if (writing.get() <= 2)
        writing = UniqueFd(fcntl(writing.get(), F_DUPFD_CLOEXEC, 3));
    if (!writing.valid()) {
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: no pipe: %s", path, strerror(errno));
        return -1;
    }

    // Signals stay blocked across the fork so that no handler of the caller's
    // runs in a child before the watchdog has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t first = fork();
    if (first == 0) {
        pid_t watchdog = fork();
        if (watchdog == 0) {
            reading.close();
            runWatchdog(path, argv.data(), setup, writing.get(), deadline);
        }
        _exit(watchdog < 0 ? 1 : 0);
    }
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    writing.close();
    if (first < 0) {
        setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: cannot start: %s", path, strerror(forkError));
        return -1;
    }
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // A report, or end of file when no watchdog came to be (also when a caller
    // that ignores SIGCHLD left no status to read).
    int error = 0;
    ssize_t got;
    while ((got = read(reading.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof(error))) {
        setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: cannot start: no process to watch it", path);
        return -1;
    }
    if (error != 0) {
        setErrorText(MOXI_ERR_EXEC_FAILED, kErrFile, __LINE__, "%s: cannot start: %s", path, strerror(error));
        return -1;
    }
    return 0;
}

} // namespace
} // namespace zelk::core

using namespace zelk::core;

extern "C" {

int MOXICExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    if (path == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::vector<char *> argv{const_cast<char *>(path)};
        for (const char *arg : {a1, a2, a3, a4}) {
            if (arg == nullptr)
                break;
            argv.push_back(const_cast<char *>(arg));
        }
        argv.push_back(nullptr);
        return runAndWait(path, argv);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int MOXICExecv(const char *path, char *const argv[], int flags)
{
    (void)flags;  // 1 is the only flag callers pass: run and wait
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::vector<char *> vector;
        if (!copyArguments(argv, vector)) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
        return runAndWait(path, vector);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

namespace {

int execCapturing(const char *path, char *const argv[], char *const envp[], char *errText, int errSize, int *errCut)
{
    if (errCut != nullptr)
        *errCut = 0;
    if (path == nullptr || argv == nullptr || argv[0] == nullptr || errText == nullptr || errSize < 1) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    errText[0] = '\0';
    try {
        std::vector<char *> vector;
        if (!copyArguments(argv, vector)) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
        ErrorCapture capture;
        capture.text = errText;
        capture.room = static_cast<size_t>(errSize) - 1;
        int result = runAndCapture(path, vector, capture, envp);
        if (errCut != nullptr)
            *errCut = capture.cut ? 1 : 0;
        return result;
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // namespace

int MOXICExecvErr(const char *path, char *const argv[], int flags, char *errText, int errSize, int *errCut)
{
    (void)flags;  // 1: run and wait, as MOXICExecv
    return execCapturing(path, argv, nullptr, errText, errSize, errCut);
}

int MOXICExecveErr(const char *path, char *const argv[], char *const envp[], int flags, char *errText, int errSize,
                   int *errCut)
{
    (void)flags;  // 1: run and wait, as MOXICExecv
    if (envp == nullptr) {
        if (errCut != nullptr)
            *errCut = 0;
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    return execCapturing(path, argv, envp, errText, errSize, errCut);
}

int MOXICExecl(const char *path, int flags, ...)
{
    (void)flags;  // 0xBB is the only flag callers pass: start and do not wait
    if (path == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::vector<char *> argv{const_cast<char *>(path)};
        va_list args;
        va_start(args, flags);
        bool collected = collectArguments(argv, args);
        va_end(args);
        if (!collected) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
        int64_t deadline = monotonicMs() + int64_t(timeoutSeconds()) * 1000;
        return startDetached(path, argv, deadline);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

FILE *MOXICPopen(const char *path, const char *mode, ...)
{
    if (path == nullptr || mode == nullptr || strcmp(mode, "r") != 0) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return nullptr;
    }
    try {
        std::vector<char *> argv{const_cast<char *>(path)};
        va_list args;
        va_start(args, mode);
        bool collected = collectArguments(argv, args);
        va_end(args);
        if (!collected) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return nullptr;
        }
        return openRun(path, argv);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return nullptr;
    }
}

int MOXICPclose(FILE *stream)
{
    OpenRun run;
    {
        std::lock_guard<std::mutex> guard(g_runsMutex);
        auto found = g_runs.find(stream);
        if (stream == nullptr || found == g_runs.end()) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
        run = std::move(found->second);
        g_runs.erase(found);
    }
    // Closing our end first: a program still writing gets EPIPE instead of blocking.
    fclose(stream);
    try {
        return Child(run.path.c_str(), run.pid).wait(run.deadline, run.timeout);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // extern "C"
