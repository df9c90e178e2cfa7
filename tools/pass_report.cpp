/*
 * Turns the outcome of each section in a pass into the lines the user sees and into a yes or no on
 * failure. An outcome arrives either as a library record, through reportOf, or as a word, through
 * outcomeOfWord; both lead to a SectionReport, which the tell functions print. What went well
 * passes through tellVerbose, which stays silent until setVerbosity has set a count of at least 1.
 */
#include "pass_report.h"

#include <stdio.h>

#include "report.h"

namespace zelk::cli {
namespace {

int g_verbosity = 0;

} // namespace

void setVerbosity(int count)
{
    g_verbosity = count;
}

int verbosity()
{
    return g_verbosity;
}

SectionReport reportOf(const PassOutcome &seen)
{
    return SectionReport{seen.mountPoint, seen.outcome, zelkStatusText(seen.status), seen.why};
}

// The match is exact, case included. An unknown word ends as a failure, so tellMountOutcome
// reports it instead of letting it pass as success.
_pass_outcome_ outcomeOfWord(const std::string &word)
{
    static const struct {
        const char *word;
        _pass_outcome_ outcome;
    } kWords[] = {{"mounted", PASS_MOUNTED},           {"failed", PASS_FAILED},
                  {"forgotten", PASS_FORGOTTEN},       {"unrecognised", PASS_UNRECOGNISED},
                  {"unreadable", PASS_UNREADABLE},     {"unmounted", PASS_UNMOUNTED}};
    for (const auto &known : kWords)
        if (word == known.word)
            return known.outcome;
    return PASS_FAILED;
}

void tellVerbose(const std::string &line)
{
    if (g_verbosity >= 1)
        printLine(line);
}

void tellRetriedFailure(const SectionReport &seen)
{
    tellVerbose("mounting " + seen.mountPoint + " failed (status \"" + seen.status + "\")" +
                (seen.why.empty() ? "" : ": " + seen.why) + "; it is tried again until the deadline");
}

void tellUnmounted(const std::string &mountPoint)
{
    tellVerbose("unmounted " + mountPoint);
}

// The caller learns from the result whether this section failed. A forgotten section is printed
// even without -v, since its entry is gone, yet it returns false.
bool tellMountOutcome(const SectionReport &seen)
{
    const std::string &shown = seen.mountPoint;   // every line is escaped whole when printed
    switch (seen.outcome) {
    case PASS_MOUNTED:
        tellVerbose("mounted " + shown);
        return false;
    case PASS_UNMOUNTED:   // a mount pass never unmounts
        tellVerbose("unmounted " + shown);
        return false;
    case PASS_FORGOTTEN:
        printLine("forgot " + shown + ": it is neither automatic nor mounted");
        return false;
    case PASS_UNRECOGNISED:
        reportError(shown + " is removed: its type is not recognised");
        return true;
    case PASS_UNREADABLE:
        // Its status still says what it said before: the pass could not try it.
        reportError(shown + " cannot be mounted: " + seen.why);
        return true;
    case PASS_FAILED:
        reportError("mounting " + shown + " failed (status \"" + seen.status + "\")" +
                    (seen.why.empty() ? "" : ": " + seen.why));
        return true;
    }
    // Reached only by a value outside the cases above, which counts as a failure.
    return true;
}

} // namespace zelk::cli
