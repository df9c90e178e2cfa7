/*
 * program_plan.h - printing the library's mount plans, for --dry-run.
 *
 * What a dry run prints is the plan the library runs (Record::planMount,
 * Record::planUmount): one line per program run, words quoted for a POSIX
 * shell, a run's condition as a "#" line before it. No secret is in a plan:
 * a variable a run sets, such as the CIFS password's "PASSWD", is shown as
 * "PASSWD=***".
 */
#ifndef ZELK_TOOLS_PROGRAM_PLAN_H
#define ZELK_TOOLS_PROGRAM_PLAN_H

#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* A CIFS record that a dry run can use without the password: a stand-in lets
 * the readiness check run without reading (and enciphering) a real one, and a
 * copy of a stored section leaves the stored password undeciphered, as the
 * library's own unmounting does. */
class PlanCifsRecord : public CIFSRecord {
public:
    /* A copy of src's attributes; the stored password is not deciphered. */
    bool copyFrom(const Section &src) { return init() == 0 && src.copyTo(section) == 0; }
    /* Readiness asks only whether "password" is present. */
    int setPasswordStandIn() { return section.setAttr("password", "***"); }
};

/* The library's plan of rec's mount. False with why (the library's refusal
 * and its error code) when it refuses. */
bool planMount(Record &rec, MountPlan *plan, std::string *why);

/* Why the library refused a plan, with its error code's name. */
std::string refusalText(const MountPlan &plan);

/* One line per run on standard output, words quoted for a POSIX shell. */
void printPlan(const MountPlan &plan);
/* "# text" on standard output: what a dry run would do besides running programs. */
void printPlanNote(const std::string &text);

std::string shellQuote(const std::string &word);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PROGRAM_PLAN_H */
