/*
 * pass_report.h - what the command tells of each section a pass took.
 *
 * Every pass tells each section alike, whether it runs here, in rounds until
 * a deadline, or in the service: a section forgotten by the automatic rule is
 * always told on standard output, a failure always on standard error (and
 * makes the exit status 4), and with -v what went well too ("mounted M",
 * "unmounted M"). Mount points are escaped as list escapes them.
 */
#ifndef ZELK_TOOLS_PASS_REPORT_H
#define ZELK_TOOLS_PASS_REPORT_H

#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* How many times -v was given. */
void setVerbosity(int count);
int verbosity();

/* One section's outcome as the library or the service told it. */
struct SectionReport {
    std::string mountPoint;
    _pass_outcome_ outcome = PASS_FAILED;
    std::string status;   /* the stored status after it ("fail") */
    std::string why;      /* what the mount said, or why no record could be made */
};

SectionReport reportOf(const PassOutcome &seen);
/* The service's word for an outcome ("forgotten"); an unknown word is PASS_FAILED. */
_pass_outcome_ outcomeOfWord(const std::string &word);

/* A mount pass's outcome (mount-all, volume mount): true when it is a failure. */
bool tellMountOutcome(const SectionReport &seen);
/* A mount that failed in a round of a pass with retries: with -v, now; the
 * pass tells at the end what is still not mounted. */
void tellRetriedFailure(const SectionReport &seen);
/* An unmount pass's success, with -v ("unmounted M"). */
void tellUnmounted(const std::string &mountPoint);
/* A line of -v on standard output, escaped whole as every printed line. */
void tellVerbose(const std::string &line);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PASS_REPORT_H */
