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

} // namespace zelk::cli
