/*
 * pass_order.h - which sections of a pass wait for which: a source stored on
 * another configured mount (an image file in an NFS or CIFS share, or inside
 * another image) needs that mount.
 *
 * Mounting, a section whose source lies at or below another section's mount
 * point waits for that section's mount, and is tried after it even when it
 * failed, so that its own failure is told as in a pass one at a time.
 * Unmounting goes the other way: a mount waits until every section whose
 * source lies on it has been unmounted. The paths are compared as configured:
 * nothing below a mount point is touched, so a hung server cannot hang the
 * ordering.
 */
#ifndef ZELK_SRC_PASS_ORDER_H
#define ZELK_SRC_PASS_ORDER_H

#include <vector>

#include "section_runner.h"
#include "zelkmount.h"

namespace zelk::detail {

enum class PassDirection { Mounting, Unmounting };

/* For each of sections, the indices (into sections) of those it waits for. */
JobWaits sourceWaits(const std::vector<const Section *> &sections, PassDirection direction);

} // namespace zelk::detail

#endif /* ZELK_SRC_PASS_ORDER_H */
