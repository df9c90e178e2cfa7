/*
 * program_plan.h - the program runs a mount or unmount would make, for --dry-run.
 *
 * The argument vectors are built from the records' own getters (the image
 * options of ISORecord::getOpts, the remote target and options of the CIFS and
 * NFS records), so that what a dry run prints is what the library would run.
 * The CIFS password never appears: it travels in the environment variable
 * "PASSWD", which the plan shows as "PASSWD=***".
 */
#ifndef ZELK_TOOLS_PROGRAM_PLAN_H
#define ZELK_TOOLS_PROGRAM_PLAN_H

#include <string>
#include <vector>

#include "zelkmount.h"

namespace zelk::cli {

/* A CIFS record that a dry run can look into: its default-domain flag
 * switches to show the second try that CIFSRecord::mount makes without the
 * default workgroup, and a stand-in for the password lets the readiness check
 * run without reading (and enciphering) a real one. */
class PlanCifsRecord : public CIFSRecord {
public:
    /* A copy of src's attributes; the stored password is not deciphered. */
    bool copyFrom(const Section &src) { return init() == 0 && src.copyTo(section) == 0; }
    void setDefaultDomain(bool on) { blDefaultDomain = on; }
    /* Readiness asks only whether "password" is present. */
    int setPasswordStandIn() { return section.setAttr("password", "***"); }
};

struct PlannedRun {
    std::vector<std::string> argv;      /* argv[0] is the program as it would be started */
    bool passwordInEnvironment = false; /* "PASSWD" carries the password */
    bool onlyIfPreviousFailed = false;  /* a second try */
};

/* The mount runs of rec's back-end. False (why filled) when they cannot be
 * computed, for example a CIFS host that does not resolve. */
bool planMount(Record &rec, std::vector<PlannedRun> *plan, std::string *why);
/* The unmount runs of a stored mount; empty when its mount point is not mounted.
 * Unmounting needs no record: no password, only the type and the mount point. */
std::vector<PlannedRun> planUmount(const Section &section);

/* One line per run on standard output, words quoted for a POSIX shell. */
void printPlan(const std::vector<PlannedRun> &plan);
/* "# text" on standard output: what a dry run would do besides running programs. */
void printPlanNote(const std::string &text);

std::string shellQuote(const std::string &word);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PROGRAM_PLAN_H */
