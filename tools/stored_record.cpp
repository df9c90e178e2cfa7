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
        std::string state = errorStateText();
        *why = section.getType() == MNT_TYPE_CIFS ? "its stored password cannot be deciphered"
                                                   : "it cannot be read";
        if (!state.empty())
            *why += ": " + state;
        return nullptr;
    }
    return record;
}

void printUmountPlan(const Section &section)
{
    const std::string mountPoint = section.getKey() ? section.getKey() : "";
    if (!section.isMounted()) {
        printPlanNote(mountPoint + " is not mounted: no program would run");
        return;
    }
    std::string why;
    std::unique_ptr<Record> record = recordOf(section, &why);
    if (!record) {
        printPlanNote("the mount on " + mountPoint + " cannot be unmounted: " + why);
        return;
    }
    printPlan(planUmount(*record));
}

} // namespace zelk::cli
