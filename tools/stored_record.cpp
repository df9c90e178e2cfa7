/*
 * Builds an initialised record from a stored section, or returns null with the reason in *why;
 * also prints a section's unmount step.
 */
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
    // Cleared before init so that an error left by earlier work is not taken for this one's.
    clearErrorState();
    if (record->init(&section) != 0) {
        *why = zelkNoRecordText(section);
        return nullptr;
    }
    return record;
}

void printUmountPlan(const Section &section)
{
    printUmountStep(section.umountStep());
}

} // namespace zelk::cli
