// The one runner of mount plans: each step's program started with its own
// argument vector and environment, its outcome turned into a result code, and
// a mount program's mount checked to cover the folder the checks judged.
#include "mount_plan.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>

#include "log.h"
#include "program_output.h"
#include "sys_path.h"
#include "zelkcore.h"

extern char **environ;

static constexpr const char kLogName[] = "mount_plan";

namespace zelk::detail {
namespace {

/* The environment of one program run: the process's own, without the
 * variables the run sets, and then those. The process's environment is never
 * changed, so runs in other threads (a pass mounts side by side) neither see
 * this run's password nor race with it. Each set entry lives in this object
 * and is wiped when it goes. */
class RunEnvironment {
public:
    /* false when a name or value is too long to be kept. */
    bool add(const std::string &name, const char *value)
    {
        size_t length = strnlen(value, kValueMax + 1);
        if (length > kValueMax || name.size() > kNameMax || name.find('=') != std::string::npos)
            return false;
        auto entry = std::make_unique<Entry>();
        memcpy(entry->text, name.data(), name.size());
        entry->text[name.size()] = '=';
        memcpy(entry->text + name.size() + 1, value, length + 1);
        names_.push_back(name);
        entries_.push_back(std::move(entry));
        return true;
    }

    /* The null-terminated vector for the run; valid while this object lives. */
    char *const *vector()
    {
        inherited_.clear();
        for (char **variable = environ; variable != nullptr && *variable != nullptr; ++variable)
            if (!isSetHere(*variable))
                inherited_.emplace_back(*variable);
        pointers_.clear();
        for (std::string &variable : inherited_)
            pointers_.push_back(variable.data());
        for (auto &entry : entries_)
            pointers_.push_back(entry->text);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    static constexpr size_t kNameMax = 31;
    static constexpr size_t kValueMax = 767;   /* the longest password a record keeps */
    struct Entry {
        char text[kNameMax + 1 + kValueMax + 1] = {};
        ~Entry() { explicit_bzero(text, sizeof(text)); }
    };

    bool isSetHere(const char *variable) const
    {
        for (const std::string &name : names_)
            if (strncmp(variable, name.c_str(), name.size()) == 0 && variable[name.size()] == '=')
                return true;
        return false;
    }

    std::vector<std::string> names_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::string> inherited_;
    std::vector<char *> pointers_;
};

/* Room for a program's standard error: a few lines are shown, the rest is dropped. */
constexpr int kStderrRoom = 8192;

/* A captured standard error that is wiped when it goes: a program may echo a secret. */
struct StderrBuffer {
    char text[kStderrRoom] = {};
    ~StderrBuffer() { explicit_bzero(text, sizeof(text)); }
};

/* The program with its variables set for this run only: its exit status, or -1.
 * Its standard error is kept: when it fails, *failure says how, with the first
 * lines it wrote (no secret in them). */
int spawnStep(const PlanStep &step, std::string *failure)
{
    RunEnvironment environment;
    for (size_t i = 0; i < step.run.environment.size(); ++i) {
        if (!environment.add(step.run.environment[i], step.environmentValues[i])) {
            *failure = "the variable " + step.run.environment[i] + " cannot be set for " + step.run.argv[0];
            return -1;
        }
    }
    std::vector<char *> argv;
    argv.reserve(step.run.argv.size() + 1);
    for (const std::string &word : step.run.argv)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    ZELK_NOTE("%s", runNote(step.run.program, step.run.argv).c_str());
    auto stderrText = std::make_unique<StderrBuffer>();
    int cut = 0;
    int result = MOXICExecveErr(step.run.program.c_str(), argv.data(), environment.vector(), 1, stderrText->text,
                                kStderrRoom, &cut);
    std::vector<std::string_view> secrets(step.environmentValues.begin(), step.environmentValues.end());
    std::string said = stderrSummary(stderrText->text, cut != 0, secrets);
    const std::string platformText = result < 0 ? withProgramShown(MOXICErrorGetText(), step.run.program) : "";
    // A failure may be one try of several (UDF, then ISO 9660): the kind logs the ones that count.
    ZELK_NOTE("%s", endNote(step.run.program, result, platformText, said).c_str());
    if (result == 0)
        return 0;
    *failure = programFailureText(step.run.argv[0], result, platformText, said);
    return result;
}

int zeroOrFailure(int programResult)
{
    return programResult == 0 ? 0 : -1;
}

bool stepRuns(RunsWhen when, int outcomeSoFar)
{
    switch (when) {
    case RunsWhen::AfterFailure:
        return outcomeSoFar != 0;
    case RunsWhen::AfterSuccess:
        return outcomeSoFar == 0;
    case RunsWhen::Always:
        break;
    }
    return true;
}

/* A mount program's run: the mount must cover the held folder, and a mount of
 * ours that landed anywhere else is taken down at once. */
int runMountStep(const PlanStep &step, std::string *failure)
{
    const MountCheck &check = step.check;
    return runVerifiedMount(
        *check.folder, [&step, failure] { return spawnStep(step, failure); }, check.ours,
        [&check](const TableMount &landed) {
            if (check.unmountLanded != nullptr)
                runPlan(check.unmountLanded(landed));
        });
}

/* The program's result, after the kind has said what failed; a program that
 * failed leaves what it said as the error state's detail. */
int runStep(const PlanStep &step)
{
    std::string failure;
    int programResult = step.check.folder != nullptr ? runMountStep(step, &failure) : spawnStep(step, &failure);
    // A mount that landed elsewhere was logged as such by the check.
    bool landedElsewhere = step.check.folder != nullptr && step.check.folder->isSpoiled();
    if (programResult != 0 && !landedElsewhere && !failure.empty()) {
        // The program's own failure has no code of the library's: a code left
        // by an earlier step (a look-up that may fail) is not its cause.
        if (programResult > 0)
            ZELK_SET_ERR(ERR_NONE);
        setErrorDetail(failure);
    }
    if (programResult != 0 && !landedElsewhere && step.onFailure)
        step.onFailure(programResult);
    return (step.resultOf != nullptr ? step.resultOf : zeroOrFailure)(programResult);
}

} // namespace

int RunPlan::refuse(std::string why)
{
    steps.clear();
    refusal = std::move(why);
    return -1;
}

PlanStep programStep(const char *path, std::vector<std::string> argv, std::string when, RunsWhen runsWhen)
{
    PlanStep step;
    step.run.program = sysPath(path);
    step.run.argv = std::move(argv);
    step.run.when = std::move(when);
    step.runsWhen = runsWhen;
    return step;
}

int runPlan(const RunPlan &plan)
{
    int outcome = 0;
    for (const PlanStep &step : plan.steps) {
        if (!stepRuns(step.runsWhen, outcome))
            continue;
        int result = runStep(step);
        if (step.counts)
            outcome = result;
    }
    return outcome;
}

void describePlan(const RunPlan &plan, MountPlan *out)
{
    out->runs.clear();
    out->refusal = plan.refusal;
    for (const PlanStep &step : plan.steps)
        out->runs.push_back(step.run);
}

} // namespace zelk::detail
