// ConfLock: the one lock every program that changes the configuration takes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "monotonic_time.h"
#include "zelkmount.h"

using zelk::detail::monotonicSeconds;
using zelk::detail::pauseFor;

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

void tell(std::string *why, const std::string &text)
{
    if (why != nullptr)
        *why = text;
}

} // namespace

ConfLock::ConfLock() : fd(-1) {}

ConfLock::~ConfLock()
{
    release();
}

bool ConfLock::held() const
{
    return fd >= 0;
}

/*
 * A wait of non-blocking tries with growing pauses (1 ms up to 50 ms): no
 * timer signal, which in a process with threads would reach any of them and
 * cut their own calls short, and a waiter sees the lock free within 50 ms.
 */
ConfLock::Result ConfLock::acquire(double waitSeconds, std::string *why)
{
    release();
    const std::string file = Conf::lockPath();
    std::string reason;
    if (!makeParentFolders(file, &reason)) {
        tell(why, reason);
        return LOCK_FAILED;
    }
    // The file is never removed: removing a lock file lets two holders lock two different files.
    int opened = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (opened < 0) {
        tell(why, "cannot open " + file + ": " + strerror(errno));
        return LOCK_FAILED;
    }
    const double deadline = monotonicSeconds() + std::max(0.0, waitSeconds);
    double nextPause = 0.001;
    for (;;) {
        if (flock(opened, LOCK_EX | LOCK_NB) == 0) {
            fd = opened;
            return LOCK_HELD;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            tell(why, "cannot lock " + file + ": " + strerror(errno));
            close(opened);
            return LOCK_FAILED;
        }
        const double left = deadline - monotonicSeconds();
        if (left <= 0)
            break;
        pauseFor(std::min(nextPause, left));
        nextPause = std::min(nextPause * 2, 0.05);
    }
    close(opened);
    tell(why, "another program holds " + file);
    return LOCK_BUSY;
}

void ConfLock::release()
{
    if (fd >= 0) {
        close(fd);   // closing the only descriptor drops the flock
        fd = -1;
    }
}
