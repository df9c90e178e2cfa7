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

#include "zelkmount.h"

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

/* The options a user who is not an administrator may pass to a mount of type
 * (MNT_TYPE_NFS or MNT_TYPE_CIFS): empty when every option of text is on the
 * kind's list of allowed options (with an allowed value where the list names
 * values), else the first option that is not ("bind", "sec=none"), as the
 * user wrote its name. The lists hold what changes how the server is talked
 * to and how files are cached and shown, nothing that changes where the
 * mount lands, whose it is, or what the kernel lets through it. */
std::string refusedUserOption(const char *text, _mount_type_ type);

/* refusedUserOption's answer as a reason: "\"bind\" is not allowed for a
 * user who is not an administrator". */
std::string userOptionRefusal(const std::string &refused);

} // namespace zelk::detail

#endif /* ZELK_SRC_ADVANCE_OPTIONS_H */
