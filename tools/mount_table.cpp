#include <algorithm>

#include "commands.h"
#include "mount_table.h"

namespace zelk::cli {

MountTable MountTable::read()
{
    MountTable table;
    zelk::detail::MountTable mounts = zelk::detail::openMountTable();
    if (!mounts)
        return table;
    zelk::detail::forEachMount(mounts.get(), [&table](const struct mntent &entry) {
        table.dirs_.emplace_back(entry.mnt_dir);
        return true;
    });
    std::sort(table.dirs_.begin(), table.dirs_.end());
    return table;
}

bool MountTable::contains(const char *mountPoint) const
{
    return mountPoint != nullptr && std::binary_search(dirs_.begin(), dirs_.end(), std::string(mountPoint));
}

} // namespace zelk::cli
