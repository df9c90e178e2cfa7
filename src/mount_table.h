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
#include <new>

#include "sys_path.h"
#include "text_buffer.h"
#include "unique_fd.h"

namespace zelk::detail {

using MountTable = UniqueMountTable;

/* The mount table for reading (close-on-exec), or null when it cannot be opened. */
inline MountTable openMountTable()
{
    return MountTable(setmntent(sysPath("/proc/mounts").c_str(), "re"));
}

/* One line holds four fields, each up to a path that the table escapes to four
 * bytes per character; a line cut short would be read as two entries. */
constexpr size_t kMountLineSize = 4 * 4 * size_t(kTextBufferSize) + 64;

/* Calls visit(const mntent&) for every entry in table order; visit returns false
 * to stop. False when the line buffer cannot be had (nothing visited). */
template <typename Visit>
bool forEachMount(FILE *table, Visit visit)
{
    std::unique_ptr<char[]> line(new (std::nothrow) char[kMountLineSize]);
    if (!line)
        return false;
    struct mntent entry;
    while (getmntent_r(table, &entry, line.get(), static_cast<int>(kMountLineSize)) != nullptr)
        if (!visit(static_cast<const struct mntent &>(entry)))
            break;
    return true;
}

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_TABLE_H */
