/*
 * Carries the command's requests to the service as HTTP with JSON bodies over a Unix socket, and
 * turns the answers into messages and exit codes. usesService() chooses between this path and
 * acting directly. pathSegment() and queryOf() escape the values that go into a request path, and
 * askService() sends it. After a true result, the field readers pick values out of the body, and
 * reportServiceRefusal() tells a refusal. The readers return empty values for a body of another
 * shape rather than throwing.
 */
#include "service_client.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <map>

#include "exit_codes.h"
#include "refusal_texts.h"
#include "report.h"

namespace zelk::cli {
namespace {

/* A mount, an unmount or a health check may take the service a while (its
 * programs have deadlines of their own); an answer later than this is none. */
constexpr time_t kAnswerWaitSeconds = 900;
// Also bounds each wait while sending the request.
constexpr time_t kConnectWaitSeconds = 5;

/* What the command says when it cannot reach the service. */
void reportNoService(const std::string &socketPath)
{
    struct stat status {};
    if (stat(socketPath.c_str(), &status) != 0 && errno == ENOENT) {
        reportError("the service zelkmountd is not running (no socket at " + socketPath +
                    "); start it (\"systemctl start zelkmountd\"), or run the command as root");
        return;
    }
    if (!S_ISSOCK(status.st_mode)) {
        reportError("the service zelkmountd cannot be reached: " + socketPath + " is not a socket");
        return;
    }
    // The socket file exists but the connection failed, as happens when a service ended without
    // removing it.
    reportError("the service zelkmountd is not running (nothing answers on " + socketPath +
                "); start it (\"systemctl start zelkmountd\"), or run the command as root");
}

/* The command's name for a field of the API: the option or argument it came from. */
std::string inputOf(const std::string &field)
{
    static const std::map<std::string, std::string> kInputs = {
        {"mount_point", "mount point"}, {"source", "source"},           {"actor", "--actor"},
        {"options", "--options"},       {"nfs_version", "--nfs-version"}, {"protocol", "--protocol"},
        {"account", "--account"},       {"charset", "--charset"},       {"password", "the password"},
        {"user", "USER"},               {"timeout", "--timeout"},       {"volume", "VOLUME"},
    };
    auto found = kInputs.find(field);
    return found != kInputs.end() ? found->second : "";
}

} // namespace

/* Whether ZELKMOUNT_ROOT names a private system root of the caller's own: its
 * mount programs are ones the caller may run itself, as in a trial root or a
 * test, so there is nothing the service could do for them. */
bool ownsPrivateRoot()
{
    // An unset or empty variable, a path that cannot be read, a file, or a directory of another
    // user all count as no private root.
    const char *root = getenv("ZELKMOUNT_ROOT");
    struct stat status {};
    return root != nullptr && *root != '\0' && stat(root, &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid();
}

bool usesService(const GlobalOptions &global)
{
    // --service wins over everything, even for root or in a private root. Without it, only a user
    // who is not root and has no private root goes to the service.
    return global.viaService || (geteuid() != 0 && !ownsPrivateRoot());
}

bool askService(const std::string &method, const std::string &path, const ServiceJson *body, ServiceAnswer *answer,
                double longerBySeconds)
{
    const std::string socketPath = Conf::socketPath();
    httplib::Client client(socketPath);
    client.set_address_family(AF_UNIX);
    client.set_connection_timeout(kConnectWaitSeconds);
    // The cast drops the fraction and the added second makes up for it: 2.5 more seconds give 900
    // + 2 + 1 = 903. A negative value counts as 0.
    client.set_read_timeout(kAnswerWaitSeconds + static_cast<time_t>(std::max(0.0, longerBySeconds)) + 1);
    client.set_write_timeout(kConnectWaitSeconds);
    client.set_keep_alive(false);
    // Paths need not be UTF-8; such bytes go as U+FFFD rather than failing the request.
    std::string text = body ? body->dump(-1, ' ', false, ServiceJson::error_handler_t::replace) : "";
    // Any method other than "GET" and "PUT" is sent as POST, and a GET leaves the body out.
    httplib::Result result = method == "GET"   ? client.Get(path.c_str())
                             : method == "PUT" ? client.Put(path.c_str(), text, "application/json")
                                               : client.Post(path.c_str(), text, "application/json");
    explicit_bzero(text.data(), text.size());   // it may hold a password
    if (!result) {
        // Only a failed connection means that the service is absent. After other errors, such as a
        // read timeout, it may have received the request and may still carry it out.
        if (result.error() == httplib::Error::Connection || result.error() == httplib::Error::ConnectionTimeout)
            reportNoService(socketPath);
        else
            reportError("no answer from the service zelkmountd on " + socketPath + ": " +
                        httplib::to_string(result.error()));
        return false;
    }
    answer->status = result->status;
    // Without exceptions, a parse error yields a discarded value, which is tested next. An empty
    // body ends there too, so a success status alone is not enough for true.
    answer->body = ServiceJson::parse(result->body, nullptr, /*allow_exceptions=*/false);
    if (answer->body.is_discarded()) {
        reportError("the service zelkmountd answered " + std::to_string(result->status) + " with a body that is not JSON");
        return false;
    }
    return true;
}

std::string pathSegment(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type matters: a negative char would be invalid for isalnum() and would give a
    // wrong index into kHex. Byte 0xC3 becomes "%C3", from 12 and 3. A slash is escaped as well,
    // so "/share/x" stays one segment, "%2Fshare%2Fx".
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[c >> 4]);
            encoded.push_back(kHex[c & 15]);
        }
    }
    return encoded;
}

std::string queryOf(const std::vector<std::pair<std::string, std::string>> &params)
{
    std::string query;
    // Names go in unescaped, so they must be plain words. The pairs a="x y" and b="1" give
    // "?a=x%20y&b=1"; no pairs give "", which can be appended to a path as it is.
    for (const auto &[name, value] : params)
        query += (query.empty() ? "?" : "&") + name + "=" + pathSegment(value);
    return query;
}

std::string textField(const ServiceJson &object, const char *key)
{
    if (!object.is_object())
        return "";
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

const ServiceJson &fieldOf(const ServiceJson &object, const char *key)
{
    // The result is a reference, either into object or to this static null, so object must outlive
    // its use and must not be a temporary.
    static const ServiceJson kNull;
    if (!object.is_object())
        return kNull;
    auto found = object.find(key);
    return found != object.end() ? *found : kNull;
}

const ServiceJson &itemsOf(const ServiceJson &object, const char *key)
{
    static const ServiceJson kNone = ServiceJson::array();
    const ServiceJson &items = fieldOf(object, key);
    // Falling back to a static empty array lets a caller loop over the result without checking it.
    // The lifetime rule of fieldOf() holds here too.
    return items.is_array() ? items : kNone;
}

int serviceExitCode(const ServiceAnswer &answer)
{
    // A named field changes the meaning of two statuses: 400 is a refused value (3) instead of a
    // malformed request (2), and 500 is a failed mount (4) instead of a general failure (1).
    const bool namesField = !textField(answer.body, "field").empty();
    switch (answer.status) {
    case 503:
        return kExitBusy;
    case 403:
    case 404:
    case 409:
    case 413:
        return kExitRefused;
    case 400:
        return namesField ? kExitRefused : kExitUsage;
    case 500:
        return namesField ? kExitMountFailed : kExitFailure;
    default:
        return answer.status >= 200 && answer.status < 300 ? kExitOk : kExitFailure;
    }
}

int reportServiceRefusal(const ServiceAnswer &answer, const std::string &sourceInput)
{
    std::string reason = textField(answer.body, "reason");
    if (reason.empty())
        reason = "the service answered " + std::to_string(answer.status);
    const std::string code = textField(answer.body, "error");
    const std::string field = textField(answer.body, "field");
    // A caller's sourceInput replaces the plain word "source". A field that inputOf() does not
    // know gives "", which drops the "input: " part of the message, yet serviceExitCode() still
    // counts it as named.
    const std::string input = field == "source" && !sourceInput.empty() ? sourceInput : inputOf(field);
    reportOwnRefusal(input, reason, code);
    return serviceExitCode(answer);
}

int refuseThroughService(const std::string &what)
{
    reportError(what + " is not served by the service zelkmountd; run the command as root, without --service");
    return kExitUsage;
}

} // namespace zelk::cli
