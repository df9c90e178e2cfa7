/*
 * mount_health.h - the probe of a mounted folder behind Section::checkHealth.
 *
 * A folder on a dead NFS server blocks every process that touches it, in a
 * wait that only a fatal signal ends. So the folder is asked by a child that
 * is not the caller's own (a starter child forks the prober and exits at
 * once), and the caller waits for its answer on a pipe until the deadline,
 * then kills it and goes on without waiting for it to go.
 */
#ifndef ZELK_SRC_MOUNT_HEALTH_H
#define ZELK_SRC_MOUNT_HEALTH_H

#include <sys/types.h>

#include <string>

#include "zelkmount.h"

namespace zelk::detail {

/* What the prober did. */
struct ProbeAnswer {
    bool answered = false; /* false: the deadline passed first, and the prober was killed */
    int error = 0;         /* when answered: 0, or the errno of statfs or stat */
    unsigned long long totalBytes = 0; /* when error is 0: the file system's size, as Section::checkSpace tells it */
    unsigned long long freeBytes = 0;
    unsigned long long usedBytes = 0;
};

/* Asks folder (statfs, then stat) in a prober with a deadline of deadlineMs.
 * 0 with *answer filled; -1 with MOXI_ERR_EXEC_FAILED when the prober cannot
 * be started or ended without an answer. */
int probeFolder(const std::string &folder, int deadlineMs, ProbeAnswer *answer);

/* Whether the mount on section's mount point (the one a reader of the folder
 * sees) is of another source than section's, judged as type and as the health
 * check judges it: 1 with *other naming what is mounted (an image by its file,
 * else as the mount table names it) and the error state ERR_OTHER_SOURCE_MOUNTED,
 * "another source is mounted there: OTHER"; 0 when nothing is mounted there, or
 * its own source is, or a source without type cannot be told; -1 with the code
 * set when the table cannot be read or the source is refused (its record's
 * reason). */
int otherSourceMountedOn(const Section &section, _mount_type_ type, std::string *other);

/*
 * Test hooks: the unit tier has no server to lose, so it makes the prober
 * behave as one that lost it. The library's callers cannot reach them: they
 * are internal names, which the shared library does not export; only the
 * static archive that the unit tier links has them.
 */
enum class ProbeFault {
    None,   /* the prober asks the folder */
    Stall,  /* the prober waits forever instead, as on a dead server */
    Error,  /* the prober answers the errno given instead of asking */
};
void setProbeFaultForTesting(ProbeFault fault, int error = 0);
/* The pid of the last prober started since setProbeFaultForTesting, or -1. */
pid_t lastProberForTesting();

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_HEALTH_H */
