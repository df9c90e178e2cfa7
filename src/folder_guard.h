/*
 * folder_guard.h - the empty mount-point folder that takes no writes while
 * its mount is not mounted.
 *
 * Whatever a user or a program writes into the bare folder of a mount that is
 * away lands on the appliance's own disk and is hidden under the mount when it
 * comes back. So, for the mounts a Conf holds, the folder carries the
 * immutable attribute while nothing is mounted on it: set after an unmount or
 * a failed mount, cleared just before the mount program runs and when the
 * mount is forgotten. "guard_empty_folder" = "no" in "general" turns it off
 * (the library then never touches the attribute).
 *
 * The attribute is set and cleared only through a descriptor of the folder
 * that the mount-point rules judged (MountFolder: no link followed below the
 * shared folder), and only when that descriptor is no mount point. A file
 * system without the attribute, or a process that may not change it, never
 * fails a mount or an unmount: the log says so once per process and reason.
 */
#ifndef ZELK_SRC_FOLDER_GUARD_H
#define ZELK_SRC_FOLDER_GUARD_H

#include "zelkmount.h"

namespace zelk::detail {

/* "guard_empty_folder" of conf's "general": false only for "no" (any case);
 * absent or "yes" true, and any other value true too, logged once. */
bool guardsEmptyFolder(const Conf &conf);

/* Test hook: forgets which faults were told, so each test sees its own first one. */
void forgetToldGuardFaults();

class FolderGuard {
public:
    /* A record conf made of a mount it holds guards its folder as conf says. */
    static void follow(Record &record, const Conf &conf);
    /* Just before the mount program: the folder the checks hold loses the
     * attribute (a shared folder's own folder is never touched). */
    static void lift(Record &record);
    /* After an unmount or a failed mount: the folder at the mount point now,
     * judged anew (empty, isMountPointValid(false), not mounted), gets it. */
    static void raise(Record &record);
    /* The mount of section is forgotten: its folder loses the attribute,
     * unless something is mounted there. */
    static void liftForgotten(const Section &section, const Conf &conf);
};

} // namespace zelk::detail

#endif /* ZELK_SRC_FOLDER_GUARD_H */
