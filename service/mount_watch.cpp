#include "mount_watch.h"

#include <stdio.h>

#include <algorithm>

#include "service_metrics.h"
#include "zelkmount.h"

namespace zelk::service {

void MountWatch::start()
{
    thread_ = std::thread([this] { run(); });
}

void MountWatch::stop()
{
    {
        std::lock_guard<std::mutex> held(mutex_);
        stopping_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

/* The setting is read at every tick, so that a change of it (the watch
 * turned on, a shorter interval) holds within a tick, not after the wait
 * the old setting asked for; the reading is cheap, as the library parses
 * the file again only once it changed. */
void MountWatch::run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastPass = Clock::now();
    for (;;) {
        const int interval = intervalNow();
        const auto every = std::chrono::seconds(interval);
        const Clock::time_point due = lastPass + every;
        const Clock::time_point tick = Clock::now() + options_.tick;
        {
            std::unique_lock<std::mutex> held(mutex_);
            if (woken_.wait_until(held, interval > 0 ? std::min(due, tick) : tick, [this] { return stopping_; }))
                return;
        }
        if (interval > 0 && Clock::now() >= due) {
            passOnce();
            lastPass = Clock::now();
        }
    }
}

int MountWatch::intervalNow()
{
    Conf conf;
    zelkClearError();
    if (conf.init(Conf::defaultPath().c_str()) != 0) {
        sayOnce("the watch cannot read " + Conf::defaultPath() + " for its interval: " + zelkLastErrorLine() +
                "; every " + std::to_string(ZELK_WATCH_INTERVAL_DEFAULT) + " s is taken");
        return ZELK_WATCH_INTERVAL_DEFAULT;
    }
    std::string problem;
    const int interval = conf.watchInterval(&problem);
    sayOnce(problem);
    return interval;
}

/*
 * The pass is the service's own schedule (no caller, as the boot pass has
 * none). It holds the configuration lock, which the service's changes take
 * too, and not the service's gate: the library keeps a mount's password in
 * the program's own environment, so reads and the listing go on beside a pass.
 */
void MountWatch::passOnce()
{
    RepairSettings settings;
    settings.lockWaitSeconds = options_.lockWaitSeconds;
    RepairReport report;
    const auto started = std::chrono::steady_clock::now();
    zelkClearError();
    const _repair_run_ run = Conf::repairMounts(/*caller=*/nullptr, settings, &report);
    switch (run) {
    case REPAIR_RUN_DONE:
        countReport(report, std::chrono::steady_clock::now() - started);
        sayOnce(report.why);   // "" after a pass that went well: a problem that comes back is said again
        return;
    case REPAIR_RUN_REFUSED:
    case REPAIR_RUN_FAILED:
        sayOnce("the watch's pass failed: " + report.why);
        return;
    case REPAIR_RUN_BUSY:
        sayOnce("the watch's pass waits for the next interval: " + report.why);
        return;
    }
}

void MountWatch::countReport(const RepairReport &report, std::chrono::duration<double> took)
{
    ServiceMetrics &metrics = processMetrics();
    metrics.passRan(PassKind::Watch, took);
    metrics.watchCounted(report.mountsMade, report.mountsFailed, report.recoveriesMade, report.recoveriesFailed,
                         report.probesMade);
    HealthCounts health = zeroHealthCounts();
    for (const RepairOutcome &mount : report.mounts)
        health.byState[mount.checked ? zelkHealthText(mount.health) : zelkRepairResultText(REPAIR_NOT_CHECKED)] += 1;
    metrics.watchFoundHealth(health);
}

void MountWatch::sayOnce(const std::string &problem)
{
    if (problem == lastProblem_)
        return;
    lastProblem_ = problem;
    if (!problem.empty())
        fprintf(stderr, "zelkmountd: %s\n", problem.c_str());
}

} // namespace zelk::service
