#include "boot_pass.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "notify.h"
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

struct PassState {
    std::vector<std::string> pending;   /* mount points still to mount, in file order */
    std::vector<std::string> broken;    /* sections no record can be made of: no retry helps */
};

enum class Outcome {
    Connected,
    Failed,         /* retried in the next round */
    Unrecognised,   /* no record class for its type */
    Unreadable,     /* the record cannot be made from it (a password that no longer deciphers) */
};

/* Mounts one section as the automatic pass does and copies the status back. */
Outcome mountSection(Section &section)
{
    if (section.getType() == MNT_TYPE_UNKNOWN)   // Conf::createRecord has no class for it
        return Outcome::Unrecognised;
    std::string why;
    std::unique_ptr<Record> record = recordOf(section, &why);
    if (!record) {
        reportError(std::string(section.getKey()) + " cannot be mounted: " + why);
        return Outcome::Unreadable;
    }
    // As Conf::mountAll counts: only 0 is a mount. The remote back-ends'
    // positive 1 (a mount program that refused the options) is a failure.
    int mounted = record->doMount(false, true);
    section.setStatus(record->getSection()->getStatus());
    return mounted == 0 ? Outcome::Connected : Outcome::Failed;
}

std::string keyOf(const Section &section)
{
    return section.getKey() ? section.getKey() : "";
}

/* The first round: the walk of mountAll(true, type). */
void firstRound(Conf &conf, _mount_type_ type, PassState &state)
{
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd();) {
        auto current = it++;   // the walk may remove the current section
        Section &section = **current;
        if (!section.isAutoMount() && !section.isMounted()) {
            conf.rmSection(current);
            continue;
        }
        if (!section.isBelongType(type))
            continue;
        switch (mountSection(section)) {
        case Outcome::Connected:
            break;
        case Outcome::Failed:
            state.pending.push_back(keyOf(section));
            break;
        case Outcome::Unrecognised:
            reportError(keyOf(section) + " is removed: its type is not recognised");
            state.broken.push_back(keyOf(section));
            conf.rmSection(current);
            break;
        case Outcome::Unreadable:
            state.broken.push_back(keyOf(section));
            break;
        }
    }
}

/* A later round: only the sections still pending, as they are stored now
 * (another command may have forgotten or mounted one meanwhile). */
void retryRound(Conf &conf, PassState &state)
{
    std::vector<std::string> stillPending;
    for (const std::string &mountPoint : state.pending) {
        Section *section = conf.getSection(mountPoint);
        if (section == nullptr || section->getStatus() == MNT_STATUS_CONNECTED)
            continue;
        switch (mountSection(*section)) {
        case Outcome::Connected:
            break;
        case Outcome::Failed:
            stillPending.push_back(mountPoint);
            break;
        case Outcome::Unrecognised:
        case Outcome::Unreadable:
            state.broken.push_back(mountPoint);
            break;
        }
    }
    state.pending.swap(stillPending);
}

/* One round under the lock, from load to save. kExitOk, kExitBusy or a failure. */
template <typename Round>
int lockedRound(ConfigSession &session, double lockWait, Round round)
{
    if (int failed = session.open(ConfigSession::Access::Change, lockWait))
        return failed;
    round(session.conf());
    int saved = session.save();
    session.close();
    return saved;
}

void reportStillFailing(const PassState &state)
{
    for (const std::string &mountPoint : state.pending)
        reportError(mountPoint + " is still not mounted at the deadline");
}

} // namespace

int runBootPass(const BootPassOptions &options, const GlobalOptions &global)
{
    const double deadline = monotonicSeconds() + options.retryUntilSeconds;
    PassState state;
    ConfigSession session(global);
    if (int failed = lockedRound(session, global.lockWaitSeconds,
                                 [&](Conf &conf) { firstRound(conf, options.type, state); }))
        return failed;
    double nextPause = kFirstPauseSeconds;
    while (!state.pending.empty()) {
        double left = deadline - monotonicSeconds();
        if (left <= 0)
            break;
        pause(std::min(nextPause, left));
        nextPause = std::min(nextPause * 2, kLongestPauseSeconds);
        double lockWait = std::max(0.0, std::min(global.lockWaitSeconds, deadline - monotonicSeconds()));
        int round = lockedRound(session, lockWait, [&](Conf &conf) { retryRound(conf, state); });
        if (round == kExitBusy)
            continue;   // another command has the configuration; the next round may get it
        if (round != kExitOk)
            return round;
    }
    if (state.pending.empty() && state.broken.empty())
        return kExitOk;
    reportStillFailing(state);
    zelk::detail::notifyAutoMountFailed();
    return kExitMountFailed;
}

} // namespace zelk::cli
