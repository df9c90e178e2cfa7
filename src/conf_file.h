/*
 * conf_file.h - Conf's own steps, kept out of the public header: reading the
 * file into sections and writing them back (mount_conf.cpp), and the look-up
 * of a section by its mount point that storing a record and unmounting share.
 */
#ifndef ZELK_SRC_CONF_FILE_H
#define ZELK_SRC_CONF_FILE_H

#include "zelkmount.h"

namespace zelk::detail {

class ConfFile {
public:
    /* Reads every section of the file at path into conf; a file that does not
     * exist is the empty configuration. 0 or -1. */
    static int loadSections(Conf &conf, const char *path);
    /* A "general" of the defaults for a file without one. 0 or -1. */
    static int makeDefaultGeneral(Conf &conf);
    /* Writes "general" and every section to the open file fd that is to
     * replace szFilename (named in messages). 0 or -1. */
    static int writeSections(const Conf &conf, int fd, const char *szFilename);
    /* Destroys the section at it, from conf's list and index; nothing else is touched. */
    static void drop(Conf &conf, Conf::SectionList::const_iterator it);
    /* Appends section to conf's list and index; may throw std::bad_alloc. */
    static void adopt(Conf &conf, Section *section);
    /* The first section whose "mount point" is mountPoint, or conf's end (null: the end). */
    static Conf::SectionList::const_iterator find(const Conf &conf, const char *mountPoint);
    /* Whether addSection must refuse candidate as a second owner or a second
     * section of its "mount point". */
    static bool holdsMountPointOf(const Conf &conf, const Section &candidate);
};

/* The first section of conf whose "mount point" equals mountPoint, or conf's end. */
Conf::SectionList::const_iterator findSection(const Conf &conf, const char *mountPoint);

} // namespace zelk::detail

#endif /* ZELK_SRC_CONF_FILE_H */
