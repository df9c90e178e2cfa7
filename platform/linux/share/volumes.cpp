/*
 * Volumes from "/usr/zelk/etc/volumes.conf".
 */
#include <string.h>

#include "common/platform_error.h"
#include "common/registry.h"
#include "zelkshare.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "volume";

/* 0 and the volume; -1 with the error state set. */
int findVolume(const char *path, VolumeEntry &volume)
{
    // Both parse functions test their own out pointer before coming here, so path is the only
    // argument left to check.
    if (path == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    return findVolumeHolding(path, volume) == Found::Yes ? 0 : -1;
}

// Fills a record the caller owns, so there is nothing to release. It is written only once the
// volume is found; on -1 it keeps its old contents.
int volumePathParse(const char *path, ZELK_VOLUME *out)
{
    if (out == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    VolumeEntry volume;
    if (findVolume(path, volume) != 0)
        return -1;
    out->iVolumeId = volume.id;
    out->uiFlags = volume.flags;
    return 0;
}

int volumePathParseEx(const char *path, ZELK_VOLUME_EX *out)
{
    if (out == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    VolumeEntry volume;
    if (findVolume(path, volume) != 0)
        return -1;
    // The field has 128 bytes, so a path of 127 characters fits and one of 128 is refused before
    // anything is written.
    if (volume.path.size() >= sizeof(out->szVolumePath)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return -1;
    }
    // The copy below leaves out the terminator and relies on this clearing for it. It also removes
    // old bytes behind a shorter path: "/volume1" fills 8 bytes and 120 zeros follow.
    memset(out->szVolumePath, 0, sizeof(out->szVolumePath));
    memcpy(out->szVolumePath, volume.path.c_str(), volume.path.size());
    // This form has no field for the volume's id; a caller that needs it uses VolumePathParse.
    out->uiFlags = volume.flags;
    return 0;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int VolumePathParse(const char *path, ZELK_VOLUME *volume)
{
    return zelk::detail::guardedCall("volume", -1, [&] { return zelk::detail::volumePathParse(path, volume); });
}

int VolumePathParseEx(const char *path, ZELK_VOLUME_EX *volume)
{
    return zelk::detail::guardedCall("volume", -1, [&] { return zelk::detail::volumePathParseEx(path, volume); });
}

} // extern "C"
