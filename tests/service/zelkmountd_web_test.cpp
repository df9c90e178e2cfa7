// The administration page's listener: its settings and their refusals, the
// sessions and the login limit on their own, and zelkmountd on loopback TCP
// with logins through a test PAM stack (pam_wrapper with pam_matrix, so no
// real user database is needed): the cookie, CSRF tokens, idle expiry, the
// limit per user and per address, no password in any answer or log, and
// clients that trickle, stay silent or stall in a TLS handshake holding no
// one else up, and a refusal before routing ending its connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "peer_credentials.h"
#include "web_sessions.h"
#include "web_settings.h"
#include "zelkmount.h"

// Tests the administration page first by calling the settings parser, SessionStore and
// LoginLimiter directly, then by talking to a running zelkmountd over loopback. For the second
// kind, PageTest fills a root with users, PageService writes the settings and PAM files, starts
// the process and returns once its port accepts, and send or exchange carry raw HTTP that
// parseAnswer turns into an HttpAnswer. sessionOf takes the cookie and CSRF token out of a login's
// answer, and the requests built by change and get carry them on. The root has to be filled before
// a PageService is made, and the PageService has to go before the root does. Its destructor is a
// check as well: it fails the test when the service does not exit with status 0.
extern char **environ;

namespace zelk::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zelk::service::WebSettings;

// Both paths lie in Debian's amd64 library folder. Where either cannot be read, PageTest::SetUp
// skips its tests instead of failing them.
const char *const kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
const char *const kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
// The one right password, shared by the PAM users. NoPasswordIsEchoedOrLogged searches answers and
// the log for this text, so it has to be something that would not turn up there by chance.
const char *const kPassword = "Secret-Pw-42";

/* ---- the settings ---- */

TEST(WebSettings, AMissingFileIsThePageOff)
{
    WebSettings settings;
    // Set to the opposite of what is expected, so that the check below proves the loader wrote
    // false and did not merely leave the field alone.
    settings.enabled = true;
    std::string why;
    ASSERT_TRUE(zelk::service::loadWebSettings("/nonexistent/zelkmountd.conf", &settings, &why)) << why;
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ("127.0.0.1", settings.address);
}

TEST(WebSettings, ReadsEveryKey)
{
    WebSettings settings;
    std::string why;
    // The text mixes the forms the parser has to accept: a comment line, keys with and without
    // spaces around the equals sign, and a comment after a value, which must leave 8443 and not
    // make the port malformed.
    ASSERT_TRUE(zelk::service::parseWebSettings("# the page\nenabled = yes\naddress = ::1\nport=8443  # https\n"
                                                "tls_certificate = /etc/c.pem\ntls_key = /etc/k.pem\n",
                                                "f", &settings, &why))
        << why;
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ("::1", settings.address);
    EXPECT_EQ(8443, settings.port);
    EXPECT_EQ("/etc/c.pem", settings.tlsCertificate);
    EXPECT_EQ("/etc/k.pem", settings.tlsKey);
    EXPECT_TRUE(settings.tls());
}

TEST(WebSettings, RefusesWhatWouldOfferThePageBeyondLoopbackOrIsMalformed)
{
    struct Case {
        const char *text;
        const char *reason;   // a part of the refusal
    };
    const Case cases[] = {
        {"address = 0.0.0.0\n", "127.0.0.1 or ::1"},
        {"address = 192.168.1.5\n", "loopback only"},
        {"address = ::\n", "loopback only"},
        {"address = localhost\n", "loopback only"},
        {"address = 127.0.0.2\n", "loopback only"},
        {"port = 0\n", "1 to 65535"},
        {"port = 65536\n", "1 to 65535"},
        {"port = 80a\n", "1 to 65535"},
        {"enabled = maybe\n", "yes or no"},
        {"listen = 1\n", "unknown key \"listen\""},
        {"port = 1\nport = 2\n", "given twice"},
        {"enabled\n", "key = value"},
        {"tls_certificate = /c.pem\n", "go together"},
        {"tls_key = k.pem\n", "absolute path"},
    };
    for (const Case &c : cases) {
        WebSettings settings;
        // A mark to recognise afterwards. In the case with port given twice the first line is
        // valid by itself, so a parser that stored values as it read them would leave 1 here
        // instead of 1234.
        settings.port = 1234;
        std::string why;
        EXPECT_FALSE(zelk::service::parseWebSettings(std::string("# the page\n") + c.text, "/e/z.conf", &settings,
                                                     &why))
            << c.text;
        EXPECT_NE(std::string::npos, why.find(c.reason)) << c.text << ": " << why;
        // The refusal has to name the settings file, followed by a colon, so that whoever reads
        // the message knows which file to mend.
        EXPECT_NE(std::string::npos, why.find("/e/z.conf:")) << why;
        EXPECT_EQ(1234, settings.port) << "a refused file changes nothing";
    }
}

/* ---- sessions and the login limit ---- */

TEST(WebSessions, TokensAreRandomAndComparedWhole)
{
    const std::string a = zelk::service::randomToken();
    const std::string b = zelk::service::randomToken();
    EXPECT_EQ(64u, a.size());
    EXPECT_NE(a, b);
    EXPECT_TRUE(zelk::service::sameSecret(a, a));
    EXPECT_FALSE(zelk::service::sameSecret(a, b));
    // The 63 characters agree with the token's first 63, so the two differ in length alone. A
    // comparison that stopped at the end of the shorter text would take them as equal, and the
    // empty text on the next line even more so.
    EXPECT_FALSE(zelk::service::sameSecret(a, a.substr(0, 63)));
    EXPECT_FALSE(zelk::service::sameSecret(a, ""));
}

TEST(WebSessions, ASessionEndsWhenIdleAndUseKeepsItAlive)
{
    zelk::service::SessionStore store(std::chrono::seconds(1));
    std::string csrf;
    const std::string kept = store.open("alice", &csrf);
    const std::string idle = store.open("bob", &csrf);
    ASSERT_FALSE(kept.empty());
    // Four rounds of 0.4 s make 1.6 s, longer than the idle time of 1 s, while each gap between
    // uses is shorter. The session used in every round therefore survives only if use restarts its
    // idle time; the other one, opened at the same moment and left alone, must be gone.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(store.use(kept)) << "used every 0.4 s, it stays";
    }
    EXPECT_FALSE(store.use(idle)) << "unused for 1.6 s, it ended";
    EXPECT_EQ("alice", store.use(kept)->user);
    EXPECT_FALSE(store.use(""));
    EXPECT_FALSE(store.use(kept.substr(0, 63) + "x"));
    store.close(kept);
    EXPECT_FALSE(store.use(kept));
}

TEST(WebSessions, FailedLoginsAreLimitedPerUserAndPerAddress)
{
    // Three failures within 60 s are allowed. In the loop waitFor is asked before each failure is
    // noted, so it still answers 0 with two on record; the third noteFailure is what makes the
    // next attempt wait.
    zelk::service::LoginLimiter limiter(3, std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, limiter.waitFor("alice", "10.0.0.1"));
        limiter.noteFailure("alice", "10.0.0.1");
    }
    // The wait is what is left of the 60 s window, so it starts at 60 and shrinks. The lower bound
    // of 50 gives a slow machine 10 s of slack.
    EXPECT_GT(limiter.waitFor("alice", "10.0.0.1"), 50);
    EXPECT_LE(limiter.waitFor("alice", "10.0.0.1"), 60);
    EXPECT_GT(limiter.waitFor("alice", "10.0.0.2"), 0) << "the user's limit holds from every address";
    EXPECT_GT(limiter.waitFor("bob", "10.0.0.1"), 0) << "the address's limit holds for every user";
    EXPECT_EQ(0, limiter.waitFor("bob", "10.0.0.2"));
    limiter.noteSuccess("alice");
    EXPECT_EQ(0, limiter.waitFor("alice", "10.0.0.3")) << "a login forgets the user's own failures";
    EXPECT_GT(limiter.waitFor("alice", "10.0.0.1"), 0) << "but not the address's";

    zelk::service::LoginLimiter brief(1, std::chrono::seconds(1));
    brief.noteFailure("carol", "10.0.0.9");
    // A little of the second has already gone, so less than 1 s is left. The answer must still be
    // 1, because 0 means that a login may be tried now.
    EXPECT_EQ(1, brief.waitFor("carol", "10.0.0.9"));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(0, brief.waitFor("carol", "10.0.0.9")) << "failures leave the window";
}

TEST(WebSessions, OneUserCannotGrowTheTable)
{
    zelk::service::SessionStore store(std::chrono::seconds(600));
    std::string csrf;
    const std::string admins = store.open("admin", &csrf);
    std::vector<std::string> mallorys;
    // Twenty thousand logins by one user stand for a client that logs in for ever. The table has
    // to end at that user's cap plus the one session of admin, and the order in which the tokens
    // were collected shows which sessions went.
    for (int i = 0; i < 20000; ++i)
        mallorys.push_back(store.open("mallory", &csrf));
    EXPECT_EQ(zelk::service::kMaxSessionsPerUser + 1, store.size()) << "the oldest of a user's sessions go";
    EXPECT_TRUE(store.use(admins)) << "another user's session is untouched";
    EXPECT_FALSE(store.use(mallorys.front()));
    // This is the newest session that must have ended, and the loop below begins at the next one.
    // Were the cap 8, index 19991 would be gone and 19992 to 19999 would still work, so the two
    // checks together pin the boundary exactly.
    EXPECT_FALSE(store.use(mallorys[mallorys.size() - zelk::service::kMaxSessionsPerUser - 1]));
    for (size_t i = mallorys.size() - zelk::service::kMaxSessionsPerUser; i < mallorys.size(); ++i)
        EXPECT_TRUE(store.use(mallorys[i])) << "the newest stay: " << i;
}

TEST(WebSessions, PastTheTotalTheSessionUsedLeastLatelyEnds)
{
    zelk::service::SessionStore store(std::chrono::seconds(600), /*maxPerUser=*/2, /*maxSessions=*/3);
    std::string csrf;
    const std::string first = store.open("alice", &csrf);
    const std::string second = store.open("bob", &csrf);
    const std::string third = store.open("carol", &csrf);
    // Without this use alice's session would be the oldest both by opening and by last use, and
    // the test could not tell the two rules apart. With it the order from least to most lately
    // used is bob, carol, alice, so dave's login, the fourth in a store of three, has to end
    // bob's.
    ASSERT_TRUE(store.use(first)) << "alice's session is now the one used last";
    const std::string fourth = store.open("dave", &csrf);
    EXPECT_EQ(3u, store.size());
    EXPECT_FALSE(store.use(second)) << "bob's, used least lately, ended";
    EXPECT_TRUE(store.use(first));
    EXPECT_TRUE(store.use(third));
    EXPECT_TRUE(store.use(fourth));
    // A user at the cap of one session a user: each login ends the one before.
    zelk::service::SessionStore single(std::chrono::seconds(600), /*maxPerUser=*/1);
    const std::string old = single.open("erin", &csrf);
    const std::string fresh = single.open("erin", &csrf);
    EXPECT_FALSE(single.use(old));
    EXPECT_TRUE(single.use(fresh));
    // After the close the size must be 0 and not 1: the session that the second login pushed out
    // may not linger in the count either.
    single.close(fresh);
    EXPECT_EQ(0u, single.size());
}

TEST(WebSessions, WrongPasswordsFromTheSharedLoopbackAddressLockOnlyThatUser)
{
    zelk::service::LoginLimiter limiter(3, std::chrono::seconds(60));
    for (const char *local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(local);
        for (int i = 0; i < 5; ++i)
            limiter.noteFailure(std::string("victim-") + local, local);
        // Five failures are past the limit of 3, yet they count against the name alone. The name
        // contains the address, so each round has a user of its own and inherits no failures from
        // the round before, although the limiter is the same throughout.
        EXPECT_GT(limiter.waitFor(std::string("victim-") + local, local), 0) << "the name guessed at waits";
        EXPECT_EQ(0, limiter.waitFor("admin", local)) << "everyone else on the appliance logs in";
    }
    EXPECT_TRUE(zelk::service::LoginLimiter::addressTellsClientsApart("192.0.2.7"));
    EXPECT_TRUE(zelk::service::LoginLimiter::addressTellsClientsApart("127.0.0.2"));
    EXPECT_FALSE(zelk::service::LoginLimiter::addressTellsClientsApart("127.0.0.1"));
}

/* ---- the service on loopback ---- */

struct HttpAnswer {
    int status = -1;   /* -1: no answer */
    std::multimap<std::string, std::string> headers;   // names in lower case
    std::string body;
    // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value, for which is_object() is false. sessionOf relies on that when it is handed a failed
    // answer.
    Json json() const { return Json::parse(body, nullptr, false); }
    std::string header(const std::string &name) const
    {
        // The lookup is exact, so callers give the name in lower case, the form parseAnswer
        // stores. A header that is absent reads as the empty string, just like one with an empty
        // value.
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// Tests fill this by position, as in {"POST", "/v1/login", body}. The leading members are all
// strings, so a change in their order would still compile and send different requests.
struct HttpRequest {
    std::string method = "GET";
    std::string path = "/";
    std::string body;
    std::vector<std::string> headers;   // "Name: value"
    std::string host;                   // "" : 127.0.0.1:port
    std::string from = "127.0.0.1";     // the client's own address
};

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

HttpAnswer parseAnswer(const std::string &raw)
{
    HttpAnswer answer;
    const size_t end = raw.find("\r\n\r\n");
    // Whatever does not begin with an HTTP/1.1 status line, or breaks off before the blank line,
    // keeps status -1. That covers an empty read after a failed connection as well as the reply of
    // a TLS port to plain HTTP, which UnderTlsTheCookieIsSecure expects.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return answer;
    // "HTTP/1.1 " is nine characters long, so the three digits stand at positions 9 to 11:
    // "HTTP/1.1 401 Unauthorized" gives 401.
    answer.status = std::stoi(raw.substr(9, 3));
    std::istringstream lines(raw.substr(0, end));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // getline splits at the newline and leaves the carriage return on the value. The last
        // header has none, because the head was cut just before its closing CRLF, so the character
        // is tested for before it is removed.
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        answer.headers.emplace(lower(line.substr(0, colon)), value);
    }
    // The rest is taken as it came, without regard to Content-Length or chunked coding. If a
    // second answer follows on the same connection it ends up in here too, which is why the tests
    // that send several requests search the raw text.
    answer.body = raw.substr(end + 4);
    return answer;
}

/* A TCP connection to the page on 127.0.0.1:port, each read and write
 * waiting 10 s at most: from the address from when it is not "", with a
 * receive buffer of receiveBuffer bytes when that is not 0. -1 when none. */
int connectToPage(int port, const std::string &from = "", int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval wait = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    // This has to come before connect, since the size of the receive window the peer is offered is
    // settled from this buffer during the TCP handshake.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // The port stays 0 from the zeroed structure, so bind fixes the source address alone and the
    // kernel picks a free port for each connection.
    struct sockaddr_in source {};
    source.sin_family = AF_INET;
    if (!from.empty() && (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
                          bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof(source)) != 0)) {
        close(fd);
        return -1;
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One request on a connection of its own, from the address asked for; every
 * wait bounded. */
HttpAnswer send(int port, const HttpRequest &request)
{
    // The request below asks for Connection: close, because the read loop ends only when the
    // service closes. With a connection kept alive each call would sit out the 10 s receive
    // timeout before it returned what it had.
    const int fd = connectToPage(port, request.from);
    if (fd < 0)
        return {};
    std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: " +
                       (request.host.empty() ? "127.0.0.1:" + std::to_string(port) : request.host) +
                       "\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(request.body.size()) + "\r\n";
    // The JSON type is added just when the caller gave no Content-Type of its own, so a test can
    // send another type without the head carrying two. Host and Content-Length are written
    // regardless, so a caller who adds either gets it twice, which AHeadThatReadsTwoWaysIsRefused
    // uses.
    bool typed = false;
    for (const std::string &header : request.headers) {
        text += header + "\r\n";
        typed = typed || lower(header).compare(0, 13, "content-type:") == 0;
    }
    if (!typed)
        text += "Content-Type: application/json\r\n";
    text += "\r\n" + request.body;
    std::string raw;
    // A short or failed write skips the reading, so the caller gets status -1. MSG_NOSIGNAL turns
    // a write to a closed connection into an error; without it the SIGPIPE would end the whole
    // test program.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
            raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return parseAnswer(raw);
}

/* Sends text on one connection and reads until the service closes it (10 s
 * at most); what came back. */
std::string exchange(int port, const std::string &text)
{
    // Unlike send, this adds nothing to the text, so the caller writes the complete heads. The
    // last request should be one after which the service closes; otherwise the call waits for the
    // 10 s timeout and then still returns what had arrived.
    const int fd = connectToPage(port);
    if (fd < 0)
        return "";
    std::string raw;
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
            raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return raw;
}

/* Whether something accepts connections on the loopback port. */
bool listens(int port)
{
    // No check of the descriptor is needed: connect on -1 fails, and that reads as not listening.
    // To the service each successful probe is a client that connects and leaves without a word.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    close(fd);
    return connected;
}

/* Runs argv with a deadline of 30 s; its exit status, or -1. */
int run(std::vector<std::string> args)
{
    // The pointers lead into the strings of args, which is taken by value so that they are
    // writable, as argv wants them, and stay put until the spawn.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    // The value matters when waitpid has stored nothing yet: the low seven bits of -1 are all set,
    // which WIFEXITED does not take for a normal exit, so a program still running at the deadline
    // goes the way of kill and -1. The loop makes 300 rounds of 100 ms, which is the 30 s.
    int status = -1;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(100ms);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

/* A loopback port no one listens on now. */
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t size = sizeof(address);
    // Port 0 asks the kernel for any free port, and getsockname tells which one it was. The socket
    // never had a connection, so closing it leaves nothing waiting on the port and the service can
    // bind it straight away.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

std::string readAll(const std::string &path)
{
    // A file that cannot be opened gives an empty string, so a log that does not exist yet reads
    // as an empty one.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

/*
 * A client that holds a connection to the page: silent (pause 0), or sending
 * a byte at a time, pause apart (less than the service's 5 s per read, so no
 * single read times out), lead and then 'a' for ever: by default a request
 * that never ends. Over TLS when asked, after a complete handshake. Its own
 * thread notes when the service closed the connection.
 */
const std::string kEndlessRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
// A TLS record of a ClientHello 16 KiB long: the service waits for all of it.
const std::string kEndlessHello = std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc", 9);

// The constructor connects and does the TLS handshake on the calling thread; from then on the
// client's own thread is the one that uses fd_ and ssl_, until the destructor has joined it. The
// test's thread sees closedAt_ and sent_ through atomics. Since the closing time is noted when it
// happens, a test may ask several clients in turn without distorting the durations.
class SlowClient {
public:
    SlowClient(int port, std::chrono::milliseconds pause, bool tls = false, std::string lead = kEndlessRequest)
        : pause_(pause), lead_(std::move(lead))
    {
        // Ignored for the whole process, because OpenSSL writes to the socket itself and cannot be
        // given MSG_NOSIGNAL as the plain send in sendByte is.
        signal(SIGPIPE, SIG_IGN);   // a write to a connection the service closed
        // Taken before the connection is made, so the durations include connecting and, over TLS,
        // the handshake. They can therefore come out a little longer than what the service
        // measured.
        connected_ = Clock::now();
        fd_ = connectToPage(port);
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot connect: " << strerror(errno);
            return;
        }
        if (tls && !startTls())
            return;
        // The handshake is done while the socket still blocks, with its 10 s timeouts. After it
        // neither a read nor a write may block, or hold could not look at stop_ about every 100 ms
        // and the destructor would wait for it.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { hold(); });
    }
    ~SlowClient()
    {
        // The thread has to be joined before the TLS objects are freed, since it may be inside
        // SSL_read or SSL_write. SSL_set_fd leaves the descriptor to the caller, so SSL_free does
        // not close it and the close at the end is still needed. After a failed constructor no
        // thread exists, hence the test for joinable.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (context_ != nullptr)
            SSL_CTX_free(context_);
        close(fd_);
    }
    SlowClient(const SlowClient &) = delete;
    SlowClient &operator=(const SlowClient &) = delete;

    /* Seconds from connecting to the service's close, waiting for it until
     * then at most; -1 when the connection is still open then. */
    double closedAfter(Clock::time_point until) const
    {
        // The zero time point stands for not closed yet. A client whose connection or handshake
        // failed never gets another value, so it yields -1 once the time is up.
        while (closedAt_.load() == Clock::time_point{} && Clock::now() < until)
            std::this_thread::sleep_for(50ms);
        const Clock::time_point closed = closedAt_.load();
        if (closed == Clock::time_point{})
            return -1;
        return std::chrono::duration<double>(closed - connected_).count();
    }

    size_t bytesSent() const { return sent_; }

private:
    bool startTls()
    {
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = context_ ? SSL_new(context_) : nullptr;
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
            ADD_FAILURE() << "no TLS handshake with the page";
            return false;
        }
        return true;
    }

    void hold()
    {
        Clock::time_point nextByte = Clock::now();
        while (!stop_) {
            if (pause_.count() > 0 && Clock::now() >= nextByte) {
                // sent_ is also the position in lead_. Once the lead is used up the client goes on
                // with 'a', which lengthens the open header value, or the TLS record, without
                // completing it.
                const char byte = sent_ < lead_.size() ? lead_[sent_] : 'a';
                if (!sendByte(byte))
                    return noteClosed();
                ++sent_;
                // The next time is reckoned from the schedule and not from now, so the delay of up
                // to 100 ms in poll does not add up. With a pause of 2 s the bytes are due at 0,
                // 2, 4 s and so on, fifteen of them in the first 30 s.
                nextByte += pause_;
            }
            struct pollfd entry = {fd_, POLLIN, 0};
            if (poll(&entry, 1, 100) > 0 && peerClosed())
                return noteClosed();
        }
    }

    bool sendByte(char byte)
    {
        if (ssl_ != nullptr)
            return SSL_write(ssl_, &byte, 1) == 1 ||
                   SSL_get_error(ssl_, -1) == SSL_ERROR_WANT_WRITE;   // retried as the next byte
        return ::send(fd_, &byte, 1, MSG_NOSIGNAL) == 1;
    }

    /* Whether what made the socket readable is its end (the service never
     * answers a request that has not ended). */
    bool peerClosed()
    {
        char buffer[256];
        if (ssl_ != nullptr) {
            int n = SSL_read(ssl_, buffer, sizeof(buffer));
            // Under TLS 1.3 the server may send session tickets after the handshake. They make the
            // socket readable but hold no application data, so SSL_read reports WANT_READ; a close
            // notice, an end of the stream or an error reports something else and counts as the
            // end.
            return n <= 0 && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;   // a ticket is no end
        }
        ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Zero bytes is an orderly close, and an error other than having nothing to read, such as
        // a reset, counts as one too. Received data would be dropped and the connection taken as
        // still open.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void noteClosed() { closedAt_ = Clock::now(); }

    std::chrono::milliseconds pause_;
    std::string lead_;
    int fd_ = -1;
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    Clock::time_point connected_;
    std::atomic<Clock::time_point> closedAt_{Clock::time_point{}};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

/* zelkmountd with its page on, its PAM through pam_wrapper and the passdb
 * given, its standard error kept in a file; stopped with the object. */
class PageService {
public:
    // The strings in extra go to the command line, and moreSettings is appended to the settings
    // file. When the constructor returns, the page accepts connections; if it does not come up in
    // time the test is marked as failed, but the object exists all the same and the calls that
    // follow get no answer.
    PageService(const TempRoot &root, const std::string &passdb, const std::vector<std::string> &extra = {},
                const std::string &moreSettings = "")
    {
        // mkdtemp writes the name it chose over the six X's in place, so it is given the string's
        // own buffer.
        folder_ = "/tmp/zmweb-XXXXXX";
        if (mkdtemp(folder_.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        port_ = freePort();
        root.writeFile("/usr/zelk/etc/zelkmountd.conf",
                       "enabled = yes\naddress = 127.0.0.1\nport = " + std::to_string(port_) + "\n" + moreSettings);
        const std::string pamDir = folder_ + "/pam.d";
        mkdir(pamDir.c_str(), 0755);
        writeText(folder_ + "/passdb", passdb);
        const std::string module = std::string(kPamMatrix) + " passdb=" + folder_ + "/passdb\n";
        // The file's name is the PAM service name, and the third field of each passdb line has to
        // be the same word for pam_matrix to accept the user. The account line is needed besides
        // auth, as PAM checks a login in both steps.
        writeText(pamDir + "/zelkmount", "auth required " + module + "account required " + module);
        log_ = folder_ + "/stderr";

        std::vector<std::string> args{ZELKMOUNTD, "--socket", folder_ + "/zelkmount.sock", "--web-root",
                                      ZELK_WEB_SOURCE};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        // An inherited entry left in would stand before the one added below, and getenv returns
        // the first match, so the new value would go unseen.
        for (char **e = environ; *e != nullptr; ++e)
            if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.push_back(*e);
        // Options the test run was started with are kept in front, joined by a colon:
        // "detect_leaks=1" becomes "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0".
        const char *asan = getenv("ASAN_OPTIONS");
        // The wrapper comes before the sanitizer's runtime in the preload list; the sanitizer allows it so.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        env.push_back(std::string("LD_PRELOAD=") + kPamWrapper);
        env.push_back("PAM_WRAPPER=1");
        env.push_back("PAM_WRAPPER_SERVICE_DIR=" + pamDir);
        // The wrapper opens libpam with RTLD_DEEPBIND, which the sanitizers cannot work with;
        // the wrapper reads its switch for that under this name.
        env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
        // From here on args and env may not change: a push_back could move their strings and leave
        // these pointers dangling. The spawn needs both arrays to end in a null pointer.
        std::vector<char *> argv, envp;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (std::string &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 goes to the log file, which failure messages quote and in which
        // NoPasswordIsEchoedOrLogged looks for passwords.
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&pid_, ZELKMOUNTD, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("cannot start zelkmountd");
        // At most 200 rounds of 25 ms, about 5 s. Each round also looks whether the process has
        // already ended, so a service that refuses to start fails the test at once and its log is
        // shown. pid_ is then reset, so that the destructor does not signal a process that was
        // already reaped.
        for (int i = 0; i < 200; ++i) {
            if (listens(port_))
                return;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "the page did not listen within 5 s: " << readAll(log_);
    }
    ~PageService()
    {
        // SIGTERM is followed by up to 200 rounds of 50 ms, about 10 s, before the service is
        // killed. An exit with any status other than 0, or by a signal, fails the test even when
        // its own checks passed.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200 && pid_ > 0; ++i) {
                int status = -1;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    // A sanitizer's report (a leak, too) ends the service with another status.
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << log();
                }
                if (pid_ > 0)
                    std::this_thread::sleep_for(50ms);
            }
        }
        if (pid_ > 0) {
            ADD_FAILURE() << "zelkmountd did not stop within 10 s of SIGTERM";
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Removed last, because the log quoted in the failure message above lies in this folder.
        removeTree(folder_);
    }
    PageService(const PageService &) = delete;
    PageService &operator=(const PageService &) = delete;

    int port() const { return port_; }
    std::string log() const { return readAll(log_); }

    HttpAnswer call(HttpRequest request) const { return send(port_, request); }
    HttpAnswer login(const std::string &user, const std::string &password, const std::string &from = "127.0.0.1") const
    {
        HttpRequest request;
        request.method = "POST";
        request.path = "/v1/login";
        request.body = Json{{"user", user}, {"password", password}}.dump();
        request.from = from;
        return send(port_, request);
    }

private:
    static void writeText(const std::string &path, const std::string &text)
    {
        std::ofstream file(path);
        file << text;
    }

    // Holds the control socket, the PAM service folder, the passdb and the log, under a name of
    // its own, so that services of different tests do not share any of them.
    std::string folder_;
    std::string log_;
    int port_ = 0;
    // -1 when no process is left to stop, because none was started or its end was already
    // collected.
    pid_t pid_ = -1;
};

/* A logged-in session: its cookie and CSRF token. */
struct Login {
    std::string cookie;   // "zelkmount_session=..."
    std::string csrf;
};

Login sessionOf(const HttpAnswer &answer)
{
    Login login;
    const std::string setCookie = answer.header("set-cookie");
    // "zelkmount_session=abc; Path=/; HttpOnly" is cut to "zelkmount_session=abc", the form a
    // Cookie header wants. Without a Set-Cookie the result is empty, and so is the token when the
    // body has none, so a failed login yields an empty Login and shows up in the checks that
    // follow.
    login.cookie = setCookie.substr(0, setCookie.find(';'));
    Json body = answer.json();
    if (body.is_object() && body.contains("csrf_token"))
        login.csrf = body["csrf_token"].get<std::string>();
    return login;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test's body from running, so the tests may count on the PAM
        // stack being there.
        if (access(kPamWrapper, R_OK) != 0 || access(kPamMatrix, R_OK) != 0)
            GTEST_SKIP() << "pam_wrapper is not installed (Debian package libpam-wrapper)";
        share_ = root_.makeShare();
        root_.addUser("admin", 3001, 100, share_.path + "/home-admin");
        root_.addUser("user", 3002, 100, share_.path + "/home-user");
        root_.setAdministrators({"admin"});
        for (const char *program : {"/sbin/losetup", "/bin/mount", "/bin/umount", "/usr/zelk/bin/zelkhoxnotify"})
            root_.stubProgram(program);
    }

    // "ghost" has a password but no user record on the appliance.
    std::string passdb() const
    {
        // Each line is name:password:service. The service has to match the name of the file
        // PageService writes in pam.d.
        return std::string("admin:") + kPassword + ":zelkmount\nuser:" + kPassword + ":zelkmount\nghost:" +
               kPassword + ":zelkmount\n";
    }

    // Builds the request without sending it. An empty csrf leaves the header out altogether, so
    // passing "" tests a missing token and not an empty one.
    HttpRequest change(const Login &login, const std::string &path, const Json &body, const std::string &csrf) const
    {
        HttpRequest request;
        request.method = "POST";
        request.path = path;
        request.body = body.dump();
        request.headers = {"Cookie: " + login.cookie};
        if (!csrf.empty())
            request.headers.push_back("X-CSRF-Token: " + csrf);
        return request;
    }

    HttpRequest get(const Login &login, const std::string &path) const
    {
        HttpRequest request;
        request.path = path;
        request.headers = {"Cookie: " + login.cookie};
        return request;
    }

    /* The settings lines of a fresh self-signed certificate for 127.0.0.1 in
     * the root, or "" when openssl cannot make one. */
    std::string tlsSettings() const
    {
        // The parser refuses relative paths, so both files are named in full under the root. The
        // key is written without a passphrase, since nobody is there to type one when the service
        // loads it.
        const std::string key = root_.path() + "/page.key";
        const std::string certificate = root_.path() + "/page.pem";
        if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                 "1", "-keyout", key, "-out", certificate}) != 0)
            return "";
        return "tls_certificate = " + certificate + "\ntls_key = " + key + "\n";
    }

    /* The administrator's login over TLS; the test certificate is taken unverified. */
    static httplib::Result tlsLogin(int port)
    {
        httplib::SSLClient client("127.0.0.1", port);
        client.enable_server_certificate_verification(false);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        return client.Post("/v1/login", Json{{"user", "admin"}, {"password", kPassword}}.dump(), "application/json");
    }

    // A PageService is a local of the test's body and is therefore stopped before this root is
    // destroyed; it reads its settings and users from here while it runs.
    TempRoot root_;
    Share share_;
};

TEST_F(PageTest, ALoginOpensASessionWhoseCookieNoScriptOrOtherSiteGets)
{
    PageService service(root_, passdb());
    HttpAnswer answer = service.login("admin", kPassword);
    ASSERT_EQ(200, answer.status) << answer.body;
    Json body = answer.json();
    EXPECT_EQ("admin", body["user"]);
    EXPECT_EQ(true, body["administrator"]);
    EXPECT_EQ(64u, body["csrf_token"].get<std::string>().size());
    const std::string cookie = answer.header("set-cookie");
    EXPECT_EQ(0u, cookie.find("zelkmount_session=")) << cookie;
    for (const char *attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(std::string::npos, cookie.find(attribute)) << cookie;
    EXPECT_EQ(std::string::npos, cookie.find("Secure")) << "no Secure over plain HTTP: " << cookie;

    Login login = sessionOf(answer);
    HttpAnswer session = service.call(get(login, "/v1/session"));
    EXPECT_EQ(200, session.status) << session.body;
    // The token has to be the very one from the login. A page that is reloaded has lost it from
    // memory and gets it back through this request, while the session goes on.
    EXPECT_EQ(login.csrf, session.json()["csrf_token"]);
    EXPECT_EQ(200, service.call(get(login, "/v1/mounts")).status);

    HttpAnswer user = service.login("user", kPassword);
    ASSERT_EQ(200, user.status) << user.body;
    EXPECT_EQ(false, user.json()["administrator"]);
    EXPECT_NE(login.cookie, sessionOf(user).cookie);

    ASSERT_EQ(200, service.call(change(login, "/v1/logout", Json::object(), login.csrf)).status);
    EXPECT_EQ(401, service.call(get(login, "/v1/mounts")).status) << "the session ended with the logout";
}

TEST_F(PageTest, WrongPasswordsAndUsersTheApplianceLacksAreRefusedAlike)
{
    PageService service(root_, passdb());
    struct Case {
        const char *user;
        std::string password;
    };
    // All four must give the same status and error, so that an answer does not reveal whether a
    // name exists. Just two of them are tries for admin: the service's limit is five failures, and
    // more rows for that name could turn the successful login at the end of the next table into a
    // 429.
    const Case cases[] = {
        {"admin", "wrong-password"},
        {"nobody-here", kPassword},
        {"ghost", kPassword},   // PAM says yes; the appliance knows no such user
        {"admin", ""},
    };
    for (const Case &c : cases) {
        HttpAnswer answer = service.login(c.user, c.password);
        EXPECT_EQ(401, answer.status) << c.user << ": " << answer.body;
        EXPECT_EQ("LOGIN_FAILED", answer.json()["error"]) << answer.body;
        EXPECT_EQ("", answer.header("set-cookie"));
    }
    // Only JSON's own media type logs in; a type that merely begins like it is another.
    struct TypeCase {
        const char *contentType;
        int status;
    };
    // Each request carries the right password, so a 415 can come only from the type. The last row
    // shows that letter case and a parameter after the semicolon do not matter, while the two
    // longer names show that comparing the beginning is not enough.
    const TypeCase types[] = {
        {"text/plain", 415},
        {"application/jsonp", 415},
        {"application/json-patch+json", 415},
        {"application/x-www-form-urlencoded", 415},
        {"Application/JSON; charset=utf-8", 200},
    };
    for (const TypeCase &c : types) {
        HttpRequest typed{"POST", "/v1/login", Json{{"user", "admin"}, {"password", kPassword}}.dump()};
        typed.headers = {std::string("Content-Type: ") + c.contentType};
        HttpAnswer answer = service.call(typed);
        EXPECT_EQ(c.status, answer.status) << c.contentType << ": " << answer.body;
        if (c.status == 415) {
            EXPECT_EQ("", answer.header("set-cookie")) << "another site's form cannot log the browser in";
        }
    }
    HttpAnswer none = service.call(HttpRequest{"GET", "/v1/mounts"});
    EXPECT_EQ(401, none.status);
    EXPECT_EQ("NOT_LOGGED_IN", none.json()["error"]);
}

TEST_F(PageTest, ChangesWithoutTheSessionsCsrfTokenAreRefused)
{
    PageService service(root_, passdb());
    Login admin = sessionOf(service.login("admin", kPassword));
    Login user = sessionOf(service.login("user", kPassword));
    ASSERT_FALSE(admin.csrf.empty());
    // Nothing is mounted there. A request that gets past the token check thus ends in 404 with
    // NO_SUCH_MOUNT, which proves that it reached the API without changing anything.
    const Json body = {{"mount_point", share_.path + "/none"}};
    // One character is swapped: a leading 'a' becomes 'b', and anything else becomes 'a'. The
    // result has the right length and differs from the token in every case.
    const std::string wrong = std::string(admin.csrf).replace(0, 1, admin.csrf[0] == 'a' ? "b" : "a");
    // In turn: no token, one wrong in a single character, one that is valid but belongs to another
    // session, and the right one cut short by a character. The third shows that a token is tied to
    // its session and not just looked up among those in use.
    for (const std::string &csrf : {std::string(), wrong, user.csrf, admin.csrf.substr(0, 63)}) {
        HttpAnswer answer = service.call(change(admin, "/v1/mounts/umount", body, csrf));
        EXPECT_EQ(403, answer.status) << "token \"" << csrf << "\": " << answer.body;
        EXPECT_EQ("CSRF_TOKEN", answer.json()["error"]);
    }
    HttpAnswer logout = service.call(change(admin, "/v1/logout", Json::object(), ""));
    EXPECT_EQ(403, logout.status) << "another site cannot log the user out either";
    HttpAnswer right = service.call(change(admin, "/v1/mounts/umount", body, admin.csrf));
    EXPECT_EQ(404, right.status) << "with the token the API answers: " << right.body;
    EXPECT_EQ("NO_SUCH_MOUNT", right.json()["error"]);
}

TEST_F(PageTest, TheSessionsUserIsTheCaller)
{
    PageService service(root_, passdb());
    Login admin = sessionOf(service.login("admin", kPassword));
    Login user = sessionOf(service.login("user", kPassword));
    HttpAnswer mine = service.call(get(user, "/v1/privileges"));
    EXPECT_EQ("user", mine.json()["user"]) << mine.body;
    HttpAnswer forOther = service.call(get(user, "/v1/privileges?user=admin"));
    EXPECT_EQ(403, forOther.status) << forOther.body;
    EXPECT_EQ("actor", forOther.json()["field"]);
    EXPECT_EQ(200, service.call(get(admin, "/v1/privileges?user=user")).status);
    // The request carries the user's own valid token, so the refusal cannot be put down to CSRF;
    // it is the missing administrator's right that counts.
    HttpAnswer batch = service.call(change(user, "/v1/mount-all", Json::object(), user.csrf));
    EXPECT_EQ(403, batch.status) << batch.body;
}

TEST_F(PageTest, TheMetricsAreAnAdministratorsSessionsAlone)
{
    PageService service(root_, passdb());
    Login admin = sessionOf(service.login("admin", kPassword));
    Login user = sessionOf(service.login("user", kPassword));
    HttpAnswer numbers = service.call(get(admin, "/v1/metrics"));
    EXPECT_EQ(200, numbers.status) << numbers.body;
    // The newlines on both sides make this match a whole line, so neither a longer metric name nor
    // a value such as 01 would do. The count is 0 because this service has made no mount yet.
    EXPECT_NE(std::string::npos, numbers.body.find("\nzelkmount_mounts_made_total 0\n")) << numbers.body;
    HttpAnswer refused = service.call(get(user, "/v1/metrics"));
    EXPECT_EQ(403, refused.status) << refused.body;
    EXPECT_EQ("FORBIDDEN", refused.json()["error"]);
    HttpRequest anonymous{"GET", "/v1/metrics", ""};
    EXPECT_EQ(401, service.call(anonymous).status) << "no session, no numbers";
}

TEST_F(PageTest, AnIdleSessionEnds)
{
    PageService service(root_, passdb(), {"--session-idle", "1"});
    Login login = sessionOf(service.login("admin", kPassword));
    // Shows that the session worked and restarts its idle time. The 1.5 s that follow are longer
    // than the 1 s set on the command line, so the later 401 comes from idleness and not from a
    // login that failed.
    EXPECT_EQ(200, service.call(get(login, "/v1/mounts")).status);
    std::this_thread::sleep_for(1500ms);
    HttpAnswer answer = service.call(get(login, "/v1/mounts"));
    EXPECT_EQ(401, answer.status) << answer.body;
    EXPECT_EQ("NOT_LOGGED_IN", answer.json()["error"]);
}

TEST_F(PageTest, FailedLoginsAreLimitedPerUserAndPerAddress)
{
    PageService service(root_, passdb());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(401, service.login("admin", "guess-" + std::to_string(i), "127.0.0.1").status);
    HttpAnswer limited = service.login("admin", kPassword, "127.0.0.2");
    EXPECT_EQ(429, limited.status) << "the user's limit holds from another address: " << limited.body;
    EXPECT_EQ("TOO_MANY_LOGINS", limited.json()["error"]);
    const std::string retry = limited.header("retry-after");
    ASSERT_FALSE(retry.empty());
    EXPECT_GT(std::stoi(retry), 0);
    EXPECT_LE(std::stoi(retry), 60);
    EXPECT_EQ(200, service.login("user", kPassword, "127.0.0.2").status) << "another user from there logs in";

    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(401, service.login("someone-" + std::to_string(i), "guess", "127.0.0.3").status);
    HttpAnswer fromThere = service.login("user", kPassword, "127.0.0.3");
    EXPECT_EQ(429, fromThere.status) << "the address's limit holds for every user: " << fromThere.body;
    EXPECT_EQ(200, service.login("user", kPassword, "127.0.0.4").status);
}

TEST_F(PageTest, AHeadThatReadsTwoWaysIsRefused)
{
    PageService service(root_, passdb());
    ASSERT_EQ(200, service.call(HttpRequest{"GET", "/app.js"}).status);
    // The request before this loop showed that /app.js exists, so these are refused for the
    // encoded control character. A decoded zero byte is the telling case: code that treats the
    // path as a C string would open app.js, while code that looks at the ending would call it
    // .html.
    for (const char *path : {"/app.js%00.html", "/index.html%0a", "/app.js%01", "/v1/session%00"}) {
        HttpAnswer answer = service.call(HttpRequest{"GET", path});
        EXPECT_EQ(404, answer.status) << path << ": " << answer.body;
        EXPECT_EQ(std::string::npos, answer.header("content-type").find("text/html")) << path;
    }
    struct Case {
        const char *what;
        HttpRequest request;
    };
    const std::string port = std::to_string(service.port());
    // send writes a Host and a Content-Length of its own, so the one given here is the second in
    // the head. In the second case the lengths are 2, for "{}", and 0, and whoever reads the one
    // would find the next request in a different place than whoever reads the other.
    const Case cases[] = {
        {"two Hosts", {"GET", "/v1/session", "", {"Host: evil.example:" + port}}},
        {"two lengths", {"POST", "/v1/login", "{}", {"Content-Length: 0"}}},
        {"two cookies", {"GET", "/v1/session", "", {"Cookie: zelkmount_session=a", "Cookie: zelkmount_session=b"}}},
    };
    for (const Case &c : cases) {
        HttpAnswer answer = service.call(c.request);
        EXPECT_EQ(400, answer.status) << c.what << ": " << answer.body;
        EXPECT_EQ("BAD_REQUEST", answer.json()["error"]) << c.what;
    }
}

TEST_F(PageTest, WrongPasswordsOfOneUserNeverLockOutAnother)
{
    PageService service(root_, passdb());
    // Every browser on the appliance, and a proxy before it, comes from 127.0.0.1.
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(200, service.login("user", "guess-" + std::to_string(i)).status);
    // Eight wrong guesses are more than the five allowed, so the right password is refused as
    // well. The loop merely rules out 200, because its answers may change from 401 to 429 on the
    // way.
    EXPECT_EQ(429, service.login("user", kPassword).status) << "the name guessed at waits";
    HttpAnswer admin = service.login("admin", kPassword);
    EXPECT_EQ(200, admin.status) << "the administrator still logs in from there: " << admin.body;
}

TEST_F(PageTest, NoPasswordIsEchoedOrLogged)
{
    PageService service(root_, passdb());
    const std::string tried = "Tried-Pw-77";
    std::vector<std::string> answers;
    answers.push_back(service.login("admin", tried).body);
    answers.push_back(service.login("nobody-here", tried).body);
    // The string is never closed. nlohmann's parse errors quote the text read last, which here
    // holds the password, so passing such a message on to the client or the log would give it
    // away. The two requests after it try a stray character behind the password and a password of
    // the wrong type.
    HttpRequest malformed{"POST", "/v1/login", "{\"user\": \"admin\", \"password\": \"" + tried};
    HttpAnswer broken = service.call(malformed);
    EXPECT_EQ(400, broken.status);
    answers.push_back(broken.body);
    HttpRequest badJson{"POST", "/v1/login", "{\"user\": \"admin\", \"password\": \"" + tried + "\" x}"};
    answers.push_back(service.call(badJson).body);
    HttpRequest typed{"POST", "/v1/login", "{\"user\": \"admin\", \"password\": [\"" + tried + "\"]}"};
    answers.push_back(service.call(typed).body);
    answers.push_back(service.login("admin", kPassword).body);
    Login login = sessionOf(service.login("admin", kPassword));
    HttpRequest cifs = change(login, "/v1/mounts",
                              {{"type", "cifs"}, {"source", "//server/share"}, {"mount_point", "/nowhere"},
                               {"account", "guest"}, {"password", tried}},
                              login.csrf);
    // dump writes the keys in alphabetical order, so the source and type that follow the password
    // are cut off with its closing quote. send reckons Content-Length from what is left, so the
    // service receives a complete request with broken JSON and does not wait for more.
    cifs.body.erase(cifs.body.find(tried) + tried.size());   // the password's text never ends
    HttpAnswer cut = service.call(cifs);
    EXPECT_EQ("BAD_JSON", cut.json()["error"]) << cut.body;
    answers.push_back(cut.body);
    for (const std::string &body : answers) {
        EXPECT_EQ(std::string::npos, body.find(tried)) << body;
        EXPECT_EQ(std::string::npos, body.find(kPassword)) << body;
    }
    const std::string log = service.log();
    EXPECT_EQ(std::string::npos, log.find(tried)) << log;
    EXPECT_EQ(std::string::npos, log.find(kPassword)) << log;
}

TEST_F(PageTest, ThePageIsServedWithItsGuardsAndOnlyForItsOwnHost)
{
    PageService service(root_, passdb());
    HttpAnswer page = service.call(HttpRequest{});
    EXPECT_EQ(200, page.status);
    EXPECT_NE(std::string::npos, page.body.find("<html")) << page.body;
    EXPECT_EQ(0u, page.header("content-security-policy").find("default-src 'self'"));
    EXPECT_EQ("DENY", page.header("x-frame-options"));
    EXPECT_EQ("nosniff", page.header("x-content-type-options"));
    HttpAnswer refused = service.login("admin", "wrong");
    EXPECT_EQ("DENY", refused.header("x-frame-options")) << "refusals carry the guards too";

    HttpRequest rebound;
    rebound.host = "attacker.example:" + std::to_string(service.port());
    HttpAnswer answer = service.call(rebound);
    EXPECT_EQ(421, answer.status) << "a name made to point at loopback is not this page's";
    HttpRequest local;
    local.host = "localhost:" + std::to_string(service.port());
    EXPECT_EQ(200, service.call(local).status);
    // send puts the path on the wire as it stands. A browser would resolve the dots before
    // sending, and the service's own handling would not be tested.
    HttpRequest traversal;
    traversal.path = "/../../etc/passwd";
    EXPECT_EQ(std::string::npos, service.call(traversal).body.find("root:")) << "nothing outside the page's files";
}

TEST_F(PageTest, UnderTlsTheCookieIsSecure)
{
    const std::string tls = tlsSettings();
    if (tls.empty())
        GTEST_SKIP() << "openssl cannot make a test certificate";
    PageService service(root_, passdb(), {}, tls);
    // The service takes the request for a broken handshake, so whatever comes back does not start
    // with HTTP/1.1 and parseAnswer leaves the status at -1.
    EXPECT_EQ(-1, service.login("admin", kPassword).status) << "no plain HTTP beside HTTPS";
    httplib::Result answer = tlsLogin(service.port());
    ASSERT_TRUE(answer) << "no TLS answer: " << httplib::to_string(answer.error()) << "\n" << service.log();
    EXPECT_EQ(200, answer->status) << answer->body;
    const std::string cookie = answer->get_header_value("Set-Cookie");
    EXPECT_NE(std::string::npos, cookie.find("; Secure")) << cookie;
    EXPECT_NE(std::string::npos, cookie.find("; HttpOnly")) << cookie;
}

/* The limits of a connection: at most 5 s for each read and for the first
 * request, and 30 s of talk with its client all told. */
constexpr double kReadTimeout = 5;
// Together with kReadTimeout this has to follow the service's own limits. The tests allow some
// slack around both: a silent client must be closed after 4 to 8 s, a trickling one after 28 to 34
// s. The 2 s between a trickler's bytes must stay below the read timeout, or the wrong limit would
// end it.
constexpr double kConnectionDeadline = 30;

TEST_F(PageTest, TricklingAndSilentClientsHoldNoOneElseUpAndAreCutOff)
{
    PageService service(root_, passdb());
    // Even places trickle and odd ones are silent, which is what the two loops below step through.
    // The clients are held by pointer because their threads refer to the object, so it may not
    // move when the vector grows. Declared after the service, they are gone before it is stopped.
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<SlowClient>(service.port(), 2s));
        slow.push_back(std::make_unique<SlowClient>(service.port(), 0ms));
    }
    std::this_thread::sleep_for(500ms);   // each is being served by now
    const Clock::time_point asked = Clock::now();
    // Both times are generous: the clients connected about half a second before asked, so 10 s
    // covers the allowed 8 s of a silent client and 36 s the allowed 34 s of a trickler.
    const Clock::time_point silentCutOff = asked + 10s;
    const Clock::time_point tricklingCutOff = asked + 36s;
    Login login = sessionOf(service.login("admin", kPassword));
    EXPECT_EQ(200, service.call(get(login, "/v1/mounts")).status);
    // The 3 s are less than what is left of the silent clients' 5 s. The answers can thus not have
    // come from a worker that was freed by cutting one of them off.
    EXPECT_LT(Clock::now() - asked, 3s) << "the slow clients held the others up";

    for (size_t i = 1; i < slow.size(); i += 2) {
        const double silentFor = slow[i]->closedAfter(silentCutOff);
        EXPECT_GE(silentFor, kReadTimeout - 1) << "a silent client gets the read timeout";
        EXPECT_LE(silentFor, kReadTimeout + 3) << "-1: never closed";
    }
    for (size_t i = 0; i < slow.size(); i += 2) {
        const double tricklingFor = slow[i]->closedAfter(tricklingCutOff);
        EXPECT_GE(tricklingFor, kConnectionDeadline - 2) << "no read of a trickler timed out";
        EXPECT_LE(tricklingFor, kConnectionDeadline + 4) << "-1: the trickler kept its worker past the deadline";
        // About fifteen bytes fit into 30 s at one every 2 s. Twelve leaves room for delays and
        // still proves that the client kept sending and was not silent by mistake.
        EXPECT_GE(slow[i]->bytesSent(), 12u);
    }
    EXPECT_EQ(200, service.call(get(login, "/v1/mounts")).status) << "the service serves on";
}

TEST_F(PageTest, UnderTlsTricklingAndSilentClientsAreCutOffToo)
{
    const std::string tls = tlsSettings();
    if (tls.empty())
        GTEST_SKIP() << "openssl cannot make a test certificate";
    // Four workers and three slow clients leave one free, so the login below succeeds in time only
    // if each of the three holds no more than one worker.
    PageService service(root_, passdb(), {"--threads", "4"}, tls);
    SlowClient trickler(service.port(), 2s, true);
    SlowClient inHandshake(service.port(), 0ms);   // plain TCP: it never says its hello
    // The record announces 16 KiB, which at one byte every 2 s would take some nine hours, so it
    // does not become complete within the test. Each read gets its byte in time, and the deadline
    // for the whole connection is what has to end it.
    SlowClient hello(service.port(), 2s, false, kEndlessHello);
    std::this_thread::sleep_for(500ms);
    const Clock::time_point asked = Clock::now();
    httplib::Result answer = tlsLogin(service.port());
    ASSERT_TRUE(answer) << "no TLS answer: " << httplib::to_string(answer.error()) << "\n" << service.log();
    EXPECT_EQ(200, answer->status) << answer->body;
    EXPECT_LT(Clock::now() - asked, 3s) << "the slow clients held the fourth worker";

    const double handshakeFor = inHandshake.closedAfter(asked + 10s);
    EXPECT_GE(handshakeFor, kReadTimeout - 1);
    EXPECT_LE(handshakeFor, kReadTimeout + 3) << "-1: a stalled handshake kept its worker";
    // The client was inside an established TLS session here, while hello below has not finished
    // its handshake. Both must last until the connection's deadline, so neither phase may be left
    // out of the reckoning.
    const double tricklingFor = trickler.closedAfter(asked + 36s);
    EXPECT_GE(tricklingFor, kConnectionDeadline - 2);
    EXPECT_LE(tricklingFor, kConnectionDeadline + 4) << "-1: the trickler kept its worker past the deadline";
    const double helloFor = hello.closedAfter(asked + 36s);
    EXPECT_GE(helloFor, kConnectionDeadline - 2) << "the hello was refused, not waited for";
    EXPECT_LE(helloFor, kConnectionDeadline + 4) << "-1: a hello a byte at a time kept its worker";
}

TEST_F(PageTest, ARequestRefusedBeforeItsBodyWasReadEndsItsConnection)
{
    PageService service(root_, passdb());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port()) + "\r\n";
    // The body looks like a request of its own: read as one, it would be answered.
    const std::string body = "GET /index.html HTTP/1.1\r\n" + host + "\r\n";
    const std::string refused = "POST /v1/mounts/umount HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string next = "GET /v1/session HTTP/1.1\r\n" + host + "\r\n";
    for (const std::string &badHost : {std::string(""), std::string("Host: attacker.example\r\n")}) {
        std::string first = refused;
        // replace works on the first occurrence, which is the Host of the outer head; the copy
        // within the body stays, and with it the Content-Length remains true.
        if (!badHost.empty())
            first.replace(first.find(host), host.size(), badHost);
        // Both requests go out in one write, so the second is already waiting when the first is
        // refused. If the service left the body unread and kept the connection, the body and then
        // the second request would be answered in turn.
        const std::string raw = exchange(service.port(), first + next);
        HttpAnswer answer = parseAnswer(raw);
        // With its own host the request lacks a session and gets 401; with the foreign one it is
        // refused for the host first and gets 421. Neither refusal needs the body.
        EXPECT_EQ(badHost.empty() ? 401 : 421, answer.status) << raw;
        EXPECT_EQ("close", answer.header("connection")) << raw;
        EXPECT_EQ(std::string::npos, raw.find("<html")) << "the body was read as a request";
        // The search starts at position 1 to step over the first answer's own status line, which
        // begins at 0.
        EXPECT_EQ(std::string::npos, raw.find("HTTP/1.1 ", 1)) << "one answer, then the end: " << raw;
    }
    // Refused without a body, the connection serves on.
    const std::string raw = exchange(service.port(), next + "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    // The first request had no body that could be left over, so its 401 does not cost the
    // connection and the page follows on the same one. The second request asks for the close,
    // which lets exchange return without waiting for its timeout.
    EXPECT_NE(std::string::npos, raw.find("HTTP/1.1 401")) << raw;
    EXPECT_NE(std::string::npos, raw.find("<html")) << raw;
}

/* Asks for the page's script many times over in one go, then resets the
 * connection, so that the service's answers meet a connection that is gone. */
void askAndVanish(int port, SSL_CTX *context)
{
    const int fd = connectToPage(port, "", 4096);   // a small buffer: the answers fill it at once and wait
    if (fd < 0)
        return;
    SSL *ssl = SSL_new(context);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        std::string requests;
        // Sixty requests in one write ask for far more than the small receive buffer takes, and
        // this side reads none of it, so the service is likely to be in the middle of writing when
        // the connection goes.
        for (int i = 0; i < 60; ++i)
            requests += "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        SSL_write(ssl, requests.data(), static_cast<int>(requests.size()));
        std::this_thread::sleep_for(50ms);   // the service is writing its answers
    }
    // Lingering switched on with a time of 0 makes close drop the connection with a reset instead
    // of an orderly end, so the service's write fails rather than being quietly taken in.
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    // SSL_free sends no closing notice and leaves the descriptor open, so the reset from the close
    // below is the first the service hears of the end.
    if (ssl != nullptr)
        SSL_free(ssl);
    close(fd);
}

TEST_F(PageTest, UnderTlsAClientGoneMidAnswerDoesNotEndTheService)
{
    const std::string tls = tlsSettings();
    if (tls.empty())
        GTEST_SKIP() << "openssl cannot make a test certificate";
    PageService service(root_, passdb(), {}, tls);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_NE(nullptr, context);
    signal(SIGPIPE, SIG_IGN);   // the test's own writes to a closed connection
    // Whether the reset meets the service during a write is a matter of timing, so it is tried
    // twenty times. The login afterwards shows that the process is still there, and the
    // PageService's destructor that it also ends with status 0.
    for (int i = 0; i < 20; ++i)
        askAndVanish(service.port(), context.get());
    std::this_thread::sleep_for(500ms);
    httplib::Result answer = tlsLogin(service.port());
    ASSERT_TRUE(answer) << "the service ended: " << httplib::to_string(answer.error()) << "\n" << service.log();
    EXPECT_EQ(200, answer->status);
}

TEST_F(PageTest, TheServiceRefusesToStartOnSettingsThatOfferThePageBeyondLoopback)
{
    root_.writeFile("/usr/zelk/etc/zelkmountd.conf", "enabled = yes\naddress = 0.0.0.0\n");
    const std::string socket = "/tmp/zmweb-refused.sock";
    std::vector<std::string> args{ZELKMOUNTD, "--socket", socket};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = root_.path() + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, ZELKMOUNTD, &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    // As in run, -1 does not read as a normal exit, so a service that is still running after 100
    // rounds of 50 ms ends up in the branch that kills it and fails the test.
    int status = -1;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(50ms);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "zelkmountd did not stop within 5 s";
    }
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, readAll(log).find("127.0.0.1 or ::1")) << readAll(log);
    // The control socket must not exist either: bad settings for the page stop the whole service
    // before it opens anything, and it does not carry on without the page.
    EXPECT_NE(0, access(socket.c_str(), F_OK)) << "it listened on nothing";
}

} // namespace
} // namespace zelk::test
