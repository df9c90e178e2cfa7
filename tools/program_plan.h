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

#include <nlohmann/json.hpp>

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

/*
 * One mount's step in a dry run: the plan that would run, or why nothing
 * would (skip), or why the plan cannot be computed (why). The direct path
 * makes the steps from the library, the service path reads them from the
 * service's answer (planStepOf); the printers below tell both alike.
 */
struct PlanStep {
    enum class Kind { Plan, Skip, Refusal };
    std::string mountPoint;
    Kind kind = Kind::Plan;
    MountPlan plan;     /* Kind::Plan */
    std::string skip;   /* Kind::Skip: "mounted", "not_mounted", "forgotten", "unrecognised" */
    std::string why;    /* Kind::Refusal: the library's words, with its code */
};

PlanStep planStepOf(const Section &section, const MountPlan &plan);
PlanStep skipStepOf(const Section &section, const std::string &skip);
PlanStep refusalStepOf(const Section &section, const std::string &why);

/* A step of the service's answer: {"mount_point", "plan" | "skip" | "refusal" + "error"}. */
PlanStep planStepOf(const nlohmann::ordered_json &step);
/* A plan of the service's answer, as zelkPlanToJson wrote it. */
MountPlan mountPlanOf(const nlohmann::ordered_json &object);

/* A batch's mount of a stored mount (mount-all, volume mount). */
void printMountStep(const PlanStep &step);
/* The unmount of a stored mount. */
void printUmountStep(const PlanStep &step);
/* The mount after the unmount of a remount. */
void printRemountStep(const PlanStep &step);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_PROGRAM_PLAN_H */
