/*
 * zelkcore.h - the appliance's core platform library (libzelkcore.so.7).
 *
 * Error state, text hashes and lists, INI files, the inter-process file lock
 * and program runs. Every call that can fail returns a negative value (or
 * null) and leaves its cause in the calling thread's error state.
 */
#ifndef ZELK_PLATFORM_ZELKCORE_H
#define ZELK_PLATFORM_ZELKCORE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_PLATFORM_API __attribute__((visibility("default")))

/* The platform's integer truth type. */
typedef int BOOL;

/* ---- Error state: one per thread; each record replaces the last. ---- */

ZELK_PLATFORM_API void MOXICErrSetEx(unsigned int code, const char *file, int line);
ZELK_PLATFORM_API unsigned int MOXICErrGet(void);
/* Never null: "" when no file was recorded. */
ZELK_PLATFORM_API const char *MOXICErrorGetFile(void);
ZELK_PLATFORM_API int MOXICErrorGetLine(void);
/* Never null: a readable account of the last error where the platform has one
 * (a malformed INI line: "<file>:<line>: ..."), else "". Set by the platform only;
 * MOXICErrSetEx clears it. */
ZELK_PLATFORM_API const char *MOXICErrorGetText(void);

/* Codes the platform itself records (the library's own codes share the space). */
#define MOXI_ERR_NONE           0x0000u
#define MOXI_ERR_BUFFER_SMALL   0x0100u
#define MOXI_ERR_NO_MEMORY      0x0200u
#define MOXI_ERR_OPEN_FAILED    0x0900u
#define MOXI_ERR_IO             0x0A00u
#define MOXI_ERR_BAD_FORMAT     0x0B00u
#define MOXI_ERR_BAD_PARAMETER  0x0D00u
#define MOXI_ERR_NOT_FOUND      0x1400u
#define MOXI_ERR_TIMEOUT        0x1500u
#define MOXI_ERR_EXEC_FAILED    0x1600u
#define MOXI_ERR_CRYPT          0x1700u
#define MOXI_ERR_NO_SUCH_USER   0x1D00u

/* ---- Text lists: an ordered list of NUL-terminated copies. ---- */

typedef struct MOXI_SZ_LIST {
    int count;      /* number of items */
    int capacity;   /* allocated item slots (grows on demand) */
    char **items;   /* items[0 .. count-1] */
} MOXI_SZ_LIST;

/* hint is a starting capacity, not a limit. Null on allocation failure. */
ZELK_PLATFORM_API MOXI_SZ_LIST *MOXICSzListAlloc(int hint);
/* Appends a copy of text; the list may be reallocated, hence the handle by address. */
ZELK_PLATFORM_API int MOXICSzListAdd(MOXI_SZ_LIST **list, const char *text);
/* Null for an index out of range. */
ZELK_PLATFORM_API const char *MOXICSzListGet(const MOXI_SZ_LIST *list, int index);
ZELK_PLATFORM_API void MOXICSzListFree(MOXI_SZ_LIST *list);

/* ---- Text hashes: key to value, both copied. Keys enumerate in insertion order. ---- */

typedef struct MOXI_SZ_HASH MOXI_SZ_HASH;

/* hint is a size hint, not a slot count. Null on allocation failure. */
ZELK_PLATFORM_API MOXI_SZ_HASH *MOXICSzHashAlloc(int hint);
/* Adds or replaces; may move the hash (and so every text handed out before). */
ZELK_PLATFORM_API int MOXICSzHashSetValue(MOXI_SZ_HASH **hash, const char *key, const char *value);
/* Null when absent. Valid until the hash is next changed or freed. */
ZELK_PLATFORM_API const char *MOXICSzHashGetValue(const MOXI_SZ_HASH *hash, const char *key);
/* Appends every key to *list; returns the number of keys appended. */
ZELK_PLATFORM_API int MOXICSzHashEnumKey(const MOXI_SZ_HASH *hash, MOXI_SZ_LIST **list);
ZELK_PLATFORM_API int MOXICSzHashCount(const MOXI_SZ_HASH *hash);
ZELK_PLATFORM_API void MOXICSzHashFree(MOXI_SZ_HASH *hash);

/* ---- INI files ----
 * "[name]" opens a section, "key = value" lines fill it, blank lines and lines
 * that begin with "#" or ";" are ignored. Every name, key and value that the
 * writer accepts reads back byte for byte; one that would not is written quoted.
 *
 * Reading fails with -1 and:
 *   MOXI_ERR_OPEN_FAILED  only when the file does not exist;
 *   MOXI_ERR_IO           when it exists but cannot be read or is not a regular file;
 *   MOXI_ERR_BAD_FORMAT   for a malformed line: the error state's file and line are
 *                         the INI file's path and line, MOXICErrorGetText says why;
 *                         so is the header of a section past MOXI_INI_MAX_SECTIONS.
 * A file larger than MOXI_INI_MAX_FILE_BYTES is MOXI_ERR_IO, refused before it is read.
 * A file read before and unchanged since is not parsed again. Thread-safe. */

/* What one INI file may hold: bytes, and sections (every section costs memory beyond
 * its text, so the count bounds what a file of tiny sections costs). */
#define MOXI_INI_MAX_FILE_BYTES (64u << 20)
#define MOXI_INI_MAX_SECTIONS   200000u

/* Appends the file's section names in file order (a repeated name each time);
 * returns their number. */
ZELK_PLATFORM_API int MOXICFileEnumSection(const char *path, MOXI_SZ_LIST **list);
/* Fills *hash with the keys and values of the first section of that name (may move
 * the hash); 0, or -1 with MOXI_ERR_NOT_FOUND for a missing section. */
ZELK_PLATFORM_API int MOXICFileGetSection(const char *path, const char *name, MOXI_SZ_HASH **hash);
/* As MOXICFileGetSection, for the section at place index in file order (the order of
 * MOXICFileEnumSection, from 0), so that every section of a repeated name can be
 * read; -1 with MOXI_ERR_NOT_FOUND when there is none there or it is not called name
 * (the file changed since it was listed). */
ZELK_PLATFORM_API int MOXICFileGetSectionAt(const char *path, int index, const char *name, MOXI_SZ_HASH **hash);
/* Appends a section at the end of the file (created 0600 when absent) in one write,
 * keys in the hash's order. A name, key or value holding CR or LF is refused with
 * MOXI_ERR_BAD_PARAMETER and the file is left as it was. flags: 0. */
ZELK_PLATFORM_API int MOXICFileAddSection(const char *path, const char *name, const MOXI_SZ_HASH *hash, int flags);
/* As MOXICFileAddSection for count sections at once, names[i] with hashes[i], in that
 * order: one open, one close, and one write for each MiB of text (one for a text
 * below it), so that the save holds no more than a MiB of its text. Nothing is
 * written when any text is
 * refused (MOXI_ERR_BAD_PARAMETER; MOXICErrorGetText names the first section refused, by
 * its place and name) and a failed write leaves the file as it was (MOXI_ERR_IO). */
ZELK_PLATFORM_API int MOXICFileWriteSections(const char *path, const char *const *names, MOXI_SZ_HASH *const *hashes,
                                             int count);
/* As MOXICFileWriteSections, written to the open file fd from its offset (a file
 * the caller made, possibly without a name); path names it in the error state. A
 * failed write leaves errno as the write left it and cuts nothing back: the caller
 * owns the file and discards it. */
ZELK_PLATFORM_API int MOXICFdWriteSections(int fd, const char *path, const char *const *names,
                                           MOXI_SZ_HASH *const *hashes, int count);
/* Called by MOXICFileReadSections for each section in file order: index its place (as in
 * MOXICFileGetSectionAt), hash its keys and values, which visit owns from then on (it
 * frees it with MOXICSzHashFree). 0 to go on; anything else stops the walk. */
typedef int (*MOXI_INI_SECTION_VISIT)(void *context, int index, const char *name, MOXI_SZ_HASH *hash);
/* Every section of the file from one reading and one parse: the whole file is read and
 * checked first, so a malformed file (or one that cannot be read) fails as
 * MOXICFileEnumSection does before visit is called at all. Returns the number of sections;
 * -1 when visit stopped the walk (the error state is what visit left) or on failure. The
 * parsed form is not kept: a caller that takes every section has no use for it again. */
ZELK_PLATFORM_API int MOXICFileReadSections(const char *path, MOXI_INI_SECTION_VISIT visit, void *context);
/* Reads one key of a file without sections into buffer (size bytes with the terminator),
 * cut to fit; returns the length copied. An absent key gives 0 and the empty text; a
 * file that cannot be read is -1 as above. */
ZELK_PLATFORM_API int MOXICFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);

/* ---- Inter-process file lock ----
 * MOXICFileLock(id | n, timeout): the lock named by id's upper bits (id & ~0xFF, so
 * 0x2000005 and 0x2000000 are one lock); waits at most timeout seconds (0 or less:
 * one try) for another process, or another thread, to release it. 0 once held;
 * -1 with MOXI_ERR_TIMEOUT when still held by the other. Not recursive: a second
 * MOXICFileLock of a held lock waits for its MOXICFileUnlock. A process that dies
 * releases its locks. MOXICFileUnlock of a lock this process does not hold is -1
 * with MOXI_ERR_NOT_FOUND. Lock files live under "/var/lock/zelk/" (below the
 * system root). */
ZELK_PLATFORM_API int MOXICFileLock(unsigned int id, int timeoutSeconds);
ZELK_PLATFORM_API int MOXICFileUnlock(unsigned int id);

/* ---- Program runs: posix_spawn, an explicit argument vector, no shell; no thread. ----
 * The calls may run in several threads at once: each waits for its own child only
 * (waitpid on its pid, or its pidfd), keeps its cause in the calling thread's error
 * state, and installs no signal handler.
 * Standard input is /dev/null, the environment is the caller's at the time of the
 * call (MOXICExecveErr: the one given), and no descriptor of the caller's other than standard output and error
 * reaches the program. The result is the program's exit status; a failure to start
 * or a death by signal is -1 with MOXI_ERR_EXEC_FAILED, a run past "program_timeout"
 * seconds ("/etc/zelkinfo.conf", absent: 120) is stopped (SIGTERM, then SIGKILL two
 * seconds later) and is -1 with MOXI_ERR_TIMEOUT; MOXICErrorGetText says which.
 * The caller must not reap these children itself (nor ignore SIGCHLD). */

/* a1..a4 are arguments after argv[0] = path; the first null ends them. */
ZELK_PLATFORM_API int MOXICExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
/* argv is null-terminated, argv[0] is the path. flags: 1. */
ZELK_PLATFORM_API int MOXICExecv(const char *path, char *const argv[], int flags);
/* As MOXICExecv, with the program's standard error kept for the caller instead of
 * going to the caller's: the first errSize - 1 bytes it writes go to errText,
 * terminated; the rest is read and dropped, so the program never waits on a full
 * pipe. *errCut (may be null) is 1 when some was dropped, else 0. The pipe is read
 * until the program ends (or is stopped at its deadline); what a child of the
 * program writes after that is not waited for. A null errText or an errSize below
 * 1: -1 with MOXI_ERR_BAD_PARAMETER, nothing run. flags: 1. */
ZELK_PLATFORM_API int MOXICExecvErr(const char *path, char *const argv[], int flags, char *errText, int errSize,
                                    int *errCut);
/* As MOXICExecvErr, with envp (null-terminated "NAME=value" texts) as the program's
 * whole environment instead of the caller's: a caller whose threads run programs side
 * by side gives each run its own variables (a password) without changing the
 * process's environment, which the other runs read. A null envp: -1 with
 * MOXI_ERR_BAD_PARAMETER, nothing run. */
ZELK_PLATFORM_API int MOXICExecveErr(const char *path, char *const argv[], char *const envp[], int flags,
                                     char *errText, int errSize, int *errCut);
/* Fire and forget: starts path with the arguments after flags (null-terminated) and
 * does not wait. 0 once the program has started; -1 with MOXI_ERR_EXEC_FAILED when it
 * cannot start. No thread is started: a short-lived child (reaped before the call
 * returns) starts a watchdog process, which init adopts; the watchdog starts the
 * program, reaps it and stops it past "program_timeout" as above. So the run leaves
 * no zombie, and the watchdog keeps none of the caller's descriptors (standard output
 * and error aside) nor any of its signal handlers. flags: 0xBB. */
ZELK_PLATFORM_API int MOXICExecl(const char *path, int flags, ...);
/* The program's standard output, for reading (mode "r" only); arguments null-terminated.
 * Its run-time limit counts from here and is enforced by MOXICPclose. */
ZELK_PLATFORM_API FILE *MOXICPopen(const char *path, const char *mode, ...);
/* Closes the stream and waits for the program; its exit status or negative. */
ZELK_PLATFORM_API int MOXICPclose(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* ZELK_PLATFORM_ZELKCORE_H */
