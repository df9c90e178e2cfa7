/*
 * User records from the user database (common/user_db.h).
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/platform_error.h"
#include "common/user_db.h"
#include "zelkshare.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "user";

// Whether a look-up found the user; the code of why not is set otherwise.
bool lookupFound(Lookup result)
{
    // Only Unreadable leaves the switch, so the code after it stands for a database that could not
    // be read, while a missing user has its own code.
    switch (result) {
    case Lookup::Found:
        return true;
    case Lookup::Missing:
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_SUCH_USER);
        return false;
    case Lookup::Unreadable:
        break;
    }
    ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
    return false;
}

int userRecordOf(const UserEntry &entry, ZELK_USER **user)
{
    if (entry.name.size() >= sizeof(ZELK_USER::szName) || entry.home.size() >= sizeof(ZELK_USER::szHome)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return -1;
    }
    auto *record = static_cast<ZELK_USER *>(calloc(1, sizeof(ZELK_USER)));
    if (record == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    memcpy(record->szName, entry.name.c_str(), entry.name.size() + 1);
    record->uiUid = entry.uid;
    record->uiGid = entry.gid;
    memcpy(record->szHome, entry.home.c_str(), entry.home.size() + 1);
    *user = record;
    return 0;
}

int userGet(const char *name, ZELK_USER **user)
{
    if (name == nullptr || user == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    UserEntry entry;
    if (!lookupFound(lookUpUser(name, entry)))
        return -1;
    return userRecordOf(entry, user);
}

int userGetByUid(unsigned int uid, ZELK_USER **user)
{
    if (user == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    UserEntry entry;
    if (!lookupFound(lookUpUserById(uid, entry)))
        return -1;
    return userRecordOf(entry, user);
}

// After the argument test *gids is cleared, so a failure from there on leaves it null; with a null
// argument the call ends before that and *gids is not touched.
int userGroupsGet(const char *name, unsigned int **gids)
{
    if (name == nullptr || gids == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    *gids = nullptr;
    std::vector<unsigned int> found;
    if (!lookupFound(lookUpGroups(name, found)))
        return -1;
    // The array carries neither length nor end mark, so the return value is its only bound: ids
    // 100 and 101 give two elements and the result 2.
    auto *ids = static_cast<unsigned int *>(calloc(found.size(), sizeof(unsigned int)));
    if (ids == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    // The vector goes when this function returns, so the ids need a copy that outlives it,
    // released by ZELKUserGroupsFree.
    std::copy(found.begin(), found.end(), ids);
    *gids = ids;
    return static_cast<int>(found.size());
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKUserGet(const char *name, ZELK_USER **user)
{
    return zelk::detail::guardedCall("user", -1, [&] { return zelk::detail::userGet(name, user); });
}

int ZELKUserGetByUid(unsigned int uid, ZELK_USER **user)
{
    return zelk::detail::guardedCall("user", -1, [&] { return zelk::detail::userGetByUid(uid, user); });
}

void ZELKUserFree(ZELK_USER *user)
{
    free(user);
}

int ZELKUserGroupsGet(const char *name, unsigned int **gids)
{
    return zelk::detail::guardedCall("user", -1, [&] { return zelk::detail::userGroupsGet(name, gids); });
}

void ZELKUserGroupsFree(unsigned int *gids)
{
    free(gids);
}

} // extern "C"
