/*
 * zelknetsdk.h - the appliance's network services (libzelknetsdk.so.7).
 */
#ifndef ZELK_PLATFORM_ZELKNETSDK_H
#define ZELK_PLATFORM_ZELKNETSDK_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 4 exactly when text is a dotted IPv4 address of four decimal numbers 0..255;
 * parts[0..3] then hold them. */
ZELK_PLATFORM_API int cMOXIISepIP(const char *text, int parts[4]);

/* One address of one interface: szIPv4 for an IPv4 address, szIPv6 for an IPv6 one
 * (the other field empty). */
typedef struct MOXI_NET_INTERFACE {
    char szName[16];
    char szIPv4[16];
    char szIPv6[46];
} MOXI_NET_INTERFACE;

/* Fills at most max records (selector 2: every address of every interface that is up,
 * loopback included); the number filled, 0 or less when none. */
ZELK_PLATFORM_API int MOXINetGetInterfaceInfo(MOXI_NET_INTERFACE *records, int max, int selector);
/* The host name into 64 bytes. */
ZELK_PLATFORM_API int ZELKLnxGetHostname(char *buffer);

/* One looked-up address, as text at its start. */
typedef struct ZELK_NET_ADDR {
    char szAddr[46];
    int iFamily;    /* AF_INET or AF_INET6 */
} ZELK_NET_ADDR;

/* The addresses of host (getaddrinfo), at most max; 0 or less when none. */
ZELK_PLATFORM_API int ZELKNetLookupIP(const char *host, ZELK_NET_ADDR *records, int max);
/* 1 for an IPv6 address text, else 0. */
ZELK_PLATFORM_API int BlMOXIIsv6IpAddrValid(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKNETSDK_H */
