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
 * 767-character password) that MOXICCryptSzDecrypt turns back. out on success, null on
 * failure: MOXI_ERR_BUFFER_SMALL when the text would not fit (nothing is cut, out is left
 * as it was), MOXI_ERR_BAD_PARAMETER, or the key file's cause. The first use makes the key
 * ("/usr/zelk/etc/mount.key", mode 0600). The text's characters are the printable ASCII
 * ones less blank, '"', '#', ';', '=', '[', ']', backslash, '\'' and '`'. */
ZELK_PLATFORM_API char *MOXICCryptSzEncrypt(const char *plain, char *out, int size);
/* out on success; null for a text that was not made with this appliance's key or was
 * changed (MOXI_ERR_CRYPT), one that is not such a text at all (MOXI_ERR_BAD_FORMAT), or a
 * password longer than size-1 (MOXI_ERR_BUFFER_SMALL). out is written only on success. */
ZELK_PLATFORM_API char *MOXICCryptSzDecrypt(const char *text, char *out, int size);

/* Non-zero when the settings file "/etc/zelkinfo.conf" says "yes" for key
 * ("support_usb_volume"); 0 for any other value, an absent key or an unreadable file. */
ZELK_PLATFORM_API int MOXICSupportGet(const char *key);
/* The remote-connection limit, "max_remote_connection" of the settings file (decimal);
 * 0 when it is absent, unreadable or not a decimal number. */
ZELK_PLATFORM_API int MOXICMaxConnectionGet(void);
/* 1 for a member of "administrators" (listed or through the primary group), 0 for
 * any other user (an unknown one included), negative when the group database cannot be read. */
ZELK_PLATFORM_API int MOXIGroupIsAdminGroupMem(const char *user, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKSDK_H */
