/*
 * Address syntax: dotted IPv4 texts and IPv6 texts.
 */
#include <arpa/inet.h>

#include "common/platform_error.h"
#include "zelknetsdk.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "netsdk";

/* One number of a dotted address: 1 to 3 decimal digits, no leading zero
 * (which resolvers would read as octal), at most 255. Advances text past it. */
bool takePart(const char *&text, int &part)
{
    if (*text < '0' || *text > '9')
        return false;
    if (*text == '0' && text[1] >= '0' && text[1] <= '9')
        return false;
    int value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
        if (++digits > 3)
            return false;
        value = value * 10 + (*text - '0');
        ++text;
    }
    if (value > 255)
        return false;
    part = value;
    return true;
}

int splitIPv4(const char *text, int parts[4])
{
    if (text == nullptr || parts == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    int found[4];
    const char *at = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *at++ != '.')
            return 0;
        if (!takePart(at, found[i]))
            return 0;
    }
    if (*at != '\0')
        return 0;
    for (int i = 0; i < 4; ++i)
        parts[i] = found[i];
    return 4;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int cMOXIISepIP(const char *text, int parts[4])
{
    return zelk::detail::splitIPv4(text, parts);
}

int BlMOXIIsv6IpAddrValid(const char *text)
{
    if (text == nullptr)
        return 0;
    struct in6_addr address;
    return inet_pton(AF_INET6, text, &address) == 1 ? 1 : 0;
}

} // extern "C"
