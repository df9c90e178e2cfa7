/*
 * web_sessions.h - the page's logins: the sessions a login opens and the
 * limit on failed logins.
 *
 * A session is known by a random token (32 bytes from the kernel's random
 * source, in hex) that the browser keeps in a cookie; a second random token,
 * the CSRF token, is given to the page at login and must come back with
 * every change, so that another site cannot make the browser change anything
 * with the cookie alone. Both are compared in constant time. A session not
 * used for the idle time ends.
 *
 * Failed logins count per user and per address: after maxFailures within the
 * window, logins for that user, and from that address, wait until the oldest
 * failure leaves the window, so that guessing a password is slow however the
 * guesses are spread.
 */
#ifndef ZELK_SERVICE_WEB_SESSIONS_H
#define ZELK_SERVICE_WEB_SESSIONS_H

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::service {

using SessionClock = std::chrono::steady_clock;

/* 32 random bytes as 64 hex digits; "" when the random source fails. */
std::string randomToken();

/* Whether a and b are equal, in a time that depends on their lengths alone. */
bool sameSecret(const std::string &a, const std::string &b);

struct Session {
    std::string user;
    std::string csrfToken;
    SessionClock::time_point lastUse;
};

class SessionStore {
public:
    explicit SessionStore(std::chrono::seconds idle) : idle_(idle) {}

    /* A new session for user: its token, "" when no random token could be made. */
    std::string open(const std::string &user, std::string *csrfToken);
    /* The session of token, used now; none when unknown or idle too long. */
    std::optional<Session> use(const std::string &token);
    void close(const std::string &token);

private:
    void dropIdle(SessionClock::time_point now);

    std::chrono::seconds idle_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
};

class LoginLimiter {
public:
    LoginLimiter(size_t maxFailures, std::chrono::seconds window) : maxFailures_(maxFailures), window_(window) {}

    /* Seconds until a login for user from address may be tried; 0: now. */
    long long waitFor(const std::string &user, const std::string &address);
    void noteFailure(const std::string &user, const std::string &address);
    /* A login that succeeded: the user's own failures are forgotten (the
     * address's stay). */
    void noteSuccess(const std::string &user);

private:
    using Failures = std::deque<SessionClock::time_point>;
    long long waitOf(Failures &failures, SessionClock::time_point now) const;
    void dropOld(SessionClock::time_point now);

    size_t maxFailures_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, Failures> byUser_;
    std::map<std::string, Failures> byAddress_;
};

} // namespace zelk::service

#endif /* ZELK_SERVICE_WEB_SESSIONS_H */
