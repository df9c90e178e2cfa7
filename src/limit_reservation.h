/*
 * limit_reservation.h - keeps the limits on mounts exact while the mounts of
 * one process run side by side.
 *
 * A limit test counts what the mount table holds, and the mount comes later:
 * two mounts tested at once would both see room for one. So a mount whose
 * test passed reserves its folder until its doMount ends, and every test of
 * the same kind counts the reserved folders instead of their table entries
 * (which appear at some moment during the mount): each mount under way counts
 * once, landed or not. The test and the reservation are one step under the
 * kind's lock. Other processes are not seen: their mounts count once they are
 * in the table, as before.
 */
#ifndef ZELK_SRC_LIMIT_RESERVATION_H
#define ZELK_SRC_LIMIT_RESERVATION_H

#include <stddef.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelk::detail {

enum class LimitKind { Image, Remote };

/* Folders of mounts under way, by the kernel's name (kernelName). */
typedef std::unordered_set<std::string> ReservedFolders;

/* Opened by doMount around its checks and its mount: what this thread
 * reserves meanwhile is given back when it goes. Without one open, a limit
 * test reserves nothing (a check that mounts nothing). */
class LimitReservationScope {
public:
    LimitReservationScope();
    ~LimitReservationScope();
    LimitReservationScope(const LimitReservationScope &) = delete;
    LimitReservationScope &operator=(const LimitReservationScope &) = delete;

private:
    friend bool reachesLimit(LimitKind, const char *, const std::function<bool(const ReservedFolders &)> &);
    std::vector<std::pair<LimitKind, std::string>> held_;
    bool open_;
};

/* Whether the limit of kind is reached for a mount on mountPoint: over sees
 * the reserved folders of the kind and answers, counting each of them once and
 * none of their table entries. When not reached and a scope is open on this
 * thread, mountPoint's folder is reserved in it. */
bool reachesLimit(LimitKind kind, const char *mountPoint, const std::function<bool(const ReservedFolders &)> &over);

/* Whether `more` mounts of kind made now could meet the limit, counting what
 * is mounted now: a pass whose mounts could is made to take those mounts one
 * after the other in its own order, so that the same ones are refused as when
 * the whole pass goes one at a time. */
bool imageLimitMayBeMet(size_t more);
bool remoteLimitMayBeMet(size_t more);

} // namespace zelk::detail

#endif /* ZELK_SRC_LIMIT_RESERVATION_H */
