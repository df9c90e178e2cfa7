// The ranges of the numeric options, told in plain numbers, and the choices
// of the word options, taken in any case.
#include <math.h>
#include <stdlib.h>
#include <strings.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace zelk::cli {

CLI::Validator secondsBetween(double low, double high)
{
    std::ostringstream range;
    range << low << " to " << high << " seconds";
    const std::string rule = range.str();
    return CLI::Validator(
        [low, high, rule](std::string &text) -> std::string {
            char *end = nullptr;
            double seconds = strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "5s" leaves end on the "s" and
            // is refused. It does accept "inf" and "nan", hence isfinite. The empty string
            // returned below means valid to CLI11.
            bool number = !text.empty() && end != nullptr && *end == '\0' && isfinite(seconds);
            if (number && seconds >= low && seconds <= high)
                return "";
            return rule + ", not \"" + text + "\"";
        },
        "");
}

CLI::Validator oneOf(std::vector<std::string> choices)
{
    std::string listed;
    std::string braced;   // as the help shows the choices, and the completion reads them
    for (const std::string &choice : choices) {
        listed += (listed.empty() ? "" : ", ") + choice;
        braced += (braced.empty() ? "{" : ",") + choice;
    }
    braced += "}";
    return CLI::Validator(
        [choices, listed](std::string &text) -> std::string {
            for (const std::string &choice : choices) {
                if (strcasecmp(text.c_str(), choice.c_str()) == 0) {
                    text = choice;   // the program goes on with the word as listed
                    return "";
                }
            }
            return "\"" + text + "\" is not one of " + listed;
        },
        braced);
}

} // namespace zelk::cli
