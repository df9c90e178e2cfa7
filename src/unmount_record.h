// The record made to unmount a configured mount, by the unmount passes and by
// a dry run's unmount step alike.
#ifndef ZELK_SRC_UNMOUNT_RECORD_H
#define ZELK_SRC_UNMOUNT_RECORD_H

#include "zelkmount.h"

namespace zelk::detail {

// Like Conf::createRecord, for a record that only unmounts: null for a type
// without record class. The caller initialises it with init(section) and
// deletes it. A CIFS one does not decipher the stored password and refuses
// to mount.
Record *createUnmountRecord(const Section *section);

} // namespace zelk::detail

#endif /* ZELK_SRC_UNMOUNT_RECORD_H */
