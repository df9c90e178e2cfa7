// The system mount table for callers: its mount directories, read once.
#include "mount_table.h"

#include <algorithm>
#include <new>

#include "log.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_table";

int zelkMountTableDirs(std::vector<std::string> &dirs)
{
    dirs.clear();
    zelk::detail::MountTable table = zelk::detail::openMountTable();
    if (!table) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    try {
        bool read = zelk::detail::forEachMount(table.get(), [&dirs](const struct mntent &entry) {
            dirs.emplace_back(entry.mnt_dir);
            return true;
        });
        if (read)
            return 0;
    } catch (const std::bad_alloc &) {
        dirs.clear();
    }
    ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
    return -1;
}

bool zelkMountedNow(const Section &section, const std::vector<std::string> &sortedDirs)
{
    const char *mountPoint = section.getKey();
    if (mountPoint == nullptr || sortedDirs.empty())
        return false;
    // The table lists link-free names: a mount point written as one of them is
    // its own kernel name, and the answer is yes. Any other written form (a
    // shared folder registered through a link) only isMounted can name.
    if (std::binary_search(sortedDirs.begin(), sortedDirs.end(), std::string(mountPoint)))
        return true;
    return section.isMounted();
}
