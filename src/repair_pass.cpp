// The watch's pass over the configured mounts: each is checked with the
// bounded health check, the rule says what to do, a server is probed where
// the rule waits for it, and the mount is made or made again under the
// configuration lock, as the batch passes make mounts. What happened is kept
// as the mounts' events.
#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "mount_events.h"
#include "mount_folder.h"
#include "mount_health.h"
#include "mount_plan.h"
#include "notify.h"
#include "unmount_record.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_conf";

namespace zelk::detail {
namespace {

namespace ev = event;

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;

/* What was seen of one mount before anything is done to it: the checks and
 * probes read only, so they could run side by side. */
struct Look {
    Section *section = nullptr;
    std::string mountPoint;
    bool checked = false;
    _mount_health_ health = MNT_HEALTH_NOT_MOUNTED;
    std::string checkFailure;
    _repair_action_ action = REPAIR_NONE;
    bool probed = false;
    bool serverAnswers = false;
    std::string probeWhy;
};

bool probeOf(const Section &section, int deadlineMs, Look *look, RepairReport *report)
{
    ++report->probesMade;
    look->probed = true;
    zelkClearError();
    if (section.probeServer(deadlineMs, &look->serverAnswers, &look->probeWhy) != 0) {
        look->serverAnswers = false;
        look->probeWhy = "its server cannot be probed: " + zelkLastErrorLine();
    }
    return look->serverAnswers;
}

Look lookAt(Section &section, const RepairSettings &settings, RepairReport *report)
{
    Look look;
    look.section = &section;
    look.mountPoint = section.getKey() != nullptr ? section.getKey() : "";
    zelkClearError();
    if (section.checkHealth(settings.healthDeadlineMs, &look.health) != 0) {
        look.checkFailure = zelkLastErrorLine();
        return look;
    }
    look.checked = true;
    look.action = Conf::repairAction(section, look.health);
    if (look.action == REPAIR_WAIT_FOR_SERVER || look.action == REPAIR_MOUNT)
        probeOf(section, settings.probeDeadlineMs, &look, report);
    return look;
}

/* Whether a failed unmount may be done lazily: umount said the mount is busy
 * (a process holds it), or did not end within program_timeout (a server that
 * does not answer). Anything else is a failure a lazy unmount would hide. */
std::string lazyReason()
{
    if (MOXICErrGet() == MOXI_ERR_TIMEOUT)
        return "a normal unmount did not end in time";
    std::string said = zelkLastErrorDetail();
    std::transform(said.begin(), said.end(), said.begin(), [](unsigned char c) { return std::tolower(c); });
    if (said.find("busy") != std::string::npos)
        return "a normal unmount reported it busy";
    return "";
}

RunPlan umountPlan(const std::string &folder, bool lazily)
{
    RunPlan plan;
    std::vector<std::string> argv{"/bin/umount"};
    if (lazily)
        argv.emplace_back("-l");
    argv.push_back(folder);
    plan.steps.push_back(programStep("/bin/umount", std::move(argv)));
    return plan;
}

/* Takes a mounted remote mount down without forcing it: a normal unmount,
 * then, where that cannot finish, a lazy one, which detaches it now and lets
 * the kernel release it once no process holds it (nothing held is cut off).
 * An image goes as its record unmounts it (its loop device released too).
 * 0 with *how saying how, or -1 with the error state saying why. */
int unmountStale(Section &section, std::string *how)
{
    how->clear();
    if (section.getType() == MNT_TYPE_ISO) {
        RecordPtr record(createUnmountRecord(&section));
        if (!record || record->init(&section) != 0 || record->doUmount() != 0)
            return -1;
        section.setStatus(record->getSection()->getStatus());
        return 0;
    }
    const std::string folder = kernelName(section.getKey());
    zelkClearError();
    if (runPlan(umountPlan(folder, false)) != 0) {
        const std::string reason = lazyReason();
        if (reason.empty())
            return -1;
        zelkClearError();
        if (runPlan(umountPlan(folder, true)) != 0)
            return -1;
        *how = "lazily: " + reason;
    }
    section.setStatus(MNT_STATUS_DISCONNECTED);
    return 0;
}

/* The automatic pass's mount (no time stamp, the shared-folder rule left
 * out); the section takes the record's status. 0, or -1 with *why. */
int mountAsPass(Section &section, Record &record, std::string *why)
{
    const int mounted = record.doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/true);
    section.setStatus(record.getSection()->getStatus());
    if (mounted == 0)
        return 0;
    *why = zelkMountResultText(mounted);
    return -1;
}

/* The pass's work on one mount, its outcome and its events. */
class Repairer {
public:
    Repairer(EventLog &log, const RepairSettings &settings, RepairReport &report)
        : log_(log), settings_(settings), report_(report)
    {
    }

    void repair(Look &look)
    {
        const MountEvent *before = log_.last(look.mountPoint);
        lastWhat_ = before != nullptr ? before->what : "";
        RepairOutcome outcome;
        outcome.mountPoint = look.mountPoint;
        outcome.checked = look.checked;
        outcome.health = look.health;
        outcome.action = look.action;
        if (!look.checked) {
            outcome.result = REPAIR_NOT_CHECKED;
            outcome.why = look.checkFailure;
            tell(ev::kCheckFailed, outcome.why);
        } else {
            act(look, outcome);
        }
        report_.mounts.push_back(std::move(outcome));
    }

    /* Some mount came to a failure its last event did not tell already. */
    bool newFailure() const { return newFailure_; }

private:
    void tell(const char *what, const std::string &why)
    {
        if (current_ == nullptr)
            return;
        log_.add(*current_, what, why);
        if (isFailureEvent(what) && lastWhat_ != what)
            newFailure_ = true;
    }

    void act(Look &look, RepairOutcome &outcome)
    {
        current_ = &look.mountPoint;
        switch (look.action) {
        case REPAIR_NONE:
            return settle(look, outcome);
        case REPAIR_REPORT:
            return report(look, outcome);
        case REPAIR_WAIT_FOR_SERVER:
            return waitForServer(look, outcome);
        case REPAIR_MOUNT:
            return mount(look, outcome);
        case REPAIR_REMOUNT:
            tell(ev::kFoundStale, "");
            return remount(look, outcome);
        }
    }

    /* Nothing to do; an ok mount after a failure or a wait is told once. */
    void settle(const Look &look, RepairOutcome &outcome)
    {
        outcome.result = REPAIR_NOTHING_DONE;
        const bool told = lastWhat_.empty() || lastWhat_ == ev::kMounted || lastWhat_ == ev::kMountedAgain ||
                          lastWhat_ == ev::kAnswering;
        if (look.health == MNT_HEALTH_OK && !told)
            tell(lastWhat_ == ev::kServerUnreachable ? ev::kServerBack : ev::kAnswering, "");
    }

    void report(const Look &look, RepairOutcome &outcome)
    {
        outcome.result = REPAIR_LEFT;
        std::string other;
        if (look.health == MNT_HEALTH_OTHER_SOURCE && otherSourceMountedOn(*look.section, look.section->getType(), &other) == 1)
            outcome.why = "another source is mounted there: " + other;
        else
            outcome.why = look.health == MNT_HEALTH_OTHER_SOURCE ? "another source is mounted there"
                                                                 : "its source is mounted on another folder";
        tell(ev::kLeftAlone, outcome.why);
    }

    bool serverAway(const Look &look, RepairOutcome &outcome)
    {
        if (look.serverAnswers)
            return false;
        outcome.result = REPAIR_WAITING;
        outcome.why = look.probeWhy;
        tell(ev::kServerUnreachable, outcome.why);
        return true;
    }

    /* Unreachable: once its server answers, the mount is asked again; what
     * still does not answer is recovered as a stale one. */
    void waitForServer(Look &look, RepairOutcome &outcome)
    {
        if (serverAway(look, outcome))
            return;
        tell(ev::kServerBack, "");
        _mount_health_ again = MNT_HEALTH_UNREACHABLE;
        zelkClearError();
        if (look.section->checkHealth(settings_.healthDeadlineMs, &again) == 0 && again == MNT_HEALTH_OK) {
            outcome.result = REPAIR_NOTHING_DONE;
            outcome.why = "its server answers again";
            return;
        }
        if (again != MNT_HEALTH_STALE && again != MNT_HEALTH_UNREACHABLE) {
            // It fell off or changed meanwhile: the rule's answer for that, with the server known to answer.
            look.health = again;
            look.action = Conf::repairAction(*look.section, again);
            outcome.action = look.action;
            if (look.action != REPAIR_WAIT_FOR_SERVER && look.action != REPAIR_REMOUNT)
                return act(look, outcome);
        }
        remount(look, outcome);
    }

    void mount(const Look &look, RepairOutcome &outcome)
    {
        if (serverAway(look, outcome))
            return;
        RecordPtr record(Conf::createRecord(look.section));
        zelkClearError();
        if (!record || record->init(look.section) != 0) {
            return failMount(outcome, zelkNoRecordText(*look.section), &report_.mountsFailed);
        }
        std::string why;
        if (mountAsPass(*look.section, *record, &why) != 0)
            return failMount(outcome, why, &report_.mountsFailed);
        ++report_.mountsMade;
        outcome.result = REPAIR_MADE;
        tell(ev::kMounted, "");
    }

    void remount(const Look &look, RepairOutcome &outcome)
    {
        Section &section = *look.section;
        // A mount that could not be made again is not taken down.
        RecordPtr record(Conf::createRecord(&section));
        zelkClearError();
        if (!record || record->init(&section) != 0)
            return failMount(outcome, "it cannot be mounted again, so it is left: " + zelkNoRecordText(section),
                             &report_.recoveriesFailed);
        std::string how;
        if (unmountStale(section, &how) != 0) {
            ++report_.recoveriesFailed;
            outcome.result = REPAIR_FAILED;
            outcome.why = "the unmount failed: " + zelkLastErrorLine();
            tell(ev::kUnmountFailed, zelkLastErrorLine());
            return;
        }
        tell(ev::kUnmounted, how);
        std::string why;
        if (mountAsPass(section, *record, &why) != 0) {
            // Unmounted and not mounted again: "connected" would be false.
            if (section.getStatus() != MNT_STATUS_FAIL_REACH_LIMIT)
                section.setStatus(MNT_STATUS_FAIL);
            return failMount(outcome, why, &report_.recoveriesFailed);
        }
        ++report_.recoveriesMade;
        outcome.result = REPAIR_MADE;
        outcome.why = how;
        tell(ev::kMountedAgain, "");
    }

    void failMount(RepairOutcome &outcome, const std::string &why, unsigned *count)
    {
        ++*count;
        outcome.result = REPAIR_FAILED;
        outcome.why = why;
        tell(ev::kMountFailed, why);
    }

    EventLog &log_;
    const RepairSettings &settings_;
    RepairReport &report_;
    const std::string *current_ = nullptr;
    std::string lastWhat_;
    bool newFailure_ = false;
};

bool deadlineInRange(int deadlineMs)
{
    return deadlineMs >= ZELK_HEALTH_DEADLINE_MIN_MS && deadlineMs <= ZELK_HEALTH_DEADLINE_MAX_MS;
}

/* The events so far; a damaged or unreadable file is told and begun anew,
 * so that no mount waits for it. */
void loadEvents(EventLog &log)
{
    const std::string path = Conf::eventsPath();
    if (log.load(path) == 0)
        return;
    ZELK_LOG("The events cannot be read (%s); the pass begins them anew", zelkLastErrorLine().c_str());
}

_repair_run_ repairLocked(const RepairSettings &settings, RepairReport *report)
{
    const std::string file = settings.confPath.empty() ? Conf::defaultPath() : settings.confPath;
    Conf conf;
    zelkClearError();
    if (conf.init(file.c_str()) != 0) {
        report->why = "cannot read " + file + ": " + zelkLastErrorLine();
        return REPAIR_RUN_FAILED;
    }
    EventLog log;
    loadEvents(log);
    std::vector<Look> looks;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        looks.push_back(lookAt(**it, settings, report));
    Repairer repairer(log, settings, *report);
    for (Look &look : looks)
        repairer.repair(look);
    zelkClearError();
    if (conf.dumpToFile(file.c_str()) != 0) {
        report->why = "cannot save " + file + ": " + zelkLastErrorLine();
        return REPAIR_RUN_FAILED;
    }
    log.prune(conf);
    if (log.changed() && log.save(Conf::eventsPath()) != 0)
        ZELK_LOG("The events cannot be kept: %s", zelkLastErrorLine().c_str());
    if (repairer.newFailure()) {
        notifyAutoMountFailed();
        report->notified = true;
    }
    return REPAIR_RUN_DONE;
}

} // namespace
} // namespace zelk::detail

_repair_run_ Conf::repairMounts(const char *caller, const RepairSettings &settings, RepairReport *report)
{
    if (report == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return REPAIR_RUN_FAILED;
    }
    try {
        *report = RepairReport();
        if (caller != nullptr && !mayRunBatch(caller)) {
            report->why = "only administrators may repair every mount";
            ZELK_SET_ERR_WHY(ERR_ACCESS_DENIED, report->why);
            return REPAIR_RUN_REFUSED;
        }
        if (!zelk::detail::deadlineInRange(settings.healthDeadlineMs) ||
            !zelk::detail::deadlineInRange(settings.probeDeadlineMs)) {
            report->why = "a deadline is outside 1 to 3600000 ms";
            ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, report->why);
            return REPAIR_RUN_FAILED;
        }
        ConfLock lock;
        switch (lock.acquire(settings.lockWaitSeconds, &report->why)) {
        case ConfLock::LOCK_HELD:
            break;
        case ConfLock::LOCK_BUSY:
            return REPAIR_RUN_BUSY;
        case ConfLock::LOCK_FAILED:
            return REPAIR_RUN_FAILED;
        }
        return zelk::detail::repairLocked(settings, report);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        report->why = "out of memory";
        return REPAIR_RUN_FAILED;
    }
}
