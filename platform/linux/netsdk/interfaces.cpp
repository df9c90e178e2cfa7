/*
 * The machine's interfaces and host name, read from the running system (no
 * system root applies to them).
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/platform_error.h"
#include "zelknetsdk.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "netsdk";

/* Every address of every interface that is up, loopback included. */
constexpr int kSelectorAllUp = 2;

// A list from getifaddrs must go back through freeifaddrs, not delete; as the deleter of a
// unique_ptr this covers every way out of interfaceInfo.
struct InterfaceListFree {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

// Copies the name with its terminator, or nothing when it does not fit: with a size of 16, 15
// characters pass and 16 are refused, so a name is never cut short.
bool copyName(const char *name, char *out, size_t size)
{
    size_t length = strlen(name);
    if (length >= size)
        return false;
    memcpy(out, name, length + 1);
    return true;
}

/* Fills record from one address; false for an address of another family. */
bool fillRecord(const ifaddrs &entry, MOXI_NET_INTERFACE &record)
{
    // Clearing first leaves the address field of the other family an empty text and keeps stale
    // stack bytes out of the caller's array.
    memset(&record, 0, sizeof(record));
    if (!copyName(entry.ifa_name, record.szName, sizeof(record.szName)))
        return false;
    const sockaddr *address = entry.ifa_addr;
    if (address->sa_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address);
        return inet_ntop(AF_INET, &ipv4->sin_addr, record.szIPv4, sizeof(record.szIPv4)) != nullptr;
    }
    if (address->sa_family == AF_INET6) {
        const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(address);
        return inet_ntop(AF_INET6, &ipv6->sin6_addr, record.szIPv6, sizeof(record.szIPv6)) != nullptr;
    }
    return false;
}

// One record stands for one address, not one interface: an interface with one IPv4 and two IPv6
// addresses takes three records with the same szName. A full array ends the walk, so a result
// equal to max can mean that there are more.
int interfaceInfo(MOXI_NET_INTERFACE *records, int max, int selector)
{
    if (records == nullptr || max < 1 || selector != kSelectorAllUp) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        ZELK_PLATFORM_ERR(MOXI_ERR_IO);
        return -1;
    }
    std::unique_ptr<ifaddrs, InterfaceListFree> owner(list);
    int filled = 0;
    for (const ifaddrs *entry = list; entry != nullptr && filled < max; entry = entry->ifa_next) {
        // getifaddrs lists an interface without an address with a null ifa_addr, which fillRecord
        // would dereference.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        // Filled outside the array, so that an entry fillRecord refuses, such as a link-layer
        // address, uses up no slot.
        MOXI_NET_INTERFACE record;
        if (fillRecord(*entry, record))
            records[filled++] = record;
    }
    // Finding nothing sets the error state but returns 0; -1 is kept for bad parameters and a
    // failed getifaddrs.
    if (filled == 0)
        ZELK_PLATFORM_ERR(MOXI_ERR_NOT_FOUND);
    return filled;
}

int hostname(char *buffer)
{
    if (buffer == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    // gethostname need not terminate a name it had to cut, so the last zero byte is held back from
    // the size it is given.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        ZELK_PLATFORM_ERR(MOXI_ERR_IO);
        return -1;
    }
    // No size is passed in, so the caller's buffer must have 64 bytes: up to 63 characters and the
    // terminator.
    if (!copyName(name, buffer, 64)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return -1;
    }
    return 0;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int MOXINetGetInterfaceInfo(MOXI_NET_INTERFACE *records, int max, int selector)
{
    return zelk::detail::interfaceInfo(records, max, selector);
}

int ZELKLnxGetHostname(char *buffer)
{
    return zelk::detail::hostname(buffer);
}

} // extern "C"
