// The self-address rule: whether a remote source's host names the appliance
// itself, however it is written (a name, any IPv4 writing, IPv6 with or
// without brackets or zone, an IPv4-mapped address), and the numeric address
// reader it compares with.
#include "self_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <new>
#include <string>

#include "log.h"
#include "zelkcore.h"
#include "zelknetsdk.h"
#include "zelksdk.h"

static constexpr const char kLogName[] = "self_address";

namespace zelk::detail {
namespace {

/* Interface entries the self-address rule compares. */
constexpr int kInterfaceMax = 32;
/* Addresses one name look-up may give. */
constexpr int kLookupMax = 20;
/* The platform's host name and its ".local" form. */
constexpr int kHostnameSize = 64;

struct AddressListFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

/* ---- the self-address rule ---- */

int refuseAsLocal(const RemoteKind &kind)
{
    ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_SOURCE_IS_LOCAL);
    return -1;
}

bool sameAddress(const HostAddress &a, const HostAddress &b)
{
    size_t length = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && memcmp(a.bytes, b.bytes, length) == 0;
}

HostAddress fromIPv4(const in_addr &address)
{
    HostAddress out{AF_INET, {}};
    memcpy(out.bytes, &address, 4);
    return out;
}

/* An IPv4-mapped IPv6 address reaches the IPv4 address it carries. */
HostAddress fromIPv6(const in6_addr &address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        HostAddress out{AF_INET, {}};
        memcpy(out.bytes, address.s6_addr + 12, 4);
        return out;
    }
    HostAddress out{AF_INET6, {}};
    memcpy(out.bytes, address.s6_addr, 16);
    return out;
}

/* An interface's address text, which may carry a zone ("fe80::1%eth0"). */
std::optional<HostAddress> interfaceAddress(const char *text, int family)
{
    if (*text == '\0')
        return std::nullopt;
    std::string bare(text);
    bare = bare.substr(0, bare.find('%'));
    if (family == AF_INET) {
        in_addr address;
        if (inet_pton(AF_INET, bare.c_str(), &address) != 1)
            return std::nullopt;
        return fromIPv4(address);
    }
    in6_addr address;
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1)
        return std::nullopt;
    return fromIPv6(address);
}

/* "[fe80::1]" is judged as fe80::1. */
std::string withoutBrackets(const char *host)
{
    size_t length = strlen(host);
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']')
        return std::string(host + 1, length - 2);
    return host;
}

bool endsWithIgnoringCase(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    return text.size() > length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

/* The names that always mean the appliance: its host name and the loopback
 * names, in any case, with or without the root's trailing dot. */
bool namesAppliance(std::string name, const char *hostname, const char *localName)
{
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    const char *text = name.c_str();
    return strcasecmp(text, "localhost") == 0 || strcasecmp(text, hostname) == 0 ||
           strcasecmp(text, localName) == 0 || strcasecmp(text, "localhost.localdomain") == 0 ||
           endsWithIgnoringCase(name, ".localhost");
}

/* The appliance's interfaces, read once per check and only when needed. */
class InterfaceList {
public:
    /* Count of entries, or -1 (logged) when none are reported. */
    int load(const RemoteKind &kind)
    {
        if (count_ > 0)
            return count_;
        count_ = MOXINetGetInterfaceInfo(records_, kInterfaceMax, 2);
        if (count_ <= 0) {
            REMOTE_LOG(kind, "No net interface found." ZELK_ERR_FMT, ZELK_ERR_ARGS);
            return -1;
        }
        return count_;
    }
    const MOXI_NET_INTERFACE *records() const { return records_; }
    int count() const { return count_; }

private:
    MOXI_NET_INTERFACE records_[kInterfaceMax] = {};
    int count_ = 0;
};

/* 0 for another machine's address, -1 with the code set otherwise. */
int judgeAddress(const RemoteKind &kind, const HostAddress &address, InterfaceList &interfaces)
{
    if (isLoopbackOrUnspecified(address))
        return refuseAsLocal(kind);
    if (interfaces.load(kind) < 0)
        return -1;
    if (isInterfaceAddress(address, interfaces.records(), interfaces.count()))
        return refuseAsLocal(kind);
    return 0;
}

/* A name that resolves to the appliance is the appliance; one that does not
 * resolve (or whose look-up fails) is left to the server's side. */
int judgeLookedUpName(const RemoteKind &kind, const std::string &name, InterfaceList &interfaces)
{
    ZELK_NET_ADDR found[kLookupMax];
    memset(found, 0, sizeof(found));
    int count = ZELKNetLookupIP(name.c_str(), found, kLookupMax);
    for (int i = 0; i < count && i < kLookupMax; ++i) {
        std::optional<HostAddress> address = numericAddress(found[i].szAddr);
        if (!address)
            continue;
        if (int judged = judgeAddress(kind, *address, interfaces); judged != 0)
            return judged;
    }
    return 0;
}

/* Four dotted numbers: the loopback network and the interfaces' own texts. */
int checkDottedIPv4(const RemoteKind &kind, const char *host, const int parts[4])
{
    if (parts[0] == 127)
        return refuseAsLocal(kind);
    std::optional<HostAddress> address = numericAddress(host);
    if (address && isLoopbackOrUnspecified(*address))
        return refuseAsLocal(kind);
    InterfaceList interfaces;
    if (interfaces.load(kind) < 0)
        return -1;
    for (int i = 0; i < interfaces.count(); ++i)
        if (strcmp(host, interfaces.records()[i].szIPv4) == 0)
            return refuseAsLocal(kind);
    if (address && isInterfaceAddress(*address, interfaces.records(), interfaces.count()))
        return refuseAsLocal(kind);
    return 0;
}

/* Every other host text: a name, an IPv6 address, another IPv4 writing. */
int checkOtherHost(const RemoteKind &kind, const char *host)
{
    ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_NONE);
    char hostname[kHostnameSize] = {};
    if (ZELKLnxGetHostname(hostname) < 0) {
        REMOTE_LOG(kind, "Fail to get hostname" ZELK_ERR_FMT, ZELK_ERR_ARGS);
        return -1;
    }
    hostname[kHostnameSize - 1] = '\0';
    char localName[kHostnameSize] = {};
    snprintf(localName, sizeof(localName), "%s.local", hostname);

    std::string judged = withoutBrackets(host);
    if (namesAppliance(judged, hostname, localName))
        return refuseAsLocal(kind);
    InterfaceList interfaces;
    std::optional<HostAddress> address = numericAddress(judged.c_str());
    int verdict = address ? judgeAddress(kind, *address, interfaces) : judgeLookedUpName(kind, judged, interfaces);
    if (verdict != 0)
        return verdict;
    // An accepted host leaves the error state clear, whatever the look-up left.
    ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_NONE);
    return 0;
}

} // namespace

/* ---- addresses ---- */

std::optional<HostAddress> numericAddress(const char *text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr)
        return std::nullopt;
    std::unique_ptr<addrinfo, AddressListFree> owner(list);
    if (list->ai_family == AF_INET)
        return fromIPv4(reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr);
    if (list->ai_family == AF_INET6)
        return fromIPv6(reinterpret_cast<const sockaddr_in6 *>(list->ai_addr)->sin6_addr);
    return std::nullopt;
}

bool isLoopbackOrUnspecified(const HostAddress &address)
{
    static const unsigned char kZero[16] = {};
    if (address.family == AF_INET)
        return address.bytes[0] == 127 || memcmp(address.bytes, kZero, 4) == 0;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(address.bytes, kZero, 16) == 0 || memcmp(address.bytes, kLoopback, 16) == 0;
}

bool isInterfaceAddress(const HostAddress &address, const MOXI_NET_INTERFACE *records, int count)
{
    for (int i = 0; i < count; ++i) {
        std::optional<HostAddress> own = interfaceAddress(records[i].szIPv4, AF_INET);
        if (!own)
            own = interfaceAddress(records[i].szIPv6, AF_INET6);
        if (own && sameAddress(*own, address))
            return true;
    }
    return false;
}

int checkSelfAddress(const RemoteKind &kind, const char *host)
{
    int parts[4] = {0, 0, 0, 0};
    if (cMOXIISepIP(host, parts) == 4)
        return checkDottedIPv4(kind, host, parts);
    return checkOtherHost(kind, host);
}

} // namespace zelk::detail

int zelkApplianceName(std::string *name)
{
    if (name == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    char hostname[zelk::detail::kHostnameSize] = {};
    if (ZELKLnxGetHostname(hostname) < 0)
        return -1;
    hostname[sizeof(hostname) - 1] = '\0';
    try {
        *name = hostname;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}
