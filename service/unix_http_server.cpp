/*
 * Serves HTTP on a Unix socket whose callers are known by the credentials of their connection.
 * Both ways of listening end in adoptListener, and linkOf then turns a connection into a UnixLink
 * holding the peer. While a request is answered, answerAs publishes that peer in a thread-local
 * pointer, which currentPeer hands to the handler running on the same thread.
 */
#include "unix_http_server.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "zelkmount.h"

namespace zelk::service {
namespace {

// Points into the UnixLink being served and owns nothing, so it must not be kept beyond the
// answer.
thread_local const PeerCredentials *t_currentPeer = nullptr;

/* The peer of the connection this worker serves, for as long as it serves it. */
class PeerScope {
public:
    explicit PeerScope(const PeerCredentials &peer) { t_currentPeer = &peer; }
    ~PeerScope() { t_currentPeer = nullptr; }
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;
};

/* Whether a service listens on path now. */
bool someoneListens(const std::string &path)
{
    // A socket file left by an ended service refuses the connection, while a live listener accepts
    // it. The path must already fit sun_path, since the copy below checks no length; listenOn does
    // so first.
    OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return probe.get() >= 0 && connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
}

bool makeFolders(const std::string &path, std::string *why)
{
    // Makes the parents only: for "/run/a/b.sock" it tries "/run", then "/run/a", and never the
    // last part. The search starts at 1 to skip the root's slash.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + folder + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

/* A socket's connection: plain bytes, known by its peer's credentials. */
class UnixLink : public Link {
public:
    UnixLink(int fd, const PeerCredentials &peer) : transport_(fd), peer_(peer) {}

    Transport &transport() override { return transport_; }
    std::string peer() const override { return "user id " + std::to_string(peer_.uid); }
    bool mayUseReserve() const override
    {
        // Root passes without a lookup; for others, a user id without a name gets no reserved
        // place.
        if (peer_.uid == 0)
            return true;
        // Named as every rule names the caller: from the appliance's user records.
        std::string user;
        return zelkUserNameOf(peer_.uid, &user) == 0 && Conf::isAdministrator(user.c_str());
    }
    void answerAs(const std::function<void()> &answer) override
    {
        PeerScope scope(peer_);
        answer();
    }

private:
    PlainTransport transport_;
    PeerCredentials peer_;
};

} // namespace

UnixHttpServer::UnixHttpServer(const ServerLimits &limits) : BoundedHttpServer(limits) {}

const PeerCredentials *UnixHttpServer::currentPeer()
{
    return t_currentPeer;
}

bool UnixHttpServer::listenOn(const std::string &path, std::string *why)
{
    struct sockaddr_un address {};
    // A path of exactly sizeof(sun_path) bytes is refused too, because the terminating zero needs
    // the last one.
    if (path.empty() || path[0] != '/' || path.size() >= sizeof(address.sun_path)) {
        *why = "the socket path must be absolute and shorter than " + std::to_string(sizeof(address.sun_path)) +
               " bytes: " + path;
        return false;
    }
    if (!makeFolders(path, why))
        return false;
    struct stat existing;
    // lstat does not follow a symbolic link, so a link at path is refused as not a socket, even
    // when it leads to one.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *why = path + " exists and is not a socket";
            return false;
        }
        if (someoneListens(path)) {
            *why = "another service listens on " + path;
            return false;
        }
        // bind fails while the name exists, so the stale file has to go first.
        unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the file under the process's umask, so chmod sets the exact mode, and does so
    // before listen lets anyone connect.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 64) != 0) {
        *why = "cannot listen on " + path + ": " + strerror(errno);
        // Closed only after the message is built, as close may change errno.
        close(fd);
        return false;
    }
    return adoptListener(fd, why);
}

bool UnixHttpServer::listenOnPassed(int fd, std::string *why)
{
    return adoptListener(fd, why);
}

std::unique_ptr<Link> UnixHttpServer::linkOf(int fd, const std::string &)
{
    PeerCredentials peer;
    if (!readPeerCredentials(fd, &peer))
        return nullptr;   // a caller that cannot be named is not served
    return std::make_unique<UnixLink>(fd, peer);
}

} // namespace zelk::service
