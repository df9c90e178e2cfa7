#include "systemd_link.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace zelk::service {

void tellSystemd(const char *state)
{
    // Without NOTIFY_SOCKET sd_notify sends nothing and answers 0.
    (void)sd_notify(0, state);
}

int socketFromSystemd(const std::string &path, std::string *note)
{
    const int passed = sd_listen_fds(/*unset_environment=*/1);
    if (passed < 0) {
        *note = std::string("the sockets systemd passed cannot be read: ") + strerror(-passed);
        return -1;
    }
    int taken = -1;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
        // Passed descriptors come without close-on-exec: no mount program may get one.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            continue;
        if (taken < 0 && sd_is_socket_unix(fd, SOCK_STREAM, /*listening=*/1, path.c_str(), 0) > 0) {
            taken = fd;
            continue;
        }
        *note = "descriptor " + std::to_string(fd) + " from systemd is not a listening Unix stream socket on " +
                path + ": closed";
        close(fd);
    }
    return taken;
}

} // namespace zelk::service
