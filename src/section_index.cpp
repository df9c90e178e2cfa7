// SectionIndex: a Conf's mount sections by "mount point" (section_index.h).
#include "section_index.h"

#include <string.h>

#include <functional>
#include <new>
#include <string_view>

namespace zelk::detail {
namespace {

// Sections without "mount point" share one slot: they are rare (hand-edited
// files), and no look-up ever finds them.
constexpr size_t kNoMountPoint = 0x9e3779b97f4a7c15u;

} // namespace

size_t SectionIndex::slotOf(const char *mountPoint)
{
    return mountPoint == nullptr ? kNoMountPoint : std::hash<std::string_view>{}(mountPoint);
}

void SectionIndex::giveUp()
{
    usable_ = false;
    bySlot_.clear();
}

void SectionIndex::add(Place place)
{
    Section &section = **place;
    section.index = this;
    if (!usable_)
        return;
    try {
        bySlot_.emplace(slotOf(section.getKey()), Entry{nextOrder_++, place});
    } catch (const std::bad_alloc &) {
        giveUp();
    }
}

SectionIndex::Entries::iterator SectionIndex::find(size_t slot, const Section &section)
{
    auto [it, end] = bySlot_.equal_range(slot);
    for (; it != end; ++it)
        if (*it->second.place == &section)
            return it;
    return bySlot_.end();
}

void SectionIndex::remove(Place place)
{
    if (!usable_)
        return;
    auto filed = find(slotOf((*place)->getKey()), **place);
    if (filed == bySlot_.end()) {
        giveUp();
        return;
    }
    bySlot_.erase(filed);
}

void SectionIndex::moved(const Section &section, size_t before)
{
    const size_t after = slotOf(section.getKey());
    if (!usable_ || after == before)
        return;
    auto filed = find(before, section);
    if (filed == bySlot_.end()) {
        giveUp();
        return;
    }
    // The entry moves as it is: no allocation but a possible growth of the buckets.
    auto node = bySlot_.extract(filed);
    node.key() = after;
    try {
        bySlot_.insert(std::move(node));
    } catch (const std::bad_alloc &) {
        giveUp();
    }
}

std::optional<SectionIndex::Place> SectionIndex::first(const char *mountPoint) const
{
    std::optional<Place> found;
    uint64_t foundOrder = 0;
    auto [it, end] = bySlot_.equal_range(slotOf(mountPoint));
    for (; it != end; ++it) {
        const char *key = (*it->second.place)->getKey();
        if (key == nullptr || strcmp(key, mountPoint) != 0)
            continue;   // another mount point of the same hash
        if (!found || it->second.order < foundOrder) {
            found = it->second.place;
            foundOrder = it->second.order;
        }
    }
    return found;
}

} // namespace zelk::detail
