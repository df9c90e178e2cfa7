// What the watch does about a configured mount, decided from one health
// result, and how often it looks: the rules every repair pass and every
// caller that asks beforehand share.
#include <errno.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "log.h"
#include "section_keys.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_conf";

_repair_action_ Conf::repairAction(const Section &section, _mount_health_ health)
{
    switch (health) {
    case MNT_HEALTH_OK:
        return REPAIR_NONE;
    case MNT_HEALTH_STALE:
        return REPAIR_REMOUNT;
    case MNT_HEALTH_UNREACHABLE:
        return REPAIR_WAIT_FOR_SERVER;
    case MNT_HEALTH_NOT_MOUNTED:
        // The boot pass's rule: what it would forget, the watch does not bring back.
        return isForgottenByAutoPass(section) ? REPAIR_NONE : REPAIR_MOUNT;
    case MNT_HEALTH_MOUNTED_ELSEWHERE:
    case MNT_HEALTH_OTHER_SOURCE:
        return REPAIR_REPORT;
    }
    return REPAIR_NONE;
}

const char *zelkRepairActionText(_repair_action_ action)
{
    switch (action) {
    case REPAIR_NONE:
        return "none";
    case REPAIR_REMOUNT:
        return "remount";
    case REPAIR_WAIT_FOR_SERVER:
        return "wait for server";
    case REPAIR_MOUNT:
        return "mount";
    case REPAIR_REPORT:
        return "report";
    }
    return "";
}

const char *zelkRepairResultText(_repair_result_ result)
{
    switch (result) {
    case REPAIR_NOTHING_DONE:
        return "nothing done";
    case REPAIR_MADE:
        return "repaired";
    case REPAIR_FAILED:
        return "failed";
    case REPAIR_WAITING:
        return "waiting for the server";
    case REPAIR_LEFT:
        return "left alone";
    case REPAIR_NOT_CHECKED:
        return "not checked";
    }
    return "";
}

namespace {

/* The whole text as seconds from 0 to the most, else -1. */
long secondsOf(const char *text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long seconds = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds > ZELK_WATCH_INTERVAL_MAX)
        return -1;
    return seconds;
}

} // namespace

int Conf::watchInterval(std::string *problem) const
{
    if (problem != nullptr)
        problem->clear();
    const char *stored = getGeneral(zelk::detail::key::kWatchInterval, nullptr);
    if (stored == nullptr)
        return ZELK_WATCH_INTERVAL_DEFAULT;
    long seconds = secondsOf(stored);
    if (seconds >= 0)
        return static_cast<int>(seconds);
    try {
        std::string words = std::string(zelk::detail::key::kWatchInterval) + " \"" + stored +
                            "\" is not a number of seconds from 0 to " + std::to_string(ZELK_WATCH_INTERVAL_MAX) +
                            "; " + std::to_string(ZELK_WATCH_INTERVAL_DEFAULT) + " is used";
        ZELK_LOG("%s", words.c_str());
        if (problem != nullptr)
            *problem = std::move(words);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
    }
    return ZELK_WATCH_INTERVAL_DEFAULT;
}
