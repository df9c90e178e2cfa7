// The reservations of mounts under way, one lock and one set per kind of limit.
#include "limit_reservation.h"

#include <mutex>
#include <new>

#include "mount_folder.h"

namespace zelk::detail {
namespace {

struct Reservations {
    std::mutex lock;
    ReservedFolders folders;
};

Reservations &reservationsOf(LimitKind kind)
{
    // Never destroyed: a pass may still end while the process exits.
    static Reservations *image = new Reservations;
    static Reservations *remote = new Reservations;
    return kind == LimitKind::Image ? *image : *remote;
}

thread_local LimitReservationScope *t_scope = nullptr;

} // namespace

LimitReservationScope::LimitReservationScope() : open_(t_scope == nullptr)
{
    if (open_)
        t_scope = this;
}

LimitReservationScope::~LimitReservationScope()
{
    if (!open_)
        return;
    t_scope = nullptr;
    for (const auto &[kind, folder] : held_) {
        Reservations &reservations = reservationsOf(kind);
        std::lock_guard<std::mutex> guard(reservations.lock);
        reservations.folders.erase(folder);
    }
}

bool reachesLimit(LimitKind kind, const char *mountPoint, const std::function<bool(const ReservedFolders &)> &over)
{
    Reservations &reservations = reservationsOf(kind);
    std::string folder = mountPoint != nullptr ? kernelName(mountPoint) : std::string();
    std::lock_guard<std::mutex> guard(reservations.lock);
    if (over(reservations.folders))
        return true;
    if (t_scope == nullptr || folder.empty())
        return false;
    try {
        t_scope->held_.reserve(t_scope->held_.size() + 1);
        // A folder reserved already (two sections on one folder) is the other mount's to give back.
        if (reservations.folders.insert(folder).second)
            t_scope->held_.emplace_back(kind, std::move(folder));
    } catch (const std::bad_alloc &) {
        return true;   // a mount that cannot be counted is not made
    }
    return false;
}

} // namespace zelk::detail
