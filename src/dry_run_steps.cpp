// What a dry run tells of each stored mount: the plan the library would run,
// a skip, or why no plan can be computed. The command and the service tell
// these steps; they decide none of them.

#include <memory>
#include <string>

#include "mount_health.h"
#include "unmount_record.h"
#include "zelkmount.h"

namespace {

DryRunStep stepOf(const Section &section, DryRunStep::Kind kind)
{
    DryRunStep step;
    step.mountPoint = section.getKey() != nullptr ? section.getKey() : "";
    step.kind = kind;
    return step;
}

DryRunStep skipStep(const Section &section, const char *skip)
{
    DryRunStep step = stepOf(section, DryRunStep::STEP_SKIP);
    step.skip = skip;
    return step;
}

DryRunStep refusalStep(const Section &section, const std::string &refusal, const std::string &error = "")
{
    DryRunStep step = stepOf(section, DryRunStep::STEP_REFUSAL);
    step.refusal = refusal;
    step.error = error;
    return step;
}

DryRunStep planStep(const Section &section, MountPlan plan)
{
    DryRunStep step = stepOf(section, DryRunStep::STEP_PLAN);
    step.plan = std::move(plan);
    return step;
}

// why, followed by the error state the failed step left.
std::string withErrorState(const std::string &why)
{
    const std::string state = zelkLastErrorLine();
    return state.empty() ? why : why + ": " + state;
}

// A plan the record refused: its words with its code's name, or, without
// words, the error state it left.
DryRunStep planRefusalStep(const Section &section, const MountPlan &plan)
{
    if (plan.refusal.empty())
        return refusalStep(section, zelkLastErrorLine());
    const char *name = zelkLastError() == ERR_NONE ? nullptr : zelkErrName(zelkLastError());
    return refusalStep(section, plan.refusal, name != nullptr ? name : "");
}

// A mounted folder is skipped only when it holds the section's own source:
// the pass refuses any other, and so does its dry run.
DryRunStep mountedStep(const Section &section)
{
    zelkClearError();
    std::string other;
    int judged = zelk::detail::otherSourceMountedOn(section, section.getType(), &other);
    if (judged == 0)
        return skipStep(section, "mounted");
    if (judged > 0)
        return refusalStep(section, zelkLastErrorDetail(), zelkErrName(zelkLastError()));
    return refusalStep(section, zelkLastErrorLine());
}

} // namespace

DryRunStep Section::mountStep() const
{
    zelkClearError();
    std::unique_ptr<Record> record(Conf::createRecord(this));
    if (!record)
        return refusalStep(*this, "its type is not recognised");
    if (record->init(this) != 0)
        return refusalStep(*this, zelkNoRecordText(*this));
    MountPlan plan;
    zelkClearError();
    if (record->planMount(&plan) != 0)
        return planRefusalStep(*this, plan);
    return planStep(*this, std::move(plan));
}

DryRunStep Section::batchMountStep() const
{
    if (getType() == MNT_TYPE_UNKNOWN)
        return skipStep(*this, "unrecognised");
    if (isMounted())
        return mountedStep(*this);
    return mountStep();
}

DryRunStep Section::volumeMountStep() const
{
    if (isMounted())
        return mountedStep(*this);
    return mountStep();
}

DryRunStep Section::umountStep() const
{
    zelkClearError();
    if (!isMounted())
        return skipStep(*this, "not_mounted");
    if (getType() == MNT_TYPE_UNKNOWN)
        return skipStep(*this, "unrecognised");
    std::unique_ptr<Record> record(zelk::detail::createUnmountRecord(this));
    if (!record || record->init(this) != 0)
        return refusalStep(*this, withErrorState("it cannot be read"));
    MountPlan plan;
    zelkClearError();
    if (record->planUmount(&plan) != 0)
        return planRefusalStep(*this, plan);
    return planStep(*this, std::move(plan));
}

DryRunStep Section::forgottenStep() const
{
    return skipStep(*this, "forgotten");
}
