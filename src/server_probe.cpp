// Whether a mount's server answers: a TCP connection with a deadline to the
// port of its kind, or for an image the image file asked by the bounded
// prober, so that the watch can tell a server that is back from one still away.
#include "server_probe.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "log.h"
#include "mount_health.h"
#include "section_keys.h"
#include "text_buffer.h"
#include "unique_fd.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "server_probe";

namespace zelk::detail {
namespace {

std::atomic<int> g_portForTesting{0};

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct AddrInfoFree {
    void operator()(struct addrinfo *list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<struct addrinfo, AddrInfoFree>;

enum class Connect { Answered, Refused, Silent };

/* One address: a non-blocking connect, then a wait for it to settle. */
Connect connectTo(const struct addrinfo &address, Clock::time_point deadline, int *error)
{
    UniqueFd socketFd(socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socketFd.valid()) {
        *error = errno;
        return Connect::Refused;
    }
    if (connect(socketFd.get(), address.ai_addr, address.ai_addrlen) == 0)
        return Connect::Answered;
    if (errno != EINPROGRESS) {
        *error = errno;
        return Connect::Refused;
    }
    for (;;) {
        struct pollfd ready = {socketFd.get(), POLLOUT, 0};
        int polled = poll(&ready, 1, msLeft(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return Connect::Silent;
        break;
    }
    int settled = 0;
    socklen_t length = sizeof(settled);
    if (getsockopt(socketFd.get(), SOL_SOCKET, SO_ERROR, &settled, &length) != 0)
        settled = errno;
    if (settled == 0)
        return Connect::Answered;
    *error = settled;
    return Connect::Refused;
}

std::string portOf(const std::string &host, int port)
{
    return host + " port " + std::to_string(port);
}

} // namespace

void setServerPortForTesting(int port)
{
    g_portForTesting.store(port);
}

bool connectsWithin(const std::string &host, int port, int deadlineMs, std::string *why)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    if (int testPort = g_portForTesting.load(); testPort != 0)
        port = testPort;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0) {
        *why = host + " cannot be looked up: " + (failed == EAI_SYSTEM ? errnoDetail(errno) : gai_strerror(failed));
        return false;
    }
    AddrList addresses(found);
    int lastError = 0;
    for (const struct addrinfo *address = addresses.get(); address != nullptr; address = address->ai_next) {
        if (msLeft(deadline) == 0)
            break;
        switch (connectTo(*address, deadline, &lastError)) {
        case Connect::Answered:
            why->clear();
            return true;
        case Connect::Silent:
            *why = "no answer from " + portOf(host, port) + " within " + std::to_string(deadlineMs) + " ms";
            return false;
        case Connect::Refused:
            break;
        }
    }
    *why = lastError != 0 ? portOf(host, port) + ": " + errnoDetail(lastError)
                          : "no answer from " + portOf(host, port) + " within " + std::to_string(deadlineMs) + " ms";
    return false;
}

} // namespace zelk::detail

namespace {

/* The host the stored source names, split as its record splits it; "" with the
 * record's code and reason set when the record does not take the source. */
std::string serverHost(const Section &section, _mount_type_ type)
{
    char host[zelk::detail::kTextBufferSize] = {};
    if (type == MNT_TYPE_NFS) {
        NFSRecord record;
        if (record.Record::init(&section) != 0)
            return "";
        if (record.getIp(host, sizeof(host)) != 0) {
            zelk::detail::setErrorDetail(record.getSourceFault());
            return "";
        }
        return host;
    }
    CIFSRecord record;
    char share[zelk::detail::kTextBufferSize] = {};
    if (record.Record::init(&section) != 0 || record.getIpShare(host, sizeof(host), share, sizeof(share)) != 0)
        return "";
    return host;
}

/* An image answers when its file can be asked, by the prober that a dead mount it lies on cannot hang. */
int probeImage(const char *image, int deadlineMs, bool *answered, std::string *why)
{
    zelk::detail::ProbeAnswer answer;
    if (zelk::detail::probeFolder(image, deadlineMs, &answer) != 0)
        return -1;
    *answered = answer.answered && answer.error == 0;
    if (!answer.answered)
        *why = "the image file did not answer within " + std::to_string(deadlineMs) + " ms";
    else if (answer.error != 0)
        *why = "the image file cannot be asked: " + zelk::detail::errnoDetail(answer.error);
    return 0;
}

} // namespace

int Section::probeServer(int deadlineMs, bool *answered, std::string *why) const
{
    std::string said;
    std::string &told = why != nullptr ? *why : said;
    told.clear();
    const char *source = getAttr(zelk::detail::key::kSource);
    const _mount_type_ type = getType();
    if (answered == nullptr || deadlineMs < ZELK_HEALTH_DEADLINE_MIN_MS || deadlineMs > ZELK_HEALTH_DEADLINE_MAX_MS ||
        source == nullptr || *source == '\0' || type == MNT_TYPE_UNKNOWN) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    *answered = false;
    try {
        if (type == MNT_TYPE_ISO)
            return probeImage(source, deadlineMs, answered, &told);
        const std::string host = serverHost(*this, type);
        if (host.empty())
            return -1;
        const int port = type == MNT_TYPE_NFS ? zelk::detail::kNfsPort : zelk::detail::kCifsPort;
        *answered = zelk::detail::connectsWithin(host, port, deadlineMs, &told);
        return 0;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}
