#include "web_server.h"

#include <string.h>
#include <strings.h>

#include "api_request.h"
#include "pam_login.h"
#include "zelkmount.h"

namespace zelk::service {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char *kSessionCookie = "zelkmount_session";
constexpr const char *kCsrfHeader = "X-CSRF-Token";
constexpr size_t kMaxUserName = 256;
constexpr size_t kMaxPassword = 1024;

/* The value of cookie name in the request's Cookie headers; "" when none. */
std::string cookieOf(const Request &req, const std::string &name)
{
    const size_t count = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        size_t at = 0;
        while (at < header.size()) {
            size_t end = header.find(';', at);
            if (end == std::string::npos)
                end = header.size();
            std::string pair = header.substr(at, end - at);
            pair.erase(0, pair.find_first_not_of(' '));
            if (pair.compare(0, name.size() + 1, name + "=") == 0)
                return pair.substr(name.size() + 1);
            at = end + 1;
        }
    }
    return "";
}

/* Whether a Content-Type names JSON: the media type itself, in any case, with
 * or without parameters ("application/json; charset=utf-8"); a longer type
 * such as "application/jsonp" is another type. */
bool isJsonMediaType(const std::string &contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
    return strcasecmp(type.c_str(), "application/json") == 0;
}

bool isChange(const Request &req)
{
    return req.method != "GET" && req.method != "HEAD";
}

Json sessionObject(const std::string &user, const std::string &csrfToken)
{
    Json body = Json::object();
    body["user"] = user;
    body["administrator"] = Conf::isAdministrator(user.c_str());
    body["csrf_token"] = csrfToken;
    std::string host;
    body["host"] = zelkApplianceName(&host) == 0 ? Json(host) : Json(nullptr);   // for the page's title
    return body;
}

/* A copy of a password that wipes itself. */
class Password {
public:
    explicit Password(std::string text) : text_(std::move(text)) {}
    ~Password() { explicit_bzero(text_.data(), text_.size()); }
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;
    const std::string &get() const { return text_; }

private:
    std::string text_;
};

/* Headers every answer carries: the page runs its own files only, in no
 * frame, and nothing of it is kept in a cache or sent on as a referrer. */
void addSecurityHeaders(Response &res)
{
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

/* A request refused before its route is answered without its body read
 * (the guards are added after routing, to every answer). */
httplib::Server::HandlerResponse refusedBeforeRouting(const Request &req, Response &res)
{
    endConnectionIfBodyUnread(req, res);
    return httplib::Server::HandlerResponse::Handled;
}

} // namespace

WebServer::WebServer(const WebOptions &options)
    : options_(options), sessions_(options.sessionIdle), limiter_(options.maxLoginFailures, options.failureWindow)
{
}

WebServer::~WebServer()
{
    shutdown();
}

std::string WebServer::url() const
{
    const std::string host = options_.settings.address == "::1" ? "[::1]" : options_.settings.address;
    return std::string(options_.settings.tls() ? "https" : "http") + "://" + host + ":" +
           std::to_string(options_.settings.port) + "/";
}

bool WebServer::start(std::string *why)
{
    const WebSettings &settings = options_.settings;
    server_ = std::make_unique<LoopbackHttpServer>(options_.limits);
    if (settings.tls() && !server_->useTls(settings.tlsCertificate, settings.tlsKey, why))
        return false;
    LoopbackHttpServer &server = *server_;
    if (!server.set_mount_point("/", options_.webRoot)) {
        *why = "the page's files are not in " + options_.webRoot;
        return false;
    }
    addMountApi(server, options_.api);
    server.Post("/v1/login", [this](const Request &req, Response &res) { login(req, res); });
    server.Post("/v1/logout", [this](const Request &req, Response &res) { logout(req, res); });
    server.Get("/v1/session", [this](const Request &req, Response &res) { showSession(req, res); });
    server.set_pre_routing_handler([this](const Request &req, Response &res) { return admit(req, res); });
    server.set_post_routing_handler([](const Request &, Response &res) {
        setSessionCaller("");
        addSecurityHeaders(res);
    });
    if (!server.listenOn(settings.address, settings.port, why)) {
        *why = "cannot listen on " + url() + ": " + *why;
        return false;
    }
    serving_ = std::thread([this] { server_->serve(); });
    return true;
}

void WebServer::shutdown()
{
    if (!serving_.joinable())
        return;
    server_->shutdown();
    serving_.join();
}

bool WebServer::hostIsOurs(const Request &req) const
{
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(options_.settings.port);
    const std::string address = options_.settings.address == "::1" ? "[::1]" : options_.settings.address;
    return host == address + port || host == "localhost" + port;
}

/* Before any route: the Host; for /v1 but the login, the session, and for a
 * change its CSRF token. The session's user is the caller of the request. */
httplib::Server::HandlerResponse WebServer::admit(const Request &req, Response &res)
{
    setSessionCaller("");
    if (refusedHead(req, res))
        return httplib::Server::HandlerResponse::Handled;
    if (!hostIsOurs(req)) {
        answerRefusal(res, {421, "BAD_HOST", "this service answers for " + url() + " only", ""});
        return refusedBeforeRouting(req, res);
    }
    if (req.path.compare(0, 4, "/v1/") != 0 || (req.path == "/v1/login" && req.method == "POST"))
        return httplib::Server::HandlerResponse::Unhandled;
    std::optional<Session> session = sessions_.use(cookieOf(req, kSessionCookie));
    if (!session) {
        answerRefusal(res, {401, "NOT_LOGGED_IN", "log in first: there is no session, or it ended", ""});
        return refusedBeforeRouting(req, res);
    }
    if (isChange(req) && !sameSecret(req.get_header_value(kCsrfHeader), session->csrfToken)) {
        answerRefusal(res, {403, "CSRF_TOKEN",
                            std::string("a change needs the session's CSRF token in the header ") + kCsrfHeader, ""});
        return refusedBeforeRouting(req, res);
    }
    setSessionCaller(session->user);
    return httplib::Server::HandlerResponse::Unhandled;
}

std::string WebServer::sessionCookie(const std::string &token, bool ending) const
{
    std::string cookie = std::string(kSessionCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/";
    if (ending)
        cookie += "; Max-Age=0";
    if (options_.settings.tls())
        cookie += "; Secure";
    return cookie;
}

/*
 * The same answer for a wrong password and for a user the appliance does not
 * know, so that the page tells nobody which names exist. A user PAM accepts
 * but the appliance's user records lack is refused too: the rules (home
 * folders, the administrators) know users by those records, and a session
 * for a name they lack could only be refused later, call by call.
 */
void WebServer::login(const Request &req, Response &res)
{
    try {
        // A form of another site can post text, but not JSON without asking first.
        if (!isJsonMediaType(req.get_header_value("Content-Type")))
            throw Refusal{415, "BAD_CONTENT_TYPE", "a login is sent as application/json", ""};
        if (!Json::accept(req.body))
            throw Refusal{400, "BAD_JSON", "the body is not JSON", ""};   // never echoes what was sent
        Fields fields(req.body);
        const std::string user = fields.requiredText("user");
        Password password(fields.requiredText("password"));
        fields.refuseOthers();
        if (user.size() > kMaxUserName)
            throw Refusal{400, "BAD_FIELD", "the user name is too long", "user"};
        if (password.get().size() > kMaxPassword)
            throw Refusal{400, "BAD_FIELD", "the password is too long", "password"};
        if (long long wait = limiter_.waitFor(user, req.remote_addr); wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            throw Refusal{429, "TOO_MANY_LOGINS",
                          "too many failed logins for this user or from this address; try again in " +
                              std::to_string(wait) + " s",
                          ""};
        }
        const bool accepted = pamAccepts(user, password.get());
        if (!accepted || zelkCheckActor(user.c_str()) != 0) {
            limiter_.noteFailure(user, req.remote_addr);
            throw Refusal{401, "LOGIN_FAILED", "the user name or the password is wrong", "password"};
        }
        limiter_.noteSuccess(user);
        std::string csrfToken;
        const std::string token = sessions_.open(user, &csrfToken);
        if (token.empty())
            throw Refusal{500, "FAILED", "cannot make a session token: the random source failed", ""};
        res.set_header("Set-Cookie", sessionCookie(token, false));
        answer(res, 200, sessionObject(user, csrfToken));
    } catch (const Refusal &refusal) {
        answerRefusal(res, refusal);
    }
}

void WebServer::logout(const Request &req, Response &res)
{
    sessions_.close(cookieOf(req, kSessionCookie));
    res.set_header("Set-Cookie", sessionCookie("", true));
    answer(res, 200, Json::object());
}

void WebServer::showSession(const Request &req, Response &res)
{
    std::optional<Session> session = sessions_.use(cookieOf(req, kSessionCookie));
    if (!session) {
        answerRefusal(res, {401, "NOT_LOGGED_IN", "log in first: there is no session, or it ended", ""});
        return;
    }
    answer(res, 200, sessionObject(session->user, session->csrfToken));
}

} // namespace zelk::service
