#include <algorithm>

#include "commands.h"

namespace zelk::cli {

MountTable MountTable::read()
{
    MountTable table;
    if (zelkMountTableDirs(table.dirs_) != 0)
        return table;
    std::sort(table.dirs_.begin(), table.dirs_.end());
    return table;
}

bool MountTable::contains(const Section &section) const
{
    const char *mountPoint = section.getKey();
    if (mountPoint == nullptr || dirs_.empty())
        return false;
    // The table lists link-free names: a mount point written as one of them is
    // its own kernel name, and the library's answer is yes. Any other written
    // form (a shared folder registered through a link) only the library can name.
    if (std::binary_search(dirs_.begin(), dirs_.end(), std::string(mountPoint)))
        return true;
    return section.isMounted();
}

} // namespace zelk::cli
