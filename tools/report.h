/*
 * report.h - the command's messages on standard error.
 *
 * Every failure is told once, as "zelkmount COMMAND: what failed: why", where
 * why is the library's detail of the failure (which rule refused, what a mount
 * program said: zelkLastErrorDetail) or else the text of the error code the
 * library or the platform left, followed by the code's name, for example
 * "source is this appliance (ERR_SOURCE_IS_LOCAL)". The texts of the codes
 * come from the library's one table (zelkErrName, zelkErrText), which names
 * the codes only the platform records as well. A refused value is told as
 * "which input: why" ("--options: \"suid\" is not allowed (ERR_BAD_PARAMETER)").
 * Every line the command prints from a caller's or a stored text goes through
 * reportError or printLine, so no name can steer the terminal: a control
 * character, an invisible or bidirectional one or a byte that is no UTF-8
 * shows as "\xhh".
 */
#ifndef ZELK_TOOLS_REPORT_H
#define ZELK_TOOLS_REPORT_H

#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* The command being run, for the message prefix ("add", "mount-all"). */
void setCommandName(const std::string &name);

/* "zelkmount COMMAND: text" on standard error, the text escaped
 * (zelkEscapeText): it carries callers' and stored names. */
void reportError(const std::string &text);
/* A line of a report on standard output ("mounted ... on ..."), escaped as
 * reportError's text is. */
void printLine(const std::string &text);
/* "zelkmount COMMAND: what: <error state>" on standard error. */
void reportErrorState(const std::string &what);

/* Clears the calling thread's error state, so that a code read after a call
 * is the one that call left. */
void clearErrorState();
/* "input: why" on standard error for a value the library refused, input
 * naming the option or argument ("--options", "mount point"). */
void reportRefusal(const std::string &input);
/* "zelkmount COMMAND: [input: ]reason (CODE)": a refusal of the command's own
 * (refusal_texts.h), told as the service's answers are told. */
void reportOwnRefusal(const std::string &input, const std::string &reason, const std::string &code);
/* "mount point: no mount is configured on MOUNTPOINT (NO_SUCH_MOUNT)". */
void reportNoSuchMount(const std::string &mountPoint);


} // namespace zelk::cli

#endif /* ZELK_TOOLS_REPORT_H */
