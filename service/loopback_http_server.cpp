/*
 * Opens the listening TCP socket and wraps each connection as a plain or a TLS link. linkOf makes
 * TLS links once useTls has stored a context in tls_, and plain ones until then. TlsLink owns the
 * SSL object and lends it to its TlsTransport, whose handshake, receive and transmit each make one
 * OpenSSL call and translate the result in outcome. OpenSSL's error queue belongs to the thread,
 * not the connection, so it is cleared before those calls.
 */
#include "loopback_http_server.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <algorithm>

namespace zelk::service {
namespace {

struct FreeSsl {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct FreeAddresses {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

/* TLS over a non-blocking socket: every call one attempt, which tells what
 * it waits for instead of blocking. */
class TlsTransport : public Transport {
public:
    explicit TlsTransport(SSL *ssl) : ssl_(ssl) {}

    /* The handshake: 1 when done, 0 when it failed, -1 to wait. */
    int handshake(short *events)
    {
        // SSL_get_error also looks at the thread's error queue: an entry left by another
        // connection would turn a mere wait into a failure.
        ERR_clear_error();
        const ssize_t done = outcome(SSL_accept(ssl_), events);
        return done > 0 ? 1 : static_cast<int>(done);
    }

    ssize_t receive(char *into, size_t size, short *events) override
    {
        ERR_clear_error();
        // SSL_read takes an int, so a size of 3 GiB is asked for as 1 GiB; the caller goes by the
        // count returned.
        return outcome(SSL_read(ssl_, into, static_cast<int>(std::min<size_t>(size, 1 << 30))), events);
    }

    ssize_t transmit(const char *from, size_t size, short *events) override
    {
        ERR_clear_error();
        // After -1 the caller must repeat the call with the same bytes at the same address, as the
        // context does not enable moving write buffers.
        return outcome(SSL_write(ssl_, from, static_cast<int>(std::min<size_t>(size, 1 << 30))), events);
    }

private:
    ssize_t outcome(int result, short *events)
    {
        if (result > 0)
            return result;
        // The event follows OpenSSL's answer, not the call's direction: a read may have to wait
        // for POLLOUT and a write for POLLIN.
        switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            *events = POLLIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            *events = POLLOUT;
            return -1;
        default:
            return 0;   // the peer closed, or spoke no TLS we take
        }
    }

    SSL *ssl_;
};

/* A TCP connection, plain. */
class PlainLink : public Link {
public:
    PlainLink(int fd, const std::string &address) : transport_(fd), address_(address) {}
    Transport &transport() override { return transport_; }
    std::string peer() const override { return "address " + address_; }

private:
    PlainTransport transport_;
    std::string address_;
};

/* A TCP connection through TLS: the handshake is its start. */
class TlsLink : public Link {
public:
    TlsLink(std::unique_ptr<SSL, FreeSsl> ssl, const std::string &address)
        : ssl_(std::move(ssl)), transport_(ssl_.get()), address_(address)
    {
    }
    Transport &transport() override { return transport_; }
    int start(short *events) override { return transport_.handshake(events); }
    void finish() override
    {
        if (SSL_is_init_finished(ssl_.get()))
            SSL_shutdown(ssl_.get());   // one attempt at a close notice; the socket closes anyway
        ERR_clear_error();
    }
    std::string peer() const override { return "address " + address_; }

private:
    // Declared before transport_, which is initialised from ssl_.get(); members are constructed in
    // declaration order.
    std::unique_ptr<SSL, FreeSsl> ssl_;
    TlsTransport transport_;
    std::string address_;
};

std::string tlsError()
{
    // Takes the oldest queued error, so useTls empties the queue first to report its own failure.
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "no reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(const ServerLimits &limits) : BoundedHttpServer(limits) {}

bool LoopbackHttpServer::useTls(const std::string &certificatePath, const std::string &keyPath, std::string *why)
{
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *why = "cannot set up TLS: " + tlsError();
        return false;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Lets SSL_write return once a record is out: a 100 KB answer on a full socket reports its
    // progress instead of -1 for the whole.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificatePath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        *why = "cannot use the certificate " + certificatePath + " with the key " + keyPath + ": " + tlsError();
        return false;
    }
    // Stored only after every check has passed, so a failed call leaves tls_ as it was.
    tls_ = std::move(context);
    return true;
}

bool LoopbackHttpServer::listenOn(const std::string &address, int port, std::string *why)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a host name is refused here, with no DNS lookup to block on.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    const int looked = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::unique_ptr<addrinfo, FreeAddresses> addresses(found);
    if (looked != 0 || !addresses) {
        *why = "not a numeric address: " + address + ": " + gai_strerror(looked);
        return false;
    }
    int fd = ::socket(addresses->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot make a socket: ") + strerror(errno);
        return false;
    }
    const int yes = 1;
    // Allows a restart to bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // The reason is read before close, which may overwrite errno.
    if (::bind(fd, addresses->ai_addr, addresses->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        *why = strerror(errno);
        close(fd);
        return false;
    }
    return adoptListener(fd, why);
}

std::unique_ptr<Link> LoopbackHttpServer::linkOf(int fd, const std::string &remoteAddress)
{
    if (!tls_)
        return std::make_unique<PlainLink>(fd, remoteAddress);
    std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(tls_.get()));
    // SSL_set_fd does not take ownership: freeing the SSL leaves fd open.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return std::make_unique<TlsLink>(std::move(ssl), remoteAddress);
}

} // namespace zelk::service
