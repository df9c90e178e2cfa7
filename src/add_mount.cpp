// The add of a new mount: stored before it is mounted, so that a process
// stopped at any step leaves a mount the configuration knows, never one that
// no command can undo.
#include <memory>
#include <new>

#include "folder_guard.h"
#include "log.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_conf";

namespace {

using zelk::detail::ErrorStateKeeper;

/* A copy of the record's section that says no mount was made yet: the
 * status a stopped add leaves is that of a mount that failed. */
std::unique_ptr<Section> notYetMounted(const Record &record)
{
    std::unique_ptr<Section> copy(new (std::nothrow) Section);
    if (!copy) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return nullptr;
    }
    if (copy->initSection(record.getSecName()) != 0 || record.getSection()->copyTo(*copy) != 0 ||
        copy->setStatus(MNT_STATUS_FAIL) != 0)
        return nullptr;
    return copy;
}

/* Takes a mount the add made down again, keeping the error state of the
 * failure that made the add give up. */
void takeDown(Record &record)
{
    ErrorStateKeeper keep;
    if (record.doUmount() != 0)
        ZELK_LOG("Fail to take down the mount on %s after a failed save", record.getMountPoint());
}

} // namespace

_add_outcome_ Conf::addAndMount(Record *record, const char *szFilename, const MountHook &onMounted)
{
    if (record == nullptr || szFilename == nullptr || record->getSection() == nullptr ||
        record->getSecName() == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return ADD_NOT_STORED;
    }
    std::unique_ptr<Section> pending = notYetMounted(*record);
    // addSection refuses a mount point that a section holds already: an add never replaces a mount.
    if (!pending || addSection(pending.get()) != 0)
        return ADD_NOT_STORED;
    Section *stored = pending.release();
    const std::string mountPoint = record->getSecName();
    if (dumpToFile(szFilename) != 0) {
        ErrorStateKeeper keep;
        rmSection(mountPoint);
        return ADD_NOT_SAVED;
    }
    // Stored now: the record's folder is a configured mount point's.
    zelk::detail::FolderGuard::follow(*record, *this);
    const int mounted = record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false);
    if (onMounted)
        onMounted(mounted);
    if (record->getSection()->copyTo(*stored) != 0 || dumpToFile(szFilename) != 0) {
        // The file holds the mount as not mounted: make that true.
        if (mounted == 0)
            takeDown(*record);
        ErrorStateKeeper keep;
        stored->setStatus(MNT_STATUS_FAIL);
        return ADD_OUTCOME_NOT_SAVED;
    }
    return mounted == 0 ? ADD_MOUNTED : ADD_MOUNT_FAILED;
}
