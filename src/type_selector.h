/*
 * type_selector.h - whether a mount's type is what a caller selects: a stored
 * type itself, or the selectors MNT_TYPE_REMOTE (nfs and cifs) and
 * MNT_TYPE_ALL (every mount). Sections and records answer alike.
 */
#ifndef ZELK_SRC_TYPE_SELECTOR_H
#define ZELK_SRC_TYPE_SELECTOR_H

#include "zelkmount.h"

namespace zelk::detail {

inline bool belongsTo(_mount_type_ type, _mount_type_ selector)
{
    if (selector == MNT_TYPE_ALL)
        return true;
    if (selector == MNT_TYPE_REMOTE)
        return type == MNT_TYPE_NFS || type == MNT_TYPE_CIFS;
    return type == selector;
}

} // namespace zelk::detail

#endif /* ZELK_SRC_TYPE_SELECTOR_H */
