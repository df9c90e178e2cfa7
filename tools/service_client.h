/*
 * service_client.h - the command as a client of zelkmountd.
 *
 * A user who is not root cannot run the mount programs, so the command asks
 * the service instead (root may ask it too, with --service). The service is
 * the library's caller then: it decides every rule, and the command only
 * sends the request and writes the answer as the direct path writes its own.
 * The answer's status becomes the command's exit status (serviceExitCode).
 */
#ifndef ZELK_TOOLS_SERVICE_CLIENT_H
#define ZELK_TOOLS_SERVICE_CLIENT_H

#include <nlohmann/json.hpp>

#include <string>

#include "config_session.h"

namespace zelk::cli {

using ServiceJson = nlohmann::ordered_json;

/* Whether this run goes through the service: run by a user who is not root,
 * or with --service. */
bool usesService(const GlobalOptions &global);

/* One answer of the service: its HTTP status and its JSON body. */
struct ServiceAnswer {
    int status = 0;
    ServiceJson body;
};

/*
 * One request to the service on Conf::socketPath(), over a connection of
 * its own. False after the message when there is no answer (no socket, no
 * service behind it, no answer in time, a body that is not JSON); the exit
 * status is then kExitFailure. A request that may run long by design (a
 * pass that retries for a time) gives that time as longerBySeconds: the
 * answer is awaited so much longer.
 */
bool askService(const std::string &method, const std::string &path, const ServiceJson *body, ServiceAnswer *answer,
                double longerBySeconds = 0);

/* "?name=value&..." with the values percent-encoded. */
std::string queryOf(const std::vector<std::pair<std::string, std::string>> &params);
/* A path segment, percent-encoded. */
std::string pathSegment(const std::string &text);

/*
 * The exit status for an answer that is not a success, as the command's
 * exit codes read: 503 the configuration is busy (5); 403, 404 and 409 a
 * rule of the library refused (3); 400 a value refused (3) when it names a
 * field, else the request was malformed (2); 500 a mount or unmount failed
 * (4) when it names the mount point, else another failure (1).
 */
int serviceExitCode(const ServiceAnswer &answer);

/* Writes a refusal: "zelkmount COMMAND: [input: ]reason (CODE)", input the
 * option or argument the answer's field stands for (sourceInput for the
 * field "source" when given: the command names the value it sent, as
 * directly); returns serviceExitCode. */
int reportServiceRefusal(const ServiceAnswer &answer, const std::string &sourceInput = "");

/* Refuses what the service does not serve (the dry run of a privilege
 * change): says so, kExitUsage. */
int refuseThroughService(const std::string &what);

/* A field of a JSON object, or null when absent (or not an object): an
 * answer of any shape is read without fault. */
const ServiceJson &fieldOf(const ServiceJson &object, const char *key);
/* The items of a field that is an array, or none. */
const ServiceJson &itemsOf(const ServiceJson &object, const char *key);

/* A text field of a JSON object, or "" when absent or not a text. */
std::string textField(const ServiceJson &object, const char *key);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_SERVICE_CLIENT_H */
