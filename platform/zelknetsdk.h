/*
 * zelknetsdk.h - the appliance's network services (libzelknetsdk.so.7).
 */
#ifndef ZELK_PLATFORM_ZELKNETSDK_H
#define ZELK_PLATFORM_ZELKNETSDK_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 4 exactly when text is a dotted IPv4 address of four decimal numbers 0..255 (no
 * blank, sign, leading zero or other form; the texts inet_pton accepts); parts[0..3]
 * then hold them. 0 for any other text (parts untouched), negative for a null argument. */
ZELK_PLATFORM_API int cMOXIISepIP(const char *text, int parts[4]);

/* One address of one interface: szIPv4 for an IPv4 address, szIPv6 for an IPv6 one
 * (the other field empty). */
typedef struct MOXI_NET_INTERFACE {
    char szName[16];
    char szIPv4[16];
    char szIPv6[46];
} MOXI_NET_INTERFACE;

/* Fills at most max records (selector 2, the only one: every address of every interface
 * that is up, loopback included); IPv6 addresses in inet_ntop form without a scope.
 * The number filled; 0 with 0x1400 when none, negative on failure. */
ZELK_PLATFORM_API int MOXINetGetInterfaceInfo(MOXI_NET_INTERFACE *records, int max, int selector);
/* The host name into 64 bytes. 0, or negative (0x0100 when it does not fit). */
ZELK_PLATFORM_API int ZELKLnxGetHostname(char *buffer);

/* One looked-up address, as text at its start. */
typedef struct ZELK_NET_ADDR {
    char szAddr[46];
    int iFamily;    /* AF_INET or AF_INET6 */
} ZELK_NET_ADDR;

/* The addresses of host (getaddrinfo), at most max, in the resolver's order with
 * duplicates removed; 0 or less when none (0x1400; 0x1500 when the resolver could not
 * answer in time). */
ZELK_PLATFORM_API int ZELKNetLookupIP(const char *host, ZELK_NET_ADDR *records, int max);
/* 1 for an IPv6 address text, else 0. */
ZELK_PLATFORM_API int BlMOXIIsv6IpAddrValid(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKNETSDK_H */
