#include "boot_pass.h"

#include <map>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"

namespace zelk::cli {
namespace {

/* Tells at once what no retry helps; the mounts that failed wait for the next round. */
void reportUntriable(const Section &section, _pass_outcome_ outcome)
{
    const std::string mountPoint = section.getKey() ? section.getKey() : "";
    if (outcome == PASS_UNRECOGNISED)
        reportError(mountPoint + " is removed: its type is not recognised");
    else if (outcome == PASS_UNREADABLE)
        reportError(mountPoint + " cannot be mounted: " + zelkNoRecordText(section));
}

} // namespace

int runBootPass(const BootPassOptions &options, const GlobalOptions &global)
{
    // What the last try of each failing mount said (its program's words), for the end.
    std::map<std::string, std::string> lastFailure;
    MountPass pass(/*blAutoOnly=*/true, options.type,
                   [&lastFailure](const Section &section, _pass_outcome_ outcome) {
                       if (outcome == PASS_FAILED && section.getKey() != nullptr)
                           lastFailure[section.getKey()] = zelkLastErrorDetail();
                       reportUntriable(section, outcome);
                   });
    MountPass::Schedule schedule;
    schedule.retrySeconds = options.retryUntilSeconds;
    schedule.lockWaitSeconds = global.lockWaitSeconds;
    schedule.confPath = ConfigSession::path();
    schedule.onBusyRound = [](const std::string &why) { reportError("the configuration is busy: " + why); };
    std::string why;
    switch (pass.runUntil(schedule, &why)) {
    case MountPass::RUN_ENDED:
        break;
    case MountPass::RUN_BUSY:
        reportError("the configuration is busy: " + why);
        return kExitBusy;
    case MountPass::RUN_FAILED:
        reportErrorState(why);
        return kExitFailure;
    }
    // The library notifies the administrators, once, when something still fails.
    if (pass.finish())
        return kExitOk;
    for (const std::string &mountPoint : pass.retryList()) {
        const std::string &failure = lastFailure[mountPoint];
        reportError(mountPoint + " is still not mounted at the deadline" + (failure.empty() ? "" : ": " + failure));
    }
    return kExitMountFailed;
}

} // namespace zelk::cli
