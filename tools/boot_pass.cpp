#include "boot_pass.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "report.h"

namespace zelk::cli {
namespace {

constexpr double kFirstPauseSeconds = 1;
constexpr double kLongestPauseSeconds = 30;

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void pause(double seconds)
{
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0) {
    }
}

/* Tells at once what no retry helps; the mounts that failed wait for the next round. */
void reportUntriable(const Section &section, _pass_outcome_ outcome)
{
    const std::string mountPoint = section.getKey() ? section.getKey() : "";
    if (outcome == PASS_UNRECOGNISED)
        reportError(mountPoint + " is removed: its type is not recognised");
    else if (outcome == PASS_UNREADABLE)
        reportError(mountPoint + " cannot be mounted: " + whyNoRecord(section));
}

/* One round under the lock, from load to save. kExitOk, kExitBusy or a failure. */
int lockedRound(ConfigSession &session, double lockWait, MountPass &pass)
{
    if (int failed = session.open(ConfigSession::Access::Change, lockWait))
        return failed;
    pass.round(session.conf());
    int saved = session.save();
    session.close();
    return saved;
}

} // namespace

int runBootPass(const BootPassOptions &options, const GlobalOptions &global)
{
    const double deadline = monotonicSeconds() + options.retryUntilSeconds;
    // What the last try of each failing mount said (its program's words), for the end.
    std::map<std::string, std::string> lastFailure;
    MountPass pass(/*blAutoOnly=*/true, options.type,
                   [&lastFailure](const Section &section, _pass_outcome_ outcome) {
                       if (outcome == PASS_FAILED && section.getKey() != nullptr)
                           lastFailure[section.getKey()] = zelkLastErrorDetail();
                       reportUntriable(section, outcome);
                   });
    ConfigSession session(global);
    if (int failed = lockedRound(session, global.lockWaitSeconds, pass))
        return failed;
    double nextPause = kFirstPauseSeconds;
    while (!pass.retryList().empty()) {
        double left = deadline - monotonicSeconds();
        if (left <= 0)
            break;
        pause(std::min(nextPause, left));
        nextPause = std::min(nextPause * 2, kLongestPauseSeconds);
        double lockWait = std::max(0.0, std::min(global.lockWaitSeconds, deadline - monotonicSeconds()));
        int round = lockedRound(session, lockWait, pass);
        if (round == kExitBusy)
            continue;   // another command has the configuration; the next round may get it
        if (round != kExitOk)
            return round;
    }
    // The library notifies the administrators, once, when something still fails.
    if (pass.finish())
        return kExitOk;
    for (const std::string &mountPoint : pass.retryList()) {
        const std::string &why = lastFailure[mountPoint];
        reportError(mountPoint + " is still not mounted at the deadline" + (why.empty() ? "" : ": " + why));
    }
    return kExitMountFailed;
}

} // namespace zelk::cli
