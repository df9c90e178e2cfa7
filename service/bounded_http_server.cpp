/*
 * Serves HTTP over many connections from a single epoll thread, with a pool of workers that run
 * the handlers on requests already held in memory. BoundedHttpServer::serve builds a Loop, which
 * admits each socket, starts its link, reads and frames a request, then queues the Connection to a
 * worker. The worker fills in the answer, pushes the Connection onto answered_ under answeredLock_
 * and wakes the loop through an eventfd, and the loop writes the answer and reads on. A Connection
 * belongs to the loop, except while it is Queued, when its worker has it. adoptListener must
 * succeed before serve does anything.
 */
#include "bounded_http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "request_framing.h"

namespace zelk::service {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

/* Set by a handler of the request this worker answers, read after its answer. */
thread_local bool t_endAfterAnswer = false;

// Ids 0 and 1 mark the two fixed descriptors in the epoll data. Connections are numbered from 2
// (nextId_), so one 64-bit value tells all three kinds of event apart.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
/* How long the loop stops accepting when descriptors ran out: the
 * connections it holds end in the meantime, and it spins on nothing. */
constexpr milliseconds kAcceptPause{100};
/* How long what a client still sends after its last answer is read and
 * dropped, so that closing does not reset the answer away. */
constexpr milliseconds kLingerTime{1000};
/* Connections turned away that may be answering at once; more are closed unanswered. */
constexpr size_t kMaxRefusing = 64;
// Bounds one burst of accepts so that connections already open get their turn. The listener is
// level-triggered, so callers still waiting are reported again by the next epoll_wait.
constexpr int kAcceptsPerTurn = 64;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct Addresses {
    std::string remoteIp;
    int remotePort = -1;
    std::string localIp;
    int localPort = -1;
};

/* The numeric address and port of a TCP peer or of the local end; none for
 * a Unix socket, whose peer is known by its credentials instead. */
void addressOf(int fd, bool peer, std::string &ip, int &port)
{
    // Clearing the results first means that every early return below leaves "" and -1, the values
    // for an unknown address.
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
    // The numeric flags matter beyond the format: without them this could ask a name server, and
    // the loop thread, which calls this for each accepted connection, would stall on it.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&address), size, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = atoi(service);
}

/* One complete request as the HTTP library reads it, from the bytes the
 * loop has read, and its answer gathered for the loop to write. */
class BufferedStream : public httplib::Stream {
public:
    // Keeps pointers and a reference only. They stay valid because the connection is neither read
    // into nor closed while its worker answers.
    BufferedStream(const char *request, size_t size, const Addresses &addresses, int fd, bool continueSent)
        : request_(request), size_(size), addresses_(addresses), fd_(fd), continueSent_(continueSent)
    {
    }

    // Both directions are plain memory, so there is nothing to wait for and the library never has
    // to poll the descriptor.
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }

    ssize_t read(char *ptr, size_t size) override
    {
        // At the end of the request n is 0, which a reader takes as end of stream. The limit is
        // this request's size, so bytes of a following request in the same buffer are never handed
        // out.
        const size_t n = std::min(size, size_ - at_);
        memcpy(ptr, request_ + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        // Drops one write that is precisely the interim line, when the loop has sent that line
        // itself. Clearing the flag lets whatever comes later through, so the client sees a single
        // 100 Continue.
        if (continueSent_ && std::string_view(ptr, size) == kContinue) {
            continueSent_ = false;   // the loop told the client so already
            return static_cast<ssize_t>(size);
        }
        answer_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = addresses_.remoteIp;
        port = addresses_.remotePort;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = addresses_.localIp;
        port = addresses_.localPort;
    }
    socket_t socket() const override { return fd_; }

    std::string takeAnswer() { return std::move(answer_); }

private:
    const char *request_;
    size_t size_;
    size_t at_ = 0;
    const Addresses &addresses_;
    int fd_;
    bool continueSent_;
    std::string answer_;
};

const char *statusText(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Service Unavailable";
    }
}

/* An answer the loop gives by itself, before any worker sees the request:
 * the service's JSON refusal, and the connection ends. */
std::string refusalAnswer(int status, const std::string &why)
{
    // 413 and 431 share the code TOO_LARGE, as the status line already tells them apart. A status
    // added here needs a case in statusText too, or it goes out as "Service Unavailable".
    const char *code = status == 400 ? "BAD_REQUEST" : status == 503 ? "TOO_MANY_CONNECTIONS" : "TOO_LARGE";
    // Building the body through the JSON library escapes the reason, and ordered_json keeps
    // "error" ahead of "reason". The body is made before the head because Content-Length needs its
    // size in bytes.
    const std::string body = nlohmann::ordered_json{{"error", code}, {"reason", why}}.dump();
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n";
    if (status == 503)
        answer += "Retry-After: 1\r\n";
    return answer + "\r\n" + body;
}

// Translates poll flags to epoll flags, and falls back to EPOLLIN when neither is set. The result
// is thus never 0, which Connection::watching uses to mean "not registered".
uint32_t epollEvents(short events)
{
    uint32_t wanted = 0;
    if (events & POLLIN)
        wanted |= EPOLLIN;
    if (events & POLLOUT)
        wanted |= EPOLLOUT;
    return wanted != 0 ? wanted : EPOLLIN;
}

// Tells shortages that pass once other descriptors or memory are released from other accept
// errors: only these make the loop pause.
bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

// The phase decides which method an event resumes (see onEvent). Usual path: Starting, Reading,
// Queued, Writing, then Reading again or Lingering. A refused connection goes from Starting
// straight to Writing.
enum class Phase { Starting, Reading, Queued, Writing, Lingering };

// All the state of one client. The loop thread and a worker both use it without a lock of its own:
// the worker has it from queue until it is pushed onto answered_, and that list's mutex orders the
// two sides' accesses.
struct BoundedHttpServer::Connection {
    explicit Connection(int socket) : fd(socket) {}

    OwnedFd fd;
    std::unique_ptr<Link> link;   /* declared after fd: it ends before the socket closes */
    // Never reused within a loop, so an event or timer that names a connection closed earlier in
    // the same turn finds nothing, where a descriptor number could already belong to a new client.
    uint64_t id = 0;
    Addresses addresses;
    Phase phase = Phase::Starting;
    /* Counted in the caps for peer (in a reserved place when reserved), or
     * turned away with refusal once its transport has started. */
    std::string peer;
    bool counted = false;
    bool reserved = false;
    std::string refusal;
    // The epoll flags registered now, 0 when the descriptor is not in the epoll set. This chooses
    // between ADD, MOD and no call at all.
    uint32_t watching = 0;
    bool armed = false;
    // With the id, the key of this connection's entry in timers_. It may change only after disarm,
    // or the old entry could no longer be found.
    Clock::time_point deadline;
    // The end of the time allowed for talking with the client. It caps each wait, and takeAnswered
    // moves it later by the time spent queued and answered.
    Clock::time_point ioDeadline;
    Clock::time_point queuedAt;
    // What the last receive asked to wait for. It can be POLLOUT, since a transport such as TLS
    // may need to write before it can read on.
    short waitFor = POLLIN;
    // Set when receive returned 0. Reading stops for good, but a request already complete in the
    // buffer is still answered, as the last one.
    bool peerDone = false;
    // Bytes received and not yet answered. It can hold the start of a next request behind the
    // current one.
    std::string in;
    /* The request queued: the first requestBytes of in (its head alone when its body is too large). */
    size_t requestBytes = 0;
    bool bodyUnread = false;
    bool continueSent = false;
    size_t requestsLeft = 1;
    std::string out;
    size_t sent = 0;
    // The bytes in out are the 100 Continue line and not an answer, so reading the same request
    // goes on after them.
    bool interim = false;
    bool closeAfter = false;
};

/* The loop of one serve: its descriptors, connections, timers and workers. */
class BoundedHttpServer::Loop {
public:
    explicit Loop(BoundedHttpServer &server)
        : server_(server), limits_(server.limits_), epoll_(epoll_create1(EPOLL_CLOEXEC)),
          workers_(std::max<size_t>(1, server.limits_.threads))
    {
    }
    // The workers must stop here, before the members go: connections_ is declared after workers_
    // and is therefore destroyed first, while a running job could still hold a pointer to a
    // Connection.
    ~Loop()
    {
        if (!workersDone_)
            workers_.shutdown();
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    void run(const std::function<void()> &whenReady)
    {
        // Registers the listener before whenReady runs, so whoever is told that the service is
        // ready can already be noticed by the loop.
        if (epoll_.get() < 0 || !watchFixed(server_.listenFd_, kListenerId) || !watchFixed(server_.wakeFd_, kWakeId)) {
            fprintf(stderr, "zelkmountd: cannot watch the listener: %s\n", strerror(errno));
            return;
        }
        if (whenReady)
            whenReady();
        while (!server_.stopping_)
            turn(false);
        finish();
    }

private:
    using Connection = BoundedHttpServer::Connection;

    bool watchFixed(int fd, uint64_t id)
    {
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = id;
        return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    /* Waits for the next events or timer, and handles them. */
    void turn(bool finishing, int mostMs = -1)
    {
        struct epoll_event events[256];
        // Chooses the shorter of the next timer and mostMs. A negative waitMs means no timer at
        // all and must not win as the smaller number: with -1 and mostMs 200 the wait is 200 ms.
        int waitFor = waitMs();
        if (mostMs >= 0 && (waitFor < 0 || waitFor > mostMs))
            waitFor = mostMs;
        const int ready = epoll_wait(epoll_.get(), events, 256, waitFor);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "zelkmountd: the event loop failed: %s\n", strerror(errno));
            server_.stopping_ = true;
            return;
        }
        for (int i = 0; i < ready; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kListenerId) {
                acceptSome();
            } else if (id == kWakeId) {
                // Reading sets the eventfd counter back to 0; otherwise epoll would report it
                // again at once, every turn. Several wake-ups may fold into one, which is harmless
                // because takeAnswered empties the whole list.
                uint64_t count = 0;
                (void)!::read(server_.wakeFd_, &count, sizeof(count));
            } else {
                // Looks the id up anew for each event, since handling an earlier event of this
                // batch may have closed the connection. While finishing, only answers being
                // written go on.
                auto found = connections_.find(id);
                if (found != connections_.end() && (!finishing || found->second->phase == Phase::Writing))
                    onEvent(*found->second);
            }
        }
        // Runs every turn, whatever woke the loop. It comes before expire, so answers already made
        // are taken up first.
        takeAnswered();
        expire();
        resumeAccepting();
    }

    int waitMs() const
    {
        Clock::time_point next = Clock::time_point::max();
        if (!timers_.empty())
            next = timers_.begin()->first;
        if (acceptPaused_)
            next = std::min(next, acceptAgainAt_);
        if (next == Clock::time_point::max())
            return -1;
        // The cast drops fractions, so 1 is added to wake after the deadline and not just before
        // it: 2.7 ms left gives 2 + 1 = 3. A deadline 5 ms past gives -4, clamped to 0, and very
        // long waits are cut to a minute and computed again.
        const auto left = duration_cast<milliseconds>(next - Clock::now()).count() + 1;
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }

    /* ---- accepting, and the caps ---- */

    void acceptSome()
    {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            const int fd = accept4(server_.listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                warnedOutOfDescriptors_ = false;
                admit(fd);
                continue;
            }
            // These errors concern a single call or a single caller that went away, so the next
            // waiting connection is tried. Any other error, including an empty backlog, ends the
            // burst.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (outOfDescriptors(errno))
                pauseAccepting(errno);
            return;
        }
    }

    void pauseAccepting(int error)
    {
        if (!warnedOutOfDescriptors_)
            fprintf(stderr, "zelkmountd: no descriptor left for a new connection (%s): accepting again in %lld ms\n",
                    strerror(error), static_cast<long long>(kAcceptPause.count()));
        warnedOutOfDescriptors_ = true;
        // Takes the listener out of the epoll set, because its backlog would otherwise keep it
        // ready and epoll_wait would return at once for the whole pause.
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, server_.listenFd_, nullptr);
        acceptPaused_ = true;
        acceptAgainAt_ = Clock::now() + kAcceptPause;
    }

    // Watches the listener again once the pause is over, and pauses anew when that fails. The
    // check of stopping_ keeps a listener that finish has let go from being picked up again.
    void resumeAccepting()
    {
        if (!acceptPaused_ || Clock::now() < acceptAgainAt_ || server_.stopping_)
            return;
        acceptPaused_ = !watchFixed(server_.listenFd_, kListenerId);
        if (acceptPaused_)
            acceptAgainAt_ = Clock::now() + kAcceptPause;
    }

    // Gives an accepted socket its Connection, link and place in the caps. The Connection owns the
    // descriptor from the first line, so each early return also closes the socket.
    void admit(int fd)
    {
        auto owned = std::make_unique<Connection>(fd);
        Connection &connection = *owned;
        connection.id = nextId_++;
        Addresses &addresses = connection.addresses;
        addressOf(fd, true, addresses.remoteIp, addresses.remotePort);
        addressOf(fd, false, addresses.localIp, addresses.localPort);
        connection.link = server_.linkOf(fd, addresses.remoteIp);
        if (!connection.link)
            return;
        // A refused connection is still kept and started: over TLS the client could not read the
        // 503 before the handshake is done. It counts in refusing_ instead of the caps.
        const std::string refusal = placeFor(connection);
        if (!refusal.empty()) {
            if (refusing_ >= kMaxRefusing)
                return;   // turned away unanswered: too many are being answered so already
            ++refusing_;
            connection.refusal = refusalAnswer(503, refusal);
        }
        connection.requestsLeft = std::max<size_t>(1, limits_.keepAliveMax);
        connection.ioDeadline = Clock::now() + limits_.ioDeadline;
        // The reference stays good after the move, since the map takes over the pointer and the
        // object itself stays where it is. start may close the connection, so nothing may use it
        // afterwards.
        connections_.emplace(connection.id, std::move(owned));
        start(connection);
    }

    /* Takes a place for the connection; "" when it has one, else why not. */
    std::string placeFor(Connection &connection)
    {
        // The caller's own limit is tested first and holds for privileged callers too, whose
        // reserved places also count towards it. With the default limits a caller's 65th
        // connection is refused however empty the service is, and the 1025th shared one needs a
        // reserved place.
        const std::string peer = connection.link->peer();
        auto held = perPeer_.find(peer);
        const size_t peerHolds = held == perPeer_.end() ? 0 : held->second;
        if (peerHolds >= limits_.maxConnectionsPerPeer)
            return peer + " holds " + std::to_string(peerHolds) +
                   " connections already, the most one caller may hold; close one and try again";
        if (sharedOpen_ >= limits_.maxConnections) {
            if (reservedOpen_ >= limits_.reservedConnections || !connection.link->mayUseReserve())
                return "the service holds " + std::to_string(sharedOpen_ + reservedOpen_) +
                       " connections already, the most it takes; try again shortly";
            connection.reserved = true;
        }
        // Nothing is counted until both tests have passed, so a refusal has nothing to undo.
        // reserved is remembered so that close gives back the same kind of place.
        ++perPeer_[peer];
        ++(connection.reserved ? reservedOpen_ : sharedOpen_);
        connection.peer = peer;
        connection.counted = true;
        return "";
    }

    // Releases everything a connection holds: timer, epoll entry, place in the caps and, with the
    // erase, the object and its socket. The reference is dead afterwards, so callers return at
    // once. It must not be called on a Queued connection, whose worker still uses it.
    void close(Connection &connection)
    {
        disarm(connection);
        if (connection.watching != 0)
            epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
        if (connection.counted) {
            // An entry that falls to 0 is removed, so the map holds current callers only and does
            // not grow with every address seen.
            auto held = perPeer_.find(connection.peer);
            if (held != perPeer_.end() && --held->second == 0)
                perPeer_.erase(held);
            --(connection.reserved ? reservedOpen_ : sharedOpen_);
        } else {
            --refusing_;
        }
        connections_.erase(connection.id);
    }

    /* ---- one connection's states ---- */

    void onEvent(Connection &connection)
    {
        switch (connection.phase) {
        case Phase::Starting:
            return start(connection);
        case Phase::Reading:
            return readSome(connection);
        case Phase::Writing:
            return flush(connection);
        case Phase::Lingering:
            return linger(connection);
        case Phase::Queued:
            // An event from the batch in hand can still name a connection that was queued a moment
            // ago. It is ignored, because the worker has the connection now.
            return;
        }
    }

    // Takes one step of the link's start, and is called again on each event until that returns 1
    // or 0. Then it goes on directly to the refusal or to the first read.
    void start(Connection &connection)
    {
        short events = 0;
        const int started = connection.link->start(&events);
        if (started == 0)
            return close(connection);
        if (started < 0)
            return wait(connection, events, (events & POLLOUT) ? limits_.writeTimeout : limits_.readTimeout);
        if (!connection.refusal.empty()) {
            connection.out = std::move(connection.refusal);
            connection.closeAfter = true;
            return write(connection);
        }
        connection.phase = Phase::Reading;
        readSome(connection);
    }

    void readSome(Connection &connection)
    {
        connection.waitFor = POLLIN;
        while (connection.in.size() < limits_.maxRequestBytes && !connection.peerDone) {
            char buffer[16384];
            // Keeps in from ever passing maxRequestBytes. With the default 131072 and 120000 bytes
            // held, room is 11072 and not the full 16384.
            const size_t room = std::min(sizeof(buffer), limits_.maxRequestBytes - connection.in.size());
            short events = 0;
            const ssize_t got = connection.link->transport().receive(buffer, room, &events);
            if (got > 0) {
                connection.in.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                connection.peerDone = true;   // a request it sent whole before is still answered
            } else {
                connection.waitFor = events;
                break;
            }
        }
        frame(connection);
    }

    // Decides what the bytes so far amount to: wait for more, invite the body, hand a request to a
    // worker, or refuse it here. It looks at the whole buffer from the start each time, so it
    // keeps no parsing state between reads.
    void frame(Connection &connection)
    {
        const RequestFrame frame = frameRequest(connection.in.data(), connection.in.size(), limits_.maxBodyBytes,
                                                limits_.maxRequestBytes);
        switch (frame.state) {
        case RequestFrame::State::Incomplete:
            if (connection.peerDone)
                return close(connection);
            // A client that waits for 100 Continue holds its body back, and the request would
            // never become complete without this line. continueSent limits it to once per request.
            if (frame.expectsContinue && !connection.continueSent) {
                connection.continueSent = true;
                connection.interim = true;
                connection.out = kContinue;
                return write(connection);
            }
            // With nothing received the connection waits as an idle one; from the first byte on,
            // the read timeout applies. Each arrival starts that timeout afresh, and only
            // ioDeadline bounds the sum.
            return wait(connection, connection.waitFor,
                        connection.in.empty() ? limits_.keepAliveTimeout : limits_.readTimeout);
        case RequestFrame::State::Complete:
        case RequestFrame::State::BodyTooLarge:
            connection.requestBytes = frame.bytes;
            connection.bodyUnread = frame.state == RequestFrame::State::BodyTooLarge;
            return queue(connection);
        case RequestFrame::State::Refused:
            connection.out = refusalAnswer(frame.status, frame.why);
            connection.closeAfter = true;
            return write(connection);
        }
    }

    void queue(Connection &connection)
    {
        // Without timer and epoll entry nothing in the loop can close or touch the connection
        // while the worker has it. A client hanging up also cannot wake the loop over and over
        // during a long answer.
        disarm(connection);
        unwatch(connection);
        connection.phase = Phase::Queued;
        connection.queuedAt = Clock::now();
        BoundedHttpServer &server = server_;
        Connection *queued = &connection;
        // The raw pointer stays valid because the map holds the object by unique_ptr and Queued
        // connections are not closed. The push must come before the wake, or the loop could wake,
        // find nothing and sleep on.
        workers_.enqueue([&server, queued] {
            server.answer(*queued);
            {
                std::lock_guard<std::mutex> hold(server.answeredLock_);
                server.answered_.push_back(queued);
            }
            server.wake();
        });
    }

    void takeAnswered()
    {
        std::vector<Connection *> answered;
        {
            // Swaps the list out under the lock and writes outside it, so workers that finish
            // meanwhile do not wait for socket calls.
            std::lock_guard<std::mutex> hold(server_.answeredLock_);
            answered.swap(server_.answered_);
        }
        for (Connection *connection : answered) {
            // The time the service spent on the request is not the client's.
            connection->ioDeadline += Clock::now() - connection->queuedAt;
            // Removes just the answered request: of 700 bytes with a request of 500, the 200
            // behind it stay and start the next one.
            connection->in.erase(0, connection->requestBytes);
            connection->requestBytes = 0;
            connection->continueSent = false;
            --connection->requestsLeft;
            write(*connection);
        }
    }

    void write(Connection &connection)
    {
        connection.phase = Phase::Writing;
        connection.sent = 0;
        flush(connection);
    }

    // Sends until all is out or the socket takes no more, and is resumed by onEvent. sent keeps
    // the position and out stays untouched between attempts, so the transport sees the same call
    // again, as it requires.
    void flush(Connection &connection)
    {
        while (connection.sent < connection.out.size()) {
            short events = 0;
            const ssize_t sent = connection.link->transport().transmit(
                connection.out.data() + connection.sent, connection.out.size() - connection.sent, &events);
            if (sent == 0)
                return close(connection);
            if (sent < 0)
                return wait(connection, events, limits_.writeTimeout);
            connection.sent += static_cast<size_t>(sent);
        }
        std::string().swap(connection.out);
        if (server_.stopping_)
            return close(connection);
        if (connection.interim) {
            connection.interim = false;
            connection.phase = Phase::Reading;
            return readSome(connection);
        }
        if (connection.closeAfter)
            return startLingering(connection);
        connection.phase = Phase::Reading;
        // Reads at once instead of waiting for an event: a next request may already lie in in, or
        // decrypted inside the transport, and epoll would report neither.
        readSome(connection);
    }

    void startLingering(Connection &connection)
    {
        // The transport's own ending has to go out before the write side is shut. Reading stays
        // open, so that what the client still sends can be drained.
        connection.link->finish();
        ::shutdown(connection.fd.get(), SHUT_WR);
        connection.phase = Phase::Lingering;
        watch(connection, POLLIN);
        // Arms the timer directly and not through wait, so the linger time is granted even when
        // ioDeadline is nearly used up.
        arm(connection, Clock::now() + kLingerTime);
        linger(connection);
    }

    void linger(Connection &connection)
    {
        char buffer[16384];
        // At most 16 reads of 16384 bytes, 256 KiB, in one go, so a client that keeps sending
        // cannot hold the loop. The descriptor stays watched and the next turn goes on. It reads
        // the raw socket, since the bytes are dropped anyway.
        for (int i = 0; i < 16; ++i) {
            const ssize_t got = recv(connection.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            return close(connection);
        }
    }

    /* Waits for events on the connection, at most timeout and never past its I/O deadline. */
    void wait(Connection &connection, short events, milliseconds timeout)
    {
        watch(connection, events);
        arm(connection, std::min(Clock::now() + timeout, connection.ioDeadline));
    }

    void watch(Connection &connection, short events)
    {
        const uint32_t wanted = epollEvents(events);
        if (connection.watching == wanted)
            return;
        struct epoll_event event {};
        event.events = wanted;
        event.data.u64 = connection.id;
        if (epoll_ctl(epoll_.get(), connection.watching != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd.get(),
                      &event) == 0)
            connection.watching = wanted;
    }

    void unwatch(Connection &connection)
    {
        if (connection.watching == 0)
            return;
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
        connection.watching = 0;
    }

    /* ---- timers ---- */

    void arm(Connection &connection, Clock::time_point when)
    {
        // The old entry must go first, while deadline still holds its key. Each connection thus
        // has at most one timer.
        disarm(connection);
        connection.deadline = when;
        connection.armed = true;
        timers_.emplace(when, connection.id);
    }

    void disarm(Connection &connection)
    {
        if (connection.armed)
            timers_.erase({connection.deadline, connection.id});
        connection.armed = false;
    }

    void expire()
    {
        const Clock::time_point now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto found = connections_.find(timers_.begin()->second);
            if (found == connections_.end()) {
                timers_.erase(timers_.begin());
                continue;
            }
            // close also erases the timer at the front, through disarm, and that is what moves
            // this loop forward.
            close(*found->second);
        }
    }

    /* ---- the end ---- */

    /* Accepts no more; gives the connections that may still bring a request
     * a moment to bring it and be answered (a client that connected just
     * before the stop is not dropped: the socket may be systemd's, and the
     * next service answers what waits in its backlog), then lets the
     * requests being answered finish and their answers a moment to be
     * written. Idle connections end at once. */
    void finish()
    {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, server_.listenFd_, nullptr);
        // From here on stopping_ is set, so flush closes each connection whose output is written,
        // and the wait below can end early once none are left.
        closeWhere([this](const Connection &connection) { return isIdle(connection); });
        const Clock::time_point readUntil = Clock::now() + kLingerTime;
        for (auto left = readUntil - Clock::now(); !connections_.empty() && left.count() > 0;
             left = readUntil - Clock::now())
            turn(false, static_cast<int>(duration_cast<milliseconds>(left).count()) + 1);
        closeWhere([](const Connection &connection) { return connection.phase != Phase::Queued; });
        // The pool runs the jobs still queued and joins its threads, so after this no worker holds
        // a Connection. takeAnswered then collects the last answers directly, without needing a
        // wake-up.
        workers_.shutdown();
        workersDone_ = true;
        takeAnswered();
        const Clock::time_point until = Clock::now() + kLingerTime;
        for (auto left = until - Clock::now(); !connections_.empty() && left.count() > 0; left = until - Clock::now())
            turn(true, static_cast<int>(duration_cast<milliseconds>(left).count()) + 1);
    }

    /* A connection kept open for a next request that has not begun. */
    bool isIdle(const Connection &connection) const
    {
        // Tells a connection that waits between requests from one that has just connected: with
        // keepAliveMax 100 a new one still has 100 left and is spared, while after one answer it
        // has 99 and counts as idle.
        const bool answeredOne = connection.requestsLeft < std::max<size_t>(1, limits_.keepAliveMax);
        return connection.phase == Phase::Reading && connection.in.empty() && answeredOne;
    }

    void closeWhere(const std::function<bool(const Connection &)> &ends)
    {
        // Collects first and closes afterwards, because close erases from the map being walked.
        std::vector<Connection *> ending;
        for (auto &entry : connections_) {
            if (ends(*entry.second))
                ending.push_back(entry.second.get());
        }
        for (Connection *connection : ending)
            close(*connection);
    }

    BoundedHttpServer &server_;
    const ServerLimits &limits_;
    OwnedFd epoll_;
    httplib::ThreadPool workers_;
    bool workersDone_ = false;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    // Ordered by time, so the first entry is the next to expire. The id in the pair keeps
    // connections with equal deadlines apart.
    std::set<std::pair<Clock::time_point, uint64_t>> timers_;
    uint64_t nextId_ = 2;
    std::map<std::string, size_t> perPeer_;
    size_t sharedOpen_ = 0;
    size_t reservedOpen_ = 0;
    size_t refusing_ = 0;
    bool acceptPaused_ = false;
    Clock::time_point acceptAgainAt_;
    bool warnedOutOfDescriptors_ = false;
};

ssize_t PlainTransport::receive(char *into, size_t size, short *events)
{
    for (;;) {
        ssize_t n = recv(fd_, into, size, MSG_DONTWAIT);
        // An orderly end by the peer gives 0 from recv and passes through here. Hard errors are
        // turned into the same 0, so callers have one case for "the connection is over".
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
        // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE
        // would by default end the whole process.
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
    // What the answers' Keep-Alive header tells the client; the loop keeps to it.
    set_keep_alive_max_count(limits_.keepAliveMax);
    // The header counts in whole seconds, so the timeout is rounded down but never to 0: 5000 ms
    // gives 5, and 500 ms gives 1.
    set_keep_alive_timeout(std::max<long long>(1, duration_cast<std::chrono::seconds>(limits_.keepAliveTimeout).count()));
    // A failure is not reported here, as a constructor has no result to give; adoptListener checks
    // the descriptor and refuses.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BoundedHttpServer::~BoundedHttpServer()
{
    if (listenFd_ >= 0)
        close(listenFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// Owns fd from the call on, whether it succeeds or not, so the caller must not close it. The
// messages are built before close, which may change errno. A listener adopted earlier is closed
// and replaced.
bool BoundedHttpServer::adoptListener(int fd, std::string *why)
{
    if (wakeFd_ < 0) {
        *why = std::string("cannot make the loop's wake-up event: ") + strerror(errno);
        close(fd);
        return false;
    }
    // The loop accepts until none is left waiting: it must never block in accept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *why = std::string("cannot make the listener non-blocking: ") + strerror(errno);
        close(fd);
        return false;
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = fd;
    return true;
}

void BoundedHttpServer::serve(const std::function<void()> &whenReady)
{
    if (listenFd_ < 0)
        return;
    Loop loop(*this);
    loop.run(whenReady);
    // Nothing sets stopping_ back to false, so a server object is good for one serve.
    stopping_ = true;
}

void BoundedHttpServer::shutdown()
{
    // The flag is set before the wake-up: in the other order the loop could wake, see no stop and
    // go back to sleep.
    stopping_ = true;
    wake();
}

void BoundedHttpServer::wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof(one)) < 0) {
        // The counter is full: a wake-up is pending already.
    }
}

void BoundedHttpServer::endConnectionAfterAnswer()
{
    t_endAfterAnswer = true;
}

// Runs on a worker thread, and leaves the answer in out and the decision to close in closeAfter
// for the loop to act on.
void BoundedHttpServer::answer(Connection &connection)
{
    BufferedStream stream(connection.in.data(), connection.requestBytes, connection.addresses, connection.fd.get(),
                          connection.continueSent);
    // A body left unread, or a client that has closed its side: this answer is the last.
    const bool lastOne = connection.requestsLeft <= 1 || connection.bodyUnread || connection.peerDone;
    bool closed = false;
    bool answered = false;
    // The flag belongs to the thread, which answers requests of many connections. Without the
    // reset, one handler's wish would end the next client's connection too.
    t_endAfterAnswer = false;
    try {
        // answered stays false when the link never runs the function or a handler's exception gets
        // this far. The connection then closes after whatever the stream has gathered, as its
        // state cannot be relied on for another request.
        connection.link->answerAs([&] { answered = process_request(stream, lastOne, closed, nullptr); });
    } catch (...) {
        answered = false;
    }
    connection.out = stream.takeAnswer();
    connection.closeAfter = !answered || closed || lastOne || t_endAfterAnswer;
}

} // namespace zelk::service
