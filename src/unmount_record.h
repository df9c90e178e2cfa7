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

// The unmount of a shutdown: record's doUmount, its status copied into
// section, and when the mount is still in the mount table afterwards (its
// program failed, found the folder busy or was stopped at program_timeout), a
// lazy unmount of its kernel name with no file-system helper, which talks to
// no server and waits for no user of the folder. 0 once nothing is mounted
// there (section's status "disconnected"), else -1.
int umountOrDetach(Record &record, Section &section);

} // namespace zelk::detail

#endif /* ZELK_SRC_UNMOUNT_RECORD_H */
