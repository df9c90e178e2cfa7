/*
 * refusal_texts.h - how the command tells a refusal.
 *
 * One shape for every refusal, whether the command acts directly or the
 * service acts for it: "input: reason (CODE)", input the option or argument
 * refused ("mount point: no mount is configured on /share/x (NO_SUCH_MOUNT)").
 * The words of the refusals the callers decide come from the library
 * (zelkRefusalText), so the service's reason is the direct path's text.
 */
#ifndef ZELK_TOOLS_REFUSAL_TEXTS_H
#define ZELK_TOOLS_REFUSAL_TEXTS_H

#include <string>

#include "zelkmount.h"

namespace zelk::refusal {

/* The name of the code the library left, or fallback when it left none. */
inline std::string codeNameOr(const std::string &fallback)
{
    const char *name = zelkLastError() == ERR_NONE ? nullptr : zelkErrName(zelkLastError());
    return name != nullptr ? name : fallback;
}

/* How a refused source is named: the value, as an image or as a remote source. */
inline std::string sourceInput(_mount_type_ type, const std::string &source)
{
    return std::string(type == MNT_TYPE_ISO ? "image" : "source") + " \"" + source + "\"";
}

/* A mount point that is not an empty folder: the rule's words, and the
 * library's detail after them when it left one. */
inline std::string notEmpty(const std::string &rule)
{
    const std::string detail = zelkLastErrorDetail();
    return detail.empty() ? rule : rule + ": " + detail;
}
constexpr const char kNotEmpty[] = "NOT_EMPTY";

/* "input: reason (CODE)", or "reason (CODE)" for no input; no code, no parentheses. */
inline std::string refusalLine(const std::string &input, const std::string &reason, const std::string &code)
{
    return (input.empty() ? "" : input + ": ") + reason + (code.empty() ? "" : " (" + code + ")");
}

} // namespace zelk::refusal

#endif /* ZELK_TOOLS_REFUSAL_TEXTS_H */
