// The count of mounted stored image sections, and the pass scope that keeps
// the stored sections between the counts of one batch pass.
#include "image_count.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log.h"
#include "mount_folder.h"
#include "mount_table.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "isorecord";

namespace zelk::detail {
namespace {

thread_local ImageCountPass *t_currentPass = nullptr;

// What tells one version of a file from another without reading it.
struct FileIdentity {
    unsigned int devMajor, devMinor;
    unsigned long long inode, size;
    long long changeSeconds, modifySeconds;
    unsigned int changeNanoseconds, modifyNanoseconds;

    bool operator==(const FileIdentity &other) const
    {
        return devMajor == other.devMajor && devMinor == other.devMinor && inode == other.inode &&
               size == other.size && changeSeconds == other.changeSeconds &&
               changeNanoseconds == other.changeNanoseconds && modifySeconds == other.modifySeconds &&
               modifyNanoseconds == other.modifyNanoseconds;
    }
};

// The identity of the file that path names now (links followed, as the read follows them).
std::optional<FileIdentity> identityOf(const std::string &path)
{
    constexpr unsigned kMask = STATX_INO | STATX_SIZE | STATX_CTIME | STATX_MTIME;
    struct statx st;
    if (statx(AT_FDCWD, path.c_str(), 0, kMask, &st) != 0 || (st.stx_mask & kMask) != kMask)
        return std::nullopt;
    return FileIdentity{st.stx_dev_major,   st.stx_dev_minor,     st.stx_ino,           st.stx_size,
                        st.stx_ctime.tv_sec, st.stx_mtime.tv_sec, st.stx_ctime.tv_nsec, st.stx_mtime.tv_nsec};
}

std::optional<std::string> resolvedPath(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

// The mount directories of the table, each once; nullopt when it cannot be read.
std::optional<std::unordered_set<std::string>> mountedDirs()
{
    MountTable table = openMountTable();
    if (!table)
        return std::nullopt;
    std::unordered_set<std::string> dirs;
    if (!forEachMount(table.get(), [&dirs](const struct mntent &entry) {
            dirs.emplace(entry.mnt_dir);
            return true;
        }))
        return std::nullopt;
    return dirs;
}

} // namespace

// The image sections of one version of the stored file, by where they lie.
class StoredImages {
public:
    // Reads the file at confPath: -1 when it cannot be read.
    int load(const std::string &confPath);

    // How many of the sections have a mount on their folder, judged with each
    // shared folder resolved now.
    int countMountedIn(const std::unordered_set<std::string> &dirs, const std::unordered_set<std::string> *notCounted);

    std::optional<FileIdentity> identity;   /* of the version read; nullopt: not to be kept */

private:
    struct Share {
        std::string folder;                  /* as registered */
        std::optional<std::string> resolved; /* as last resolved */
    };
    struct Image {
        std::string mountPoint;
        int share = -1;                      /* -1: in no shared folder, known by its mount point */
        std::string below;
    };

    bool resolveShares();
    void indexByKernelName();

    std::vector<Share> shares_;
    std::vector<Image> images_;
    std::unordered_map<std::string, int> sectionsByKernelName_;
    bool indexed_ = false;
};

int StoredImages::load(const std::string &confPath)
{
    Conf conf;
    if (conf.init(confPath.c_str()) != 0)
        return -1;
    std::unordered_map<std::string, int> shareIndex;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const char *mountPoint = (*it)->getKey();
        if ((*it)->getType() != MNT_TYPE_ISO || mountPoint == nullptr)
            continue;
        Image image{mountPoint, -1, ""};
        std::optional<SharePlace> place;
        {
            // The share look-up only names the folder: its code is not the count's.
            ErrorStateKeeper keep;
            place = sharePlaceOf(mountPoint);
        }
        if (place) {
            auto found = shareIndex.emplace(place->shareFolder, static_cast<int>(shares_.size()));
            if (found.second)
                shares_.push_back({place->shareFolder, std::nullopt});
            image.share = found.first->second;
            image.below = std::move(place->below);
        }
        images_.push_back(std::move(image));
    }
    return 0;
}

// True when some shared folder resolves otherwise than at the last count.
bool StoredImages::resolveShares()
{
    bool changed = false;
    for (Share &share : shares_) {
        std::optional<std::string> now = resolvedPath(share.folder);
        if (now != share.resolved) {
            share.resolved = std::move(now);
            changed = true;
        }
    }
    return changed;
}

void StoredImages::indexByKernelName()
{
    sectionsByKernelName_.clear();
    for (const Image &image : images_) {
        const std::optional<std::string> *resolved = image.share >= 0 ? &shares_[image.share].resolved : nullptr;
        // As kernelName: a folder whose shared folder cannot be resolved goes by its mount point.
        std::string name = resolved != nullptr && *resolved ? kernelNameBelow(**resolved, image.below)
                                                            : image.mountPoint;
        ++sectionsByKernelName_[name];
    }
    indexed_ = true;
}

int StoredImages::countMountedIn(const std::unordered_set<std::string> &dirs,
                                 const std::unordered_set<std::string> *notCounted)
{
    if (resolveShares() || !indexed_)
        indexByKernelName();
    // Each section counts once, however many mounts its folder has.
    int count = 0;
    for (const std::string &dir : dirs) {
        if (notCounted != nullptr && notCounted->count(dir) != 0)
            continue;
        auto found = sectionsByKernelName_.find(dir);
        if (found != sectionsByKernelName_.end())
            count += found->second;
    }
    return count;
}

int countMountedImages(const std::string &confPath, const std::unordered_set<std::string> *notCounted)
{
    ImageCountPass *pass = t_currentPass;
    auto countNow = [&]() -> int {
        std::optional<FileIdentity> before = identityOf(confPath);
        std::unique_ptr<StoredImages> fresh;
        StoredImages *stored = nullptr;
        if (pass != nullptr && pass->kept_ && before && pass->kept_->identity == before) {
            stored = pass->kept_.get();
        } else {
            fresh = std::make_unique<StoredImages>();
            if (fresh->load(confPath) != 0)
                return -1;
            // Kept only when the file did not change while it was read.
            std::optional<FileIdentity> after = identityOf(confPath);
            if (before && after && *before == *after)
                fresh->identity = before;
            stored = fresh.get();
        }

        // An unreadable table shows no mount, as a table without entries.
        std::optional<std::unordered_set<std::string>> dirs = mountedDirs();
        int count = dirs ? stored->countMountedIn(*dirs, notCounted) : 0;
        if (pass != nullptr && fresh)
            pass->kept_ = fresh->identity ? std::move(fresh) : nullptr;
        return count;
    };
    try {
        if (pass == nullptr)
            return countNow();
        std::lock_guard<std::mutex> guard(pass->mutex_);
        return countNow();
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

ImageCountPass::ImageCountPass()
{
    if (t_currentPass == nullptr)
        t_currentPass = this;
}

ImageCountPass::~ImageCountPass()
{
    if (t_currentPass == this)
        t_currentPass = nullptr;
}

ImageCountPass::Joined::Joined(ImageCountPass &pass) : joined_(t_currentPass == nullptr)
{
    if (joined_)
        t_currentPass = &pass;
}

ImageCountPass::Joined::~Joined()
{
    if (joined_)
        t_currentPass = nullptr;
}

} // namespace zelk::detail
