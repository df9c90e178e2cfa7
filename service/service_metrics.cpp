#include "service_metrics.h"

#include <stdio.h>

#include <utility>

#include "zelkmount.h"

namespace zelk::service {
namespace {

struct PassName {
    PassKind pass;
    const char *label;
};

/* Every pass is written, run or not, so that a rate over it starts at zero. */
constexpr PassName kPassNames[] = {
    {PassKind::MountAll, "mount_all"},         {PassKind::UmountAll, "umount_all"},
    {PassKind::VolumeMount, "volume_mount"},   {PassKind::VolumeUmount, "volume_umount"},
    {PassKind::Watch, "watch"},
};

/* A label value as the format quotes it: backslash, double quote and line feed escaped. */
std::string labelValue(const std::string &value)
{
    std::string quoted;
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted += c;
    }
    return quoted;
}

std::string number(double value)
{
    char text[64];
    snprintf(text, sizeof(text), "%.9g", value);
    return text;
}

void writeHead(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

void writeCounter(std::string &out, const char *name, const char *help, unsigned long long value)
{
    writeHead(out, name, "counter", help);
    out += std::string(name) + " " + std::to_string(value) + "\n";
}

} // namespace

void ServiceMetrics::add(unsigned long long *counter, unsigned long long by)
{
    std::lock_guard<std::mutex> held(mutex_);
    *counter += by;
}

void ServiceMetrics::watchCounted(unsigned mountsMade, unsigned mountsFailed, unsigned recoveriesMade,
                                  unsigned recoveriesFailed, unsigned probesMade)
{
    std::lock_guard<std::mutex> held(mutex_);
    mountsMade_ += mountsMade;
    mountsFailed_ += mountsFailed;
    recoveriesMade_ += recoveriesMade;
    recoveriesFailed_ += recoveriesFailed;
    probesMade_ += probesMade;
}

void ServiceMetrics::passRan(PassKind pass, std::chrono::duration<double> took)
{
    std::lock_guard<std::mutex> held(mutex_);
    Durations &durations = passes_[pass];
    durations.count += 1;
    durations.sumSeconds += took.count();
}

void ServiceMetrics::watchFoundHealth(const HealthCounts &health)
{
    std::lock_guard<std::mutex> held(mutex_);
    watchHealth_ = health;
}

std::optional<HealthCounts> ServiceMetrics::lastWatchHealth() const
{
    std::lock_guard<std::mutex> held(mutex_);
    return watchHealth_;
}

std::string ServiceMetrics::write(const MountCounts &mounts, const HealthCounts &health) const
{
    std::string out;
    writeHead(out, "zelkmount_configured_mounts", "gauge", "Mounts in the configuration, by kind and stored status.");
    for (const auto &[kindAndStatus, count] : mounts.byKindAndStatus)
        out += "zelkmount_configured_mounts{kind=\"" + labelValue(kindAndStatus.first) + "\",status=\"" +
               labelValue(kindAndStatus.second) + "\"} " + std::to_string(count) + "\n";
    writeHead(out, "zelkmount_mount_health", "gauge", "Configured mounts by the state their last health check found.");
    for (const auto &[state, count] : health.byState)
        out += "zelkmount_mount_health{state=\"" + labelValue(state) + "\"} " + std::to_string(count) + "\n";

    std::lock_guard<std::mutex> held(mutex_);
    writeHead(out, "zelkmount_pass_duration_seconds", "summary",
              "Time the batch passes and the watch's passes this service ran took, by pass.");
    for (const PassName &name : kPassNames) {
        auto found = passes_.find(name.pass);
        const Durations durations = found == passes_.end() ? Durations() : found->second;
        const std::string labels = std::string("{pass=\"") + name.label + "\"}";
        out += "zelkmount_pass_duration_seconds_sum" + labels + " " + number(durations.sumSeconds) + "\n";
        out += "zelkmount_pass_duration_seconds_count" + labels + " " + std::to_string(durations.count) + "\n";
    }
    writeCounter(out, "zelkmount_mounts_made_total",
                 "Mounts this service made since it started: added, remounted, by a pass or by the watch.",
                 mountsMade_);
    writeCounter(out, "zelkmount_mount_failures_total", "Mounts this service tried since it started that failed.",
                 mountsFailed_);
    writeCounter(out, "zelkmount_recoveries_made_total",
                 "Stale or unanswering mounts the watch unmounted and mounted again since the service started.",
                 recoveriesMade_);
    writeCounter(out, "zelkmount_recovery_failures_total",
                 "Recoveries of the watch whose unmount or mount again failed since the service started.",
                 recoveriesFailed_);
    writeCounter(out, "zelkmount_server_probes_total",
                 "Probes of unreachable servers the watch made since the service started.", probesMade_);
    return out;
}

/* Every kind and stored status, at zero, so that each series exists from the start. */
MountCounts zeroMountCounts()
{
    MountCounts counts;
    for (_mount_type_ type : {MNT_TYPE_ISO, MNT_TYPE_NFS, MNT_TYPE_CIFS})
        for (_mount_status_ status : {MNT_STATUS_CONNECTED, MNT_STATUS_DISCONNECTED, MNT_STATUS_FAIL,
                                      MNT_STATUS_FAIL_REACH_LIMIT})
            counts.byKindAndStatus[{zelkTypeText(type), zelkStatusText(status)}] = 0;
    return counts;
}

HealthCounts zeroHealthCounts()
{
    HealthCounts counts;
    for (_mount_health_ health : {MNT_HEALTH_OK, MNT_HEALTH_STALE, MNT_HEALTH_UNREACHABLE, MNT_HEALTH_NOT_MOUNTED,
                                  MNT_HEALTH_MOUNTED_ELSEWHERE, MNT_HEALTH_OTHER_SOURCE})
        counts.byState[zelkHealthText(health)] = 0;
    counts.byState[zelkRepairResultText(REPAIR_NOT_CHECKED)] = 0;
    return counts;
}

ServiceMetrics &processMetrics()
{
    static ServiceMetrics metrics;
    return metrics;
}

} // namespace zelk::service
