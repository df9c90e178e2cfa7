/*
 * zelksdk.h - the appliance's SDK library (libzelksdk.so.7): password
 * encipherment, feature and limit queries, the administrators-group test.
 */
#ifndef ZELK_PLATFORM_ZELKSDK_H
#define ZELK_PLATFORM_ZELKSDK_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a printable one-line text (at most size-1 characters, size >= 1025 for a
 * 767-character password) that MOXICCryptSzDecrypt turns back. out on success, null on failure. */
ZELK_PLATFORM_API char *MOXICCryptSzEncrypt(const char *plain, char *out, int size);
/* out on success; null for a text that was not made with this appliance's key. */
ZELK_PLATFORM_API char *MOXICCryptSzDecrypt(const char *text, char *out, int size);

/* Non-zero for a feature the appliance has ("support_usb_volume"). */
ZELK_PLATFORM_API int MOXICSupportGet(const char *key);
/* The remote-connection limit; 0 or less when none is configured. */
ZELK_PLATFORM_API int MOXICMaxConnectionGet(void);
/* 1 for a member of "administrators" (listed or through the primary group), 0 for
 * any other user (an unknown one included), negative when the group database cannot be read. */
ZELK_PLATFORM_API int MOXIGroupIsAdminGroupMem(const char *user, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKSDK_H */
