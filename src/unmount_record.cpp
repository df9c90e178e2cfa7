#include "unmount_record.h"

#include <new>

#include "log.h"
#include "mount_folder.h"
#include "remote_mount.h"
#include "section_keys.h"

static constexpr const char kLogName[] = "mount_conf";

namespace zelk::detail {
namespace {

// A CIFS record made only to unmount a configured mount. Unmounting needs the
// mount point and the system's unmount flags, never the password, so this
// record is made from the section without deciphering the stored password: a
// mount whose password no longer deciphers (the key was replaced, the file
// came from another appliance) can still be unmounted and forgotten. Its plain
// password stays empty, so it refuses to mount.
class UnmountOnlyCIFSRecord final : public CIFSRecord {
public:
    // The steps of CIFSRecord::init(const Section*) less the deciphering.
    int init(const Section *src) override
    {
        if (Record::init(src) != 0)
            return -1;
        return setType(type::kCifs);
    }

    int mount() override
    {
        ZELK_LOG("The record of %s was made for unmounting: its password is not deciphered, it does not mount",
                 getMountPoint() != nullptr ? getMountPoint() : "");
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
};

} // namespace

Record *createUnmountRecord(const Section *section)
{
    if (section != nullptr && section->getType() == MNT_TYPE_CIFS)
        return new (std::nothrow) UnmountOnlyCIFSRecord;
    return Conf::createRecord(section);
}

int umountOrDetach(Record &record, Section &section)
{
    const bool unmounted = record.doUmount() == 0;
    section.setStatus(record.getSection()->getStatus());
    if (unmounted)
        return 0;
    const char *mountPoint = record.getMountPoint();
    if (mountPoint != nullptr && isMountedFolder(mountPoint)) {
        // -i: no umount.nfs or umount.cifs, which may wait on a server that is gone.
        const std::string kernelPath = kernelName(mountPoint);
        ZELK_LOG("Unmounting %s failed; it is detached (a lazy unmount), as at shutdown nothing waits on it",
                 mountPoint);
        if (runSystemProgram("/bin/umount", {"-i", "-l", kernelPath.c_str()}) != 0 || isMountedFolder(mountPoint))
            return -1;
    }
    return section.setStatus(MNT_STATUS_DISCONNECTED) != 0 ? -1 : 0;
}

} // namespace zelk::detail
