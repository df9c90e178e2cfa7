/*
 * Host look-ups through the system's resolver.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "common/platform_error.h"
#include "zelknetsdk.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "netsdk";

struct AddressListFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// Fills record with the family and the printed address; false for a family other than IPv4 and
// IPv6, which lookUp then passes over.
bool addressText(const addrinfo &entry, ZELK_NET_ADDR &record)
{
    memset(&record, 0, sizeof(record));
    record.iFamily = entry.ai_family;
    if (entry.ai_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(entry.ai_addr);
        return inet_ntop(AF_INET, &ipv4->sin_addr, record.szAddr, sizeof(record.szAddr)) != nullptr;
    }
    if (entry.ai_family == AF_INET6) {
        const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(entry.ai_addr);
        return inet_ntop(AF_INET6, &ipv6->sin6_addr, record.szAddr, sizeof(record.szAddr)) != nullptr;
    }
    return false;
}

// Compares family and text with the records kept so far, so that an address the resolver returns
// twice is stored once and max counts distinct addresses.
bool alreadyListed(const ZELK_NET_ADDR *records, int count, const ZELK_NET_ADDR &record)
{
    for (int i = 0; i < count; ++i)
        if (records[i].iFamily == record.iFamily && strcmp(records[i].szAddr, record.szAddr) == 0)
            return true;
    return false;
}

// Keeps a temporary resolver failure (EAI_AGAIN), which may pass on a retry, apart from a name
// that does not resolve; EAI_NONAME and the other codes fall to the default.
unsigned int codeOf(int lookupError)
{
    switch (lookupError) {
    case EAI_AGAIN:
        return MOXI_ERR_TIMEOUT;
    case EAI_MEMORY:
        return MOXI_ERR_NO_MEMORY;
    case EAI_SYSTEM:
        return MOXI_ERR_IO;
    default:
        return MOXI_ERR_NOT_FOUND;
    }
}

int lookUp(const char *host, ZELK_NET_ADDR *records, int max)
{
    if (host == nullptr || *host == '\0' || records == nullptr || max < 1) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asks for IPv4 and IPv6 addresses in one call.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
    addrinfo *list = nullptr;
    int error = getaddrinfo(host, nullptr, &hints, &list);
    if (error != 0) {
        // getaddrinfo reports through its return value, not errno, hence the translation by
        // codeOf.
        ZELK_PLATFORM_ERR(codeOf(error));
        return -1;
    }
    // Takes the list over only after success, so freeaddrinfo runs once on each path below.
    std::unique_ptr<addrinfo, AddressListFree> owner(list);
    int count = 0;
    // Keeps the resolver's order, in which preferred addresses come first, so a small max drops
    // the least preferred ones.
    for (const addrinfo *entry = list; entry != nullptr && count < max; entry = entry->ai_next) {
        ZELK_NET_ADDR record;
        if (addressText(*entry, record) && !alreadyListed(records, count, record))
            records[count++] = record;
    }
    // A successful look-up without a usable address returns 0 with the error state set, while a
    // failed look-up returns -1.
    if (count == 0)
        ZELK_PLATFORM_ERR(MOXI_ERR_NOT_FOUND);
    return count;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKNetLookupIP(const char *host, ZELK_NET_ADDR *records, int max)
{
    return zelk::detail::lookUp(host, records, max);
}

} // extern "C"
