// The inter-process file lock: one lock file per lock number under
// "/var/lock/zelk/", held with flock. The kernel drops the lock of a process
// that dies, so a crashed holder never blocks the others for good.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "error_state.h"
#include "sys_path.h"
#include "unique_fd.h"
#include "zelkcore.h"

namespace zelk::core {
namespace {

constexpr const char kErrFile[] = "file_lock";
constexpr const char kLockFolder[] = "/var/lock/zelk";

// The low byte of an id is the caller's own (0x2000005 and 0x2000000 are one lock).
unsigned int lockNumber(unsigned int id)
{
    return id & ~0xFFu;
}

// Locks held by this process: lock number to the descriptor that holds it.
// Each attempt opens its own descriptor, so that a second thread waits on the
// flock like another process would.
std::mutex g_heldMutex;
std::map<unsigned int, UniqueFd> g_held;

bool makeFolder(const std::string &folder)
{
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        partial = folder.substr(0, at);
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

UniqueFd openLockFile(unsigned int number)
{
    std::string folder = sysPath(kLockFolder);
    char name[32];
    snprintf(name, sizeof(name), "/%08x.lock", number);
    std::string path = folder + name;
    // The folder may be shared with other users: never follow a link put in a lock file's place.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0 && errno == ENOENT && makeFolder(folder))
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0)
        setErrorText(MOXI_ERR_OPEN_FAILED, kErrFile, __LINE__, "%s: cannot open the lock file: %s", path.c_str(),
                     strerror(errno));
    return UniqueFd(fd);
}

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(int64_t ms)
{
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Tries without blocking until the deadline, pausing between tries (1 ms at
// first, growing to 50 ms): a blocking flock could only be cut short by a signal.
bool lockUntil(int fd, int64_t deadline)
{
    int64_t pause = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            errno = EWOULDBLOCK;
            return false;
        }
        sleepMs(std::min(pause, left));
        pause = std::min<int64_t>(pause * 2, 50);
    }
}

} // namespace
} // namespace zelk::core

using namespace zelk::core;
using zelk::UniqueFd;

extern "C" {

int MOXICFileLock(unsigned int id, int timeoutSeconds)
{
    unsigned int number = lockNumber(id);
    UniqueFd fd = openLockFile(number);
    if (!fd.valid())
        return -1;
    int64_t deadline = monotonicMs() + int64_t(std::max(timeoutSeconds, 0)) * 1000;
    if (!lockUntil(fd.get(), deadline)) {
        int error = errno;
        fd.reset();
        if (error == EWOULDBLOCK)
            setErrorText(MOXI_ERR_TIMEOUT, kErrFile, __LINE__, "lock 0x%08x: still held after %d s", number,
                         timeoutSeconds);
        else
            setErrorText(MOXI_ERR_IO, kErrFile, __LINE__, "lock 0x%08x: %s", number, strerror(error));
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_heldMutex);
    g_held[number] = std::move(fd);
    return 0;
}

int MOXICFileUnlock(unsigned int id)
{
    unsigned int number = lockNumber(id);
    UniqueFd fd;
    {
        std::lock_guard<std::mutex> guard(g_heldMutex);
        auto held = g_held.find(number);
        if (held != g_held.end()) {
            fd = std::move(held->second);
            g_held.erase(held);
        }
    }
    if (!fd.valid()) {
        setErrorText(MOXI_ERR_NOT_FOUND, kErrFile, __LINE__, "lock 0x%08x: not held by this process", number);
        return -1;
    }
    flock(fd.get(), LOCK_UN);
    return 0;
}

} // extern "C"
