// The empty-folder guard: the immutable attribute on a mount point's bare
// folder while its mount is not mounted.
#include "folder_guard.h"

#include <errno.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <string>

#include "log.h"
#include "mount_folder.h"
#include "section_keys.h"
#include "zelkfileop.h"

static constexpr const char kLogName[] = "folder_guard";

namespace zelk::detail {
namespace {

// Why the attribute could not be read or changed; each is told once per process.
enum GuardFault { kNoAttribute, kNotPermitted, kOtherFault, kGuardFaults };

std::atomic<bool> g_faultTold[kGuardFaults];
std::atomic<bool> g_badSettingTold{false};

GuardFault faultOf(int error)
{
    switch (error) {
    case ENOTTY:
    case EOPNOTSUPP:
    case EINVAL:
    case ENOSYS:
        return kNoAttribute;
    case EPERM:
    case EACCES:
        return kNotPermitted;
    default:
        return kOtherFault;
    }
}

void tellFaultOnce(const std::string &mountPoint, int error)
{
    const GuardFault fault = faultOf(error);
    if (g_faultTold[fault].exchange(true))
        return;
    const std::string why = fault == kNoAttribute   ? "its file system has no immutable attribute (" +
                                                          errnoDetail(error) + ")"
                            : fault == kNotPermitted ? "this process may not change the immutable attribute (it "
                                                       "needs CAP_LINUX_IMMUTABLE)"
                                                     : "the immutable attribute cannot be changed: " +
                                                           errnoDetail(error);
    ZELK_LOG("The empty folder %s is not kept from taking writes while it is not mounted: %s; mounts and "
             "unmounts go on without it (said once by this process)",
             mountPoint.c_str(), why.c_str());
}

// The attribute of the held folder as asked, when it is no mount point.
void setImmutable(const MountFolder &folder, bool on)
{
    UniqueFd fd = folder.openUnmounted();
    if (!fd.valid())
        return;
    const int now = ZELKFSImmutableGet(fd.get());
    if (now < 0) {
        tellFaultOnce(folder.mountPoint(), -now);
        return;
    }
    if ((now == 1) == on)
        return;
    if (const int failed = ZELKFSImmutableSet(fd.get(), on ? 1 : 0); failed < 0)
        tellFaultOnce(folder.mountPoint(), -failed);
}

} // namespace

void forgetToldGuardFaults()
{
    for (std::atomic<bool> &told : g_faultTold)
        told.store(false);
    g_badSettingTold.store(false);
}

bool guardsEmptyFolder(const Conf &conf)
{
    ErrorStateKeeper keep;   // reading a setting is no failure of the caller's
    const char *value = conf.getGeneral(key::kGuardEmptyFolder, nullptr);
    if (value == nullptr || strcasecmp(value, "yes") == 0)
        return true;
    if (strcasecmp(value, "no") == 0)
        return false;
    if (!g_badSettingTold.exchange(true))
        ZELK_LOG("%s = \"%s\" in [%s] is neither \"yes\" nor \"no\"; the empty folders are guarded (said once)",
                 key::kGuardEmptyFolder, value, kGeneralSection);
    return true;
}

void FolderGuard::follow(Record &record, const Conf &conf)
{
    record.guardsEmptyFolder = guardsEmptyFolder(conf);
}

void FolderGuard::lift(Record &record)
{
    if (!record.guardsEmptyFolder)
        return;
    ErrorStateKeeper keep;
    const MountFolder *folder = RecordFolder::hold(record);
    if (folder != nullptr && !folder->isShareFolder())
        setImmutable(*folder, false);
}

void FolderGuard::raise(Record &record)
{
    if (!record.guardsEmptyFolder)
        return;
    ErrorStateKeeper keep;
    // What lies at the mount point now, not a folder held before the programs ran.
    RecordFolder::release(record);
    const MountFolder *folder = RecordFolder::hold(record);
    // The share test comes first: isMountPointValid logs a share's own folder.
    if (folder != nullptr && !folder->isShareFolder() && !record.isMounted() && folder->isEmpty() &&
        record.isMountPointValid(/*blSkipShareCheck=*/false) == 0)
        setImmutable(*folder, true);
    RecordFolder::release(record);
}

void FolderGuard::liftForgotten(const Section &section, const Conf &conf)
{
    const char *mountPoint = section.getKey();
    if (mountPoint == nullptr || !guardsEmptyFolder(conf))
        return;
    ErrorStateKeeper keep;
    if (isMountedFolder(mountPoint))
        return;
    std::unique_ptr<MountFolder> folder = MountFolder::open(mountPoint);
    if (folder && !folder->isShareFolder())
        setImmutable(*folder, false);
}

} // namespace zelk::detail
