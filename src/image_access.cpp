// Whether an image record's actor may read its image file.
#include "image_access.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform_records.h"
#include "sys_path.h"

namespace zelk::detail {
namespace {

// The ids an actor that cannot be looked up reads with.
constexpr uid_t kUnknownActorUid = 1024;
constexpr gid_t kUnknownActorGid = 100;

// Flags of the test open: no link is followed, and a file that turned into a
// FIFO or a device since it was looked at cannot block or become a terminal.
constexpr int kProbeFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct FileClose {
    void operator()(FILE *file) const { fclose(file); }
};

bool listsMember(char *const *members, const char *name)
{
    for (; members != nullptr && *members != nullptr; ++members)
        if (strcmp(*members, name) == 0)
            return true;
    return false;
}

// With a system root the user database is the root's group file; without one,
// the system's own (NSS).
std::vector<gid_t> supplementaryGroups(const char *name, gid_t primary)
{
    std::vector<gid_t> groups{primary};
    std::string groupFile = sysPath("/etc/group");
    if (groupFile == "/etc/group") {
        int count = 32;
        std::vector<gid_t> found(static_cast<size_t>(count));
        if (getgrouplist(name, primary, found.data(), &count) < 0) {
            found.resize(static_cast<size_t>(count));
            if (getgrouplist(name, primary, found.data(), &count) < 0)
                return groups;
        }
        found.resize(static_cast<size_t>(count));
        return found;
    }
    std::unique_ptr<FILE, FileClose> file(fopen(groupFile.c_str(), "re"));
    if (!file)
        return groups;
    struct group entry;
    struct group *result = nullptr;
    char buffer[16384];
    while (fgetgrent_r(file.get(), &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr)
        if (entry.gr_gid != primary && listsMember(entry.gr_mem, name))
            groups.push_back(entry.gr_gid);
    return groups;
}

bool opensForReading(const char *path)
{
    int fd = open(path, kProbeFlags);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The open runs in a child that takes the actor's ids; it does nothing there
// but system calls, so it is safe in a process with threads.
bool opensAsActor(const std::string &path, const ActorIdentity &identity)
{
    const char *file = path.c_str();
    const gid_t *groups = identity.groups.data();
    size_t groupCount = identity.groups.size();
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (setgroups(groupCount, groups) != 0 || setgid(identity.gid) != 0 || setuid(identity.uid) != 0)
            _exit(2);
        int fd = open(file, kProbeFlags);
        _exit(fd >= 0 ? 0 : 1);
    }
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
