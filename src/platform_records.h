/*
 * platform_records.h - owners of the records that the platform hands out.
 *
 * Every record, list and rule set the platform hands out is released with the
 * platform's own free call on every path, so each one lives in one of these
 * from the moment it arrives.
 */
#ifndef ZELK_SRC_PLATFORM_RECORDS_H
#define ZELK_SRC_PLATFORM_RECORDS_H

#include <memory>

#include "zelkcore.h"
#include "zelknfs.h"
#include "zelkshare.h"

namespace zelk::detail {

struct ShareFree {
    void operator()(ZELK_SHARE *share) const { ZELKShareFree(share); }
};
using ShareRecord = std::unique_ptr<ZELK_SHARE, ShareFree>;

struct UserFree {
    void operator()(ZELK_USER *user) const { ZELKUserFree(user); }
};
using UserRecord = std::unique_ptr<ZELK_USER, UserFree>;

struct UserGroupsFree {
    void operator()(unsigned int *gids) const { ZELKUserGroupsFree(gids); }
};
using UserGroups = std::unique_ptr<unsigned int[], UserGroupsFree>;

struct TextListFree {
    void operator()(MOXI_SZ_LIST *list) const { MOXICSzListFree(list); }
};
using TextList = std::unique_ptr<MOXI_SZ_LIST, TextListFree>;

struct NfsRulesFree {
    void operator()(ZELK_NFS_RULE *rules) const { ZELKNFSRuleExtFree(rules); }
};
using NfsRules = std::unique_ptr<ZELK_NFS_RULE, NfsRulesFree>;

/* ZELKShareGet into an owner; the platform's result (negative: failure, cause in the
 * error state). A record handed out on failure is released too. */
inline int fetchShare(const char *name, ShareRecord &out)
{
    ZELK_SHARE *raw = nullptr;
    int rc = ZELKShareGet(name, &raw);
    out.reset(raw);
    if (rc < 0)
        out.reset();
    return rc;
}

/* ZELKUserGet into an owner, in the same way. */
inline int fetchUser(const char *name, UserRecord &out)
{
    ZELK_USER *raw = nullptr;
    int rc = ZELKUserGet(name, &raw);
    out.reset(raw);
    if (rc < 0)
        out.reset();
    return rc;
}

/* ZELKUserGetByUid into an owner, in the same way. */
inline int fetchUserById(unsigned int uid, UserRecord &out)
{
    ZELK_USER *raw = nullptr;
    int rc = ZELKUserGetByUid(uid, &raw);
    out.reset(raw);
    if (rc < 0)
        out.reset();
    return rc;
}

/* ZELKUserGroupsGet into an owner: the number of ids, or negative as the platform's. */
inline int fetchUserGroups(const char *name, UserGroups &out)
{
    unsigned int *raw = nullptr;
    int count = ZELKUserGroupsGet(name, &raw);
    out.reset(raw);
    if (count < 0)
        out.reset();
    return count;
}

} // namespace zelk::detail

#endif /* ZELK_SRC_PLATFORM_RECORDS_H */
