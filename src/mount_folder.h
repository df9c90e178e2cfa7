/*
 * mount_folder.h - the folder a mount lands on.
 *
 * A mount point is written as callers gave it ("/vol1/share/dir") and stored
 * that way, but the kernel knows the folder by another name when the shared
 * folder's registered path is a link (appliances link "/vol1/share" to
 * "/data/share"). Below the shared folder's resolved path no link is allowed,
 * so one name fits every rule and every mount-table comparison: the kernel
 * name, the share's resolved path followed by the rest of the mount point.
 *
 * The mount programs run as root and take a path, which a user who can write
 * in the share may change between the checks and the run. So the checks judge
 * a held folder (MountFolder: descriptors of the folder and its parent, its
 * device and inode), the programs get the kernel name, and runVerifiedMount
 * checks afterwards that the new mount covers that very folder; a mount that
 * landed anywhere else is unmounted at once.
 */
#ifndef ZELK_SRC_MOUNT_FOLDER_H
#define ZELK_SRC_MOUNT_FOLDER_H

#include <mntent.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"

class Record;

namespace zelk::detail {

/* Test hook: true makes every walk go one component at a time with
 * openat(O_NOFOLLOW), as on a kernel without openat2. */
void setComponentWalkForced(bool forced);

/* The folder of the shared folder that holds mountPoint, as registered (it may
 * be a link); where the share service has no answer (the boot pass may run
 * before it has one), the first two components of the path. */
std::optional<std::string> shareFolderOf(const char *mountPoint);

/* Where a mount point lies: the shared folder that holds it, as registered
 * (shareFolderOf), and the rest of the mount point below it ("" for the shared
 * folder itself). */
struct SharePlace {
    std::string shareFolder;
    std::string below;
};

/* mountPoint's place, or nullopt when no shared folder holds it or a component
 * below the shared folder is empty, "." or "..". May set the platform's code. */
std::optional<SharePlace> sharePlaceOf(const char *mountPoint);

/* The kernel's name of the folder `below` in a shared folder whose resolved
 * path is shareKernelPath. */
std::string kernelNameBelow(const std::string &shareKernelPath, const std::string &below);

/* The kernel's name of mountPoint's folder: the shared folder's resolved path
 * followed by the rest of mountPoint. mountPoint itself when the shared folder
 * cannot be resolved. Touches nothing below the shared folder, so a hung
 * remote mount there cannot hang it. */
std::string kernelName(const char *mountPoint);

/* Whether path is folder itself or lies below it, at a "/" boundary. */
bool isAtOrBelow(std::string_view path, std::string_view folder);

/* Whether the mount table has a mount on mountPoint's folder (kernel names
 * compared whole). An unreadable table: false. */
bool isMountedFolder(const char *mountPoint);

/* The rules a new mount point must pass before it is stored: no link between
 * its shared folder's resolved path and the deepest part that exists, and not
 * inside another mount. 0, or -1 with ERR_BAD_MOUNT_PATH (logged for a link)
 * or the code of a mount table that cannot be read. */
int checkNewMountPoint(const char *mountPoint);

/* The mount-point folder as the checks judged it, held until the mount. */
class MountFolder {
public:
    /* Opens mountPoint's folder without following any link below its shared
     * folder's resolved path. Null with the code set: ERR_BAD_MOUNT_PATH for a
     * link (logged), a "." or ".." component or a path outside its shared
     * folder; ERR_OPEN_FAILED for a folder that is missing or cannot be opened. */
    static std::unique_ptr<MountFolder> open(const char *mountPoint);

    const std::string &mountPoint() const { return mountPoint_; }
    const std::string &kernelPath() const { return kernelPath_; }
    /* Whether the folder is its shared folder's own folder. */
    bool isShareFolder() const { return below_.empty(); }

    /* Whether the folder holds no entry but hidden ones, read through the held
     * descriptor. Unreadable: false with ERR_OPEN_FAILED. */
    bool isEmpty() const;
    /* Whether the folder lies inside a mount other than its shared folder's:
     * a mount of its own under the share, a table entry between the share and
     * the folder, or the platform's answer for the kernel name. The platform's
     * code is left when it cannot tell (then true). */
    bool liesInsideAnotherMount() const;
    /* After a mount program: whether the mount table has a mount at the kernel
     * name and that mount covers this folder (the parent at the kernel name is
     * the held parent, and its entry for the name is still this folder). */
    bool isCoveredByMountAtKernelPath() const;

    /* The held folder opened for reading (requests such as its attributes need
     * a descriptor that is not O_PATH), when it is no mount point: it lies in
     * its parent's mount, is no mount's root, and is still the folder held.
     * The share's own folder is never opened here. Invalid otherwise. */
    UniqueFd openUnmounted() const;

    /* Whether a mount program has already landed elsewhere for this folder:
     * no further program runs on it. */
    bool isSpoiled() const { return spoiled_; }
    void markSpoiled() const { spoiled_ = true; }

private:
    MountFolder() = default;
    bool reopenParentIsHeld() const;
    /* Whether the kernel names the held folder by the kernel name now. The held
     * folder and parent lie in one mount, where one name leads to one folder: so
     * the parent at the kernel name, once it is the held parent, has the held
     * folder under the folder's name, as its listing would show. A folder moved,
     * removed or named otherwise: false, and the listing decides. */
    bool isAtKernelPath() const;

    std::string mountPoint_;
    std::string shareKernelPath_;
    std::string below_;       /* the rest of the mount point below the share, "" for the share itself */
    std::string kernelPath_;
    std::string name_;        /* the folder's name in its parent */
    UniqueFd share_;
    UniqueFd parent_;
    UniqueFd folder_;
    dev_t parentDev_ = 0;
    ino_t parentIno_ = 0;
    ino_t entryIno_ = 0;      /* what the parent's listing gives for the name */
    mutable bool spoiled_ = false;
};

/* A mount the table shows. */
struct TableMount {
    std::string device;
    std::string dir;
    std::string type;
};

/* Runs a mount program whose argument vector names folder.kernelPath()
 * (run answers the program's result) and checks that the mount covers the
 * held folder. When it does not, every mount that appeared meanwhile and that
 * ours accepts (the kind's file-system types) is unmounted at once with
 * unmountLanded, and the result is -1 with ERR_BAD_MOUNT_PATH, logged; the
 * folder is then spoiled and runs no further program (-1 at once). A program
 * that fails is passed on unchanged. */
int runVerifiedMount(const MountFolder &folder, const std::function<int()> &run,
                     const std::function<bool(const TableMount &)> &ours,
                     const std::function<void(const TableMount &)> &unmountLanded);

/* The folder a record's checks judge, held by the record until its mount. */
class RecordFolder {
public:
    /* The held folder of record's current mount point, opened now when none is
     * held; null with the code set when it cannot be opened. */
    static const MountFolder *hold(Record &record);
    /* Lets the folder go (the end of a mount sequence, a new mount point). */
    static void release(Record &record);
};

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_FOLDER_H */
