/*
 * administrators.h - the one place the library asks the platform whether a
 * user is a member of the administrators group (batch_passes.cpp).
 */
#ifndef ZELK_SRC_ADMINISTRATORS_H
#define ZELK_SRC_ADMINISTRATORS_H

namespace zelk::detail {

enum class AdministratorAnswer {
    Member,
    NotMember,   /* a null user too: the platform is not asked */
    QueryFailed, /* the platform's code is set; each caller logs it in its own words */
};

/* The platform's answer for user: only its answer 1 is a member. */
AdministratorAnswer askAdministrator(const char *user);

} // namespace zelk::detail

#endif /* ZELK_SRC_ADMINISTRATORS_H */
