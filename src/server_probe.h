/*
 * server_probe.h - whether a mount's server answers: a TCP connection to the
 * port its kind's server listens on, made without blocking and given up at a
 * deadline, behind Section::probeServer.
 */
#ifndef ZELK_SRC_SERVER_PROBE_H
#define ZELK_SRC_SERVER_PROBE_H

#include <string>

namespace zelk::detail {

/* The ports the kinds' servers listen on. */
constexpr int kNfsPort = 2049;
constexpr int kCifsPort = 445;

/* Whether host (a name, or an address without brackets) takes a TCP
 * connection on port within deadlineMs milliseconds, every address it has
 * tried in turn; the connection is closed at once. True, or false with *why
 * saying what did not answer ("no answer from HOST port N within M ms",
 * "HOST port N: connection refused", "HOST cannot be looked up: ..."). */
bool connectsWithin(const std::string &host, int port, int deadlineMs, std::string *why);

/*
 * Test hook: the unit tier cannot listen on the servers' ports, so it points
 * every probe at a port of its own listener (0: the kinds' own ports again).
 * An internal name: the shared library does not export it, only the static
 * archive that the unit tier links has it.
 */
void setServerPortForTesting(int port);

} // namespace zelk::detail

#endif /* ZELK_SRC_SERVER_PROBE_H */
