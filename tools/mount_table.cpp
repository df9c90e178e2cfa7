#include <mntent.h>

#include <algorithm>

#include "commands.h"
#include "sys_path.h"

namespace zelk::cli {

MountTable MountTable::read()
{
    MountTable table;
    const std::string path = zelk::sysPath("/proc/mounts");
    FILE *mounts = setmntent(path.c_str(), "re");
    if (mounts == nullptr)
        return table;
    struct mntent entry;
    char buffer[8192];
    while (getmntent_r(mounts, &entry, buffer, sizeof(buffer)) != nullptr)
        table.dirs_.emplace_back(entry.mnt_dir);
    endmntent(mounts);
    std::sort(table.dirs_.begin(), table.dirs_.end());
    return table;
}

bool MountTable::contains(const char *mountPoint) const
{
    return mountPoint != nullptr && std::binary_search(dirs_.begin(), dirs_.end(), std::string(mountPoint));
}

} // namespace zelk::cli
