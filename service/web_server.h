/*
 * web_server.h - the administration page: the service's API and the page's
 * files over loopback TCP (HTTPS when the settings name a certificate),
 * under the same limits per connection as the Unix socket.
 *
 * TCP has no peer credentials, so the caller is the user of a session that
 * a login through PAM opened (POST /v1/login); every /v1 route but the
 * login wants the session's cookie, and every change the session's CSRF
 * token in the header "X-CSRF-Token" too. The Host header must name the
 * loopback listener itself, so that a page of another site whose name was
 * made to point at 127.0.0.1 cannot talk to it.
 *
 *   POST /v1/login    {"user", "password"} -> {"user", "administrator", "csrf_token"} and the cookie
 *   POST /v1/logout   ends the session
 *   GET  /v1/session  the session's {"user", "administrator", "csrf_token"}
 */
#ifndef ZELK_SERVICE_WEB_SERVER_H
#define ZELK_SERVICE_WEB_SERVER_H

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "loopback_http_server.h"
#include "mount_api.h"
#include "web_sessions.h"
#include "web_settings.h"

namespace zelk::service {

struct WebOptions {
    WebSettings settings;
    std::string webRoot;                         /* the page's files */
    std::chrono::seconds sessionIdle{15 * 60};   /* a session unused this long ends */
    size_t maxLoginFailures = 5;                 /* per user and per address ... */
    std::chrono::seconds failureWindow{60};      /* ... within this time */
    ServerLimits limits;
    ApiOptions api;
};

class WebServer {
public:
    explicit WebServer(const WebOptions &options);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    /* Sets up TLS, the page's files and the routes, binds and serves in a
     * thread of its own. False with why. */
    bool start(std::string *why);
    /* Ends serving and waits for it; safe to call more than once. */
    void shutdown();
    /* How the service names where it listens, for its log. */
    std::string url() const;

private:
    httplib::Server::HandlerResponse admit(const httplib::Request &req, httplib::Response &res);
    void login(const httplib::Request &req, httplib::Response &res);
    void logout(const httplib::Request &req, httplib::Response &res);
    void showSession(const httplib::Request &req, httplib::Response &res);
    bool hostIsOurs(const httplib::Request &req) const;
    std::string sessionCookie(const std::string &token, bool ending) const;

    WebOptions options_;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::thread serving_;
    SessionStore sessions_;
    LoginLimiter limiter_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_WEB_SERVER_H */
