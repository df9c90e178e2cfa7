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

void printUmountPlan(const Section &section)
{
    printUmountStep(section.umountStep());
}

} // namespace zelk::cli
