/*
 * unix_http_server.h - HTTP/1.1 on a Unix socket, each connection known by
 * its peer's credentials.
 *
 * The event loop, the workers and the limits are the service's shared ones
 * (bounded_http_server.h); this server adds the socket and who is calling.
 * The HTTP library hands a handler nothing of the connection but an
 * address, and a Unix socket's caller is known only from the connection
 * itself (SO_PEERCRED): here each connection's credentials are read once,
 * right after accept, and are the handler's for every request of that
 * connection (currentPeer). They also name whom the connection counts for
 * in the caps ("user id N"); root and administrators may take the reserved
 * places.
 */
#ifndef ZELK_SERVICE_UNIX_HTTP_SERVER_H
#define ZELK_SERVICE_UNIX_HTTP_SERVER_H

#include <string>

#include "bounded_http_server.h"
#include "peer_credentials.h"

namespace zelk::service {

class UnixHttpServer : public BoundedHttpServer {
public:
    explicit UnixHttpServer(const ServerLimits &limits);

    /* Makes the socket's folder when missing, takes the place of a socket no
     * service listens on any more (never of another kind of file), binds,
     * lets every local user connect (mode 0666: who may do what is decided
     * per request) and listens. False with why filled. */
    bool listenOn(const std::string &path, std::string *why);
    /* Listens on fd, a listening socket another made (systemd's socket unit):
     * its path, owner and mode stay as that one made them, and nothing here
     * ever unlinks or binds the path. False with why filled. */
    bool listenOnPassed(int fd, std::string *why);

    /* The credentials of the connection the calling worker serves; null
     * outside a handler. */
    static const PeerCredentials *currentPeer();

private:
    std::unique_ptr<Link> linkOf(int fd, const std::string &remoteAddress) override;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_UNIX_HTTP_SERVER_H */
