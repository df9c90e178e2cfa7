/*
 * bounded_http_server.h - the accept loop and the connection stream that the
 * service's listeners share: the Unix socket and the page's loopback TCP,
 * plain or TLS.
 *
 * The HTTP library parses requests, routes them and writes answers
 * (httplib::Server::process_request); this server owns the rest: the
 * listening socket, the accept loop, the worker threads and the stream each
 * connection is read through. The library's own loop bounds each read and
 * write but not a connection as a whole, so a client that sends a byte now
 * and then holds a worker for ever; this one bounds both.
 *
 * Limits, so that no caller can hold the service: a request may be at most
 * maxRequestBytes all told (its body at most maxBodyBytes: 413); each read or
 * write waits at most readTimeout or writeTimeout; a connection may spend at
 * most ioDeadline on talking with its client (a TLS handshake included; the
 * time the service spends on its requests does not count), waits at most
 * keepAliveTimeout for its next request and carries at most keepAliveMax of
 * them. A silent or slow client thus holds one worker for a bounded time
 * while the others serve the rest; a stop ends every wait for a client.
 */
#ifndef ZELK_SERVICE_BOUNDED_HTTP_SERVER_H
#define ZELK_SERVICE_BOUNDED_HTTP_SERVER_H

#include <httplib.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace zelk::service {

/* One descriptor, closed with its owner. */
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

/*
 * How bytes cross one connection: straight over its socket, or through TLS.
 * Each call makes one attempt and never blocks: it returns the bytes moved
 * (> 0), 0 when the connection ended or failed, or -1 with events set to
 * what to wait for (POLLIN, POLLOUT) before the same call is made again.
 */
class Transport {
public:
    virtual ~Transport() = default;
    virtual ssize_t receive(char *into, size_t size, short *events) = 0;
    virtual ssize_t transmit(const char *from, size_t size, short *events) = 0;
    /* Bytes received already but not yet handed out. */
    virtual bool hasPending() const { return false; }
};

/* A transport's start (a TLS handshake): one attempt per call, as above,
 * but 1 when it is done. */
using TransportStart = std::function<int(short *events)>;

/* The socket itself; it must be non-blocking. */
class PlainTransport : public Transport {
public:
    explicit PlainTransport(int fd) : fd_(fd) {}
    ssize_t receive(char *into, size_t size, short *events) override;
    ssize_t transmit(const char *from, size_t size, short *events) override;

private:
    int fd_;
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(const ServerLimits &limits);
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer &) = delete;
    BoundedHttpServer &operator=(const BoundedHttpServer &) = delete;

    /* Accepts and serves until shutdown; the requests being served are
     * finished first. */
    void serve();
    /* Ends serve; safe from any thread, and before serve began too. */
    void shutdown();

    /* From a handler: the connection it serves ends after this answer (a
     * request answered without its body read leaves the body in the way of
     * the next one). */
    static void endConnectionAfterAnswer();

protected:
    /* Takes the listening socket (close-on-exec); false with why when the
     * stop event could not be made, and then the socket is closed. */
    bool adoptListener(int fd, std::string *why);
    /* Serves one accepted connection (non-blocking, close-on-exec), which
     * the loop closes when this returns. */
    virtual void serveConnection(int fd) = 0;
    /* Serves the requests of one connection through transport, within the
     * limits; start, when given, runs first within them too. */
    void serveRequests(int fd, Transport &transport, const TransportStart &start = nullptr);

    const ServerLimits &limits() const { return limits_; }

private:
    ServerLimits limits_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_BOUNDED_HTTP_SERVER_H */
