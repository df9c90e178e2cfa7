// The folder a mount lands on: its kernel name, the link-free walk that holds
// it for the checks, and the check after a mount program that the mount
// covers that very folder.
#include "mount_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "log.h"
#include "mount_table.h"
#include "text_buffer.h"
#include "zelkcore.h"
#include "zelkfileop.h"
#include "zelkmount.h"
#include "zelkshare.h"

static constexpr const char kLogName[] = "mount_folder";

namespace zelk::detail {

bool isAtOrBelow(std::string_view path, std::string_view folder)
{
    if (folder == "/")
        return !path.empty() && path.front() == '/';
    return path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/');
}

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::atomic<bool> g_componentWalkForced{false};

bool isStrictlyBelow(std::string_view path, std::string_view folder)
{
    return path.size() > folder.size() && isAtOrBelow(path, folder);
}

// The part of mountPoint below shareFolder ("" for the share itself), or
// nullopt when mountPoint does not lie there or a component is empty, "." or "..".
std::optional<std::string> partBelow(std::string_view mountPoint, std::string_view shareFolder)
{
    if (!isAtOrBelow(mountPoint, shareFolder))
        return std::nullopt;
    std::string_view below = mountPoint.substr(shareFolder.size());
    if (!below.empty() && shareFolder != "/")
        below.remove_prefix(1);
    else if (!below.empty())
        below.remove_prefix(below.front() == '/' ? 1 : 0);
    std::string_view rest = below;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
        if (rest.empty())
            return std::nullopt;
    }
    return std::string(below);
}

std::string joined(const std::string &folder, const std::string &below)
{
    if (below.empty())
        return folder;
    return folder == "/" ? "/" + below : folder + "/" + below;
}

bool sameObject(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool statOf(int fd, struct stat &st)
{
    return fstat(fd, &st) == 0;
}

// The shared folder opened through its registered path (a link there is the
// appliance's own), and the kernel's name for what was opened.
struct OpenedShare {
    UniqueFd fd;
    std::string kernelPath;
};

std::optional<OpenedShare> openShare(const std::string &shareFolder)
{
    OpenedShare share{UniqueFd(::open(shareFolder.c_str(), kPathFlags)), {}};
    if (!share.fd.valid())
        return std::nullopt;
    char resolved[PATH_MAX];
    struct stat held;
    struct stat named;
    if (realpath(shareFolder.c_str(), resolved) == nullptr || !statOf(share.fd.get(), held) ||
        stat(resolved, &named) != 0 || !sameObject(held, named))
        return std::nullopt;
    share.kernelPath = resolved;
    return share;
}

// ---- the link-free walk ----

enum class WalkEnd { Reached, Missing, Link, Failed };

struct Walk {
    WalkEnd end = WalkEnd::Failed;
    UniqueFd fd;           /* the folder reached, or with stopAtMissing the deepest that exists */
    std::string stoppedAt; /* the part below the start where the walk ended */
    int error = 0;
};

UniqueFd reopen(int dir)
{
    return UniqueFd(openat(dir, ".", kPathFlags));
}

// One component at a time, never following a link: where openat2 is missing.
Walk walkComponents(int start, const std::string &below, bool stopAtMissing)
{
    Walk walk;
    walk.fd = reopen(start);
    if (!walk.fd.valid()) {
        walk.error = errno;
        return walk;
    }
    std::string_view rest = below;
    std::string done;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        done += (done.empty() ? "" : "/") + part;
        UniqueFd next(openat(walk.fd.get(), part.c_str(), kPathFlags | O_NOFOLLOW));
        if (!next.valid()) {
            walk.error = errno;
            walk.stoppedAt = done;
            struct stat st;
            bool exists = fstatat(walk.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            bool missing = !exists && errno == ENOENT;
            if (exists && S_ISLNK(st.st_mode)) {
                walk.end = WalkEnd::Link;
            } else if (missing) {
                walk.end = WalkEnd::Missing;
                if (!stopAtMissing)
                    walk.fd = UniqueFd();
            } else {
                walk.end = WalkEnd::Failed;
            }
            return walk;
        }
        walk.fd = std::move(next);
    }
    walk.end = WalkEnd::Reached;
    return walk;
}

// One call that fails on any link, magic link or escape below start.
Walk walkBelow(int start, const std::string &below)
{
    if (below.empty() || g_componentWalkForced.load())
        return walkComponents(start, below, /*stopAtMissing=*/false);
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = kPathFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, start, below.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        Walk walk;
        walk.end = WalkEnd::Reached;
        walk.fd = UniqueFd(static_cast<int>(fd));
        return walk;
    }
    // Without openat2, and to say where and why it stopped, the walk goes one
    // component at a time; that walk follows no link either.
    return walkComponents(start, below, /*stopAtMissing=*/false);
}

void logLink(const std::string &mountPoint, const std::string &shareKernelPath, const std::string &at)
{
    ZELK_LOG("The mount point [%s] passes through a link at [%s]: no link is followed below the shared "
             "folder [%s]",
             mountPoint.c_str(), joined(shareKernelPath, at).c_str(), shareKernelPath.c_str());
}

// The inode that the listing of dir gives for name: for a folder that a mount
// covers, the covered folder's, so it names the folder itself, mounted or not.
std::optional<ino_t> entryInode(int dir, const std::string &name)
{
    UniqueDir stream = openListing(UniqueFd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream)
        return std::nullopt;
    while (struct dirent *entry = readdir(stream.get()))
        if (name == entry->d_name)
            return entry->d_ino;
    return std::nullopt;
}

// What the listing of dir would give for name, when name is a plain entry of
// dir's own mount for the held folder: one statx of the name then answers
// without reading a listing whose length grows with the folder. Anything else
// (a mount on the name, another object, a kernel without mount ids) reads the
// listing, as entryInode does.
std::optional<ino_t> entryInodeOfHeld(int dir, const std::string &name, int held)
{
    constexpr unsigned kMask = STATX_INO | STATX_MNT_ID;
    struct statx named;
    struct statx parent;
    struct statx self;
    bool plainEntry = statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &named) == 0 &&
                      statx(dir, "", AT_EMPTY_PATH, kMask, &parent) == 0 &&
                      statx(held, "", AT_EMPTY_PATH, kMask, &self) == 0 &&
                      (named.stx_mask & parent.stx_mask & self.stx_mask & kMask) == kMask &&
                      named.stx_mnt_id == parent.stx_mnt_id && named.stx_mnt_id == self.stx_mnt_id &&
                      named.stx_dev_major == self.stx_dev_major && named.stx_dev_minor == self.stx_dev_minor &&
                      named.stx_ino == self.stx_ino;
    if (plainEntry)
        return static_cast<ino_t>(named.stx_ino);
    return entryInode(dir, name);
}

// Which mount a descriptor lies in: the mount id where the kernel gives one,
// else the device.
struct MountMark {
    bool hasId = false;
    uint64_t id = 0;
    dev_t device = 0;
};

MountMark mountMarkOf(int fd)
{
    MountMark mark;
    struct statx stx;
    memset(&stx, 0, sizeof(stx));
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0) {
        mark.hasId = true;
        mark.id = stx.stx_mnt_id;
    }
    struct stat st;
    if (fstat(fd, &st) == 0)
        mark.device = st.st_dev;
    return mark;
}

bool sameMount(const MountMark &a, const MountMark &b)
{
    if (a.hasId && b.hasId)
        return a.id == b.id;
    return a.device == b.device;
}

// 1 when the table has a mount strictly between the shared folder and the
// path, or the platform says the path lies inside a mount; 0 when neither;
// -1 with the code set when the table cannot be read.
int underAnotherMount(const std::string &shareKernelPath, const std::string &kernelPath)
{
    MountTable table = openMountTable();
    if (!table) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    bool inside = false;
    forEachMount(table.get(), [&](const struct mntent &entry) {
        std::string_view dir(entry.mnt_dir);
        inside = isStrictlyBelow(dir, shareKernelPath) && isStrictlyBelow(kernelPath, dir);
        return !inside;
    });
    if (inside)
        return 1;
    int platform = ZELKFSPathIsUnderMntPoint(kernelPath.c_str());
    return platform < 0 ? -1 : platform == 1 ? 1 : 0;
}

std::optional<std::vector<TableMount>> readTable()
{
    MountTable table = openMountTable();
    if (!table)
        return std::nullopt;
    std::vector<TableMount> mounts;
    forEachMount(table.get(), [&mounts](const struct mntent &entry) {
        mounts.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
        return true;
    });
    return mounts;
}

bool sameMountEntry(const TableMount &a, const TableMount &b)
{
    return a.device == b.device && a.dir == b.dir && a.type == b.type;
}

// The entries of after that before does not hold (each entry of before
// accounts for one equal entry of after).
std::vector<TableMount> newEntries(const std::vector<TableMount> &before, const std::vector<TableMount> &after)
{
    std::vector<bool> matched(before.size(), false);
    std::vector<TableMount> added;
    for (const TableMount &entry : after) {
        bool old = false;
        for (size_t i = 0; i < before.size() && !old; ++i)
            if (!matched[i] && sameMountEntry(before[i], entry))
                old = matched[i] = true;
        if (!old)
            added.push_back(entry);
    }
    return added;
}

std::string parentPart(const std::string &below)
{
    size_t slash = below.rfind('/');
    return slash == std::string::npos ? "" : below.substr(0, slash);
}

std::string lastPart(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderAbove(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

} // namespace

void setComponentWalkForced(bool forced)
{
    g_componentWalkForced.store(forced);
}

std::optional<std::string> shareFolderOf(const char *mountPoint)
{
    if (mountPoint == nullptr || mountPoint[0] != '/')
        return std::nullopt;
    char name[kTextBufferSize] = {};
    char folder[kTextBufferSize] = {};
    if (ZELKShareNamePathGet(mountPoint, name, sizeof(name), folder, sizeof(folder)) == 0 &&
        isAtOrBelow(mountPoint, folder))
        return std::string(folder);
    if (Record::getSharePath(mountPoint, folder, sizeof(folder)))
        return std::string(folder);
    return std::nullopt;
}

std::optional<SharePlace> sharePlaceOf(const char *mountPoint)
{
    std::optional<std::string> shareFolder = shareFolderOf(mountPoint);
    std::optional<std::string> below = shareFolder ? partBelow(mountPoint, *shareFolder) : std::nullopt;
    if (!below)
        return std::nullopt;
    return SharePlace{std::move(*shareFolder), std::move(*below)};
}

std::string kernelNameBelow(const std::string &shareKernelPath, const std::string &below)
{
    return joined(shareKernelPath, below);
}

std::string kernelName(const char *mountPoint)
{
    if (mountPoint == nullptr)
        return "";
    ErrorStateKeeper keep;
    std::optional<SharePlace> place = sharePlaceOf(mountPoint);
    char resolved[PATH_MAX];
    if (!place || realpath(place->shareFolder.c_str(), resolved) == nullptr)
        return mountPoint;
    return joined(resolved, place->below);
}

bool isMountedFolder(const char *mountPoint)
{
    if (mountPoint == nullptr)
        return false;
    MountTable table = openMountTable();
    if (!table)
        return false;
    // The name costs a share look-up: only a table with entries needs it.
    std::optional<std::string> name;
    bool mounted = false;
    forEachMount(table.get(), [&](const struct mntent &entry) {
        if (!name)
            name = kernelName(mountPoint);
        mounted = *name == entry.mnt_dir;
        return !mounted;
    });
    return mounted;
}

int checkNewMountPoint(const char *path)
{
    // Judged as it will be stored: without its one trailing "/".
    std::string written = path != nullptr ? path : "";
    if (written.size() > 1 && written.back() == '/')
        written.pop_back();
    const char *mountPoint = written.c_str();
    std::optional<std::string> shareFolder = shareFolderOf(mountPoint);
    if (!shareFolder)
        return -1;
    std::optional<std::string> below = partBelow(mountPoint, *shareFolder);
    if (!below) {
        ZELK_SET_ERR_WHY(ERR_BAD_MOUNT_PATH, "not inside a shared folder");
        return -1;
    }
    std::optional<OpenedShare> share = openShare(*shareFolder);
    if (!share) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    // The folder may not exist yet: the part that does must hold no link, and
    // it must lie in the shared folder's own mount.
    std::string parentBelow = parentPart(*below);
    Walk walk = walkComponents(share->fd.get(), parentBelow, /*stopAtMissing=*/true);
    if (walk.end == WalkEnd::Reached && !below->empty()) {
        struct stat st;
        if (fstatat(walk.fd.get(), lastPart(*below).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            walk.end = WalkEnd::Link;
            walk.stoppedAt = *below;
        }
    }
    if (walk.end == WalkEnd::Link) {
        logLink(mountPoint, share->kernelPath, walk.stoppedAt);
        ZELK_SET_ERR_WHY(ERR_BAD_MOUNT_PATH, "leads through a link (" + walk.stoppedAt + ")");
        return -1;
    }
    if (walk.fd.valid() && !sameMount(mountMarkOf(walk.fd.get()), mountMarkOf(share->fd.get()))) {
        ZELK_SET_ERR_WHY(ERR_BAD_MOUNT_PATH, "lies inside another mount");
        return -1;
    }
    int inside = underAnotherMount(share->kernelPath, joined(share->kernelPath, *below));
    if (inside == 1)
        ZELK_SET_ERR_WHY(ERR_BAD_MOUNT_PATH, "lies inside another mount");
    return inside == 0 ? 0 : -1;
}

// ---- the held folder ----

std::unique_ptr<MountFolder> MountFolder::open(const char *mountPoint)
{
    std::optional<std::string> shareFolder = shareFolderOf(mountPoint);
    if (!shareFolder)
        return nullptr;
    std::optional<std::string> below = partBelow(mountPoint, *shareFolder);
    if (!below) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return nullptr;
    }
    std::optional<OpenedShare> share = openShare(*shareFolder);
    if (!share) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }

    std::unique_ptr<MountFolder> folder(new MountFolder);
    folder->mountPoint_ = mountPoint;
    folder->shareKernelPath_ = share->kernelPath;
    folder->below_ = *below;
    folder->kernelPath_ = joined(share->kernelPath, *below);
    folder->name_ = lastPart(folder->kernelPath_);
    folder->share_ = std::move(share->fd);

    if (below->empty()) {
        folder->folder_ = reopen(folder->share_.get());
        folder->parent_ = UniqueFd(openat(folder->share_.get(), "..", kPathFlags));
    } else {
        Walk parent = walkBelow(folder->share_.get(), parentPart(*below));
        Walk self = parent.end == WalkEnd::Reached
                        ? walkComponents(parent.fd.get(), folder->name_, /*stopAtMissing=*/false)
                        : Walk();
        const Walk &failed = parent.end != WalkEnd::Reached ? parent : self;
        if (failed.end != WalkEnd::Reached) {
            if (failed.end == WalkEnd::Link) {
                std::string at = &failed == &parent ? failed.stoppedAt : *below;
                logLink(folder->mountPoint_, folder->shareKernelPath_, at);
                ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
            } else if (failed.end == WalkEnd::Missing || failed.error == ENOENT) {
                ZELK_SET_ERR_WHY(ERR_OPEN_FAILED, "the folder does not exist");
            } else if (failed.error == ENOTDIR) {
                ZELK_SET_ERR_WHY(ERR_OPEN_FAILED, "it is not a folder");
            } else {
                ZELK_SET_ERR_WHY(ERR_OPEN_FAILED, "the folder cannot be opened: " + errnoDetail(failed.error));
            }
            return nullptr;
        }
        folder->parent_ = std::move(parent.fd);
        folder->folder_ = std::move(self.fd);
    }

    struct stat parentStat;
    struct stat self;
    std::optional<ino_t> entry = folder->parent_.valid() && folder->folder_.valid()
                                     ? entryInodeOfHeld(folder->parent_.get(), folder->name_, folder->folder_.get())
                                     : std::nullopt;
    if (!folder->folder_.valid() || !entry || !statOf(folder->parent_.get(), parentStat) ||
        !statOf(folder->folder_.get(), self)) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    // Within one file system the listing names the held folder itself; a
    // different inode means the name was moved to another folder meanwhile.
    if (self.st_dev == parentStat.st_dev && *entry != self.st_ino) {
        ZELK_LOG("The mount point [%s] changed while it was opened", folder->mountPoint_.c_str());
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return nullptr;
    }
    folder->parentDev_ = parentStat.st_dev;
    folder->parentIno_ = parentStat.st_ino;
    folder->entryIno_ = *entry;
    return folder;
}

bool MountFolder::isEmpty() const
{
    UniqueDir stream = openListing(UniqueFd(openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return false;
    }
    while (struct dirent *entry = readdir(stream.get())) {
        if (ZELKEAIsHiddenFile(entry->d_name) != 1) {
            setErrorDetail("the folder is not empty");
            return false;
        }
    }
    return true;
}

bool MountFolder::liesInsideAnotherMount() const
{
    MountMark shareMark = mountMarkOf(share_.get());
    if (!below_.empty() &&
        (!sameMount(mountMarkOf(parent_.get()), shareMark) || !sameMount(mountMarkOf(folder_.get()), shareMark))) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return true;
    }
    int inside = underAnotherMount(shareKernelPath_, kernelPath_);
    if (inside == 1)
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
    return inside != 0;
}

UniqueFd MountFolder::openUnmounted() const
{
    if (below_.empty())
        return UniqueFd();
    UniqueFd opened(openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held;
    struct stat self;
    if (!opened.valid() || !statOf(folder_.get(), held) || !statOf(opened.get(), self) || !sameObject(held, self))
        return UniqueFd();
    struct statx root;
    memset(&root, 0, sizeof(root));
    if (statx(opened.get(), "", AT_EMPTY_PATH, 0, &root) != 0 ||
        ((root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0))
        return UniqueFd();
    // Where the kernel does not say whether it is a mount's root: a mount of
    // its own differs from its parent's.
    if (!sameMount(mountMarkOf(opened.get()), mountMarkOf(parent_.get())))
        return UniqueFd();
    return opened;
}

bool MountFolder::reopenParentIsHeld() const
{
    UniqueFd parent;
    if (below_.empty()) {
        parent = UniqueFd(::open(folderAbove(shareKernelPath_).c_str(), kPathFlags));
    } else {
        Walk walk = walkBelow(share_.get(), parentPart(below_));
        if (walk.end == WalkEnd::Reached)
            parent = std::move(walk.fd);
    }
    struct stat st;
    return parent.valid() && statOf(parent.get(), st) && st.st_dev == parentDev_ && st.st_ino == parentIno_;
}

bool MountFolder::isCoveredByMountAtKernelPath() const
{
    MountTable table = openMountTable();
    if (!table)
        return false;
    bool listed = false;
    forEachMount(table.get(), [&](const struct mntent &entry) {
        listed = kernelPath_ == entry.mnt_dir;
        return !listed;
    });
    if (!listed || !reopenParentIsHeld())
        return false;
    if (isAtKernelPath())
        return true;
    std::optional<ino_t> entry = entryInode(parent_.get(), name_);
    return entry && *entry == entryIno_;
}

bool MountFolder::isAtKernelPath() const
{
    // The kernel's name for the held descriptor, from the process's own descriptor
    // table (not a system file: never below the system root).
    std::string link = "/proc/self/fd/" + std::to_string(folder_.get());
    char named[PATH_MAX + 1];
    ssize_t length = readlink(link.c_str(), named, sizeof(named));
    return length > 0 && static_cast<size_t>(length) < sizeof(named) &&
           std::string_view(named, static_cast<size_t>(length)) == kernelPath_;
}

int runVerifiedMount(const MountFolder &folder, const std::function<int()> &run,
                     const std::function<bool(const TableMount &)> &ours,
                     const std::function<void(const TableMount &)> &unmountLanded)
{
    if (folder.isSpoiled()) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return -1;
    }
    std::vector<TableMount> before = readTable().value_or(std::vector<TableMount>());
    int result = run();
    if (result != 0)
        return result;
    if (folder.isCoveredByMountAtKernelPath())
        return 0;

    folder.markSpoiled();
    std::optional<std::vector<TableMount>> after = readTable();
    std::vector<TableMount> landed = after ? newEntries(before, *after) : std::vector<TableMount>();
    landed.erase(std::remove_if(landed.begin(), landed.end(), [&](const TableMount &m) { return !ours(m); }),
                 landed.end());
    ZELK_LOG("Fail to mount on %s: the mount is not on the folder that was checked (mounted elsewhere or the "
             "folder changed)",
             folder.mountPoint().c_str());
    // Deepest first, so that a mount stacked on another goes before it.
    std::reverse(landed.begin(), landed.end());
    for (const TableMount &mount : landed) {
        ZELK_LOG("Unmounting %s from %s: it was meant for %s", mount.device.c_str(), mount.dir.c_str(),
                 folder.kernelPath().c_str());
        unmountLanded(mount);
    }
    ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
    return -1;
}

// ---- the record's held folder ----

const MountFolder *RecordFolder::hold(Record &record)
{
    const char *mountPoint = record.getMountPoint();
    if (mountPoint == nullptr) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    if (record.heldFolder && record.heldFolder->mountPoint() == mountPoint)
        return record.heldFolder.get();
    record.heldFolder = MountFolder::open(mountPoint);
    return record.heldFolder.get();
}

void RecordFolder::release(Record &record)
{
    record.heldFolder.reset();
}

} // namespace zelk::detail
