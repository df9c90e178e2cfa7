/*
 * replace_file.h - replacing a file whole: the new text goes into a file of its
 * own in the target's folder, which takes the old file's name in one rename
 * once it is complete and on disk. The configuration's save uses it.
 */
#ifndef ZELK_SRC_REPLACE_FILE_H
#define ZELK_SRC_REPLACE_FILE_H

#include <functional>

namespace zelk::detail {

/* The calls of a replacement, in the order they run. */
enum class ReplaceStep : int {
    OpenFolder,   /* the target's folder, opened once and used by descriptor */
    MakeUnnamed,  /* the new file without a name (O_TMPFILE) */
    MakeNamed,    /* the new file under a temporary name, where a file system has no O_TMPFILE */
    Lock,         /* the new file's lock, held while this saver lives */
    Owner,        /* the old file's owner, given to the new one */
    Mode,         /* the old file's mode (0600 for a first save) */
    Write,        /* the text */
    SyncFile,     /* fsync of the new file */
    Link,         /* the unnamed file linked in under a temporary name */
    Check,        /* statx: the temporary name still names the new file */
    CloseFile,    /* close of the new file */
    Rename,       /* the temporary name onto the target */
    SyncFolder,   /* fsync of the folder, which makes the rename durable */
};

/* A test's hook, called before each step: 0 lets the step run; an errno fails
 * it with that error as if the call had returned it. Null (the default) runs
 * every step. */
using ReplaceStepHook = int (*)(ReplaceStep step);
void setReplaceStepHook(ReplaceStepHook hook);

/* Replaces the file at path whole with what write puts into the open file it
 * is given (0, or -1 with the error state set). When path is a symbolic link
 * the link stays and the file it leads to is replaced, in that file's folder.
 * The new file keeps the old one's mode and owner. On every failure the error
 * state holds a code and the reason naming the call that failed, and nothing
 * the replacement made is left; the temporary name of a saver that was killed
 * is removed by the next replacement in that folder. 0 or -1. */
int replaceFileWhole(const char *path, const std::function<int(int fd)> &write);

} // namespace zelk::detail

#endif /* ZELK_SRC_REPLACE_FILE_H */
