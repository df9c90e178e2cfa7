#include "unix_http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace zelk::service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

thread_local const PeerCredentials *t_currentPeer = nullptr;

/* The peer of the connection this worker serves, for as long as it serves it. */
class PeerScope {
public:
    explicit PeerScope(const PeerCredentials &peer) { t_currentPeer = &peer; }
    ~PeerScope() { t_currentPeer = nullptr; }
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;
};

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

/* Waits for events on fd for at most wait; false on a timeout or an error. */
bool waitFor(int fd, short events, milliseconds wait)
{
    const Clock::time_point until = Clock::now() + wait;
    for (;;) {
        const long long left = duration_cast<milliseconds>(until - Clock::now()).count();
        if (left < 0)
            return false;
        struct pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0)
            return (entry.revents & (events | POLLHUP)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

/*
 * A connection as the HTTP library reads and writes it: buffered reads
 * (the library reads a request line byte by byte), every wait bounded by
 * the read or write timeout and by what is left of the connection's I/O
 * deadline, and a budget of bytes per request.
 */
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int fd, const ServerLimits &limits)
        : fd_(fd), limits_(limits), ioDeadline_(Clock::now() + limits.ioDeadline)
    {
    }

    /* Whether a next request begins within the keep-alive wait. */
    bool awaitRequest()
    {
        if (begin_ < end_)
            return true;
        return waitFor(fd_, POLLIN, std::min(limits_.keepAliveTimeout, left()));
    }

    /* A new request: its byte budget starts again. */
    void startRequest() { requestBytes_ = 0; }

    /* Whether a read failed (timeout, deadline, budget, the peer gone): the
     * request was cut short, so the connection is not read further. */
    bool broken() const { return broken_; }

    bool is_readable() const override
    {
        return begin_ < end_ || waitFor(fd_, POLLIN, std::min(limits_.readTimeout, left()));
    }

    bool is_writable() const override { return waitFor(fd_, POLLOUT, std::min(limits_.writeTimeout, left())); }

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
            if (!is_writable())
                return -1;
            ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    /* A Unix socket's peer has no address; who it is, is the peer's credentials. */
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip.clear();
        port = -1;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip.clear();
        port = -1;
    }
    socket_t socket() const override { return fd_; }

private:
    milliseconds left() const
    {
        return std::max(milliseconds(0), duration_cast<milliseconds>(ioDeadline_ - Clock::now()));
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
            if (!is_readable())
                return false;
            ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                return false;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
    }

    int fd_;
    const ServerLimits &limits_;
    Clock::time_point ioDeadline_;
    Clock::time_point lastRead_ = Clock::now();
    bool writing_ = false;
    std::array<char, 4096> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t requestBytes_ = 0;
    bool broken_ = false;
};

/* Whether a service listens on path now. */
bool someoneListens(const std::string &path)
{
    OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return probe.get() >= 0 && connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

bool makeFolders(const std::string &path, std::string *why)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + folder + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

UnixHttpServer::UnixHttpServer(const ServerLimits &limits) : limits_(limits)
{
    set_payload_max_length(limits_.maxBodyBytes);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UnixHttpServer::~UnixHttpServer()
{
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

const PeerCredentials *UnixHttpServer::currentPeer()
{
    return t_currentPeer;
}

bool UnixHttpServer::listenOn(const std::string &path, std::string *why)
{
    struct sockaddr_un address {};
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(address.sun_path)) {
        *why = "the socket path must be absolute and shorter than " + std::to_string(sizeof(address.sun_path)) +
               " bytes: " + path;
        return false;
    }
    if (wakeFd_ < 0) {
        *why = std::string("cannot make the stop event: ") + strerror(errno);
        return false;
    }
    if (!makeFolders(path, why))
        return false;
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *why = path + " exists and is not a socket";
            return false;
        }
        if (someoneListens(path)) {
            *why = "another service listens on " + path;
            return false;
        }
        unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 64) != 0) {
        *why = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    listenFd_ = fd;
    return true;
}

void UnixHttpServer::serve()
{
    httplib::ThreadPool workers(std::max<size_t>(1, limits_.threads));
    while (!stopping_) {
        struct pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (entries[1].revents != 0)
            break;
        int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;   // the peer gave up already, or descriptors ran out for a moment
        workers.enqueue([this, connection] { serveConnection(connection); });
    }
    stopping_ = true;
    workers.shutdown();
}

void UnixHttpServer::shutdown()
{
    stopping_ = true;
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof(one)) < 0) {
        // The counter is full: a wake-up is pending already.
    }
}

void UnixHttpServer::serveConnection(int fd)
{
    OwnedFd connection(fd);
    PeerCredentials peer;
    if (!readPeerCredentials(connection.get(), &peer))
        return;   // a caller that cannot be named is not served
    PeerScope scope(peer);
    ConnectionStream stream(connection.get(), limits_);
    for (size_t left = std::max<size_t>(1, limits_.keepAliveMax); left > 0 && !stopping_; --left) {
        if (!stream.awaitRequest())
            return;
        stream.startRequest();
        bool closed = false;
        if (!process_request(stream, left == 1, closed, nullptr) || closed || stream.broken())
            return;
    }
}

} // namespace zelk::service
