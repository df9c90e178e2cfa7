/*
 * mount_watch.h - the service's watch: the library's repair pass
 * (Conf::repairMounts) run every "watch_interval" seconds (Conf::watchInterval,
 * read again before each wait, so a change of the setting holds from the next
 * pass on; 0 turns the watch off, and the setting is then read again each
 * minute), on a thread of its own, one pass at a time.
 *
 * The pass is the library's: it checks, decides, acts and keeps the events;
 * the watch only schedules it and counts what it reports into the service's
 * metrics. stop() ends the
 * wait at once; a pass under way ends first, bounded by its own deadlines.
 */
#ifndef ZELK_SERVICE_MOUNT_WATCH_H
#define ZELK_SERVICE_MOUNT_WATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct RepairReport;

namespace zelk::service {

struct WatchOptions {
    double lockWaitSeconds = 20;           /* how long a pass waits for the configuration lock */
    std::chrono::seconds tick{5};          /* the setting is read again this often */
};

class MountWatch {
public:
    explicit MountWatch(const WatchOptions &options) : options_(options) {}
    ~MountWatch() { stop(); }
    MountWatch(const MountWatch &) = delete;
    MountWatch &operator=(const MountWatch &) = delete;

    void start();
    /* Ends the watch and waits for its thread; safe to call more than once. */
    void stop();

private:
    void run();
    /* The seconds until the next pass; 0 when the watch is off. */
    int intervalNow();
    void passOnce();
    void countReport(const RepairReport &report, std::chrono::duration<double> took);
    /* Says problem on the service's log when it differs from the last one said. */
    void sayOnce(const std::string &problem);

    WatchOptions options_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    std::string lastProblem_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_MOUNT_WATCH_H */
