/*
 * web_sessions.h - the page's logins: the sessions a login opens and the
 * limit on failed logins.
 *
 * A session is known by a random token (32 bytes from the kernel's random
 * source, in hex) that the browser keeps in a cookie; a second random token,
 * the CSRF token, is given to the page at login and must come back with
 * every change, so that another site cannot make the browser change anything
 * with the cookie alone. Both are compared in constant time. A session not
 * used for the idle time ends. A user holds at most maxPerUser sessions and
 * the store at most maxSessions: past either, the session used least lately
 * (of that user, or of all) ends, so that one user logging in again and again
 * grows neither the table nor the time a request takes. Every call takes
 * constant time, whatever the table holds.
 *
 * Failed logins count per user name: after maxFailures within the window,
 * logins for that name wait until the oldest failure leaves the window, so
 * that guessing a password is slow however the guesses are spread. They
 * count per client address too, but only for an address that tells clients
 * apart: every browser on the appliance itself, and a proxy in front of it,
 * reaches the page from its own loopback address, and counting that address
 * would let one user's wrong passwords lock every other user out.
 */
#ifndef ZELK_SERVICE_WEB_SESSIONS_H
#define ZELK_SERVICE_WEB_SESSIONS_H

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

/* Sessions one user may hold at once, and all users together. */
constexpr size_t kMaxSessionsPerUser = 16;
constexpr size_t kMaxSessions = 4096;

class SessionStore {
public:
    explicit SessionStore(std::chrono::seconds idle, size_t maxPerUser = kMaxSessionsPerUser,
                          size_t maxSessions = kMaxSessions)
        : idle_(idle), maxPerUser_(maxPerUser), maxSessions_(maxSessions)
    {
    }

    /* A new session for user: its token, "" when no random token could be made. */
    std::string open(const std::string &user, std::string *csrfToken);
    /* The session of token, used now; none when unknown or idle too long. */
    std::optional<Session> use(const std::string &token);
    void close(const std::string &token);
    /* How many sessions are open (idle ones not yet dropped included). */
    size_t size();

private:
    /* Tokens, least lately used first. */
    using UseOrder = std::list<std::string>;
    struct Entry {
        Session session;
        UseOrder::iterator inAll;    /* its place in byUse_ */
        UseOrder::iterator inUser;   /* its place in its user's order */
    };

    void dropIdle(SessionClock::time_point now);
    void erase(std::string token);
    void touch(Entry &entry);

    std::chrono::seconds idle_;
    size_t maxPerUser_;
    size_t maxSessions_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
    UseOrder byUse_;
    std::unordered_map<std::string, UseOrder> byUser_;
};

class LoginLimiter {
public:
    LoginLimiter(size_t maxFailures, std::chrono::seconds window) : maxFailures_(maxFailures), window_(window) {}

    /* Whether failures from address count for it: not for the loopback
     * address that every local client shares. */
    static bool addressTellsClientsApart(const std::string &address);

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
