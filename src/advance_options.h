/*
 * advance_options.h - the rules for the free-text "advance options" of a record.
 *
 * The options reach mount programs that run as root, so a new text may not
 * redirect the mount, replace its identity or credentials, or undo the secure
 * options; a stored text (written by an administrator) is held only to the
 * rules that the library's own checks depend on.
 */
#ifndef ZELK_SRC_ADVANCE_OPTIONS_H
#define ZELK_SRC_ADVANCE_OPTIONS_H

#include <string>

namespace zelk::detail {

enum class AdvanceOptionsOrigin {
    NewText,   /* handed to Record::setAdvanceOpt */
    Stored,    /* read from the configuration at mount time */
};

/* Empty when text may be used; otherwise the refused option (or a description
 * such as "control character"), for the caller's message. secureRule: whether
 * the secure options are in force (skipSecureMountOpts() is false). */
std::string refusedAdvanceOption(const char *text, AdvanceOptionsOrigin origin, bool secureRule);

/* refusedAdvanceOption's answer as a reason for a person: "\"suid\" is not
 * allowed", "a control character is not allowed". */
std::string advanceOptionRefusal(const std::string &refused);

} // namespace zelk::detail

#endif /* ZELK_SRC_ADVANCE_OPTIONS_H */
