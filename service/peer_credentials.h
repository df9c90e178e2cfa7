/*
 * peer_credentials.h - who is at the other end of a Unix socket.
 *
 * The kernel records the credentials of the process that connected (or made
 * a socket pair) when the connection is made; SO_PEERCRED reads them back.
 * Nothing the peer sends later can change them, so the service knows each
 * caller by them and never by anything in a request.
 */
#ifndef ZELK_SERVICE_PEER_CREDENTIALS_H
#define ZELK_SERVICE_PEER_CREDENTIALS_H

#include <sys/types.h>

#include <string>

namespace zelk::service {

struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

/* The credentials of the peer of the connected Unix socket fd. False, with
 * errno set, when fd is not such a socket. */
bool readPeerCredentials(int fd, PeerCredentials *out);

/* The name of the user uid as the system's name service answers, the way
 * the command names the user who runs it; "" when uid has no name. */
std::string userNameOf(uid_t uid);

} // namespace zelk::service

#endif /* ZELK_SERVICE_PEER_CREDENTIALS_H */
