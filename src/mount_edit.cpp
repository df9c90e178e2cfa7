// The change of a stored mount: its options and its automatic flag, held to
// the rules a new mount's are held to, and nothing else.
#include <memory>
#include <new>
#include <string>

#include "administrators.h"
#include "advance_options.h"
#include "log.h"
#include "section_keys.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_edit";

namespace {

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;

// The remote mount programs run as root for an actor who is not an
// administrator: her options come from the kind's list, as her new mount's do.
// An actor whose membership cannot be told is held to the list.
int refuseUnlistedOption(const Record &record, const std::string &options)
{
    const _mount_type_ type = record.getSection()->getType();
    if (type != MNT_TYPE_NFS && type != MNT_TYPE_CIFS)
        return 0;
    if (zelk::detail::askAdministrator(record.getActor()) == zelk::detail::AdministratorAnswer::Member)
        return 0;
    const std::string refused = zelk::detail::refusedUserOption(options.c_str(), type);
    if (refused.empty())
        return 0;
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, zelk::detail::userOptionRefusal(refused));
    return -1;
}

} // namespace

int Conf::editMount(const char *szMountPoint, const MountEdit &edit)
{
    Section *section = szMountPoint != nullptr ? getSection(szMountPoint) : nullptr;
    if (section == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        // The record is a copy: a refused field leaves the stored section as it was.
        RecordPtr record(createRecord(section));
        if (!record) {
            ZELK_SET_ERR(ERR_BAD_PARAMETER);
            return -1;
        }
        if (record->init(section) < 0)
            return -1;
        if (edit.options) {
            if (refuseUnlistedOption(*record, *edit.options) != 0 || record->setAdvanceOpt(edit.options->c_str()) != 0)
                return -1;
        }
        if (edit.autoMount && record->setAutoMnt(*edit.autoMount ? 1 : 0) != 0)
            return -1;
        // Only the keys edited reach the stored section, in place (the file keeps its order).
        const Section &checked = *record->getSection();
        if (edit.options && section->setAttr(zelk::detail::key::kAdvanceOptions, checked.getAttr(zelk::detail::key::kAdvanceOptions)) != 0)
            return -1;
        if (edit.autoMount && section->setAttr(zelk::detail::key::kAutoMount, checked.getAttr(zelk::detail::key::kAutoMount)) != 0)
            return -1;
        return 0;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}
