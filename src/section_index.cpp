// SectionIndex: a Conf's mount sections by "mount point" (section_index.h).
#include "section_index.h"

#include <string.h>

#include <new>
#include <string_view>

namespace zelk::detail {
namespace {

constexpr size_t kFirstSlots = 64;
constexpr size_t kNotFound = ~size_t(0);

// Eight bytes a step, mixed by multiplication (mount points are a few dozen
// bytes); the codes never leave the process.
uint64_t codeOfText(std::string_view text)
{
    uint64_t code = 0x9e3779b97f4a7c15ull ^ text.size();
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word;
        memcpy(&word, text.data() + at, 8);
        code = (code ^ word) * 0xff51afd7ed558ccdull;
        code ^= code >> 32;
    }
    uint64_t tail = 0;
    for (size_t i = 0; at + i < text.size(); ++i)
        tail |= uint64_t(static_cast<unsigned char>(text[at + i])) << (8 * i);
    code = (code ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return code ^ (code >> 29);
}

} // namespace

// A section without "mount point" is filed by its address: no look-up finds it,
// and many of them do not crowd one run of slots.
uint64_t SectionIndex::codeOf(const Section &section)
{
    const char *mountPoint = section.getKey();
    if (mountPoint != nullptr)
        return codeOfText(mountPoint);
    uint64_t code = reinterpret_cast<uintptr_t>(&section) * 0xff51afd7ed558ccdull;
    return code ^ (code >> 31);
}

void SectionIndex::giveUp()
{
    usable_ = false;
    std::vector<Slot>().swap(slots_);
    taken_ = live_ = 0;
}

// Into a table at most half full; removed slots are dropped.
void SectionIndex::grow()
{
    size_t size = kFirstSlots;
    while (size < 2 * (live_ + 1))
        size *= 2;
    std::vector<Slot> old(size);
    old.swap(slots_);
    taken_ = live_ = 0;
    for (const Slot &slot : old)
        if (slot.live())
            file(slot.code, slot.order, slot.place);
}

void SectionIndex::file(uint64_t code, uint64_t order, Place place)
{
    if (10 * (taken_ + 1) > 7 * slots_.size())
        grow();   // may throw std::bad_alloc; nothing changed then
    const size_t mask = slots_.size() - 1;
    size_t at = code & mask;
    while (slots_[at].live())
        at = (at + 1) & mask;
    if (slots_[at].order == kEmpty)
        ++taken_;
    slots_[at] = Slot{code, order, place};
    ++live_;
}

size_t SectionIndex::find(uint64_t code, const Section &section) const
{
    if (slots_.empty())
        return kNotFound;
    const size_t mask = slots_.size() - 1;
    for (size_t at = code & mask; slots_[at].order != kEmpty; at = (at + 1) & mask) {
        const Slot &slot = slots_[at];
        if (slot.live() && slot.code == code && *slot.place == &section)
            return at;
    }
    return kNotFound;
}

void SectionIndex::add(Place place)
{
    Section &section = **place;
    section.index = this;
    if (!usable_)
        return;
    try {
        file(codeOf(section), nextOrder_++, place);
    } catch (const std::bad_alloc &) {
        giveUp();
    }
}

void SectionIndex::remove(Place place)
{
    if (!usable_)
        return;
    size_t at = find(codeOf(**place), **place);
    if (at == kNotFound) {
        giveUp();
        return;
    }
    slots_[at].order = kRemoved;
    --live_;
}

void SectionIndex::moved(const Section &section, uint64_t before)
{
    const uint64_t after = codeOf(section);
    if (!usable_ || after == before)
        return;
    size_t at = find(before, section);
    if (at == kNotFound) {
        giveUp();
        return;
    }
    Slot moving = slots_[at];
    slots_[at].order = kRemoved;
    --live_;
    try {
        file(after, moving.order, moving.place);
    } catch (const std::bad_alloc &) {
        giveUp();
    }
}

std::optional<SectionIndex::Place> SectionIndex::first(const char *mountPoint) const
{
    std::optional<Place> found;
    if (slots_.empty())
        return found;
    uint64_t foundOrder = 0;
    const uint64_t code = codeOfText(mountPoint);
    const size_t mask = slots_.size() - 1;
    for (size_t at = code & mask; slots_[at].order != kEmpty; at = (at + 1) & mask) {
        const Slot &slot = slots_[at];
        if (!slot.live() || slot.code != code || (found && slot.order > foundOrder))
            continue;
        const char *key = (*slot.place)->getKey();
        if (key == nullptr || strcmp(key, mountPoint) != 0)
            continue;   // another mount point of the same code
        found = slot.place;
        foundOrder = slot.order;
    }
    return found;
}

} // namespace zelk::detail
