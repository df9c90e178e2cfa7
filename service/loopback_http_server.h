/*
 * loopback_http_server.h - HTTP/1.1 on a loopback TCP address, or HTTPS when
 * it is given a certificate, under the service's shared event loop, workers
 * and limits (bounded_http_server.h). The TLS handshake and records go
 * through the loop too, one non-blocking step at a time, so a client that
 * stalls in them holds no worker. A connection counts for its address in
 * the caps ("address 127.0.0.1"); none takes the reserved places, as who
 * calls is known only from a request's session.
 */
#ifndef ZELK_SERVICE_LOOPBACK_HTTP_SERVER_H
#define ZELK_SERVICE_LOOPBACK_HTTP_SERVER_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "bounded_http_server.h"

namespace zelk::service {

class LoopbackHttpServer : public BoundedHttpServer {
public:
    explicit LoopbackHttpServer(const ServerLimits &limits);

    /* Serves HTTPS with the PEM certificate (chain) and key; false with why
     * when they cannot be read or do not belong together. */
    bool useTls(const std::string &certificatePath, const std::string &keyPath, std::string *why);
    /* Binds the numeric address and the port, and listens. False with why. */
    bool listenOn(const std::string &address, int port, std::string *why);

private:
    std::unique_ptr<Link> linkOf(int fd, const std::string &remoteAddress) override;

    struct FreeContext {
        void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, FreeContext> tls_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_LOOPBACK_HTTP_SERVER_H */
