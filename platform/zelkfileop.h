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

/* The immutable attribute (FS_IMMUTABLE_FL) of the file or folder that fd names;
 * fd is an open descriptor, not an O_PATH one. 1 set, 0 not set; else a negative
 * errno: -ENOTTY, -EOPNOTSUPP or -EINVAL where the file system has no such
 * attribute, -EBADF for a descriptor that cannot carry the request. */
ZELK_PLATFORM_API int ZELKFSImmutableGet(int fd);
/* Sets (on non-zero) or clears the immutable attribute of fd's file, keeping its
 * other attributes; nothing is written when it is as asked already. 0, or a
 * negative errno: those of ZELKFSImmutableGet, and -EPERM for a caller that may
 * not change it (without CAP_LINUX_IMMUTABLE). */
ZELK_PLATFORM_API int ZELKFSImmutableSet(int fd, int on);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKFILEOP_H */
