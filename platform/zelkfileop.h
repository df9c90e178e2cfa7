/*
 * zelkfileop.h - the appliance's file-operation helpers (libzelkfileop.so.7).
 */
#ifndef ZELK_PLATFORM_ZELKFILEOP_H
#define ZELK_PLATFORM_ZELKFILEOP_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when path lies strictly below the directory of a mount-table entry that itself
 * lies strictly inside a shared folder (a share's own folder may be a mount point of its
 * own without counting); 0 when not; negative when the mount table or the share registry
 * cannot be read. */
ZELK_PLATFORM_API int ZELKFSPathIsUnderMntPoint(const char *path);
/* 1 for a directory-entry name that listings skip: ".", ".." and names beginning ".@". */
ZELK_PLATFORM_API int ZELKEAIsHiddenFile(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKFILEOP_H */
