#include "commands.h"
#include "program_plan.h"
#include "report.h"

namespace zelk::cli {

std::unique_ptr<Record> recordOf(const Section &section, std::string *why)
{
    std::unique_ptr<Record> record(Conf::createRecord(&section));
    if (!record) {
        *why = "its type is not recognised";
        return nullptr;
    }
    clearErrorState();
    if (record->init(&section) != 0) {
        *why = whyNoRecord(section);
        return nullptr;
    }
    return record;
}

std::string whyNoRecord(const Section &section)
{
    std::string state = errorStateText();
    std::string why = section.getType() == MNT_TYPE_CIFS ? "its stored password cannot be deciphered"
                                                          : "it cannot be read";
    return state.empty() ? why : why + ": " + state;
}

/* A record that only unmounts, as the library makes it: a CIFS one leaves the
 * stored password undeciphered. */
std::unique_ptr<Record> unmountRecordOf(const Section &section, std::string *why)
{
    if (section.getType() != MNT_TYPE_CIFS)
        return recordOf(section, why);
    auto record = std::make_unique<PlanCifsRecord>();
    if (!record->copyFrom(section)) {
        *why = "it cannot be read";
        return nullptr;
    }
    return record;
}

PlanStep umountStepOf(const Section &section)
{
    if (!section.isMounted())
        return skipStepOf(section, "not_mounted");
    // As the library unmounts: a stored password that no longer deciphers is no hindrance.
    if (section.getType() == MNT_TYPE_UNKNOWN)
        return skipStepOf(section, "unrecognised");
    std::string why;
    std::unique_ptr<Record> record = unmountRecordOf(section, &why);
    MountPlan plan;
    clearErrorState();
    if (record && record->planUmount(&plan) != 0)
        why = refusalText(plan);
    if (!why.empty())
        return refusalStepOf(section, why);
    return planStepOf(section, plan);
}

PlanStep mountStepOf(const Section &section)
{
    std::string why;
    std::unique_ptr<Record> record = recordOf(section, &why);
    MountPlan plan;
    if (!record || !planMount(*record, &plan, &why))
        return refusalStepOf(section, why);
    return planStepOf(section, plan);
}

PlanStep batchMountStepOf(const Section &section)
{
    if (section.getType() == MNT_TYPE_UNKNOWN)
        return skipStepOf(section, "unrecognised");
    if (section.isMounted())
        return skipStepOf(section, "mounted");
    return mountStepOf(section);
}

void printUmountPlan(const Section &section)
{
    printUmountStep(umountStepOf(section));
}

} // namespace zelk::cli
