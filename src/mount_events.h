/*
 * mount_events.h - the events each mount keeps: what the watch found and did
 * to it, in the library's words, kept in one file below the system root and
 * told to the log as they happen.
 *
 * The file ("/usr/zelk/var/mount.events") is one event a line: time, mount
 * point, what and why, separated by a tab, each written through
 * zelkEscapeText(ZELK_ESCAPE_WORD), so no field holds a tab, a line break or
 * a blank and each reads back byte for byte. Lines beginning with "#" are
 * comments. It is replaced whole at every save.
 */
#ifndef ZELK_SRC_MOUNT_EVENTS_H
#define ZELK_SRC_MOUNT_EVENTS_H

#include <string>
#include <vector>

#include "zelkmount.h"

namespace zelk::detail {

/* The words of what happened, one spelling each. */
namespace event {
constexpr const char kFoundStale[] = "found stale";
constexpr const char kUnmounted[] = "unmounted";
constexpr const char kMountedAgain[] = "mounted again";
constexpr const char kMounted[] = "mounted";
constexpr const char kMountFailed[] = "mount failed";
constexpr const char kUnmountFailed[] = "unmount failed";
constexpr const char kServerUnreachable[] = "server unreachable";
constexpr const char kServerBack[] = "server back";
constexpr const char kLeftAlone[] = "left alone";
constexpr const char kCheckFailed[] = "check failed";
constexpr const char kAnswering[] = "answering";
} // namespace event

/* Whether what tells of a failure the administrators hear of. */
bool isFailureEvent(const std::string &what);

/* The events of every mount, oldest first. */
class EventLog {
public:
    /* Reads path; a file that does not exist holds none. 0, or -1 with the code
     * set (its reading's, or MOXI_ERR_BAD_FORMAT with the detail naming the
     * line) and no event kept. */
    int load(const std::string &path);
    const std::vector<MountEvent> &events() const { return events_; }
    /* The last event of mountPoint, or null. */
    const MountEvent *last(const std::string &mountPoint) const;
    /* Keeps the event, stamped now, and logs it, unless the mount's last event
     * tells the same (its what): a state that lasts is told once. True when kept. */
    bool add(const std::string &mountPoint, const char *what, const std::string &why);
    /* Drops the events of mounts conf no longer holds, and all but the last
     * ZELK_EVENTS_PER_MOUNT of each. */
    void prune(const Conf &conf);
    /* Whether add or prune changed anything since load. */
    bool changed() const { return changed_; }
    /* Replaces path whole, making its folder when missing. 0 or -1 with the code set. */
    int save(const std::string &path) const;

private:
    std::vector<MountEvent> events_;
    bool changed_ = false;
};

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_EVENTS_H */
