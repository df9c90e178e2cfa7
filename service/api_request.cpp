/*
 * Turns an HTTP request into a named caller and checked fields, and a failed check into a JSON
 * refusal. The caller comes from the connection's peer or, without one, from a name kept per
 * thread, so setSessionCaller must run on the worker that later calls callerOfConnection. Fields
 * parses the body once, its getters note the names they are asked for, and refuseOthers compares
 * the body with those notes, so it belongs after the last getter. These steps throw Refusal, while
 * refusedHead writes its answer itself; both kinds of answer end in answerJsonText.
 */
#include "api_request.h"

#include <utility>
#include <vector>

#include "bounded_http_server.h"
#include "peer_credentials.h"
#include "unix_http_server.h"
#include "zelkmount.h"

namespace zelk::service {

namespace {
// One name per thread, so workers serving requests side by side cannot see each other's user. A
// name left in place would be taken for the caller of the thread's next request without a peer.
thread_local std::string t_sessionCaller;
}

void setSessionCaller(const std::string &user)
{
    t_sessionCaller = user;
}

Caller callerOfConnection()
{
    const PeerCredentials *peer = UnixHttpServer::currentPeer();
    // The session counts only when there is no peer: on a connection with peer credentials, a
    // session name never overrides the uid.
    if (peer == nullptr && !t_sessionCaller.empty())
        return Caller{t_sessionCaller};
    if (peer == nullptr)
        throw Refusal{403, "FORBIDDEN", "the caller cannot be known", ""};
    // Named from the appliance's user records, which every rule reads, not
    // from the machine's accounts: under a private system root they differ.
    Caller caller;
    // Cleared first so that a code left by earlier work is not taken for this lookup's cause
    // below.
    zelkClearError();
    if (zelkUserNameOf(peer->uid, &caller.user) == 0)
        return caller;
    if (zelkLastError() == ERR_NO_SUCH_USER)
        throw Refusal{403, "ERR_NO_SUCH_USER", zelkLastErrorDetail(), ""};
    // Any other cause means the lookup itself failed, which says nothing about the caller's
    // rights, hence 500 and not 403.
    throw Refusal{500, "FAILED", "cannot look up user id " + std::to_string(peer->uid) + ": " + zelkLastErrorLine(), ""};
}

std::string actorFor(const Caller &caller, const std::optional<std::string> &actor)
{
    // The rule is asked even when no actor is named; it then gets null as the second name.
    if (!Conf::mayActFor(caller.user.c_str(), actor ? actor->c_str() : nullptr))
        throw Refusal{403, "FORBIDDEN",
                      "only administrators may act for another user, and \"" + caller.user + "\" is not one",
                      "actor"};
    return actor ? *actor : caller.user;
}

void requireAllowed(bool allowed, const Caller &caller, const std::string &what)
{
    if (!allowed)
        throw Refusal{403, "FORBIDDEN", "only administrators may " + what + ", and \"" + caller.user +
                                            "\" is not one",
                      ""};
}

namespace {

/*
 * Parses a request's body, refusing what the JSON library would take without
 * a word: a key given twice in one object (the library keeps the last, so
 * "dry_run":true,"dry_run":false would act for real) and a number beyond a
 * double (the library throws a range error, not a parse error). A refusal
 * names the field it was reading and where it broke, never the parser's own
 * words or what was read there: that may be a password.
 */
class BodyParser {
public:
    Json parse(const std::string &body)
    {
        // A Refusal thrown inside the callback matches neither handler and leaves parse as it is,
        // so a repeated key keeps its own message.
        try {
            return Json::parse(body, [this](int depth, nlohmann::json::parse_event_t event, Json &parsed) {
                return see(depth, event, parsed);
            });
        } catch (const Json::parse_error &error) {
            throw Refusal{400, "BAD_JSON", "the body is not JSON: it is malformed at byte " + std::to_string(error.byte),
                          field_};
        } catch (const Json::out_of_range &) {
            throw Refusal{400, "BAD_JSON", "a number is beyond what the service can hold", field_};
        }
    }

private:
    // Follows the parser with one key set for each open object, so the same key may appear in two
    // different objects but not twice in one. In {"a":{"b":1,"b":2}} the sets are {a} and {b} when
    // the second b arrives; its insert fails, and as its depth is 2 the refusal names the
    // top-level field "a".
    bool see(int depth, nlohmann::json::parse_event_t event, const Json &parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            keys_.emplace_back();
        } else if (event == Event::object_end) {
            keys_.pop_back();
        } else if (event == Event::key) {
            const std::string &key = parsed.get_ref<const std::string &>();
            if (depth == 1)
                field_ = key;
            if (!keys_.back().insert(key).second)
                throw Refusal{400, "BAD_JSON", "the field is given twice", depth == 1 ? key : field_};
        }
        // True keeps the parsed value; false would make the library drop it.
        return true;
    }

    std::vector<std::set<std::string>> keys_;   /* the keys of each object open, outermost first */
    std::string field_;                         /* the top-level field being read */
};

} // namespace

Fields::Fields(const std::string &body)
{
    // object_ stays the empty object, so a route that needs a field answers MISSING_FIELD, not
    // BAD_JSON.
    if (body.empty())
        return;
    object_ = BodyParser().parse(body);
    if (!object_.is_object())
        throw Refusal{400, "BAD_JSON", "the body must be a JSON object", ""};
}

Fields Fields::ofQuery(const std::multimap<std::string, std::string> &params)
{
    Fields fields;
    for (const auto &[name, value] : params) {
        // The multimap keeps repeats, as in "a=1&a=2"; without this test the assignment below
        // would silently keep the last one.
        if (fields.object_.contains(name))
            throw Refusal{400, "BAD_FIELD", "the field is given twice", name};
        fields.object_[name] = value;
    }
    return fields;
}

const Json *Fields::take(const std::string &name)
{
    // Noted before the search, so a field given as null reads as absent yet still passes
    // refuseOthers. The pointer returned points into object_ and is good only while this object
    // lives unchanged.
    taken_.insert(name);
    auto found = object_.find(name);
    if (found == object_.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::optional<std::string> Fields::text(const std::string &name)
{
    const Json *value = take(name);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_string())
        throw Refusal{400, "BAD_FIELD", "the field must be a text", name};
    std::string text = value->get<std::string>();
    if (text.find('\0') != std::string::npos)
        throw Refusal{400, "BAD_FIELD", "the field holds a NUL character", name};
    return text;
}

std::string Fields::requiredText(const std::string &name)
{
    std::optional<std::string> value = text(name);
    if (!value)
        throw Refusal{400, "MISSING_FIELD", "the field is required", name};
    return *value;
}

std::optional<bool> Fields::flag(const std::string &name)
{
    const Json *value = take(name);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_boolean())
        throw Refusal{400, "BAD_FIELD", "the field must be true or false", name};
    return value->get<bool>();
}

std::optional<double> Fields::number(const std::string &name, double least, double most)
{
    const Json *value = take(name);
    if (value == nullptr)
        return std::nullopt;
    // The type is tested first because get<double> throws on a text. Both bounds are themselves
    // allowed.
    if (!value->is_number() || value->get<double>() < least || value->get<double>() > most)
        throw Refusal{400, "BAD_FIELD",
                      "the field must be a number from " + std::to_string(static_cast<long>(least)) + " to " +
                          std::to_string(static_cast<long>(most)),
                      name};
    return value->get<double>();
}

void Fields::refuseOthers() const
{
    for (const auto &item : object_.items())
        if (taken_.count(item.key()) == 0)
            throw Refusal{400, "UNKNOWN_FIELD", "unknown field", item.key()};
}

bool refusedHead(const httplib::Request &req, httplib::Response &res)
{
    // Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be refused.
    for (unsigned char c : req.path) {
        if (c < 0x20 || c == 0x7f) {
            answerRefusal(res, {404, "NOT_FOUND", "no such page: the path holds a control character", ""});
            res.set_header("Connection", "close");
            BoundedHttpServer::endConnectionAfterAnswer();
            return true;
        }
    }
    for (const char *name : {"Host", "Content-Length", "Cookie"}) {
        if (req.get_header_value_count(name) > 1) {
            answerRefusal(res, {400, "BAD_REQUEST", std::string("the header ") + name + " is given twice", ""});
            // Which length the body has is unknown: nothing more is read.
            res.set_header("Connection", "close");
            BoundedHttpServer::endConnectionAfterAnswer();
            return true;
        }
    }
    return false;
}

void endConnectionIfBodyUnread(const httplib::Request &req, httplib::Response &res)
{
    const std::string length = req.get_header_value("Content-Length");
    // Only an absent length or exactly "0" counts as no body. A body sent with Transfer-Encoding
    // may carry no length, so that header is tested on its own.
    if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) {
        res.set_header("Connection", "close");
        BoundedHttpServer::endConnectionAfterAnswer();
    }
}

std::string jsonText(const Json &value)
{
    // The library's default handler throws on bytes that are not UTF-8, which would lose the whole
    // answer; replace does not. The -1 keeps the text on one line.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer(httplib::Response &res, int status, const Json &body)
{
    answerJsonText(res, status, jsonText(body));
}

void answerJsonText(httplib::Response &res, int status, std::string text)
{
    res.status = status;
    text += '\n';
    res.set_content(std::move(text), "application/json");
}

void answerRefusal(httplib::Response &res, const Refusal &refusal)
{
    Json body = Json::object();
    body["error"] = refusal.code;
    body["reason"] = refusal.reason;
    // The key is left out, not sent empty, when the refusal concerns no single field.
    if (!refusal.field.empty())
        body["field"] = refusal.field;
    answer(res, refusal.status, body);
}

} // namespace zelk::service
