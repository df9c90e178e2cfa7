/*
 * program_plan.h - printing the library's mount plans, for --dry-run.
 *
 * What a dry run prints is the plan the library runs (Record::planMount,
 * Record::planUmount): one line per program run, words quoted for a POSIX
 * shell, a run's condition as a "#" line before it. No secret is in a plan:
 * a variable a run sets, such as the CIFS password's "PASSWD", is shown as
 * "PASSWD=***". A word is shown as every line of the command is (printLine):
 * a control or hidden character in it as "\xhh", inside its quotes.
 */
#ifndef ZELK_TOOLS_PROGRAM_PLAN_H
#define ZELK_TOOLS_PROGRAM_PLAN_H

#include <nlohmann/json.hpp>

#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* A CIFS record that a dry run can use without the password: a stand-in lets
 * the readiness check run without reading (and enciphering) a real one. */
class PlanCifsRecord : public CIFSRecord {
public:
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

/*
 * A dry run's steps are the library's (Section::batchMountStep, mountStep,
 * umountStep, ...); the service path reads them from the service's answer
 * (planStepOf); the printers below tell both alike.
 */

/* A step of the service's answer: {"mount_point", "plan" | "skip" | "refusal" + "error"}. */
DryRunStep planStepOf(const nlohmann::ordered_json &step);
/* A plan of the service's answer, as zelkPlanToJson wrote it. */
MountPlan mountPlanOf(const nlohmann::ordered_json &object);

/* A batch's mount of a stored mount (mount-all, volume mount). */
void printMountStep(const DryRunStep &step);
/* The unmount of a stored mount. */
void printUmountStep(const DryRunStep &step);
/* The mount after the unmount of a remount. */
void printRemountStep(const DryRunStep &step);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PROGRAM_PLAN_H */
