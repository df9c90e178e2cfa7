#include "config_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "zelkmount.h"

namespace zelk::cli {
namespace {

/* Makes every missing folder of path's parent, like mkdir -p. */
bool makeParentFolders(const std::string &path, std::string *why)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + folder + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void wakeUp(int) {}

/*
 * A blocking flock that a repeating timer interrupts, so the wait ends close
 * to its deadline. The timer repeats because a single one could fire just
 * before flock starts to wait and leave it waiting for good.
 */
class InterruptTimer {
public:
    InterruptTimer()
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = wakeUp;   // no SA_RESTART: flock must return EINTR
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        struct itimerval every = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptTimer()
    {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    InterruptTimer(const InterruptTimer &) = delete;
    InterruptTimer &operator=(const InterruptTimer &) = delete;

private:
    struct sigaction previous_;
};

} // namespace

ConfigLock::~ConfigLock()
{
    release();
}

ConfigLock::ConfigLock(ConfigLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfigLock &ConfigLock::operator=(ConfigLock &&other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::string ConfigLock::path()
{
    return Conf::lockPath();
}

ConfigLock::Result ConfigLock::acquire(double waitSeconds, std::string *why)
{
    release();
    const std::string file = path();
    if (!makeParentFolders(file, why))
        return Result::Failed;
    // The file is never removed: removing a lock file lets two processes lock two different files.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *why = "cannot open " + file + ": " + strerror(errno);
        return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return Result::Held;
    }
    if (errno != EWOULDBLOCK) {
        *why = "cannot lock " + file + ": " + strerror(errno);
        close(fd);
        return Result::Failed;
    }
    const double deadline = monotonicSeconds() + waitSeconds;
    InterruptTimer timer;
    while (monotonicSeconds() < deadline) {
        if (flock(fd, LOCK_EX) == 0) {
            fd_ = fd;
            return Result::Held;
        }
        if (errno != EINTR) {
            *why = "cannot lock " + file + ": " + strerror(errno);
            close(fd);
            return Result::Failed;
        }
    }
    close(fd);
    *why = "another zelkmount holds " + file;
    return Result::Busy;
}

void ConfigLock::release()
{
    if (fd_ >= 0) {
        close(fd_);   // closing the only descriptor drops the flock
        fd_ = -1;
    }
}

} // namespace zelk::cli
