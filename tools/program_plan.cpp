#include "program_plan.h"

#include <stdio.h>

#include "report.h"

namespace zelk::cli {

std::string refusalText(const MountPlan &plan)
{
    const char *code = zelkErrName(zelkLastError());
    if (plan.refusal.empty())
        return errorStateText();
    return code != nullptr ? plan.refusal + " (" + code + ")" : plan.refusal;
}

bool planMount(Record &rec, MountPlan *plan, std::string *why)
{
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
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) {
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
        for (const std::string &name : run.environment)
            line += name + "=*** ";
        // The file started, then the arguments after argv[0].
        line += shellQuote(run.program);
        for (size_t i = 1; i < run.argv.size(); ++i)
            line += " " + shellQuote(run.argv[i]);
        printf("%s\n", line.c_str());
    }
}

void printPlanNote(const std::string &note)
{
    printf("# %s\n", note.c_str());
}

namespace {

std::string keyOf(const Section &section)
{
    return section.getKey() ? section.getKey() : "";
}

std::string textOf(const nlohmann::ordered_json &object, const char *key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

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

} // namespace

PlanStep planStepOf(const Section &section, const MountPlan &plan)
{
    PlanStep step;
    step.mountPoint = keyOf(section);
    step.plan = plan;
    return step;
}

PlanStep skipStepOf(const Section &section, const std::string &skip)
{
    PlanStep step;
    step.mountPoint = keyOf(section);
    step.kind = PlanStep::Kind::Skip;
    step.skip = skip;
    return step;
}

PlanStep refusalStepOf(const Section &section, const std::string &why)
{
    PlanStep step;
    step.mountPoint = keyOf(section);
    step.kind = PlanStep::Kind::Refusal;
    step.why = why;
    return step;
}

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

PlanStep planStepOf(const nlohmann::ordered_json &object)
{
    PlanStep step;
    if (!object.is_object())
        return step;
    step.mountPoint = textOf(object, "mount_point");
    if (object.contains("plan")) {
        step.plan = mountPlanOf(object["plan"]);
    } else if (object.contains("skip")) {
        step.kind = PlanStep::Kind::Skip;
        step.skip = textOf(object, "skip");
    } else {
        step.kind = PlanStep::Kind::Refusal;
        const std::string code = textOf(object, "error");
        step.why = textOf(object, "refusal") + (code.empty() ? "" : " (" + code + ")");
    }
    return step;
}

void printMountStep(const PlanStep &step)
{
    switch (step.kind) {
    case PlanStep::Kind::Plan:
        printPlan(step.plan);
        return;
    case PlanStep::Kind::Refusal:
        printPlanNote("the mount on " + step.mountPoint + " cannot be computed: " + step.why);
        return;
    case PlanStep::Kind::Skip:
        if (step.skip == "forgotten")
            printPlanNote(step.mountPoint + " would be forgotten: it is neither automatic nor mounted");
        else if (step.skip == "unrecognised")
            printPlanNote(step.mountPoint + " would be removed: its type is not recognised");
        else
            printPlanNote(step.mountPoint + " is mounted: no program would run");
        return;
    }
}

void printUmountStep(const PlanStep &step)
{
    switch (step.kind) {
    case PlanStep::Kind::Plan:
        printPlan(step.plan);
        return;
    case PlanStep::Kind::Refusal:
        printPlanNote("the mount on " + step.mountPoint + " cannot be unmounted: " + step.why);
        return;
    case PlanStep::Kind::Skip:
        if (step.skip == "unrecognised")
            printPlanNote("the mount on " + step.mountPoint + " cannot be unmounted: its type is not recognised");
        else
            printPlanNote(step.mountPoint + " is not mounted: no program would run");
        return;
    }
}

void printRemountStep(const PlanStep &step)
{
    if (step.kind != PlanStep::Kind::Plan) {
        printPlanNote("the mount cannot be computed: " + step.why);
        return;
    }
    printPlanNote("then, after the mount checks:");
    printPlan(step.plan);
}

} // namespace zelk::cli
