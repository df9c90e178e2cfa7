/*
 * Identifies the process behind a Unix socket from the kernel's record, and turns a uid into a
 * name through the system's user database.
 */
#include "peer_credentials.h"

#include <errno.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zelk::service {

bool readPeerCredentials(int fd, PeerCredentials *out)
{
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    if (length != sizeof(credentials)) {
        // getsockopt succeeded here, so errno must be set by hand.
        errno = EINVAL;
        return false;
    }
    out->uid = credentials.uid;
    out->gid = credentials.gid;
    out->pid = credentials.pid;
    return true;
}

std::string userNameOf(uid_t uid)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
    for (;;) {
        struct passwd entry;
        struct passwd *found = nullptr;
        int failed = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // The suggested size is only a hint: 4096 bytes can double eight times, to 1 MiB, before
        // ERANGE gives "".
        if (failed == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return failed == 0 && found != nullptr ? found->pw_name : "";
    }
}

} // namespace zelk::service
