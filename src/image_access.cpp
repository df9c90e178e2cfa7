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

// The answers of a look, as the probe child's exit status carries them.
enum ProbeStatus : int {
    kProbeReadable = 0,
    kProbeRefused = 1,
    kProbeNoIds = 2,   // the child could not take the actor's ids
    kProbeMissing = 3,
    kProbeNotRegular = 4,
};

ImageReach reachOf(int status)
{
    switch (status) {
    case kProbeReadable:
        return ImageReach::Readable;
    case kProbeMissing:
        return ImageReach::Missing;
    case kProbeNotRegular:
        return ImageReach::NotRegular;
    default:
        return ImageReach::Refused;
    }
}

// The look itself, in raw system calls (the probe child runs it too): a stat
// that follows no link, then the test open. Only "no such entry" on the way
// is missing; a folder that may not be searched is a refusal, whatever lies
// behind it.
int lookAt(const char *path)
{
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kProbeMissing : kProbeRefused;
    if (!S_ISREG(st.st_mode))
        return kProbeNotRegular;
    long fd = syscall(SYS_openat, AT_FDCWD, path, kProbeFlags);
    if (fd < 0)
        return kProbeRefused;
    syscall(SYS_close, fd);
    return kProbeReadable;
}

// What the child of looksAsActor needs; it lives in the parent's memory, which
// the child shares.
struct ProbeRequest {
    const char *path;
    const gid_t *groups;
    size_t groupCount;
    gid_t gid;
    uid_t uid;
};

// Runs in the child: takes the actor's ids and looks. Only raw system calls
// here, since the child shares the parent's memory: the ids change for the
// child alone.
int probeAsActor(void *arg)
{
    const ProbeRequest *request = static_cast<const ProbeRequest *>(arg);
    if (syscall(SYS_setgroups, request->groupCount, request->groups) != 0 ||
        syscall(SYS_setresgid, request->gid, request->gid, request->gid) != 0 ||
        syscall(SYS_setresuid, request->uid, request->uid, request->uid) != 0)
        return kProbeNoIds;
    return lookAt(request->path);
}

// The look runs in a short-lived child under the actor's ids, so that the
// kernel decides (permission bits, ACLs, every folder on the way). The child
// shares the parent's memory and the parent waits for it (as posix_spawn does),
// so a large caller pays no copy of its address space; signals stay blocked
// while it runs so that no handler runs on the child's stack.
ImageReach looksAsActor(const std::string &path, const ActorIdentity &identity)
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
        return ImageReach::Refused;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return ImageReach::Refused;
    return WIFEXITED(status) ? reachOf(WEXITSTATUS(status)) : ImageReach::Refused;
}

// Whether the permission bits of st give identity an access: ownerBit is the
// owner's bit of it (S_IRUSR, S_IXUSR); the group's and others' are below it.
bool bitsAllow(const struct stat &st, const ActorIdentity &identity, mode_t ownerBit)
{
    if (identity.uid == 0)
        return true;
    if (st.st_uid == identity.uid)
        return (st.st_mode & ownerBit) != 0;
    bool member = std::find(identity.groups.begin(), identity.groups.end(), st.st_gid) != identity.groups.end();
    if (member || st.st_gid == identity.gid)
        return (st.st_mode & (ownerBit >> 3)) != 0;
    return (st.st_mode & (ownerBit >> 6)) != 0;
}

// Whether identity may search every folder above path, by their bits.
bool foldersSearchable(const std::string &path, const ActorIdentity &identity)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat st;
        if (stat(path.substr(0, slash).c_str(), &st) != 0)
            return true;   // the look itself tells what is missing there
        if (S_ISDIR(st.st_mode) && !bitsAllow(st, identity, S_IXUSR))
            return false;
    }
    struct stat root;
    return stat("/", &root) != 0 || bitsAllow(root, identity, S_IXUSR);
}

// Without root the process cannot take another user's ids: the permission bits
// answer for the actor, and the process must read the file as well.
ImageReach modeBitsReach(const std::string &path, const ActorIdentity &identity)
{
    if (!foldersSearchable(path, identity))
        return ImageReach::Refused;
    ImageReach seen = reachOf(lookAt(path.c_str()));
    if (seen != ImageReach::Readable)
        return seen;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ImageReach::Refused;
    return bitsAllow(st, identity, S_IRUSR) ? ImageReach::Readable : ImageReach::Refused;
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

ImageReach imageReach(const std::string &path, const ActorIdentity &identity)
{
    if (geteuid() == 0)
        return looksAsActor(path, identity);
    if (identity.uid == geteuid())
        return reachOf(lookAt(path.c_str()));
    return modeBitsReach(path, identity);
}

} // namespace zelk::detail
