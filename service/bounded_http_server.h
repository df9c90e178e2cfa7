/*
 * bounded_http_server.h - the event loop, the workers and the limits that
 * the service's listeners share: the Unix socket and the page's loopback
 * TCP, plain or TLS.
 *
 * One thread watches every connection (epoll) and reads each request whole:
 * a connection is a state (starting its TLS, reading a request, queued for
 * a worker, writing its answer), and only a complete request reaches a
 * worker, which parses, routes and answers it (httplib::Server's
 * process_request over the bytes read) and hands the answer back to the
 * loop to write. A client that sends nothing, or a byte now and then, thus
 * holds a descriptor and a few bytes, never a worker.
 *
 * Limits, so that no caller can hold the service: a request may be at most
 * maxRequestBytes all told (its body at most maxBodyBytes: 413, as soon as
 * its Content-Length says so); each read or write waits at most readTimeout
 * or writeTimeout; a connection may spend at most ioDeadline on talking
 * with its client (a TLS handshake included; the time the service spends on
 * its requests does not count), waits at most keepAliveTimeout for its next
 * request and carries at most keepAliveMax of them. A caller (a user id on
 * the socket, an address on TCP) may hold maxConnectionsPerPeer connections,
 * everyone together maxConnections, and a caller the listener names
 * privileged (root, an administrator) reservedConnections more beyond
 * those: past them the answer is 503 with the reason. When descriptors run
 * out the loop stops accepting for a moment instead of retrying at once.
 */
#ifndef ZELK_SERVICE_BOUNDED_HTTP_SERVER_H
#define ZELK_SERVICE_BOUNDED_HTTP_SERVER_H

#include <httplib.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    /* Requests answered at once. */
    size_t threads = 16;
    size_t maxConnections = 1024;
    size_t reservedConnections = 64;
    size_t maxConnectionsPerPeer = 64;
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
};

/* The socket itself; it must be non-blocking. */
class PlainTransport : public Transport {
public:
    explicit PlainTransport(int fd) : fd_(fd) {}
    ssize_t receive(char *into, size_t size, short *events) override;
    ssize_t transmit(const char *from, size_t size, short *events) override;

private:
    int fd_;
};

/* One accepted connection as its listener knows it. */
class Link {
public:
    virtual ~Link() = default;
    virtual Transport &transport() = 0;
    /* One step of the transport's start (a TLS handshake): 1 when done, 0
     * when it failed, -1 with events set to wait for them. */
    virtual int start(short *events)
    {
        (void)events;
        return 1;
    }
    /* One attempt at ending the transport cleanly (a TLS close notice). */
    virtual void finish() {}
    /* Whom the connection counts for ("user id 1000", "address 127.0.0.1"). */
    virtual std::string peer() const = 0;
    /* Whether it may take one of the reserved places; asked only when the
     * shared ones are taken. */
    virtual bool mayUseReserve() const { return false; }
    /* Runs answer, a worker's answer to one request of this connection,
     * with whatever handlers must know of the connection set. */
    virtual void answerAs(const std::function<void()> &answer) { answer(); }
};

class BoundedHttpServer : public httplib::Server {
public:
    explicit BoundedHttpServer(const ServerLimits &limits);
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer &) = delete;
    BoundedHttpServer &operator=(const BoundedHttpServer &) = delete;

    /* Accepts and serves until shutdown; whenReady (if any) runs once the
     * loop watches the listener. At shutdown the listener is let go at once
     * (what connects later waits in its backlog, for whoever listens on it
     * next), idle connections end, and those already accepted get a moment
     * to bring their request whole and have it answered; the requests being
     * answered are finished, and their answers get a moment to be written. */
    void serve(const std::function<void()> &whenReady = nullptr);
    /* Ends serve; safe from any thread, and before serve began too. */
    void shutdown();

    /* From a handler: the connection it serves ends after this answer (a
     * request answered without its body read leaves the body in the way of
     * the next one). */
    static void endConnectionAfterAnswer();

    struct Connection;

protected:
    /* Takes the listening socket (close-on-exec); false with why when the
     * loop's events could not be made, and then the socket is closed. */
    bool adoptListener(int fd, std::string *why);
    /* The listener's side of an accepted connection (non-blocking,
     * close-on-exec; remoteAddress is numeric, "" on a Unix socket); null
     * when it is not to be served, and then the loop closes it. */
    virtual std::unique_ptr<Link> linkOf(int fd, const std::string &remoteAddress) = 0;

    const ServerLimits &limits() const { return limits_; }

private:
    class Loop;
    friend class Loop;

    /* A worker's part: the answer to the complete request at the front of
     * the connection's bytes. */
    void answer(Connection &connection);
    void wake();

    ServerLimits limits_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    /* Connections whose answers the workers have made, for the loop to write. */
    std::mutex answeredLock_;
    std::vector<Connection *> answered_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_BOUNDED_HTTP_SERVER_H */
