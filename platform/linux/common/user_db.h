/*
 * user_db.h - the user and group database of the stand-in.
 *
 * With a system root (ZELKMOUNT_ROOT) the records come from ROOT/etc/passwd
 * and ROOT/etc/group, parsed here, so tests never reach the machine's own
 * accounts; without one they come through the name service (getpwnam_r,
 * getgrnam_r, getgrouplist). These calls record no error state: the callers
 * turn the answer into their own codes.
 */
#ifndef ZELK_PLATFORM_COMMON_USER_DB_H
#define ZELK_PLATFORM_COMMON_USER_DB_H

#include <string>
#include <vector>

namespace zelk::detail {

enum class Lookup {
    Found,
    Missing,      /* the database was read and has no such entry */
    Unreadable,   /* the database could not be read */
};

struct UserEntry {
    std::string name;
    unsigned int uid = 0;
    unsigned int gid = 0;
    std::string home;    /* as the database stores it */
};

Lookup lookUpUser(const std::string &name, UserEntry &user);
/* The first user of the database with that user id. */
Lookup lookUpUserById(unsigned int uid, UserEntry &user);

/* The user's group ids: the primary group first, then each group that lists the
 * user, every id once. Missing for an unknown user. */
Lookup lookUpGroups(const std::string &user, std::vector<unsigned int> &gids);

/* Found when user belongs to group, as a listed member or through the primary
 * group; Missing when not (an unknown user or group included). */
Lookup lookUpMembership(const std::string &user, const std::string &group);

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_USER_DB_H */
