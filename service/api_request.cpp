#include "api_request.h"

#include <utility>

#include "peer_credentials.h"
#include "unix_http_server.h"
#include "zelkmount.h"

namespace zelk::service {

namespace {
thread_local std::string t_sessionCaller;
}

void setSessionCaller(const std::string &user)
{
    t_sessionCaller = user;
}

Caller callerOfConnection()
{
    const PeerCredentials *peer = UnixHttpServer::currentPeer();
    if (peer == nullptr && !t_sessionCaller.empty())
        return Caller{t_sessionCaller};
    if (peer == nullptr)
        throw Refusal{403, "FORBIDDEN", "the caller cannot be known", ""};
    Caller caller;
    caller.user = userNameOf(peer->uid);
    if (caller.user.empty())
        throw Refusal{403, "ERR_NO_SUCH_USER", "user id " + std::to_string(peer->uid) + " has no user name", ""};
    return caller;
}

std::string actorFor(const Caller &caller, const std::optional<std::string> &actor)
{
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

Fields::Fields(const std::string &body)
{
    if (body.empty())
        return;
    try {
        object_ = Json::parse(body);
    } catch (const Json::parse_error &error) {
        // Where it broke, but not what was read there: that may be a password.
        std::string what = error.what();
        what = what.substr(0, what.find("; last read"));
        throw Refusal{400, "BAD_JSON", "the body is not JSON: " + what, ""};
    }
    if (!object_.is_object())
        throw Refusal{400, "BAD_JSON", "the body must be a JSON object", ""};
}

Fields Fields::ofQuery(const std::multimap<std::string, std::string> &params)
{
    Fields fields;
    for (const auto &[name, value] : params) {
        if (fields.object_.contains(name))
            throw Refusal{400, "BAD_FIELD", "the field is given twice", name};
        fields.object_[name] = value;
    }
    return fields;
}

const Json *Fields::take(const std::string &name)
{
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

std::string jsonText(const Json &value)
{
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
    if (!refusal.field.empty())
        body["field"] = refusal.field;
    answer(res, refusal.status, body);
}

} // namespace zelk::service
