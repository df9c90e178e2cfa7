/*
 * pam_login.h - whether a user's password is right, as the system's PAM
 * stack for the service "zelkmount" answers (authentication, then the
 * account's checks: expired or locked accounts are refused too).
 */
#ifndef ZELK_SERVICE_PAM_LOGIN_H
#define ZELK_SERVICE_PAM_LOGIN_H

#include <string>

namespace zelk::service {

constexpr const char *kPamServiceName = "zelkmount";

/* True when PAM accepts user with password. The password is handed to PAM's
 * conversation only, and wiped from the copy made for it. */
bool pamAccepts(const std::string &user, const std::string &password);

} // namespace zelk::service

#endif /* ZELK_SERVICE_PAM_LOGIN_H */
