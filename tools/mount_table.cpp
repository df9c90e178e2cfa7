/*
 * Reads the mounted directories into a sorted list, which contains() then hands to the library
 * together with the section.
 */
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
    return zelkMountedNow(section, dirs_);
}

} // namespace zelk::cli
