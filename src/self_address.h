/*
 * self_address.h - the self-address rule: a remote source may not name the
 * appliance itself, however its host is written.
 */
#ifndef ZELK_SRC_SELF_ADDRESS_H
#define ZELK_SRC_SELF_ADDRESS_H

#include <optional>

#include "remote_mount.h"
#include "zelknetsdk.h"

namespace zelk::detail {

/* The self-address rule alone: 0 when host is another machine; -1 with
 * ERR_SOURCE_IS_LOCAL when it names the appliance however it is written, or
 * -1 with the platform's code when the interfaces or the host name cannot be read. */
int checkSelfAddress(const RemoteKind &kind, const char *host);

/* An address as the system's resolver reads a numeric host text (every IPv4
 * writing inet_aton takes, IPv6 with or without a zone); an IPv4-mapped IPv6
 * address counts as the IPv4 address it carries. */
struct HostAddress {
    int family;                /* AF_INET or AF_INET6 */
    unsigned char bytes[16];   /* 4 used for AF_INET */
};
std::optional<HostAddress> numericAddress(const char *text);
/* 127.0.0.0/8, 0.0.0.0, ::1 and ::. */
bool isLoopbackOrUnspecified(const HostAddress &address);
/* Whether address is one of the records' IPv4 or IPv6 addresses. */
bool isInterfaceAddress(const HostAddress &address, const MOXI_NET_INTERFACE *records, int count);

} // namespace zelk::detail

#endif /* ZELK_SRC_SELF_ADDRESS_H */
