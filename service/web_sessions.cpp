/*
 * Makes random tokens, keeps the login sessions in memory and works out how long a login must wait
 * after repeated failures. SessionStore finds a session by its token and also keeps the tokens in
 * order of last use, over all sessions and per user, so idle or surplus ones are taken from the
 * front. LoginLimiter keeps the times of recent failures per user and per address; its caller asks
 * waitFor before checking a password and reports the outcome afterwards. Each class guards its
 * tables with its own mutex, which the public methods take and the private helpers expect to be
 * held.
 */
#include "web_sessions.h"

#include <errno.h>
#include <sys/random.h>

#include <array>

namespace zelk::service {
namespace {

/* Names and addresses tried at most: an attacker inventing new ones cannot
 * grow the limiter's memory without bound; the oldest go first. */
constexpr size_t kMaxTracked = 4096;

bool fillRandom(unsigned char *bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from done until the buffer is full.
        ssize_t n = getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void dropOlderThan(std::map<std::string, std::deque<SessionClock::time_point>> &table,
                   SessionClock::time_point cutoff)
{
    // Times are appended in order, so the old ones stand at the front. A key left without times is
    // erased, which note relies on when it calls back() on each entry.
    for (auto it = table.begin(); it != table.end();) {
        auto &failures = it->second;
        while (!failures.empty() && failures.front() <= cutoff)
            failures.pop_front();
        it = failures.empty() ? table.erase(it) : std::next(it);
    }
}

void note(std::map<std::string, std::deque<SessionClock::time_point>> &table, const std::string &key,
          SessionClock::time_point now)
{
    // Only a new key can push another out; a key already tracked adds its time even when the table
    // is full. The one dropped is the key whose latest failure lies furthest back.
    if (table.size() >= kMaxTracked && table.count(key) == 0) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->second.back() < oldest->second.back())
                oldest = it;
        table.erase(oldest);
    }
    table[key].push_back(now);
}

} // namespace

// Gives 64 hexadecimal digits for 32 random bytes, high half first (0xa7 becomes "a7"), or an
// empty string when the random source fails.
std::string randomToken()
{
    std::array<unsigned char, 32> bytes{};
    if (!fillRandom(bytes.data(), bytes.size()))
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

bool sameSecret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    // Every byte is compared even after a difference, so the time taken does not tell where the
    // first one is; volatile keeps the compiler from cutting the loop short.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string SessionStore::open(const std::string &user, std::string *csrfToken)
{
    // Both tokens are made before the lock and before any eviction, so a failing random source
    // costs nobody a session.
    std::string token = randomToken();
    std::string csrf = randomToken();
    if (token.empty() || csrf.empty())
        return "";
    std::lock_guard<std::mutex> hold(mutex_);
    const SessionClock::time_point now = SessionClock::now();
    dropIdle(now);
    // Looked up again on each round, because erase removes the user's list once it is empty and
    // would leave the iterator dangling.
    for (auto ofUser = byUser_.find(user); ofUser != byUser_.end() && ofUser->second.size() >= maxPerUser_;
         ofUser = byUser_.find(user))
        erase(ofUser->second.front());
    while (!byUse_.empty() && sessions_.size() >= maxSessions_)
        erase(byUse_.front());
    // Taken only after the evictions, which may have removed this user's list; here it is made
    // anew if need be.
    UseOrder &order = byUser_[user];
    Entry entry{Session{user, csrf, now}, byUse_.insert(byUse_.end(), token), order.insert(order.end(), token)};
    sessions_.emplace(token, std::move(entry));
    *csrfToken = csrf;
    return token;
}

std::optional<Session> SessionStore::use(const std::string &token)
{
    std::lock_guard<std::mutex> hold(mutex_);
    const SessionClock::time_point now = SessionClock::now();
    dropIdle(now);
    // The table is searched by the token's value; the tokens are random, so
    // what the search's time tells of a token is nothing one could guess by.
    auto found = sessions_.find(token);
    if (found == sessions_.end() || !sameSecret(found->first, token))
        return std::nullopt;
    // The new time and the move to the end of both orders belong together: dropIdle trusts that
    // the front was used least lately.
    found->second.session.lastUse = now;
    touch(found->second);
    return found->second.session;
}

void SessionStore::close(const std::string &token)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // erase needs a token that is in the table, so an unknown or already ended one is passed over
    // here.
    if (sessions_.count(token) != 0)
        erase(token);
}

size_t SessionStore::size()
{
    // Drops nothing first, so sessions gone idle since the last open or use are still counted.
    std::lock_guard<std::mutex> hold(mutex_);
    return sessions_.size();
}

void SessionStore::touch(Entry &entry)
{
    // splice moves the node itself, so the iterators stored in the entry stay valid.
    byUse_.splice(byUse_.end(), byUse_, entry.inAll);
    UseOrder &order = byUser_[entry.session.user];
    order.splice(order.end(), order, entry.inUser);
}

// The least lately used come first, so the idle ones are found at the front
// and the walk stops at the first session still in use.
void SessionStore::dropIdle(SessionClock::time_point now)
{
    while (!byUse_.empty()) {
        auto oldest = sessions_.find(byUse_.front());
        if (now - oldest->second.session.lastUse < idle_)
            return;
        erase(oldest->first);
    }
}

// A copy of the token: the caller's may live in one of the orders erased here.
void SessionStore::erase(std::string token)
{
    // The token must be present, as found is not checked. The table's entry goes last, because it
    // holds the iterators needed to clear the two orders.
    auto found = sessions_.find(token);
    Entry &entry = found->second;
    auto user = byUser_.find(entry.session.user);
    user->second.erase(entry.inUser);
    if (user->second.empty())
        byUser_.erase(user);
    byUse_.erase(entry.inAll);
    sessions_.erase(found);
}

// All local clients share the loopback addresses, so counting failures there would make one
// client's mistakes block the others.
bool LoginLimiter::addressTellsClientsApart(const std::string &address)
{
    return !address.empty() && address != "127.0.0.1" && address != "::1" && address != "::ffff:127.0.0.1";
}

long long LoginLimiter::waitOf(Failures &failures, SessionClock::time_point now) const
{
    if (failures.size() < maxFailures_)
        return 0;
    // The wait ends when the failure that is maxFailures_ from the newest leaves the window. With
    // 5 allowed in 60 s and failures at 0, 10, 20, 30 and 40 s, a try at 45 s waits until 60 s,
    // that is 15 s.
    const auto free = failures[failures.size() - maxFailures_] + window_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(free - now).count();
    // Rounded up, so 1 ms left still gives 1 s and not 0, which would mean no wait.
    return left <= 0 ? 0 : (left + 999) / 1000;
}

long long LoginLimiter::waitFor(const std::string &user, const std::string &address)
{
    std::lock_guard<std::mutex> hold(mutex_);
    const SessionClock::time_point now = SessionClock::now();
    dropOld(now);
    long long wait = 0;
    if (auto found = byUser_.find(user); found != byUser_.end())
        wait = std::max(wait, waitOf(found->second, now));
    if (!addressTellsClientsApart(address))
        return wait;
    if (auto found = byAddress_.find(address); found != byAddress_.end())
        wait = std::max(wait, waitOf(found->second, now));
    // The longer of the two waits counts.
    return wait;
}

void LoginLimiter::noteFailure(const std::string &user, const std::string &address)
{
    std::lock_guard<std::mutex> hold(mutex_);
    const SessionClock::time_point now = SessionClock::now();
    note(byUser_, user, now);
    if (addressTellsClientsApart(address))
        note(byAddress_, address, now);
}

void LoginLimiter::noteSuccess(const std::string &user)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the user's failures are forgotten; those of the address stay until they leave the
    // window.
    byUser_.erase(user);
}

void LoginLimiter::dropOld(SessionClock::time_point now)
{
    dropOlderThan(byUser_, now - window_);
    dropOlderThan(byAddress_, now - window_);
}

} // namespace zelk::service
