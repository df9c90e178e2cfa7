/*
 * zelknfs.h - the appliance's NFS rule service (libzelknfs.so.7).
 */
#ifndef ZELK_PLATFORM_ZELKNFS_H
#define ZELK_PLATFORM_ZELKNFS_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One client entry of an exported folder. */
typedef struct ZELK_NFS_RULE {
    char szClient[256];
    char szOptions[1024];
} ZELK_NFS_RULE;

/* The number of client entries that file's exports(5) lines give for folder (0 when
 * none or when the file does not exist); *rules gets an array of that many, or null for
 * 0 and on failure. A line that names no client counts as one entry for "*". Negative
 * when the file exists and cannot be read, or an entry does not fit its record. */
ZELK_PLATFORM_API int ZELKNFSRuleExtGet(const char *file, const char *folder, ZELK_NFS_RULE **rules);
ZELK_PLATFORM_API void ZELKNFSRuleExtFree(ZELK_NFS_RULE *rules);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKNFS_H */
