// Whether an image record's actor may read its image file.
#include "image_access.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform_records.h"
#include "unique_fd.h"

namespace zelk::detail {
namespace {

// The ids an actor that cannot be looked up reads with.
constexpr uid_t kUnknownActorUid = 1024;
constexpr gid_t kUnknownActorGid = 100;

// Flags of the test open: no link is followed, and a file that turned into a
// FIFO or a device since it was looked at cannot block or become a terminal.
constexpr int kProbeFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The actor's groups from the platform's user database; the primary group
// alone when the database cannot tell.
std::vector<gid_t> supplementaryGroups(const char *name, gid_t primary)
{
    UserGroups found;
    int count = fetchUserGroups(name, found);
    if (count <= 0)
        return {primary};
    std::vector<gid_t> groups(found.get(), found.get() + count);
    if (std::find(groups.begin(), groups.end(), primary) == groups.end())
        groups.insert(groups.begin(), primary);
    return groups;
}

bool opensForReading(const char *path)
{
    return UniqueFd(open(path, kProbeFlags)).valid();
}

// What the child of opensAsActor needs; it lives in the parent's memory, which
// the child shares.
struct ProbeRequest {
    const char *path;
    const gid_t *groups;
    size_t groupCount;
    gid_t gid;
    uid_t uid;
};

// Runs in the child: takes the actor's ids and tries the open. Only raw system
// calls here, since the child shares the parent's memory: the ids change for the
// child alone.
int probeAsActor(void *arg)
{
    const ProbeRequest *request = static_cast<const ProbeRequest *>(arg);
    if (syscall(SYS_setgroups, request->groupCount, request->groups) != 0 ||
        syscall(SYS_setresgid, request->gid, request->gid, request->gid) != 0 ||
        syscall(SYS_setresuid, request->uid, request->uid, request->uid) != 0)
        return 2;
    long fd = syscall(SYS_openat, AT_FDCWD, request->path, kProbeFlags);
    return fd >= 0 ? 0 : 1;
}

// The open runs in a short-lived child under the actor's ids, so that the
// kernel decides (permission bits, ACLs, every folder on the way). The child
// shares the parent's memory and the parent waits for it (as posix_spawn does),
// so a large caller pays no copy of its address space; signals stay blocked
// while it runs so that no handler runs on the child's stack.
bool opensAsActor(const std::string &path, const ActorIdentity &identity)
{
    constexpr size_t kStackSize = 64 * 1024;
    std::unique_ptr<char[]> stack(new char[kStackSize]);
    char *stackTop = stack.get() + kStackSize;
    stackTop -= reinterpret_cast<uintptr_t>(stackTop) % 16;
    ProbeRequest request{path.c_str(), identity.groups.data(), identity.groups.size(), identity.gid, identity.uid};

    int savedErrno = errno;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t child = clone(probeAsActor, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    if (child < 0)
        return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without root the process cannot take another user's ids: the permission bits
// answer for the actor, and the process must read the file as well.
bool modeBitsAllow(const std::string &path, const ActorIdentity &identity)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0)
        return false;
    if (identity.uid == 0)
        return true;
    if (st.st_uid == identity.uid)
        return (st.st_mode & S_IRUSR) != 0;
    bool member = std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) != identity.groups.end();
    if (member || st.st_gid == identity.gid)
        return (st.st_mode & S_IRGRP) != 0;
    return (st.st_mode & S_IROTH) != 0;
}

} // namespace

void actorIds(const char *actor, uid_t &uid, gid_t &gid)
{
    uid = kUnknownActorUid;
    gid = kUnknownActorGid;
    UserRecord user;
    if (actor == nullptr || fetchUser(actor, user) < 0)
        return;
    uid = user->uiUid;
    gid = user->uiGid;
}

ActorIdentity actorIdentity(const char *actor)
{
    ActorIdentity identity{kUnknownActorUid, kUnknownActorGid, {}};
    UserRecord user;
    if (actor == nullptr || fetchUser(actor, user) < 0) {
        identity.groups.push_back(identity.gid);
        return identity;
    }
    identity.uid = user->uiUid;
    identity.gid = user->uiGid;
    identity.groups = supplementaryGroups(actor, identity.gid);
    return identity;
}

bool actorMayRead(const std::string &path, const ActorIdentity &identity)
{
    if (geteuid() == 0)
        return opensAsActor(path, identity);
    if (identity.uid == geteuid())
        return opensForReading(path.c_str());
    return modeBitsAllow(path, identity);
}

} // namespace zelk::detail
