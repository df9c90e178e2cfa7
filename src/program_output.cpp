// What a failed program said: its standard error, secrets taken out, cut to a
// few lines for a message.
#include "program_output.h"

#include <stdio.h>
#include <strings.h>

#include "log.h"
#include "sys_path.h"

namespace zelk::detail {
namespace {

// Turns a failed program's captured standard error into a short text for a message. stderrSummary
// drops an unfinished last line, masks the given secrets and then the values of password options,
// and only after that splits, trims and shortens lines, so that shortening never meets a secret
// the search still has to find whole. programFailureText puts the exit status or the platform's
// account in front of that summary. The functions work on copies and share no state.
constexpr const char kHidden[] = "***";

// Options whose value is a password; a program may echo its option string.
constexpr std::string_view kPasswordOptions[] = {"pass=", "password=", "password2="};

void hideSecret(std::string &text, std::string_view secret)
{
    // An empty secret matches at every position: each round would insert another mask and the loop
    // would never end.
    if (secret.empty())
        return;
    // The search resumes behind the mask, so a secret made of asterisks is not found again in its
    // own replacement.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + sizeof(kHidden) - 1))
        text.replace(at, secret.size(), kHidden);
}

bool endsValue(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'';
}

// Keeps "bypass=1" from being taken for the option "pass=": a name counts only at the start of the
// text or after a separator or opening bracket.
bool startsName(const std::string &text, size_t at)
{
    if (at == 0)
        return true;
    char before = text[at - 1];
    return endsValue(before) || before == '(' || before == '[';
}

/* The value after each password option, up to the next separator. */
void hidePasswordOptions(std::string &text)
{
    for (std::string_view option : kPasswordOptions) {
        for (size_t at = 0; at + option.size() <= text.size(); ++at) {
            if (strncasecmp(text.c_str() + at, option.data(), option.size()) != 0 || !startsName(text, at))
                continue;
            size_t value = at + option.size();
            size_t end = value;
            while (end < text.size() && !endsValue(text[end]))
                ++end;
            text.replace(value, end - value, kHidden);
            at = value;
        }
    }
}

std::string trimmed(std::string_view line)
{
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return "";
    size_t last = line.find_last_not_of(" \t\r");
    return std::string(line.substr(first, last - first + 1));
}

} // namespace

std::string stderrSummary(std::string_view captured, bool cut, const std::vector<std::string_view> &secrets)
{
    std::string text(captured);
    if (cut) {
        size_t lastNewline = text.rfind('\n');
        text.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    }
    for (std::string_view secret : secrets)
        hideSecret(text, secret);
    hidePasswordOptions(text);

    std::string summary;
    size_t lines = 0;
    size_t start = 0;
    while (start < text.size() && lines < kStderrLines) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string::npos ? text.size() : newline;
        std::string line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty())
            continue;
        if (line.size() > kStderrLineLength)
            line = line.substr(0, kStderrLineLength) + "...";
        summary += (lines++ == 0 ? "" : "; ") + zelkEscapeText(line);
    }
    return summary;
}

std::string programFailureText(const std::string &program, int result, const std::string &platformText,
                               const std::string &summary)
{
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept.
    std::string name = program.substr(program.rfind('/') + 1);
    std::string text;
    if (result >= 0)
        text = name + " exited with status " + std::to_string(result);
    else
        text = platformText.empty() ? name + " did not end normally" : platformText;
    return summary.empty() ? text : text + ": " + summary;
}

std::string programShownAs(const std::string &started)
{
    const std::string root = sysPath("");
    if (!root.empty() && started.size() > root.size() && started.compare(0, root.size(), root) == 0 &&
        started[root.size()] == '/')
        return started.substr(root.size());
    return started;
}

std::string withProgramShown(const std::string &text, const std::string &started)
{
    std::string shown;
    const std::string name = programShownAs(started);
    size_t from = 0;
    for (size_t at = text.find(started); !started.empty() && at != std::string::npos; at = text.find(started, from)) {
        shown += text.substr(from, at - from) + name;
        from = at + started.size();
    }
    return shown + text.substr(from);
}

std::string runNote(const std::string &started, const std::vector<std::string> &argv)
{
    std::string text = "running " + programShownAs(started);
    for (size_t i = 1; i < argv.size(); ++i)
        text += " " + argv[i];
    return text;
}

std::string endNote(const std::string &started, int result, const std::string &platformText,
                    const std::string &summary)
{
    const std::string name = programShownAs(started);
    std::string text;
    if (result >= 0)
        text = name + " exited with status " + std::to_string(result);
    else if (platformText.empty())
        text = name + " did not end normally";
    else
        text = withProgramShown(platformText, started);
    return summary.empty() ? text : text + ": " + summary;
}

} // namespace zelk::detail
