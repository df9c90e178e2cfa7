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
#include <unordered_map>

#include "zelkmount.h"

namespace zelk::detail {

class SectionIndex {
public:
    using Place = Conf::SectionList::const_iterator;

    /* What the index files a section under: a hash of its "mount point" (null: none). */
    static size_t slotOf(const char *mountPoint);

    /* The section at place was appended to the list: it is filed, and points here. */
    void add(Place place);
    /* The section at place is about to leave the list. */
    void remove(Place place);
    /* section's "mount point" may have changed; before is the slotOf it had. */
    void moved(const Section &section, size_t before);

    /* Whether the index is exact; when not, the list must be walked. */
    bool usable() const { return usable_; }
    /* The first section in list order whose "mount point" is mountPoint; only when usable. */
    std::optional<Place> first(const char *mountPoint) const;

private:
    struct Entry {
        uint64_t order;   // sections are only appended: a larger order is later in the list
        Place place;
    };
    using Entries = std::unordered_multimap<size_t, Entry>;
    Entries::iterator find(size_t slot, const Section &section);
    void giveUp();

    Entries bySlot_;
    uint64_t nextOrder_ = 0;
    bool usable_ = true;
};

} // namespace zelk::detail

#endif /* ZELK_SRC_SECTION_INDEX_H */
