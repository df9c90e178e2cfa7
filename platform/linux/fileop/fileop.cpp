/*
 * Hidden directory entries and the under-a-mount-point test.
 */
#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform_error.h"
#include "common/registry.h"
#include "common/text_rules.h"
#include "sys_path.h"
#include "unique_fd.h"
#include "zelkfileop.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "fileop";

bool liesInsideShare(const std::string &dir, const std::vector<ShareEntry> &shares)
{
    for (const ShareEntry &share : shares)
        if (pathIsBelow(dir, share.path))
            return true;
    return false;
}

/* A mount on a share's own folder (a share on a file system of its own) does
 * not count: only mounts made inside shared folders do, or nothing below a
 * share could ever be a mount point. */
int pathIsUnderMountPoint(const char *path)
{
    if (path == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<ShareEntry> shares;
    if (!loadShares(shares))
        return -1;
    UniqueMountTable table(setmntent(sysPath("/proc/mounts").c_str(), "r"));
    if (!table) {
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return -1;
    }
    struct mntent entry;
    /* Room for two escaped paths of the longest length a path may have. */
    std::vector<char> buffer(4 * 4096 * 2 + 1024);
    while (getmntent_r(table.get(), &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
        const std::string dir = entry.mnt_dir;
        if (pathIsBelow(path, dir) && liesInsideShare(dir, shares))
            return 1;
    }
    return 0;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKEAIsHiddenFile(const char *name)
{
    if (name == nullptr)
        return 0;
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strncmp(name, ".@", 2) == 0;
}

int ZELKFSPathIsUnderMntPoint(const char *path)
{
    return zelk::detail::guardedCall("fileop", -1, [&] { return zelk::detail::pathIsUnderMountPoint(path); });
}

} // extern "C"
