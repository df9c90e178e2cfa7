/*
 * mount_table.h - reading the system mount table ("/proc/mounts").
 *
 * The table is read with the system's reader (setmntent, getmntent_r,
 * endmntent) so that the blanks and tabs it escapes in names come back decoded.
 * One walk is one open of the table: callers that need several answers from it
 * collect them in a single pass.
 */
#ifndef ZELK_SRC_MOUNT_TABLE_H
#define ZELK_SRC_MOUNT_TABLE_H

#include <mntent.h>
#include <stdio.h>

#include <memory>

#include "sys_path.h"

namespace zelk::detail {

struct MountTableClose {
    void operator()(FILE *table) const { endmntent(table); }
};
using MountTable = std::unique_ptr<FILE, MountTableClose>;

/* The mount table for reading (close-on-exec), or null when it cannot be opened. */
inline MountTable openMountTable()
{
    return MountTable(setmntent(sysPath("/proc/mounts").c_str(), "re"));
}

/* Calls visit(const mntent&) for every entry in table order; visit returns false to stop. */
template <typename Visit>
void forEachMount(FILE *table, Visit visit)
{
    // A line holds a device, a directory (each up to a path's length) and the options.
    constexpr size_t kLineSize = 3 * 4096;
    char line[kLineSize];
    struct mntent entry;
    while (getmntent_r(table, &entry, line, static_cast<int>(kLineSize)) != nullptr)
        if (!visit(static_cast<const struct mntent &>(entry)))
            return;
}

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_TABLE_H */
