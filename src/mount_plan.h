/*
 * mount_plan.h - what a mount or an unmount runs, as data, and the one runner.
 *
 * Each record kind turns its state into a RunPlan: the program runs, in
 * order, each a PlanStep. Record::planMount and Record::planUmount hand out
 * the plan's public form (MountPlan, no secret in it); mount() and umount()
 * give the very same plan to runPlan.
 *
 * Later steps depend on earlier outcomes in one way only: the outcome so far
 * (the result of the last step that ran and counts) decides whether a step
 * runs (RunsWhen). A second try runs after a failure, the release of a loop
 * device after a successful unmount. What a mount program does beyond its
 * folder is handled by the mount check: a mount that landed elsewhere is taken
 * down by steps built from the mount-table entry found after the program ran
 * (MountCheck::unmountLanded), run by the same runner.
 */
#ifndef ZELK_SRC_MOUNT_PLAN_H
#define ZELK_SRC_MOUNT_PLAN_H

#include <functional>
#include <string>
#include <vector>

#include "mount_folder.h"
#include "zelkmount.h"

namespace zelk::detail {

struct RunPlan;

/* Whether a step runs, judged by the outcome so far. */
enum class RunsWhen {
    Always,
    AfterFailure,   /* a second try: only when the outcome so far is a failure */
    AfterSuccess,   /* a follow-up: only when the outcome so far is a success */
};

/* A mount program's step: afterwards the new mount must cover the held folder. */
struct MountCheck {
    const MountFolder *folder = nullptr;              /* null: the step mounts nothing */
    std::function<bool(const TableMount &)> ours;     /* the file systems the program makes */
    RunPlan (*unmountLanded)(const TableMount &) = nullptr;
};

/* One program run of a plan. */
struct PlanStep {
    ProgramRun run;                           /* what planMount shows: program, argv, names, when */
    std::vector<const char *> environmentValues;  /* run.environment's values, owned by the record */
    RunsWhen runsWhen = RunsWhen::Always;
    bool counts = true;                       /* false: the outcome so far stays as it was */
    int (*resultOf)(int programResult) = nullptr;  /* the step's result code; null: 0 or -1 */
    std::function<void(int programResult)> onFailure;  /* what the kind logs when its program fails; the
                                                          error state's detail says how it failed */
    MountCheck check;
};

struct RunPlan {
    std::vector<PlanStep> steps;
    std::string refusal;   /* why the plan could not be made */

    /* Records why nothing will run: -1. */
    int refuse(std::string why);
};

/* A step for path (before the system root) with argv[0] as given. */
PlanStep programStep(const char *path, std::vector<std::string> argv, std::string when = "",
                     RunsWhen runsWhen = RunsWhen::Always);

/* Runs the steps in order: the result of the last step that ran and counts,
 * 0 when none did. Each program gets only its own environment variables, set
 * for its run and taken out (and wiped) afterwards. */
int runPlan(const RunPlan &plan);

/* The public form: the runs without the values of their variables. */
void describePlan(const RunPlan &plan, MountPlan *out);

} // namespace zelk::detail

#endif /* ZELK_SRC_MOUNT_PLAN_H */
