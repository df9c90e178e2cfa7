// Who a mount may be for: a user the appliance knows.
#include <string>

#include "log.h"
#include "platform_records.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "record";

int zelkCheckActor(const char *name)
{
    if (name == nullptr || *name == '\0') {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "is empty");
        return -1;
    }
    zelk::detail::UserRecord user;
    if (zelk::detail::fetchUser(name, user) >= 0)
        return 0;
    // Other codes get no detail: a lookup that failed does not show that the user is unknown.
    if (MOXICErrGet() == ERR_NO_SUCH_USER) {
        // The detail is optional: when memory runs out while building it, the caller still gets
        // -1.
        try {
            zelk::detail::setErrorDetail(std::string("no user named ") + name);
        } catch (const std::bad_alloc &) {
        }
    }
    return -1;
}

int zelkUserNameOf(unsigned int uid, std::string *name)
{
    if (name == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    zelk::detail::UserRecord user;
    if (zelk::detail::fetchUserById(uid, user) >= 0) {
        *name = user->szName;
        return 0;
    }
    if (MOXICErrGet() == ERR_NO_SUCH_USER) {
        try {
            zelk::detail::setErrorDetail("user id " + std::to_string(uid) + " has no user name");
        } catch (const std::bad_alloc &) {
        }
    }
    return -1;
}
