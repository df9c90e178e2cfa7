/*
 * Formats the command's messages and sends them out: errors to standard error, report lines to
 * standard output. The error functions build their text and end in reportError, which adds the
 * command prefix and escapes the text.
 */
#include "report.h"

#include <stdio.h>

#include "config_session.h"
#include "refusal_texts.h"

namespace zelk::cli {
namespace {

// Shared by the whole process; until setCommandName is called the prefix is plain "zelkmount".
std::string g_commandName;

} // namespace

void setCommandName(const std::string &name)
{
    g_commandName = name;
}

void reportError(const std::string &text)
{
    std::string prefix = g_commandName.empty() ? "zelkmount" : "zelkmount " + g_commandName;
    // A message names mount points, sources and users: none may steer the terminal or split the line.
    fprintf(stderr, "%s: %s\n", prefix.c_str(), zelkEscapeText(text).c_str());
}

void printLine(const std::string &text)
{
    printf("%s\n", zelkEscapeText(text).c_str());
}

void reportErrorState(const std::string &what)
{
    // Read before printing, while the library's error state is still the one to tell.
    std::string why = zelkLastErrorLine();
    reportError(why.empty() ? what : what + ": " + why);
}

void clearErrorState()
{
    zelkClearError();
}

void reportOwnRefusal(const std::string &input, const std::string &reason, const std::string &code)
{
    reportError(refusal::refusalLine(input, reason, code));
}

void reportNoSuchMount(const std::string &mountPoint)
{
    // The normalized path is shown, which may differ from what was typed.
    reportOwnRefusal("mount point", zelkRefusalText(REFUSAL_NO_SUCH_MOUNT, normalizeMountPoint(mountPoint).c_str()),
                     zelkRefusalName(REFUSAL_NO_SUCH_MOUNT));
}

void reportRefusal(const std::string &input)
{
    std::string why = zelkLastErrorLine();
    reportError(input + ": " + (why.empty() ? "not allowed" : why));
}

} // namespace zelk::cli
