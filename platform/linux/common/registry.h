/*
 * registry.h - the stand-in's share and volume registries.
 *
 * "/usr/zelk/etc/shares.conf" holds one INI section per shared folder, named by
 * the share name: "path" (absolute, required) and "status" (decimal, absent 0).
 * "/usr/zelk/etc/volumes.conf" holds one section per volume, named by the
 * volume's absolute path: "flags" (decimal, absent 0). A registry file that
 * does not exist is an empty registry. These calls record their failures in
 * the error state themselves.
 */
#ifndef ZELK_PLATFORM_COMMON_REGISTRY_H
#define ZELK_PLATFORM_COMMON_REGISTRY_H

#include <string>
#include <vector>

namespace zelk::detail {

struct ShareEntry {
    std::string name;
    std::string path;    /* without trailing "/" */
    unsigned int status = 0;
};

struct VolumeEntry {
    int id = 0;          /* place in the file, from 1 */
    std::string path;    /* without trailing "/" */
    unsigned int flags = 0;
};

enum class Found { Yes, No, Failed };

/* One share by name. No: MOXI_ERR_NOT_FOUND recorded. Failed: the registry
 * cannot be read, or the entry is malformed (MOXI_ERR_BAD_FORMAT). */
Found findShare(const std::string &name, ShareEntry &share);

/* Every share in file order; false with the error state set. */
bool loadShares(std::vector<ShareEntry> &shares);

/* The share whose path holds path (longest such path; the first in file order
 * among equals). No: MOXI_ERR_NOT_FOUND recorded. */
Found findShareHolding(const std::string &path, ShareEntry &share);

/* The volume whose path holds path (longest such path). No: MOXI_ERR_NOT_FOUND recorded. */
Found findVolumeHolding(const std::string &path, VolumeEntry &volume);

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_REGISTRY_H */
