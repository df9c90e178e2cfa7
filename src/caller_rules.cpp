// Who may do what: the rules on a caller, the user a program acts for. A
// caller who is no administrator sees and acts on their own mounts alone and
// mounts only the kinds the privileges open; the calls that reach every user's
// mounts, and the privileges themselves, are the administrators'.
#include <string.h>

#include "section_keys.h"
#include "zelkmount.h"

namespace {

namespace key = zelk::detail::key;

bool sameUser(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

/* No name, no caller: nobody acts as "" (nor as a missing user). */
bool isNamed(const char *caller)
{
    return caller != nullptr && *caller != '\0';
}

} // namespace

bool Section::isOpenTo(const char *caller) const
{
    if (!isNamed(caller))
        return false;
    return sameUser(getAttr(key::kActor), caller) || Conf::isAdministrator(caller);
}

bool Conf::mayActFor(const char *caller, const char *actor)
{
    if (!isNamed(caller))
        return false;
    return actor == nullptr || sameUser(caller, actor) || isAdministrator(caller);
}

bool Conf::mayRunBatch(const char *caller)
{
    return isAdministrator(caller);
}

bool Conf::mayChangePrivileges(const char *caller)
{
    return isAdministrator(caller);
}

bool Conf::mayMount(const char *actor, _mount_type_ type) const
{
    ZELKMNT_PRIVILEGE privilege{};
    if (getPrivilege(actor, &privilege) != 0)
        return false;
    switch (type) {
    case MNT_TYPE_ISO:
        return privilege.blIsoMount;
    case MNT_TYPE_NFS:
    case MNT_TYPE_CIFS:
        return privilege.blRemoteMount;
    default:
        return false;
    }
}
