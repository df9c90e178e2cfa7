/*
 * api_request.h - what one API request brings: who calls, for whom, and its
 * JSON fields; and the refusal that ends a request with its status.
 */
#ifndef ZELK_SERVICE_API_REQUEST_H
#define ZELK_SERVICE_API_REQUEST_H

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace zelk::service {

using Json = nlohmann::ordered_json;

/* Ends a request: thrown by the steps of a route, answered by the route's
 * wrapper as {"error": code, "reason": reason[, "field": field]}. code is
 * the library's code name where the library refused. */
struct Refusal {
    int status;
    std::string code;
    std::string reason;
    std::string field;
};

/* The caller as the connection's peer credentials name it. What they may do
 * is the library's to say (Conf::mayActFor, Section::isOpenTo, ...). */
struct Caller {
    std::string user;
};

/* The calling worker's peer, named; 403 when its uid has no user name. On
 * the page's TCP listener, which has no peer credentials, the caller is the
 * user of the request's session (setSessionCaller). */
Caller callerOfConnection();

/* The user whose session the calling worker's request carries, set before
 * the request is routed and cleared after it ("": none). */
void setSessionCaller(const std::string &user);

/* The user a request acts for: the caller, or the user named by the
 * request's "actor" when Conf::mayActFor lets the caller act for them (403). */
std::string actorFor(const Caller &caller, const std::optional<std::string> &actor);

/* 403 unless allowed (the library's answer for the caller): only
 * administrators may do what, and the caller is not one. */
void requireAllowed(bool allowed, const Caller &caller, const std::string &what);

/*
 * The fields of a JSON object body. Each getter takes one field (of the
 * wrong type: 400 naming it); refuseOthers then refuses the first field no
 * getter took (400 "unknown field"). Texts holding NUL are refused, as no
 * C text can carry them whole.
 */
class Fields {
public:
    /* Parses body: 400 for malformed JSON or anything but an object. An
     * empty body is the empty object. */
    explicit Fields(const std::string &body);
    /* The fields of a query string, as texts. */
    static Fields ofQuery(const std::multimap<std::string, std::string> &params);

    std::optional<std::string> text(const std::string &name);
    std::string requiredText(const std::string &name);
    std::optional<bool> flag(const std::string &name);
    /* A number from least to most (else 400 naming it). */
    std::optional<double> number(const std::string &name, double least, double most);
    void refuseOthers() const;

private:
    Fields() = default;
    const Json *take(const std::string &name);

    Json object_ = Json::object();
    std::set<std::string> taken_;
};

/* Refuses, before any route, a request whose head could be read two ways:
 * 404 for a path holding NUL or another control character (a page path cut
 * at a NUL would serve another file under this one's type), 400 for a Host,
 * Content-Length or Cookie header given twice (which of the two counts is
 * each reader's guess). True when it answered; the connection then ends
 * after the answer. */
bool refusedHead(const httplib::Request &req, httplib::Response &res);

/* Ends the connection after this answer when the request brought a body
 * that no route will read, so that the body is never read as a request. */
void endConnectionIfBodyUnread(const httplib::Request &req, httplib::Response &res);

/* The listing's form of a JSON text: bytes that are not UTF-8 become U+FFFD. */
std::string jsonText(const Json &value);

/* Answers status with body as JSON. */
void answer(httplib::Response &res, int status, const Json &body);
/* Answers status with text, JSON as jsonText writes it. */
void answerJsonText(httplib::Response &res, int status, std::string text);
/* Answers {"error": code, "reason": reason[, "field": field]} with the refusal's status. */
void answerRefusal(httplib::Response &res, const Refusal &refusal);

} // namespace zelk::service

#endif /* ZELK_SERVICE_API_REQUEST_H */
