/*
 * service_metrics.h - the numbers zelkmountd keeps since it started, and
 * their text for GET /v1/metrics in the Prometheus text exposition format
 * (version 0.0.4).
 *
 * Counters and pass durations are the process's own (they start at zero
 * with the service); the gauges (mounts by kind and status, health by state)
 * are read anew for each answer and handed to writeMetrics. Every call is
 * safe from any thread.
 */
#ifndef ZELK_SERVICE_SERVICE_METRICS_H
#define ZELK_SERVICE_SERVICE_METRICS_H

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::service {

/* The passes whose durations are kept, as the "pass" label names them. */
enum class PassKind { MountAll, UmountAll, VolumeMount, VolumeUmount, Watch };

/* What the watch's last pass found, for the health gauge: the count of
 * mounts per health word (the library's zelkHealthText, or "not checked"). */
struct HealthCounts {
    std::map<std::string, unsigned> byState;
};

/* The mounts of the configuration, for the mounts gauge: the count per
 * kind ("iso", "nfs", "cifs", "unrecognised") and stored status. */
struct MountCounts {
    std::map<std::pair<std::string, std::string>, unsigned> byKindAndStatus;
};

/* Every kind and stored status at zero, so that each series is there from the start. */
MountCounts zeroMountCounts();
/* Every health word at zero, "not checked" too. */
HealthCounts zeroHealthCounts();

class ServiceMetrics {
public:
    void mountMade() { add(&mountsMade_, 1); }
    void mountFailed() { add(&mountsFailed_, 1); }
    /* What a watch pass reports, in the library's counts. */
    void watchCounted(unsigned mountsMade, unsigned mountsFailed, unsigned recoveriesMade, unsigned recoveriesFailed,
                      unsigned probesMade);
    void passRan(PassKind pass, std::chrono::duration<double> took);
    /* The health the watch's last pass found; replaces the one before. */
    void watchFoundHealth(const HealthCounts &health);
    std::optional<HealthCounts> lastWatchHealth() const;

    /* The exposition text: mounts and health as given, then the process's own. */
    std::string write(const MountCounts &mounts, const HealthCounts &health) const;

private:
    struct Durations {
        unsigned long long count = 0;
        double sumSeconds = 0;
    };
    void add(unsigned long long *counter, unsigned long long by);

    mutable std::mutex mutex_;
    unsigned long long mountsMade_ = 0;
    unsigned long long mountsFailed_ = 0;
    unsigned long long recoveriesMade_ = 0;
    unsigned long long recoveriesFailed_ = 0;
    unsigned long long probesMade_ = 0;
    std::map<PassKind, Durations> passes_;
    std::optional<HealthCounts> watchHealth_;
};

/* One for the process: the socket's API, the page's and the watch count into it. */
ServiceMetrics &processMetrics();

/* A pass's duration, counted when the timer leaves its scope. */
class PassTimer {
public:
    explicit PassTimer(PassKind pass) : pass_(pass), started_(std::chrono::steady_clock::now()) {}
    ~PassTimer() { processMetrics().passRan(pass_, std::chrono::steady_clock::now() - started_); }
    PassTimer(const PassTimer &) = delete;
    PassTimer &operator=(const PassTimer &) = delete;

private:
    PassKind pass_;
    std::chrono::steady_clock::time_point started_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_SERVICE_METRICS_H */
