#include "bounded_http_server.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace zelk::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

/* Set by a handler of the connection this worker serves, read after its answer. */
thread_local bool t_endAfterAnswer = false;

/* Waits for events on fd for at most wait; false on a timeout, an error or
 * a stop (wakeFd readable). */
bool waitFor(int fd, short events, milliseconds wait, int wakeFd)
{
    const Clock::time_point until = Clock::now() + wait;
    for (;;) {
        const long long left = duration_cast<milliseconds>(until - Clock::now()).count();
        if (left < 0)
            return false;
        struct pollfd entries[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(entries, 2, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0)
            return entries[1].revents == 0 && (entries[0].revents & (events | POLLHUP)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/* The numeric address and port of a TCP peer or of the local end; none for
 * a Unix socket, whose peer is known by its credentials instead. */
void addressOf(int fd, bool peer, std::string &ip, int &port)
{
    ip.clear();
    port = -1;
    struct sockaddr_storage address {};
    socklen_t size = sizeof(address);
    int got = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size)
                   : getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    if (got != 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&address), size, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = atoi(service);
}

/*
 * A connection as the HTTP library reads and writes it: buffered reads
 * (the library reads a request line byte by byte), every wait bounded by
 * the read or write timeout and by what is left of the connection's I/O
 * deadline, and a budget of bytes per request.
 */
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int fd, Transport &transport, const ServerLimits &limits, int wakeFd)
        : fd_(fd),
          transport_(transport),
          limits_(limits),
          wakeFd_(wakeFd),
          ioDeadline_(Clock::now() + limits.ioDeadline)
    {
    }

    /* Runs a transport's start (a handshake) to its end within the limits. */
    bool start(const TransportStart &step)
    {
        for (;;) {
            short events = 0;
            const int done = step(&events);
            if (done >= 0)
                return done > 0;
            if (!await(events))
                return false;
        }
    }

    /* Whether a next request begins within the keep-alive wait. */
    bool awaitRequest()
    {
        if (begin_ < end_ || transport_.hasPending())
            return true;
        return waitFor(fd_, POLLIN, std::min(limits_.keepAliveTimeout, left()), wakeFd_);
    }

    /* A new request: its byte budget starts again. */
    void startRequest() { requestBytes_ = 0; }

    /* Whether a read failed (timeout, deadline, budget, the peer gone): the
     * request was cut short, so the connection is not read further. */
    bool broken() const { return broken_; }

    bool is_readable() const override
    {
        return begin_ < end_ || transport_.hasPending() ||
               waitFor(fd_, POLLIN, std::min(limits_.readTimeout, left()), wakeFd_);
    }

    bool is_writable() const override
    {
        return waitFor(fd_, POLLOUT, std::min(limits_.writeTimeout, left()), wakeFd_);
    }

    ssize_t read(char *ptr, size_t size) override
    {
        noteReading();
        if (requestBytes_ >= limits_.maxRequestBytes || (begin_ == end_ && !fill())) {
            broken_ = true;   // over its budget, or nothing more came in time
            return -1;
        }
        size_t n = std::min({size, end_ - begin_, limits_.maxRequestBytes - requestBytes_});
        memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        requestBytes_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        noteWriting();
        size_t done = 0;
        while (done < size) {
            short events = 0;
            ssize_t n = transport_.transmit(ptr + done, size - done, &events);
            if (n == 0 || (n < 0 && !await(events)))
                return -1;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { addressOf(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { addressOf(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    milliseconds left() const
    {
        return std::max(milliseconds(0), duration_cast<milliseconds>(ioDeadline_ - Clock::now()));
    }

    /* Waits for what the transport asked for, as long as the limits allow. */
    bool await(short events) const
    {
        const milliseconds timeout = (events & POLLOUT) ? limits_.writeTimeout : limits_.readTimeout;
        return waitFor(fd_, events, std::min(timeout, left()), wakeFd_);
    }

    /* Time between the end of reading a request and the start of its answer
     * is the service's, not the client's: the deadline moves on by it. */
    void noteReading()
    {
        writing_ = false;
        lastRead_ = Clock::now();
    }
    void noteWriting()
    {
        if (!writing_) {
            writing_ = true;
            ioDeadline_ += Clock::now() - lastRead_;
        }
    }

    bool fill()
    {
        for (;;) {
            short events = 0;
            ssize_t n = transport_.receive(buffer_.data(), buffer_.size(), &events);
            if (n > 0) {
                begin_ = 0;
                end_ = static_cast<size_t>(n);
                return true;
            }
            if (n == 0 || !await(events))
                return false;
        }
    }

    int fd_;
    Transport &transport_;
    const ServerLimits &limits_;
    int wakeFd_;
    Clock::time_point ioDeadline_;
    Clock::time_point lastRead_ = Clock::now();
    bool writing_ = false;
    std::array<char, 4096> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t requestBytes_ = 0;
    bool broken_ = false;
};

} // namespace

ssize_t PlainTransport::receive(char *into, size_t size, short *events)
{
    for (;;) {
        ssize_t n = recv(fd_, into, size, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        *events = POLLIN;
        return -1;
    }
}

ssize_t PlainTransport::transmit(const char *from, size_t size, short *events)
{
    for (;;) {
        ssize_t n = send(fd_, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return 0;
        *events = POLLOUT;
        return -1;
    }
}

BoundedHttpServer::BoundedHttpServer(const ServerLimits &limits) : limits_(limits)
{
    set_payload_max_length(limits_.maxBodyBytes);
    // What the answers' Keep-Alive header tells the client; the loop below keeps to it.
    set_keep_alive_max_count(limits_.keepAliveMax);
    set_keep_alive_timeout(std::max<long long>(1, duration_cast<std::chrono::seconds>(limits_.keepAliveTimeout).count()));
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BoundedHttpServer::~BoundedHttpServer()
{
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool BoundedHttpServer::adoptListener(int fd, std::string *why)
{
    if (wakeFd_ < 0) {
        *why = std::string("cannot make the stop event: ") + strerror(errno);
        close(fd);
        return false;
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = fd;
    return true;
}

void BoundedHttpServer::serve()
{
    httplib::ThreadPool workers(std::max<size_t>(1, limits_.threads));
    while (!stopping_ && listenFd_ >= 0) {
        struct pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (entries[1].revents != 0)
            break;
        int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            continue;   // the peer gave up already, or descriptors ran out for a moment
        workers.enqueue([this, connection] {
            OwnedFd owned(connection);
            serveConnection(owned.get());
        });
    }
    stopping_ = true;
    workers.shutdown();
}

void BoundedHttpServer::shutdown()
{
    stopping_ = true;
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof(one)) < 0) {
        // The counter is full: a wake-up is pending already.
    }
}

void BoundedHttpServer::endConnectionAfterAnswer()
{
    t_endAfterAnswer = true;
}

void BoundedHttpServer::serveRequests(int fd, Transport &transport, const TransportStart &start)
{
    ConnectionStream stream(fd, transport, limits_, wakeFd_);
    if (start && !stream.start(start))
        return;
    for (size_t left = std::max<size_t>(1, limits_.keepAliveMax); left > 0 && !stopping_; --left) {
        if (!stream.awaitRequest())
            return;
        stream.startRequest();
        t_endAfterAnswer = false;
        bool closed = false;
        if (!process_request(stream, left == 1, closed, nullptr) || closed || stream.broken() || t_endAfterAnswer)
            return;
    }
}

} // namespace zelk::service
