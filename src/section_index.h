/*
 * section_index.h - a Conf's mount sections by their "mount point", so that a
 * look-up, and so the duplicate check of every add, costs the same for ten
 * sections as for a hundred thousand.
 *
 * Each section the index holds points to it (Section::index) and tells it of
 * every change of its "mount point" (setAttr, setMountPoint, copyTo into it,
 * initSection), so the index stays exact however callers change the sections
 * they look up. Should it fail to keep up (memory ran out while it grew), it
 * says so once and for all, and the Conf walks its list instead.
 */
#ifndef ZELK_SRC_SECTION_INDEX_H
#define ZELK_SRC_SECTION_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "zelkmount.h"

namespace zelk::detail {

class SectionIndex {
public:
    using Place = Conf::SectionList::const_iterator;

    /* What the index files section under now: a hash of its "mount point" (of the
     * section itself when it has none). */
    static uint64_t codeOf(const Section &section);

    /* The section at place was appended to the list: it is filed, and points here. */
    void add(Place place);
    /* The section at place is about to leave the list. */
    void remove(Place place);
    /* section's "mount point" may have changed; before is the codeOf it had. */
    void moved(const Section &section, uint64_t before);

    /* Whether the index is exact; when not, the list must be walked. */
    bool usable() const { return usable_; }
    /* The first section in list order whose "mount point" is mountPoint; only when usable. */
    std::optional<Place> first(const char *mountPoint) const;

private:
    // An open-addressing table, probed linearly: one look-up touches one run of
    // neighbouring slots, however many sections there are.
    struct Slot {
        uint64_t code = 0;
        // kEmpty, kRemoved, or from kFirstOrder on the section's order: sections
        // are only appended, so a larger order is later in the list.
        uint64_t order = kEmpty;
        Place place;
        bool live() const { return order >= kFirstOrder; }
    };
    static constexpr uint64_t kEmpty = 0, kRemoved = 1, kFirstOrder = 2;
    size_t find(uint64_t code, const Section &section) const;
    void file(uint64_t code, uint64_t order, Place place);
    void grow();
    void giveUp();

    std::vector<Slot> slots_;
    size_t taken_ = 0;   // live and removed slots: what lengthens a probe
    size_t live_ = 0;
    uint64_t nextOrder_ = kFirstOrder;
    bool usable_ = true;
};

} // namespace zelk::detail

#endif /* ZELK_SRC_SECTION_INDEX_H */
