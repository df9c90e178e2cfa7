/*
 * zelkshare.h - the appliance's share, user and volume services (libzelkshare.so.7).
 */
#ifndef ZELK_PLATFORM_ZELKSHARE_H
#define ZELK_PLATFORM_ZELKSHARE_H

#include "zelkcore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_SHARE_NAME_MAX 492
#define ZELK_PATH_MAX 4096

/* A shared folder. The status bit of value 2 refuses mounts in the folder. */
typedef struct ZELK_SHARE {
    char szName[ZELK_SHARE_NAME_MAX];
    char szPath[ZELK_PATH_MAX];     /* absolute root path of the folder */
    unsigned int uiStatus;
} ZELK_SHARE;

/* 0 and a record to release with ZELKShareFree; negative with 0x1400 when no share has
 * that name (also when the registry "/usr/zelk/etc/shares.conf" does not exist), with
 * another code when the registry cannot be read or the entry is malformed. */
ZELK_PLATFORM_API int ZELKShareGet(const char *name, ZELK_SHARE **share);
ZELK_PLATFORM_API void ZELKShareFree(ZELK_SHARE *share);
/* The share whose path is the longest prefix of path at a "/" boundary (or equal to it;
 * the first in the registry among shares of the same path): its name and root path.
 * 0, or negative with 0x1400 when none, 0x0100 when a result does not fit its size
 * (terminator included; neither buffer is then written). */
ZELK_PLATFORM_API int ZELKShareNamePathGet(const char *path, char *name, int nameSize, char *root, int rootSize);

/* A user. szHome is the home directory as the user database stores it. */
typedef struct ZELK_USER {
    char szName[256];
    unsigned int uiUid;
    unsigned int uiGid;
    char szHome[ZELK_PATH_MAX];
} ZELK_USER;

/* 0 and a record to release with ZELKUserFree; negative with 0x1D00 when no user has
 * that name, with another code when the user database cannot be read. */
ZELK_PLATFORM_API int ZELKUserGet(const char *name, ZELK_USER **user);
/* The same for the user with that user id (the first one the database lists). */
ZELK_PLATFORM_API int ZELKUserGetByUid(unsigned int uid, ZELK_USER **user);
/* Harmless on null. */
ZELK_PLATFORM_API void ZELKUserFree(ZELK_USER *user);
/* The group ids a user reads and writes with: the primary group first, then every group
 * that lists the user as a member, each id once. The number of ids, and *gids an array of
 * that many to release with ZELKUserGroupsFree; negative with 0x1D00 when no user has that
 * name, with another code when the user or group database cannot be read (*gids is then
 * null). */
ZELK_PLATFORM_API int ZELKUserGroupsGet(const char *name, unsigned int **gids);
/* Harmless on null. */
ZELK_PLATFORM_API void ZELKUserGroupsFree(unsigned int *gids);

/* The volume a path lies on: two words; bit value 1 of uiFlags is read by mount-point checks. */
typedef struct ZELK_VOLUME {
    int iVolumeId;
    unsigned int uiFlags;
} ZELK_VOLUME;

/* The extended form: 132 bytes beginning with the volume's path as text. */
typedef struct ZELK_VOLUME_EX {
    char szVolumePath[128];
    unsigned int uiFlags;
} ZELK_VOLUME_EX;

/* Non-negative when path lies on a volume (the volume whose path is its longest
 * prefix at a "/" boundary, from "/usr/zelk/etc/volumes.conf"); negative with 0x1400 when
 * it lies on none. iVolumeId is the volume's place in the registry, from 1. */
ZELK_PLATFORM_API int VolumePathParse(const char *path, ZELK_VOLUME *volume);
ZELK_PLATFORM_API int VolumePathParseEx(const char *path, ZELK_VOLUME_EX *volume);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKSHARE_H */
