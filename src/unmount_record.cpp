#include "unmount_record.h"

#include <new>

#include "log.h"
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

} // namespace zelk::detail
