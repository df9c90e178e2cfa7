/*
 * unix_http_server.h - HTTP/1.1 on a Unix socket, each connection known by
 * its peer's credentials.
 *
 * The HTTP library parses requests, routes them and writes answers
 * (httplib::Server::process_request); this server owns the rest: the
 * listening socket, the accept loop, the worker threads and the stream each
 * connection is read through. It owns them because the library's own loop
 * hands a handler nothing of the connection but an address, and a Unix
 * socket's caller is known only from the connection itself (SO_PEERCRED):
 * here each connection's credentials are read once, right after accept, and
 * are the handler's for every request of that connection (currentPeer).
 *
 * Limits, so that no caller can hold the service: a request may be at most
 * maxRequestBytes all told (its body at most maxBodyBytes: 413); each read or
 * write waits at most readTimeout or writeTimeout; a connection may spend at
 * most ioDeadline on talking with its client (the time the service spends on
 * its requests does not count), waits at most keepAliveTimeout for its next
 * request and carries at most keepAliveMax of them. A silent or slow client
 * thus holds one worker for a bounded time while the others serve the rest.
 */
#ifndef ZELK_SERVICE_UNIX_HTTP_SERVER_H
#define ZELK_SERVICE_UNIX_HTTP_SERVER_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "peer_credentials.h"

namespace zelk::service {

struct ServerLimits {
    std::chrono::milliseconds readTimeout{5000};
    std::chrono::milliseconds writeTimeout{5000};
    std::chrono::milliseconds ioDeadline{30000};
    std::chrono::milliseconds keepAliveTimeout{5000};
    size_t keepAliveMax = 100;
    size_t maxBodyBytes = 64 * 1024;
    size_t maxRequestBytes = 128 * 1024;
    size_t threads = 16;
};

class UnixHttpServer : public httplib::Server {
public:
    explicit UnixHttpServer(const ServerLimits &limits);
    ~UnixHttpServer() override;
    UnixHttpServer(const UnixHttpServer &) = delete;
    UnixHttpServer &operator=(const UnixHttpServer &) = delete;

    /* Makes the socket's folder when missing, takes the place of a socket no
     * service listens on any more (never of another kind of file), binds,
     * lets every local user connect (mode 0666: who may do what is decided
     * per request) and listens. False with why filled. */
    bool listenOn(const std::string &path, std::string *why);
    /* Accepts and serves until shutdown; the connections being served are
     * finished first. */
    void serve();
    /* Ends serve; safe from any thread. */
    void shutdown();

    /* The credentials of the connection the calling worker serves; null
     * outside a handler. */
    static const PeerCredentials *currentPeer();

private:
    void serveConnection(int fd);

    ServerLimits limits_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_UNIX_HTTP_SERVER_H */
