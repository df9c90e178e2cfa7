/*
 * systemd_link.h - what zelkmountd tells systemd and takes from it: its
 * state (sd_notify: READY=1 once the socket answers, STOPPING=1 when it
 * stops) and the API socket a socket unit holds for it (sd_listen_fds).
 * Started without systemd (no NOTIFY_SOCKET, no LISTEN_FDS) both are
 * nothing, and the service binds its socket itself.
 */
#ifndef ZELK_SERVICE_SYSTEMD_LINK_H
#define ZELK_SERVICE_SYSTEMD_LINK_H

#include <string>

namespace zelk::service {

/* Tells systemd the service's state ("READY=1", "STOPPING=1"); nothing when
 * it did not start the service with a notify socket. */
void tellSystemd(const char *state);

/* The listening Unix stream socket on path that systemd passed (socket
 * activation), close-on-exec; -1 when none was passed for path. Every other
 * descriptor passed is closed, and *note then says what was passed instead
 * (empty when nothing was). The passing's variables leave the environment,
 * so no program the service runs sees them. */
int socketFromSystemd(const std::string &path, std::string *note);

} // namespace zelk::service

#endif /* ZELK_SERVICE_SYSTEMD_LINK_H */
