// The ranges of the numeric options, told in plain numbers.
#include <math.h>
#include <stdlib.h>

#include <sstream>
#include <string>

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

} // namespace zelk::cli
