// The watch's pass over the configured mounts: check, decide, probe, act.
#include "zelkmount.h"

#include "log.h"
#include "sys_path.h"

static constexpr const char kLogName[] = "mount_conf";

std::string Conf::eventsPath()
{
    return zelk::sysPath("/usr/zelk/var/mount.events");
}

_repair_run_ Conf::repairMounts(const char *caller, const RepairSettings &settings, RepairReport *report)
{
    (void)caller;
    (void)settings;
    if (report == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return REPAIR_RUN_FAILED;
    }
    *report = RepairReport();
    return REPAIR_RUN_DONE;
}

int Conf::readEvents(const char *caller, const char *mountPoint, std::vector<MountEvent> *out) const
{
    (void)caller;
    (void)mountPoint;
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    out->clear();
    return 0;
}

int Section::probeServer(int deadlineMs, bool *answered, std::string *why) const
{
    (void)deadlineMs;
    if (why != nullptr)
        why->clear();
    if (answered == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    *answered = false;
    return 0;
}
