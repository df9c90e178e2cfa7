#include "boot_pass.h"

#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "pass_report.h"
#include "report.h"

namespace zelk::cli {
namespace {

/* A round's outcomes once it is saved: what it forgot and what no retry helps
 * as the pass without retries tells them; a failed mount waits for the next
 * round, and -v tells it now. */
void tellRound(const std::vector<PassOutcome> &round)
{
    for (const PassOutcome &seen : round) {
        // A section without mount point cannot be tried again: it is told now.
        if (seen.outcome == PASS_FAILED && !seen.mountPoint.empty()) {
            tellRetriedFailure(reportOf(seen));
            continue;
        }
        tellMountOutcome(reportOf(seen));   // finish() says whether anything failed
    }
}

} // namespace

int runBootPass(const BootPassOptions &options, const GlobalOptions &global)
{
    MountPass pass(/*blAutoOnly=*/true, options.type);
    MountPass::Schedule schedule;
    schedule.retrySeconds = options.retryUntilSeconds;
    schedule.lockWaitSeconds = global.lockWaitSeconds;
    schedule.confPath = ConfigSession::path();
    schedule.onBusyRound = [](const std::string &why) { reportError("the configuration is busy: " + why); };
    schedule.onRoundSaved = tellRound;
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
    const bool allMounted = pass.finish();
    if (allMounted)
        return kExitOk;
    // What the last try of each failing mount said (its program's words).
    std::map<std::string, std::string> lastFailure;
    for (const PassOutcome &seen : pass.outcomes())
        if (seen.outcome == PASS_FAILED)
            lastFailure[seen.mountPoint] = seen.why;
    for (const std::string &mountPoint : pass.retryList()) {
        const std::string &failure = lastFailure[mountPoint];
        reportError(mountPoint + " is still not mounted at the deadline" +
                    (failure.empty() ? "" : ": " + failure));
    }
    return kExitMountFailed;
}

} // namespace zelk::cli
