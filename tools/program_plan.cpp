/*
 * Turns mount plans into the lines a dry run shows. A plan comes either from a Record through
 * planMount or from a JSON answer through planStepOf and mountPlanOf, and both end in the same
 * MountPlan type. The three step printers choose by the step's kind: a plan goes to printPlan,
 * while a refusal or a skip becomes a single note. Each line leaves through printLine, which
 * escapes it after the shell quoting is done.
 */
#include "program_plan.h"

#include <stdio.h>

#include "report.h"

namespace zelk::cli {

// Reads the library's last error, so it must run before another library call replaces that. A plan
// without words of its own falls back to the library's error line. Otherwise the code's name is
// added in parentheses when there is one.
std::string refusalText(const MountPlan &plan)
{
    const char *code = zelkErrName(zelkLastError());
    if (plan.refusal.empty())
        return zelkLastErrorLine();
    return code != nullptr ? plan.refusal + " (" + code + ")" : plan.refusal;
}

bool planMount(Record &rec, MountPlan *plan, std::string *why)
{
    // Without this, a code left by an earlier call could be added to this refusal.
    clearErrorState();
    if (rec.planMount(plan) == 0)
        return true;
    *why = refusalText(*plan);
    return false;
}

std::string shellQuote(const std::string &word)
{
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=.,:/@%";
    // An empty word must be quoted: printed bare it would vanish, and the arguments after it would
    // seem to move up.
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void printPlan(const MountPlan &plan)
{
    for (const ProgramRun &run : plan.runs) {
        if (!run.when.empty())
            printPlanNote(run.when + ":");
        std::string line;
        // A run carries only the names of its variables, so the stars are fixed text and tell
        // nothing of a value, not even its length.
        for (const std::string &name : run.environment)
            line += name + "=*** ";
        // The file started, then the arguments after argv[0].
        line += shellQuote(run.program);
        for (size_t i = 1; i < run.argv.size(); ++i)
            line += " " + shellQuote(run.argv[i]);
        printLine(line);
    }
}

void printPlanNote(const std::string &note)
{
    printLine("# " + note);
}

namespace {

// An absent key and a value of another type both read as "", so an odd answer does not throw.
std::string textOf(const nlohmann::ordered_json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Items that are not strings are dropped and the rest close up: ["a", 5, "b"] gives two texts.
std::vector<std::string> textsOf(const nlohmann::ordered_json &object, const char *key)
{
    std::vector<std::string> texts;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return texts;
    for (const auto &item : *found)
        if (item.is_string())
            texts.push_back(item.get<std::string>());
    return texts;
}

/* Why a step's plan cannot be computed: the refusal, with its code when it has one. */
std::string whyOf(const DryRunStep &step)
{
    return step.error.empty() ? step.refusal : step.refusal + " (" + step.error + ")";
}

} // namespace

// A value that is no object gives an empty plan, for which printPlan prints nothing. A run that is
// no object is left out and the others are kept.
MountPlan mountPlanOf(const nlohmann::ordered_json &object)
{
    MountPlan plan;
    if (!object.is_object())
        return plan;
    plan.refusal = textOf(object, "refusal");
    auto runs = object.find("runs");
    if (runs == object.end() || !runs->is_array())
        return plan;
    for (const auto &entry : *runs) {
        if (!entry.is_object())
            continue;
        ProgramRun run;
        run.program = textOf(entry, "program");
        run.argv = textsOf(entry, "argv");
        run.environment = textsOf(entry, "environment");
        run.when = textOf(entry, "when");
        plan.runs.push_back(std::move(run));
    }
    return plan;
}

DryRunStep planStepOf(const nlohmann::ordered_json &object)
{
    DryRunStep step;
    if (!object.is_object())
        return step;
    step.mountPoint = textOf(object, "mount_point");
    // This branch sets no kind and relies on a new step being STEP_PLAN. When several keys are
    // present "plan" wins over "skip", and an object with neither is taken as a refusal.
    if (object.contains("plan")) {
        step.plan = mountPlanOf(object["plan"]);
    } else if (object.contains("skip")) {
        step.kind = DryRunStep::STEP_SKIP;
        step.skip = textOf(object, "skip");
    } else {
        step.kind = DryRunStep::STEP_REFUSAL;
        step.refusal = textOf(object, "refusal");
        step.error = textOf(object, "error");
    }
    return step;
}

void printMountStep(const DryRunStep &step)
{
    switch (step.kind) {
    case DryRunStep::STEP_PLAN:
        printPlan(step.plan);
        return;
    case DryRunStep::STEP_REFUSAL:
        printPlanNote("the mount on " + step.mountPoint + " cannot be computed: " + whyOf(step));
        return;
    case DryRunStep::STEP_SKIP:
        // Two reasons have their own words; any other text, even an empty one, is told as already
        // mounted.
        if (step.skip == "forgotten")
            printPlanNote(step.mountPoint + " would be forgotten: it is neither automatic nor mounted");
        else if (step.skip == "unrecognised")
            printPlanNote(step.mountPoint + " would be removed: its type is not recognised");
        else
            printPlanNote(step.mountPoint + " is mounted: no program would run");
        return;
    }
}

void printUmountStep(const DryRunStep &step)
{
    switch (step.kind) {
    case DryRunStep::STEP_PLAN:
        printPlan(step.plan);
        return;
    case DryRunStep::STEP_REFUSAL:
        printPlanNote("the mount on " + step.mountPoint + " cannot be unmounted: " + whyOf(step));
        return;
    case DryRunStep::STEP_SKIP:
        if (step.skip == "unrecognised")
            printPlanNote("the mount on " + step.mountPoint + " cannot be unmounted: its type is not recognised");
        else
            printPlanNote(step.mountPoint + " is not mounted: no program would run");
        return;
    }
}

void printRemountStep(const DryRunStep &step)
{
    if (step.kind != DryRunStep::STEP_PLAN) {
        printPlanNote("the mount cannot be computed: " + whyOf(step));
        return;
    }
    // Printed before the runs, so that they read as the second half of the remount.
    printPlanNote("then, after the mount checks:");
    printPlan(step.plan);
}

} // namespace zelk::cli
