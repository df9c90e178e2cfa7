// zelkmountd over a private system root with stub mount programs: who the
// caller is (peer credentials, never the request), what an administrator may
// do for others and nobody else may, the library's refusals as answers, bad
// input of every form, and concurrent changes that all land.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "peer_credentials.h"
#include "request_framing.h"
#include "service_fixture.h"
#include "zelkmount.h"

// Drives a running daemon over its Unix socket and compares its JSON answers with what happened
// underneath: the stored configuration and the recorded runs of stub programs. The fixture lays
// out the private root before a test body starts a Service, and the Service goes first at the end
// because it is a local of the test. Calls open their own connections, so threads and forked
// children can share one Service. Where another caller is needed, a child changes its uid, and the
// parent judges by exit status or a pipe report. Some tests call the library, the framing or the
// credential reader directly.
extern char **environ;

namespace zelk::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zelk::service::PeerCredentials;
using zelk::service::readPeerCredentials;
using zelk::service::userNameOf;

// Serves as both uid and gid when a child gives up root. The number itself shows up in an expected
// refusal, "user id 65534 holds 3 connections", so changing it here means changing that text too.
constexpr uid_t kNobody = 65534;
/* The configuration file, below the private system root. */
constexpr const char kConfFile[] = "/usr/zelk/etc/mount.conf";

// Both members keep their defaults when no response comes: status -1 and a null body. A response
// whose body is not JSON still sets the status, and leaves a discarded value as the body instead
// of throwing.
struct Answer {
    int status = -1;   /* -1: no answer */
    Json body;
};

/* Whether the peer closes fd within wait (reading and dropping what it sends). */
bool closedWithin(int fd, std::chrono::milliseconds wait)
{
    // The wait is cut into polls of at most 100 ms, so the call can overrun its deadline by about
    // one slice. What arrives is thrown away, so a service that sends an answer before it hangs up
    // still counts as closing.
    const Clock::time_point until = Clock::now() + wait;
    char buffer[4096];
    while (Clock::now() < until) {
        struct pollfd entry = {fd, POLLIN, 0};
        // A hangup or an error also wakes poll; read then returns 0 at the end of the stream or -1
        // after a reset, and both count as closed. A positive count means data, and the loop goes
        // on.
        if (poll(&entry, 1, 100) > 0 && read(fd, buffer, sizeof(buffer)) <= 0)
            return true;
    }
    return false;
}

/* One zelkmountd on a socket of its own, stopped with the object. */
class Service {
public:
    // The socket path is built from folder_, so the folder has to exist before process_ is
    // constructed. The extra strings go to the daemon's command line, such as {"--lock-wait",
    // "0.5"}.
    explicit Service(const std::vector<std::string> &extra = {})
        : folder_(socketFolder()), process_(folder_ + "/zelkmount.sock", extra)
    {
    }
    // The process is stopped by hand here because process_ is destroyed only after this body has
    // run. By then rmdir would already have been tried, and it removes nothing but an empty
    // folder.
    ~Service()
    {
        process_.stop();
        rmdir(folder_.c_str());
    }
    // A copy would stop the same process and remove the same folder a second time, so an object
    // stands for exactly one daemon.
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    const std::string &socket() const { return process_.socket(); }
    pid_t pid() const { return process_.pid(); }

    // Sends an empty body, and GET sends none at all. The overload below that takes Json
    // serialises it first; callText is for bodies that must reach the service byte for byte,
    // malformed ones included.
    Answer call(const std::string &method, const std::string &path) const { return callText(method, path, ""); }
    Answer callText(const std::string &method, const std::string &path, const std::string &body,
                    int waitSeconds = 20) const
    {
        // A fresh client for each call means a fresh connection, and so fresh peer credentials: a
        // forked child that changed its uid can use the parent's object and be seen as itself. It
        // also lets several threads call at once, since they share nothing here but the socket
        // path.
        httplib::Client client(socket());
        // With AF_UNIX the string given to the client is taken as a socket path and not as a host
        // name.
        client.set_address_family(AF_UNIX);
        client.set_connection_timeout(5);
        // The default of 20 s has to outlast the slowest answer a test waits for, such as a mount
        // pass told to retry for 3 s. Tests that check for delay pass a shorter limit, so a
        // held-up service shows as status -1.
        client.set_read_timeout(waitSeconds);
        // The last branch catches whatever is not named before it, so a misspelt method would be
        // sent as DELETE.
        httplib::Result result = method == "GET"    ? client.Get(path.c_str())
                                 : method == "PUT"  ? client.Put(path.c_str(), body, "application/json")
                                 : method == "POST" ? client.Post(path.c_str(), body, "application/json")
                                 : method == "PATCH" ? client.Patch(path.c_str(), body, "application/json")
                                                    : client.Delete(path.c_str(), body, "application/json");
        Answer answer;
        if (!result)
            return answer;
        answer.status = result->status;
        // The third argument turns parser exceptions off. A body that is not JSON becomes a
        // discarded value, which describe can still print, so a failing test shows the status
        // instead of ending in a parse error.
        answer.body = Json::parse(result->body, nullptr, false);
        return answer;
    }
    Answer call(const std::string &method, const std::string &path, const Json &body) const
    {
        return callText(method, path, body.dump());
    }

private:
    /* A folder of its own for the socket, which users who are not root reach too. */
    static std::string socketFolder()
    {
        // mkdtemp writes the chosen name over the six X's in this very string, so it must be a
        // writable copy and not a literal.
        std::string folder = "/tmp/zmsock-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        // mkdtemp creates the folder with mode 0700. Without search permission for others, a child
        // running as uid 65534 could not get through it to the socket, and its connect would fail
        // before the service saw a caller.
        chmod(folder.c_str(), 0755);
        return folder;
    }

    // Must stay declared before process_: members are initialised in the order of declaration, and
    // the constructor reads folder_ to build the socket path.
    std::string folder_;
    ServiceProcess process_;
};

// Puts the status and the whole body into failure messages. A call without an answer reads "-1
// null".
std::string describe(const Answer &answer)
{
    return std::to_string(answer.status) + " " + answer.body.dump();
}

// Holds what the tests share: the private root, a share below it, the caller's own user name and
// an image to mount. No daemon is started here, so a test can change stubs, groups or the
// configuration before it starts one.
class ZelkmountdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        layOutServedRoot(root_, &share_, &self_, &image_);
    }

    std::string mountPoint(const std::string &name)
    {
        // The folder is really created, because the tests hand its path to the service as a place
        // to mount on. Asking for the same name again gives the same path, which the tests for a
        // second add and for a retry after a busy lock rely on.
        std::string path = share_.path + "/" + name;
        root_.makeDir(path);
        return path;
    }

    // Builds the smallest valid add request, to which tests then attach further fields such as
    // actor or dry_run. It creates the mount folder as a side effect, so building a request
    // already changes the share even if it is not sent.
    Json isoMount(const std::string &name) { return {{"type", "iso"}, {"source", image_}, {"mount_point", mountPoint(name)}}; }

    /* The stored mounts, as the library loads them. */
    std::vector<std::string> storedMountPoints()
    {
        // Reads the file without asking the service, so an answer that claims a change can be
        // checked against what was stored. The sections are keyed by mount point and come in file
        // order, which some tests compare. A load that fails is reported as a test failure, but
        // the helper still returns.
        Conf conf;
        EXPECT_EQ(0, conf.init(Conf::defaultPath().c_str()));
        std::vector<std::string> mountPoints;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            mountPoints.push_back((*it)->getKey());
        return mountPoints;
    }

    TempRoot root_;
    Share share_;
    std::string self_;
    std::string image_;
};

TEST(PeerCredentials, ReadsTheConnectingProcessOfASocketPair)
{
    // Both ends are made by this process, so the peer seen through either end is the test itself
    // and its own uid, gid and pid are the expected values.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    PeerCredentials peer;
    EXPECT_TRUE(readPeerCredentials(pair[0], &peer));
    EXPECT_EQ(getuid(), peer.uid);
    EXPECT_EQ(getgid(), peer.gid);
    EXPECT_EQ(getpid(), peer.pid);
    close(pair[0]);
    close(pair[1]);

    int pipeEnds[2];
    ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC));
    EXPECT_FALSE(readPeerCredentials(pipeEnds[0], &peer)) << "a pipe has no peer";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// The socket pair above cannot tell the peer from the reader, as both are one process. Here the
// two differ in uid and pid, so a reader that returned its own identity would fail.
TEST(PeerCredentials, NamesTheUidOfAChildThatChangedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing to another uid needs root";
    std::string folder = "/tmp/zmpeer-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder.data()));
    chmod(folder.c_str(), 0755);
    const std::string path = folder + "/s";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    // Connecting to a Unix socket needs write permission on its file, and bind leaves the mode to
    // the umask. The child connects as another user, so the mode is opened before it is forked.
    chmod(path.c_str(), 0666);
    ASSERT_EQ(0, listen(listener, 1));
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first: once setuid has given up root, the process has no right left
        // to change its gid. The same order is used wherever a child in these tests changes user.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        int fd = connectTo(path);
        char byte = 0;
        // The read blocks until the parent closes the connection, then returns 0 for the end of
        // the stream, and the child exits with 0. It is therefore still alive while the parent
        // reads its credentials. _exit leaves without running the test program's own cleanup in
        // the child.
        _exit(fd >= 0 && read(fd, &byte, 1) >= 0 ? 0 : 3);
    }
    // Puts a limit on the wait, so a child that failed before connecting ends the test after 5 s
    // instead of leaving accept4 blocked.
    struct pollfd entry = {listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&entry, 1, 5000)) << "the child did not connect within 5 s";
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    PeerCredentials peer;
    EXPECT_TRUE(readPeerCredentials(connection, &peer));
    EXPECT_EQ(kNobody, peer.uid);
    EXPECT_EQ(child, peer.pid);
    // Has to come before waitpid: the child sits in read until this end closes, and the two would
    // otherwise wait for each other.
    close(connection);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    close(listener);
    unlink(path.c_str());
    rmdir(folder.c_str());
}

/* Where a request ends is told from its head alone, and a head whose length
 * could be read two ways is refused, never guessed at. */
TEST(RequestFraming, EndsEachRequestWhereItsHeadSaysOrRefusesIt)
{
    using zelk::service::RequestFrame;
    using State = RequestFrame::State;
    // Small limits let short strings cross them. Hex chunk size 41 is 65 bytes, one over the body
    // limit of 64. The long head is 26 + 10 + 240 + 2 = 278 bytes, over the request limit of 256
    // before any blank line has come, hence a refusal with 431 and not Incomplete.
    constexpr size_t kBody = 64;
    constexpr size_t kRequest = 256;
    const std::string post = "POST /v1/mounts HTTP/1.1\r\n";
    const std::string longHead = post + "X-Filler: " + std::string(240, 'f') + "\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        State state;
        // Counts from the start of the bytes to the end of this request. For BodyTooLarge it ends
        // with the head, since the body is not there to be counted.
        size_t requestBytes;   /* Complete, BodyTooLarge */
        int status;            /* Refused */
        // Compared in every case, whatever the state, so a frame that asks for a body without an
        // Expect header fails too.
        bool expectsContinue;
    };
    // The sums spell out head and body. The request line is 26 bytes; "content-length: 5" with its
    // two line ends is 21 and "hello" is 5, so the frame ends at 52 and "GET" belongs to the next
    // request. A declared length over the limit gives BodyTooLarge, while a chunk over it gives
    // Refused with 413. A body of 60 passes the body limit of 64, but after a head of 240 bytes it
    // makes 300 and breaks the limit of 256.
    const Case cases[] = {
        {"a head not ended yet", "GET /v1/mounts HTTP/1.1\r\nHost: x\r\n", State::Incomplete, 0, 0, false},
        {"a head alone", "GET /v1/mounts HTTP/1.1\r\n\r\n", State::Complete, 27, 0, false},
        {"the first of two pipelined", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", State::Complete, 19, 0, false},
        {"a body by its length, the next request after it", post + "content-length: 5\r\n\r\nhelloGET",
         State::Complete, post.size() + 21 + 5, 0, false},
        {"a body still coming", post + "Content-Length: 5\r\n\r\nhel", State::Incomplete, 0, 0, false},
        {"a body awaited after 100-continue", post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
         State::Incomplete, 0, 0, true},
        {"a length over the body limit, no body sent", post + "Content-Length: 65\r\n\r\n", State::BodyTooLarge,
         post.size() + 22, 0, false},
        {"a length past any number", post + "Content-Length: 99999999999999999999999999\r\n\r\n",
         State::BodyTooLarge, post.size() + 46, 0, false},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 5\r\n\r\nhello", State::Refused, 0, 400, false},
        {"a length and chunks", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", State::Refused, 0,
         400, false},
        {"a coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n", State::Refused, 0, 400, false},
        {"a length that is no number", post + "Content-Length: 12abc\r\n\r\n", State::Refused, 0, 400, false},
        {"a negative length", post + "Content-Length: -1\r\n\r\n", State::Refused, 0, 400, false},
        {"chunks to the last one", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET",
         State::Complete, post.size() + 30 + 15, 0, false},
        {"chunks with a trailer", post + "Transfer-Encoding: Chunked\r\n\r\n2;x=y\r\nhi\r\n0\r\nX-T: 1\r\n\r\n",
         State::Complete, post.size() + 30 + 24, 0, false},
        {"chunks still coming", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", State::Incomplete, 0, 0, false},
        {"chunks over the body limit", post + "Transfer-Encoding: chunked\r\n\r\n41\r\n", State::Refused, 0, 413,
         false},
        {"a chunk without its size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::Refused, 0, 400,
         false},
        {"a chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n", State::Refused,
         0, 400, false},
        {"a head past the request's budget", longHead, State::Refused, 0, 431, false},
        {"a head and body past the request's budget",
         post + "X-Filler: " + std::string(180, 'f') + "\r\nContent-Length: 60\r\n\r\n", State::Refused, 0, 413,
         false},
    };
    for (const Case &c : cases) {
        const RequestFrame frame = zelk::service::frameRequest(c.bytes.data(), c.bytes.size(), kBody, kRequest);
        // The casts let a mismatch print as two numbers; the reason text is added because a frame
        // refused for the wrong cause is easiest to place by it.
        EXPECT_EQ(static_cast<int>(c.state), static_cast<int>(frame.state)) << c.what << ": " << frame.why;
        // The byte count is compared only in the two states whose cases state one; the zeros in
        // the other rows are placeholders.
        if (c.state == State::Complete || c.state == State::BodyTooLarge) {
            EXPECT_EQ(c.requestBytes, frame.bytes) << c.what;
        }
        if (c.state == State::Refused) {
            EXPECT_EQ(c.status, frame.status) << c.what;
            EXPECT_FALSE(frame.why.empty()) << c.what;
        }
        EXPECT_EQ(c.expectsContinue, frame.expectsContinue) << c.what;
    }
}

TEST_F(ZelkmountdTest, TheCallerIsThePeerNeverTheRequest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a caller of another uid needs root to make";
    // The private root needs a record for this uid, because the service takes names from there;
    // without one the child would be refused as a user without a name.
    root_.addUser("nobody", kNobody, kNobody, share_.path + "/home-nobody");
    Service service;
    EXPECT_EQ(self_, service.call("GET", "/v1/privileges").body["user"]);
    // The same call from a process of another uid is that user's, whatever it sends.
    pid_t child = fork();
    // The child leaves through _exit on both paths. An ordinary return would run the destructor of
    // its copy of service and stop the daemon the parent is still using.
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        Answer own = service.call("GET", "/v1/privileges");
        // Naming an administrator in the query must not lend the caller his rights: asking about
        // another user is itself refused with 403, and the field at fault is the actor.
        Answer asRoot = service.call("GET", "/v1/privileges?user=" + self_);
        bool right = own.status == 200 && own.body["user"] == "nobody" && own.body["may_mount_images"] == false &&
                     asRoot.status == 403 && asRoot.body["field"] == "actor";
        _exit(right ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a child
    // killed by a signal then fails the test as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's calls were not its own user's";
}

TEST_F(ZelkmountdTest, ASocketCallerIsNamedFromTheAppliancesOwnUserRecords)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a caller of another uid needs root to make";
    // "other" (4242) is a user of the private root alone, and 4343 of nobody's records;
    // the machine's own accounts are never asked.
    root_.addUser("nobody", kNobody, kNobody, share_.path + "/home-nobody");
    // Gives the same uid a second name. The expected answer is still "nobody", the record added
    // first, so the lookup has to settle on the earlier of two matches.
    root_.addUser("renamed-nobody", kNobody, kNobody, share_.path + "/home-renamed");
    Service service;
    struct Case {
        uid_t uid;
        int status;
        const char *user;
    };
    // Two uids with a record and one without. The last must get 403 and not a made-up name or a
    // bare number as the user, and its empty user string is not compared.
    const Case cases[] = {{4242, 200, "other"}, {kNobody, 200, "nobody"}, {4343, 403, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        pid_t child = fork();
        if (child == 0) {
            if (setgid(c.uid) != 0 || setuid(c.uid) != 0)
                _exit(2);
            Answer own = service.call("GET", "/v1/privileges");
            // One expression covers both outcomes: a 200 is judged by the name, a refusal by its
            // error and reason. The reason has 4343 written in, so a further refused uid would
            // need its own text.
            bool right = own.status == c.status &&
                         (c.status == 200 ? own.body["user"] == c.user
                                          : own.body["error"] == "ERR_NO_SUCH_USER" &&
                                                own.body["reason"] == "user id 4343 has no user name");
            _exit(right ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the caller was named otherwise";
    }
}

TEST(UserNames, AUserIdIsNamedFromTheUserRecordsBelowTheRoot)
{
    TempRoot root;
    // No service takes part here: the library function is called in this process and reads the
    // records of the root just made.
    root.addUser("alice", 1500, 100, "/tmp");
    std::string name;
    EXPECT_EQ(0, zelkUserNameOf(1500, &name));
    EXPECT_EQ("alice", name);
    // Clears what earlier calls may have left, so the code and the detail checked next must come
    // from the lookup of 1501.
    zelkClearError();
    EXPECT_EQ(-1, zelkUserNameOf(1501, &name));
    EXPECT_EQ(ERR_NO_SUCH_USER, zelkLastError());
    EXPECT_STREQ("user id 1501 has no user name", zelkLastErrorDetail());
    // A null destination is answered with -1 even for a uid that has a record, so the lookup does
    // not write through it.
    EXPECT_EQ(-1, zelkUserNameOf(1500, nullptr));
}

TEST_F(ZelkmountdTest, AnAdministratorAddsListsAndUnmountsForAnotherUser)
{
    Service service;
    // The privileges are the actor's: an empty configuration lets no user who is not an administrator mount.
    Json theirs = isoMount("for-other");
    // An administrator may name another user as actor, but the privileges applied are then that
    // user's. The first try therefore fails on the field "type", not on "actor": acting for others
    // is allowed, the kind of mount is what is closed.
    theirs["actor"] = "other";
    Answer closed = service.call("POST", "/v1/mounts", theirs);
    EXPECT_EQ(403, closed.status) << describe(closed);
    EXPECT_EQ("type", closed.body["field"]);
    ASSERT_EQ(200, service.call("PUT", "/v1/privileges", Json{{"iso_admin_only", false}}).status);
    Json mount = isoMount("for-other");
    mount["actor"] = "other";
    Answer added = service.call("POST", "/v1/mounts", mount);
    ASSERT_EQ(201, added.status) << describe(added);
    EXPECT_EQ(true, added.body["mounted"]);
    EXPECT_EQ("other", added.body["mount"]["actor"]);
    // One run in total, which also shows that the refused request before it started no program.
    EXPECT_EQ(1u, root_.invocations("/bin/mount").size());

    Answer listed = service.call("GET", "/v1/mounts");
    ASSERT_EQ(200, listed.status) << describe(listed);
    ASSERT_EQ(1u, listed.body.size());
    EXPECT_EQ(mount["mount_point"], listed.body[0]["mount_point"]);
    EXPECT_EQ(true, listed.body[0]["mounted"]);
    EXPECT_EQ("connected", listed.body[0]["status"]);

    // The umount route both unmounts and drops the stored entry, so nothing is left in the file.
    // The unmount route, tested further down, keeps the entry; the two names are easy to mix up.
    Answer unmounted = service.call("POST", "/v1/mounts/umount", Json{{"mount_point", mount["mount_point"]}});
    ASSERT_EQ(200, unmounted.status) << describe(unmounted);
    EXPECT_TRUE(storedMountPoints().empty());
}

TEST_F(ZelkmountdTest, ANonAdministratorActsOnlyForThemselvesAndWithinThePrivileges)
{
    // Stored while the caller is an administrator: a mount of another user's.
    {
        // The inner scope ends this daemon before the group file is rewritten, so the one started
        // afterwards runs wholly under the new membership.
        Service service;
        Json theirs = isoMount("theirs");
        theirs["actor"] = "other";
        ASSERT_EQ(200, service.call("PUT", "/v1/privileges", Json{{"iso_admin_only", false}}).status);
        ASSERT_EQ(201, service.call("POST", "/v1/mounts", theirs).status);
        // Leaves one kind open and one closed, so the same caller can be shown an allowed mount
        // and a refused one.
        Json open{{"iso_admin_only", false}, {"remote_admin_only", true}};
        ASSERT_EQ(200, service.call("PUT", "/v1/privileges", open).status);
    }
    // The group is left without members, which takes the administrator's rights from the caller
    // although its uid stays the same.
    root_.writeFile("/etc/group", "administrators:x:101:\n");
    // Forgets the run made for the other user's mount, so that the count of 1 at the end stands
    // for the caller's own mount alone.
    root_.clearInvocations("/bin/mount");
    Service service;

    Json forOther = isoMount("for-other");
    forOther["actor"] = "other";
    Answer refused = service.call("POST", "/v1/mounts", forOther);
    EXPECT_EQ(403, refused.status) << describe(refused);
    EXPECT_EQ("actor", refused.body["field"]);

    Json nfs{{"type", "nfs"}, {"source", "192.0.2.1:/export"}, {"mount_point", mountPoint("nfs")}};
    Answer closedKind = service.call("POST", "/v1/mounts", nfs);
    EXPECT_EQ(403, closedKind.status) << describe(closedKind);
    EXPECT_NE(std::string::npos, closedKind.body["reason"].get<std::string>().find("administrators"));

    // A kind the privileges leave open, for the caller: their own mount.
    Answer own = service.call("POST", "/v1/mounts", isoMount("own"));
    EXPECT_EQ(201, own.status) << describe(own);
    EXPECT_EQ(self_, own.body["mount"]["actor"]);

    // Another user's mount is answered as one that does not exist, word for word.
    for (const char *route : {"/v1/mounts/umount", "/v1/mounts/forget", "/v1/mounts/remount"}) {
        // Asks the same thing about a mount that exists but is another's and about one that does
        // not exist. Any difference between the two answers would let a caller find out what
        // others have mounted.
        Answer othersMount = service.call("POST", route, Json{{"mount_point", share_.path + "/theirs"}});
        Answer noMount = service.call("POST", route, Json{{"mount_point", share_.path + "/nobodys"}});
        EXPECT_EQ(404, othersMount.status) << route << ": " << describe(othersMount);
        EXPECT_EQ("NO_SUCH_MOUNT", othersMount.body["error"]) << route;
        // A copy, because the comparison rewrites it: "/theirs" is exchanged for "/nobodys", and
        // the texts must then be equal. The search for the actor's name is done before that, on
        // the text as it was answered.
        std::string reason = othersMount.body.value("reason", "");
        EXPECT_EQ(std::string::npos, reason.find("other")) << route << ": names the mount's actor: " << reason;
        EXPECT_EQ(noMount.body.value("reason", ""),
                  reason.replace(reason.find("/theirs"), strlen("/theirs"), "/nobodys"))
            << route;
    }
    // Checks of a single mount follow the same rule as changes: another user's mount is 404, and
    // the lists leave it out without saying so.
    EXPECT_EQ(404, service.call("GET", "/v1/health?mount_point=" + share_.path + "/theirs").status);
    Answer health = service.call("GET", "/v1/health");
    ASSERT_EQ(1u, health.body.size()) << "another user's mount is not checked: " << describe(health);
    EXPECT_EQ(share_.path + "/own", health.body[0]["mount_point"]);
    Answer listed = service.call("GET", "/v1/mounts");
    ASSERT_EQ(1u, listed.body.size()) << "another user's mount is not listed: " << describe(listed);
    EXPECT_EQ(share_.path + "/own", listed.body[0]["mount_point"]);
    // These routes touch mounts of several users at once, so they need an administrator even as a
    // dry run; a plan would show the caller other users' mounts.
    for (const char *adminOnly : {"/v1/mount-all", "/v1/volumes/tmp/umount", "/v1/umount-all"}) {
        EXPECT_EQ(403, service.callText("POST", adminOnly, "{}").status) << adminOnly;
        EXPECT_EQ(403, service.call("POST", adminOnly, Json{{"dry_run", true}}).status) << adminOnly << ", a dry run";
    }
    Json retrying{{"auto_only", true}, {"retry_until", 5}};
    EXPECT_EQ(403, service.call("POST", "/v1/mount-all", retrying).status) << "the pass with retries";
    // A dry run is refused what the request itself is refused.
    forOther["dry_run"] = true;
    // Same request as the refused one above with dry_run added; status and field must not change,
    // or a dry run would give a different verdict from the real call.
    Answer dryForOther = service.call("POST", "/v1/mounts", forOther);
    EXPECT_EQ(403, dryForOther.status) << describe(dryForOther);
    EXPECT_EQ("actor", dryForOther.body["field"]);
    nfs["dry_run"] = true;
    EXPECT_EQ(403, service.call("POST", "/v1/mounts", nfs).status);
    for (const char *route : {"/v1/mounts/umount", "/v1/mounts/remount"})
        EXPECT_EQ(404, service.call("POST", route, Json{{"mount_point", share_.path + "/theirs"}, {"dry_run", true}})
                           .status)
            << route << ", a dry run";
    EXPECT_EQ(403, service.call("PUT", "/v1/privileges", Json{{"iso_admin_only", false}}).status);

    EXPECT_EQ(1u, root_.invocations("/bin/mount").size()) << "only the caller's own mount ran";
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
    // Both entries are still there and in the order they were added, so none of the refused calls
    // removed or moved one.
    EXPECT_EQ((std::vector<std::string>{share_.path + "/theirs", share_.path + "/own"}), storedMountPoints());
}

TEST_F(ZelkmountdTest, TheLibrarysRefusalsComeBackWithTheirCodeAndField)
{
    Service service;
    struct Case {
        const char *what;
        Json body;
        int status;
        const char *field;
    };
    Json notEmpty = isoMount("full");
    // One file is enough to make the folder unfit as a mount point; the request itself is
    // otherwise valid, which pins the refusal to mount_point.
    root_.writeOutside(share_.path + "/full/file", "x");
    const Case cases[] = {
        {"a mount point outside every share",
         {{"type", "iso"}, {"source", image_}, {"mount_point", "/nonexistent/zm/x"}}, 409, "mount_point"},
        {"the share itself", {{"type", "iso"}, {"source", image_}, {"mount_point", share_.path}}, 409, "mount_point"},
        {"a mount point that is not empty", notEmpty, 409, "mount_point"},
        {"an NFS source on this appliance",
         {{"type", "nfs"}, {"source", "127.0.0.1:/export"}, {"mount_point", mountPoint("nfs")}}, 409, "source"},
        {"an NFS version of none", {{"type", "nfs"}, {"source", "192.0.2.1:/x"}, {"mount_point", mountPoint("nfs")},
                                    {"nfs_version", "5"}}, 409, "nfs_version"},
    };
    // The field and a reason are demanded along with the status, so a refusal with the right
    // number but no explanation fails. The checks on "ERR_NONE" and "no error" catch an answer put
    // together when no error code had been set.
    for (const Case &c : cases) {
        Answer refused = service.call("POST", "/v1/mounts", c.body);
        EXPECT_EQ(c.status, refused.status) << c.what << ": " << describe(refused);
        EXPECT_EQ(c.field, refused.body.value("field", "")) << c.what;
        EXPECT_FALSE(refused.body.value("reason", "").empty()) << c.what;
        EXPECT_NE("ERR_NONE", refused.body.value("error", "")) << c.what;
        EXPECT_EQ(std::string::npos, refused.body.value("reason", "").find("no error"))
            << c.what << ": a refusal the library left no code for says why all the same: " << describe(refused);
    }
    Answer configured = service.call("POST", "/v1/mounts", isoMount("twice"));
    ASSERT_EQ(201, configured.status) << describe(configured);
    // The first add succeeded, so the same request now meets its own entry. The refusal must leave
    // that entry alone, hence exactly one stored mount afterwards.
    Answer again = service.call("POST", "/v1/mounts", isoMount("twice"));
    EXPECT_EQ(409, again.status) << describe(again);
    EXPECT_EQ("ALREADY_CONFIGURED", again.body["error"]);
    EXPECT_EQ(1u, storedMountPoints().size());
}

TEST_F(ZelkmountdTest, MalformedRequestsAreRefusedNamingWhatIsWrong)
{
    Service service;
    struct Case {
        const char *what;
        std::string method, path, body;
        int status;
        const char *error;
        const char *field;
    };
    Json unknown = isoMount("a");
    unknown["colour"] = "red";
    Json otherKind = isoMount("b");
    otherKind["account"] = "joe";
    Json wrongType = isoMount("c");
    wrongType["auto_mount"] = "yes";
    // The raw string keeps the backslash sequence as plain characters, so the request holds an
    // escaped NUL. The zero byte appears only once the service has parsed the JSON, which is where
    // it must be caught.
    const std::string withNul = R"({"type":"iso","source":"/x\u0000y","mount_point":"/tmp/q"})";
    // The last of two keys would win: a dry run that ends as a real mount.
    std::string dryRunTwice = isoMount("d").dump();
    // A Json object holds a key once, so the second one has to be put into the text. size() - 1 is
    // the place of the closing brace, and what is inserted turns {...} into
    // {...,"dry_run":true,"dry_run":false}.
    dryRunTwice.insert(dryRunTwice.size() - 1, R"(,"dry_run":true,"dry_run":false)");
    // Each row pairs the request with the code and field it must be refused with. A repeated key
    // deeper down is reported by the outermost field: {"x":{"a":1,"a":2}} names "x". The retry
    // limit is probed one second past a day, 86400 + 1. An empty field in a row means the answer
    // names none.
    const Case cases[] = {
        {"malformed JSON", "POST", "/v1/mounts", "{\"type\": ", 400, "BAD_JSON", "type"},
        {"a number beyond a double", "POST", "/v1/mounts", R"({"type":"iso","x":1e400})", 400, "BAD_JSON", "x"},
        {"retries beyond a double", "POST", "/v1/mount-all", R"({"auto_only":true,"retry_until":1e999})", 400,
         "BAD_JSON", "retry_until"},
        {"a field given twice", "POST", "/v1/mounts", dryRunTwice, 400, "BAD_JSON", "dry_run"},
        {"a field given twice deeper down", "POST", "/v1/umount-all", R"({"x":{"a":1,"a":2}})", 400, "BAD_JSON",
         "x"},
        {"not an object", "POST", "/v1/mounts", "[1, 2]", 400, "BAD_JSON", ""},
        {"an unknown field", "POST", "/v1/mounts", unknown.dump(), 400, "UNKNOWN_FIELD", "colour"},
        {"a field of another kind", "POST", "/v1/mounts", otherKind.dump(), 400, "UNKNOWN_FIELD", "account"},
        {"a field of the wrong type", "POST", "/v1/mounts", wrongType.dump(), 400, "BAD_FIELD", "auto_mount"},
        {"a text holding NUL", "POST", "/v1/mounts", withNul, 400, "BAD_FIELD", "source"},
        {"a missing field", "POST", "/v1/mounts", R"({"type":"iso"})", 400, "MISSING_FIELD", "source"},
        {"an unknown kind", "POST", "/v1/mounts", R"({"type":"ftp"})", 400, "BAD_FIELD", "type"},
        {"an unknown query field", "GET", "/v1/mounts?all=1", "", 400, "UNKNOWN_FIELD", "all"},
        {"an unknown route", "GET", "/v1/nothing", "", 404, "NOT_FOUND", ""},
        {"a route's other method", "GET", "/v1/mount-all", "", 404, "NOT_FOUND", ""},
        {"a body too large", "POST", "/v1/mounts", std::string(100 * 1024, ' '), 413, "TOO_LARGE", ""},
        {"a dry run that is not a flag", "POST", "/v1/umount-all", R"({"dry_run":"yes"})", 400, "BAD_FIELD",
         "dry_run"},
        {"retries without the automatic pass", "POST", "/v1/mount-all", R"({"retry_until":5})", 400, "BAD_FIELD",
         "retry_until"},
        {"retries for less than nothing", "POST", "/v1/mount-all", R"({"auto_only":true,"retry_until":-1})", 400,
         "BAD_FIELD", "retry_until"},
        {"retries for longer than a day", "POST", "/v1/mount-all", R"({"auto_only":true,"retry_until":86401})",
         400, "BAD_FIELD", "retry_until"},
    };
    for (const Case &c : cases) {
        Answer refused = service.callText(c.method, c.path, c.body);
        EXPECT_EQ(c.status, refused.status) << c.what << ": " << describe(refused);
        EXPECT_EQ(c.error, refused.body.value("error", "")) << c.what;
        EXPECT_EQ(c.field, refused.body.value("field", "")) << c.what;
        EXPECT_EQ(std::string::npos, refused.body.value("reason", "").find("json.exception"))
            << c.what << ": the parser's own words stay inside: " << describe(refused);
    }
    // Checked once after the whole table: a single request that slipped through to a mount or to
    // the file would show here.
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
    EXPECT_TRUE(storedMountPoints().empty());
}

TEST_F(ZelkmountdTest, EndlessHeadersEndTheConnectionNotTheService)
{
    Service service;
    // Works on a bare connection, because an HTTP client would end its head properly and this one
    // must not end.
    int fd = connectTo(service.socket());
    ASSERT_GE(fd, 0);
    std::string flood = "GET /v1/mounts HTTP/1.1\r\n";
    // Adds 4000 lines of 74 to 77 bytes, about 300 kB, and no blank line. The head therefore stays
    // unfinished, and the service has to give up by size, as waiting for the end would not help.
    for (int i = 0; i < 4000; ++i)
        flood += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
    // The service may stop reading and close while this is still being sent.
    (void)!send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(10))) << "the connection outlived its byte budget";
    close(fd);
    EXPECT_EQ(200, service.call("GET", "/v1/mounts").status);
}

/* The whole of what the service sends on fd before it closes, within 10 s. */
std::string rawAnswer(int fd)
{
    // Keeps what it reads, unlike closedWithin, and returns what it has when the 10 s are over. A
    // caller that looks for a second answer needs the bytes up to the close, not just the first
    // piece.
    std::string raw;
    char buffer[4096];
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
}

TEST_F(ZelkmountdTest, AHeadThatReadsTwoWaysIsRefusedAndEndsTheConnection)
{
    Service service;
    // With two lengths, the first would have read "GET ..." below as the body, or the second as a request.
    const std::string smuggled = "POST /v1/umount-all HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 0\r\nContent-Length: 40\r\n\r\n"
                                 "GET /v1/mounts HTTP/1.1\r\nHost: x\r\n\r\n";
    // The escape decodes to a NUL inside the path. It has to miss the /v1/mounts route and get
    // 404; a comparison that stopped at the NUL would have served the list.
    const std::string controlled = "GET /v1/mounts%00 HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char *what;
        std::string request;
        const char *statusLine;
    };
    const Case cases[] = {
        {"two Content-Lengths", smuggled, "HTTP/1.1 400 "},
        {"a NUL in the path", controlled, "HTTP/1.1 404 "},
    };
    for (const Case &c : cases) {
        int fd = connectTo(service.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(c.request.size()), send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL));
        const std::string raw = rawAnswer(fd);
        close(fd);
        EXPECT_EQ(0u, raw.find(c.statusLine)) << c.what << ": " << raw;
        // The search starts at position 1, past the first status line. A second "HTTP/1.1 " would
        // mean that the bytes after the refused head were read as another request.
        EXPECT_EQ(std::string::npos, raw.find("HTTP/1.1 ", 1)) << c.what << ": one answer, then the end: " << raw;
    }
    EXPECT_TRUE(root_.invocations("/bin/umount").empty());
}

TEST_F(ZelkmountdTest, ASilentClientStallsNobodyAndIsLetGo)
{
    Service service;
    // Two ways of keeping a connection busy: one client sends nothing, the other stops inside its
    // head with the blank line still owed.
    int silent = connectTo(service.socket());
    int halfway = connectTo(service.socket());
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    const std::string start = "POST /v1/mounts HTTP/1.1\r\nContent-Length: 10\r\n";
    ASSERT_EQ(static_cast<ssize_t>(start.size()), send(halfway, start.data(), start.size(), MSG_NOSIGNAL));

    // Taken just before the call, so the 2 s cover connecting as well as the answer, while both
    // idle connections are still open.
    const Clock::time_point before = Clock::now();
    Answer listed = service.call("GET", "/v1/mounts");
    EXPECT_EQ(200, listed.status);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "a silent client held up another caller";

    // The checks run one after the other, so the half-sent request may have had up to 10 s more
    // than the silent one by the time its own limit starts.
    EXPECT_TRUE(closedWithin(silent, std::chrono::seconds(10))) << "a silent connection was kept open";
    EXPECT_TRUE(closedWithin(halfway, std::chrono::seconds(10))) << "a half-sent request was waited for for good";
    close(silent);
    close(halfway);
}

TEST_F(ZelkmountdTest, EightConcurrentClientsAllLand)
{
    Service service;
    // The requests are built before the threads start, because isoMount creates folders through
    // the shared fixture.
    std::vector<Json> mounts;
    for (int i = 0; i < 8; ++i)
        mounts.push_back(isoMount("client-" + std::to_string(i)));
    // Sized in advance, so a thread writes its own element and the vector does not move underneath
    // the others. In the lambda i is captured by value, as the loop goes on counting while the
    // threads run.
    std::vector<int> statuses(mounts.size(), -1);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < mounts.size(); ++i)
        clients.emplace_back([&, i] { statuses[i] = service.call("POST", "/v1/mounts", mounts[i]).status; });
    for (std::thread &client : clients)
        client.join();
    for (size_t i = 0; i < mounts.size(); ++i)
        EXPECT_EQ(201, statuses[i]) << i;
    // Adding a mount reads the file, changes it and writes it back. If two changes overlapped, the
    // later write would drop the earlier entry, and fewer than 8 would be stored although all
    // answers were 201.
    EXPECT_EQ(8u, storedMountPoints().size());
    EXPECT_EQ(8u, service.call("GET", "/v1/mounts").body.size());
}

TEST_F(ZelkmountdTest, AChangeWaitsForTheLockTheCommandTakes)
{
    // Shortens the time a change waits for the lock, so the busy answer comes well within the
    // client's own limit.
    Service service({"--lock-wait", "0.5"});
    ConfLock held;
    // The test process takes the lock itself and plays the part of a command at work. The
    // assertion matters: without the lock the next request would simply succeed.
    ASSERT_EQ(ConfLock::LOCK_HELD, held.acquire(0, nullptr));
    Answer busy = service.call("POST", "/v1/mounts", isoMount("busy"));
    EXPECT_EQ(503, busy.status) << describe(busy);
    EXPECT_EQ("BUSY", busy.body["error"]);
    EXPECT_EQ(200, service.call("GET", "/v1/mounts").status) << "readers take no lock";
    // The same request goes through once the lock is free, so the 503 left nothing half done
    // behind it.
    held.release();
    EXPECT_EQ(201, service.call("POST", "/v1/mounts", isoMount("busy")).status);
}

/* A configuration that cannot be read is answered with the reader's reason,
 * in the words the command uses. */
TEST_F(ZelkmountdTest, AnUnreadableConfigurationIsAnsweredWithItsReason)
{
    Service service;
    root_.writeFile("/usr/zelk/etc/mount.conf", "[general]\niso admin only = yes\nthis line is neither\n");
    Answer refused = service.call("POST", "/v1/mounts", isoMount("iso"));
    EXPECT_EQ(500, refused.status) << describe(refused);
    EXPECT_EQ("cannot read " + Conf::defaultPath() +
                  ": line 3: neither a section header, a \"key = value\" line nor a comment (MOXI_ERR_BAD_FORMAT)",
              refused.body["reason"])
        << describe(refused);
}

TEST_F(ZelkmountdTest, ForgetTakesOnlyAMountThatIsNotMounted)
{
    Service service;
    const std::string mp = mountPoint("iso");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("iso")).status);
    Answer mounted = service.call("POST", "/v1/mounts/forget", Json{{"mount_point", mp}});
    EXPECT_EQ(409, mounted.status) << describe(mounted);
    EXPECT_EQ("MOUNTED", mounted.body["error"]);
    EXPECT_EQ("mount_point", mounted.body["field"]);
    EXPECT_EQ(1u, storedMountPoints().size());

    // Empties the fake mount table but not the configuration. The mount is now configured and not
    // mounted, the state in which forgetting is allowed.
    root_.clearMounts();
    // The path is sent with a slash at its end and answered without it, so the service must
    // compare cleaned paths and not the raw text.
    Answer forgotten = service.call("POST", "/v1/mounts/forget", Json{{"mount_point", mp + "/"}});
    ASSERT_EQ(200, forgotten.status) << describe(forgotten);
    EXPECT_EQ(mp, forgotten.body["mount_point"]);
    EXPECT_EQ(true, forgotten.body["forgotten"]);
    EXPECT_TRUE(storedMountPoints().empty());
    EXPECT_TRUE(root_.invocations("/bin/umount").empty()) << "forgetting runs no program";

    Answer none = service.call("POST", "/v1/mounts/forget", Json{{"mount_point", mp}});
    EXPECT_EQ(404, none.status) << describe(none);
    EXPECT_EQ("NO_SUCH_MOUNT", none.body["error"]);
    // The mount is already gone, so a lookup would give 404. Getting 400 shows that unknown fields
    // are refused before the mount is looked for.
    Answer unknownField = service.call("POST", "/v1/mounts/forget", Json{{"mount_point", mp}, {"force", true}});
    EXPECT_EQ(400, unknownField.status);
    EXPECT_EQ("force", unknownField.body["field"]);
}

TEST_F(ZelkmountdTest, HealthAnswersAsTheCheckCommandDoes)
{
    Service service;
    const std::string mp = mountPoint("iso");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("iso")).status);
    Answer healthy = service.call("GET", "/v1/health");
    ASSERT_EQ(200, healthy.status) << describe(healthy);
    ASSERT_EQ(1u, healthy.body.size());
    // Collects the key names so that they can be compared as a whole; a key too many fails just
    // like a missing one.
    std::vector<std::string> keys;
    for (auto it = healthy.body[0].begin(); it != healthy.body[0].end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ((std::vector<std::string>{"error", "health", "mount_point", "source", "type"}), keys);
    EXPECT_EQ("ok", healthy.body[0]["health"]);
    EXPECT_TRUE(healthy.body[0]["error"].is_null());
    EXPECT_EQ(mp, healthy.body[0]["mount_point"]);
    EXPECT_EQ(image_, healthy.body[0]["source"]);

    // The entry stays configured while the table is empty. The check then still answers 200, and
    // the bad news is in the "health" text, not in the HTTP status.
    root_.clearMounts();
    Answer one = service.call("GET", "/v1/health?mount_point=" + mp + "&timeout=2");
    ASSERT_EQ(200, one.status) << describe(one);
    ASSERT_EQ(1u, one.body.size());
    EXPECT_EQ("not mounted", one.body[0]["health"]);

    struct Case {
        std::string query;
        int status;
        const char *field;
    };
    // 0 and 301 lie outside the accepted timeouts, and "5s" and an empty value are no whole
    // numbers; the 2 used above is taken. A bad query value is 400, while a well-formed question
    // about an unknown mount is 404.
    const Case cases[] = {
        {"?mount_point=" + share_.path + "/none", 404, "mount_point"},
        {"?timeout=0", 400, "timeout"},
        {"?timeout=301", 400, "timeout"},
        {"?timeout=5s", 400, "timeout"},
        {"?timeout=", 400, "timeout"},
        {"?deep=1", 400, "deep"},
    };
    for (const Case &c : cases) {
        Answer refused = service.call("GET", "/v1/health" + c.query);
        EXPECT_EQ(c.status, refused.status) << c.query << ": " << describe(refused);
        EXPECT_EQ(c.field, refused.body.value("field", "")) << c.query;
    }
}

TEST_F(ZelkmountdTest, UnmountKeepsTheMountAndSpaceIsAskedOnlyOfAMountedOne)
{
    Service service;
    const std::string mp = mountPoint("iso");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("iso")).status);
    Answer space = service.call("GET", "/v1/space?mount_point=" + mp + "&timeout=2");
    ASSERT_EQ(200, space.status) << describe(space);
    EXPECT_EQ(true, space.body["answered"]);
    const unsigned long long total = space.body["total_bytes"];
    const unsigned long long used = space.body["used_bytes"];
    const unsigned long long free = space.body["free_bytes"];
    EXPECT_GT(total, 0u);
    // Not an equality: a file system can hold blocks back that are neither used nor free to an
    // ordinary user, so the sum may fall short of the total.
    EXPECT_LE(used + free, total) << describe(space);

    Answer unmounted = service.call("POST", "/v1/mounts/unmount", Json{{"mount_point", mp}});
    ASSERT_EQ(200, unmounted.status) << describe(unmounted);
    EXPECT_EQ(true, unmounted.body["unmounted"]);
    EXPECT_EQ(false, unmounted.body["forgotten"]);
    EXPECT_EQ("disconnected", unmounted.body["mount"]["status"]);
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());
    EXPECT_EQ(std::vector<std::string>{mp}, storedMountPoints()) << "the unmounted mount stays configured";

    // Not mounted now (the stub unmount leaves the fake table as it was): the
    // folder beneath is not asked for its size.
    root_.clearMounts();
    Answer none = service.call("GET", "/v1/space?mount_point=" + mp);
    ASSERT_EQ(200, none.status) << describe(none);
    // A mount that is not mounted is no error here: the status is 200, "answered" is false and the
    // sizes are null. Numbers would be those of the file system beneath the folder and would
    // mislead the reader.
    EXPECT_EQ(false, none.body["answered"]);
    EXPECT_TRUE(none.body["total_bytes"].is_null());
    EXPECT_EQ(404, service.call("GET", "/v1/space?mount_point=" + share_.path + "/none").status);
    EXPECT_EQ(400, service.call("GET", "/v1/space").status) << "the mount point is needed";
    EXPECT_EQ(404, service.call("POST", "/v1/mounts/unmount", Json{{"mount_point", share_.path + "/none"}}).status);
}

TEST_F(ZelkmountdTest, AnEditChangesOnlyOptionsAndTheAutomaticFlagByTheAddsRules)
{
    Service service;
    ASSERT_EQ(200, service.call("PUT", "/v1/privileges", Json{{"remote_admin_only", false}}).status);
    const std::string mp = mountPoint("home-other/nfs");   // a user who is not an administrator mounts at home
    // Stored for a user who is no administrator, so later edits have to be judged by that user's
    // rules even though an administrator sends them.
    Json nfs{{"type", "nfs"}, {"source", "192.0.2.1:/export"}, {"mount_point", mp}, {"actor", "other"}};
    Answer added = service.call("POST", "/v1/mounts", nfs);
    ASSERT_EQ(201, added.status) << describe(added);

    // A PATCH names the mount by its mount point and carries just the values to change. Source and
    // actor are compared afterwards to show that what was not sent stayed.
    Answer edited = service.call("PATCH", "/v1/mounts", Json{{"mount_point", mp}, {"options", "soft,timeo=30"},
                                                             {"auto_mount", true}});
    ASSERT_EQ(200, edited.status) << describe(edited);
    EXPECT_EQ("soft,timeo=30", edited.body["options"]);
    EXPECT_EQ(true, edited.body["auto_mount"]);
    EXPECT_EQ("192.0.2.1:/export", edited.body["source"]);
    EXPECT_EQ("other", edited.body["actor"]);
    // The add may have gone through either program, so the runs are summed. The total of 1 belongs
    // to the add, and the edit added none.
    EXPECT_EQ(1u, root_.invocations("/usr/sbin/mount.nfs").size() + root_.invocations("/bin/mount").size())
        << "an edit runs no program";

    struct Case {
        const char *what;
        Json body;
        int status;
        const char *field;
        // An empty string asks nothing of the reason, since find("") succeeds at position 0.
        const char *inReason;
    };
    // The last rows tell apart three kinds of refusal: 409 for an option the rules forbid, 400 for
    // a request that is no edit, and 404 for a mount that is not there.
    const Case cases[] = {
        {"an option the actor, no administrator, may not pass", {{"mount_point", mp}, {"options", "soft,bind"}},
         409, "options", "bind"},
        {"an option nobody may pass", {{"mount_point", mp}, {"options", "suid"}}, 409, "options", "suid"},
        {"the source is not for an edit", {{"mount_point", mp}, {"source", "192.0.2.2:/x"}}, 400, "source", ""},
        {"nothing to change", {{"mount_point", mp}}, 400, "", "nothing"},
        {"no such mount", {{"mount_point", share_.path + "/none"}, {"auto_mount", false}}, 404, "mount_point", ""},
    };
    for (const Case &c : cases) {
        Answer refused = service.call("PATCH", "/v1/mounts", c.body);
        EXPECT_EQ(c.status, refused.status) << c.what << ": " << describe(refused);
        EXPECT_EQ(c.field, refused.body.value("field", "")) << c.what;
        EXPECT_NE(std::string::npos, refused.body.value("reason", "").find(c.inReason)) << c.what;
    }
    // An administrator's own mount keeps the administrators' rules.
    const std::string own = mountPoint("nfs-own");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", Json{{"type", "nfs"}, {"source", "192.0.2.1:/export"},
                                                           {"mount_point", own}}).status);
    // The same options were refused for the other user's mount a moment ago. The sender is the
    // same both times, so what decides is the actor stored with the mount.
    Answer admins = service.call("PATCH", "/v1/mounts", Json{{"mount_point", own}, {"options", "soft,bind"}});
    EXPECT_EQ(200, admins.status) << describe(admins);
    // Sends no options, so the earlier "soft,timeo=30" must survive both this edit and the refused
    // ones before it.
    ASSERT_EQ(200, service.call("PATCH", "/v1/mounts", Json{{"mount_point", mp}, {"auto_mount", true}}).status);
    EXPECT_EQ((std::vector<std::string>{mp, own}), storedMountPoints()) << "an edit keeps the mount in its place";
    Answer listed = service.call("GET", "/v1/mounts?mount_point=" + mp);
    ASSERT_EQ(1u, listed.body.size()) << describe(listed);
    EXPECT_EQ("soft,timeo=30", listed.body[0]["options"]) << "a refused edit leaves the mount as it was";
    EXPECT_EQ(true, listed.body[0]["auto_mount"]);
}

TEST_F(ZelkmountdTest, TheListingSaysWhyTheLastMountOfAMountFailed)
{
    // The stub is replaced before the first add, so the mount program exits with 32 and writes its
    // complaint to standard error.
    StubOptions failing;
    failing.statuses = {32};
    failing.shell = "echo 'mount: wrong fs type, bad superblock' >&2";
    root_.stubProgram("/bin/mount", failing);
    Service service;
    const std::string mp = mountPoint("iso");
    Answer added = service.call("POST", "/v1/mounts", isoMount("iso"));
    // An add whose mount program fails is still 201: the entry is stored, and "mounted" tells the
    // failure. That leaves something configured for the listing to explain.
    ASSERT_EQ(201, added.status) << describe(added);
    ASSERT_EQ(false, added.body["mounted"]);
    Answer plain = service.call("GET", "/v1/mounts");
    ASSERT_EQ(1u, plain.body.size()) << describe(plain);
    // The extra key comes only when asked for with last_failure=yes, so readers of the plain
    // listing keep the shape they know.
    EXPECT_FALSE(plain.body[0].contains("last_failure")) << "the listing unasked is the command's";
    Answer listed = service.call("GET", "/v1/mounts?last_failure=yes");
    ASSERT_EQ(1u, listed.body.size()) << describe(listed);
    EXPECT_EQ(added.body["reason"], listed.body[0]["last_failure"]);
    EXPECT_NE(std::string::npos, listed.body[0]["last_failure"].get<std::string>().find("32")) << describe(listed);

    // A pass that fails it again says why in its own words, and the listing with it.
    root_.stubProgram("/bin/mount", StubOptions{{1}, "", "echo 'mount: no medium found' >&2"});
    // A different exit status and message make the second reason differ from the first. The
    // listing must follow it, which would fail if the first reason were kept.
    Answer pass = service.call("POST", "/v1/mount-all", Json::object());
    ASSERT_EQ(200, pass.status) << describe(pass);
    ASSERT_EQ(1u, pass.body["outcomes"].size()) << describe(pass);
    ASSERT_EQ("failed", pass.body["outcomes"][0]["outcome"]) << describe(pass);
    listed = service.call("GET", "/v1/mounts?last_failure=yes");
    EXPECT_EQ(pass.body["outcomes"][0]["why"], listed.body[0]["last_failure"]);
    EXPECT_NE(added.body["reason"], listed.body[0]["last_failure"]) << "the last failure, not the first";

    // Puts the default stub back so that the remount succeeds. The key is then still present but
    // null, which is not the same as the key being left out.
    root_.stubProgram("/bin/mount");
    ASSERT_EQ(200, service.call("POST", "/v1/mounts/remount", Json{{"mount_point", mp}}).status);
    listed = service.call("GET", "/v1/mounts?last_failure=yes");
    EXPECT_TRUE(listed.body[0]["last_failure"].is_null()) << "a mount that worked since: " << describe(listed);
}

TEST_F(ZelkmountdTest, PrivilegesRemountAndTheBatchPasses)
{
    Service service;
    const std::string mp = mountPoint("iso");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("iso")).status);
    Answer remounted = service.call("POST", "/v1/mounts/remount", Json{{"mount_point", mp + "/"}});
    EXPECT_EQ(200, remounted.status) << describe(remounted);
    EXPECT_EQ("connected", remounted.body["status"]);

    // An empty body is accepted on this route, as nothing in it is required; PUT on the
    // privileges, below, refuses an object that sets nothing.
    Answer volume = service.callText("POST", "/v1/volumes/tmp/umount", "");
    ASSERT_EQ(200, volume.status) << describe(volume);
    ASSERT_EQ(1u, volume.body["outcomes"].size());
    EXPECT_EQ("unmounted", volume.body["outcomes"][0]["outcome"]);

    Answer all = service.call("POST", "/v1/mount-all", Json{{"type", "iso"}});
    ASSERT_EQ(200, all.status) << describe(all);
    EXPECT_EQ(true, all.body["all_mounted"]);
    EXPECT_EQ("mounted", all.body["outcomes"][0]["outcome"]);

    Answer set = service.call("PUT", "/v1/privileges", Json{{"remote_admin_only", false}});
    ASSERT_EQ(200, set.status) << describe(set);
    EXPECT_EQ(false, set.body["remote_admin_only"]);
    // An administrator may ask about another user. The answer reflects the setting changed just
    // before, so the privileges are worked out from the current file.
    Answer shown = service.call("GET", "/v1/privileges?user=other");
    EXPECT_EQ(true, shown.body["may_mount_remote"]);
    EXPECT_EQ(400, service.callText("PUT", "/v1/privileges", "{}").status);
}

TEST_F(ZelkmountdTest, DryRunsAnswerTheLibrarysPlansAndChangeNothing)
{
    Service service;
    ASSERT_EQ(200, service.call("PUT", "/v1/privileges", Json{{"remote_admin_only", false}}).status);
    const std::string mp = mountPoint("disc");
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("disc")).status);
    // The real add above ran these programs. Their records are dropped so that the loop at the end
    // sees runs caused by dry runs alone.
    root_.clearInvocations("/bin/mount");
    root_.clearInvocations("/sbin/losetup");
    const std::string stored = root_.readFile(kConfFile);
    // Makes sure that the saved text really holds the mount, so that the comparison at the end
    // does not match two files without one.
    ASSERT_NE(std::string::npos, stored.find("/disc]")) << stored;

    Json dryIso = isoMount("new");
    dryIso["dry_run"] = true;
    Answer planned = service.call("POST", "/v1/mounts", dryIso);
    ASSERT_EQ(200, planned.status) << describe(planned);
    EXPECT_EQ(true, planned.body["dry_run"]);
    EXPECT_EQ(share_.path + "/new", planned.body["mount_point"]);
    ASSERT_FALSE(planned.body["plan"]["runs"].empty()) << describe(planned);
    // The mount point is the last argument of the planned command, which ties the plan to this
    // request and not just to some mount.
    EXPECT_EQ(share_.path + "/new", planned.body["plan"]["runs"][0]["argv"].back());

    // A CIFS dry run needs no password; one given goes nowhere, not even into the answer.
    const std::string password = "dry-secret-7";
    Json dryCifs{{"type", "cifs"},    {"source", "//192.0.2.20/docs"}, {"mount_point", mountPoint("cifs")},
                 {"account", "bob"},  {"dry_run", true}};
    Answer cifs = service.call("POST", "/v1/mounts", dryCifs);
    ASSERT_EQ(200, cifs.status) << describe(cifs);
    // The plan lists the environment by name, so it can show that a password would be passed
    // without showing one.
    EXPECT_EQ(Json::array({"PASSWD"}), cifs.body["plan"]["runs"][0]["environment"]);
    dryCifs["password"] = password;
    Answer withPassword = service.call("POST", "/v1/mounts", dryCifs);
    EXPECT_EQ(200, withPassword.status) << describe(withPassword);
    // Searches the whole serialised answer, so the password is found wherever it might turn up.
    EXPECT_EQ(std::string::npos, withPassword.body.dump().find(password));

    // The same refusal as the request itself.
    Json again = isoMount("disc");
    // The mount "disc" is configured already, so the real request is refused and changes nothing.
    // That makes it safe to send first and then hold the dry run to the same status and the same
    // body.
    Answer real = service.call("POST", "/v1/mounts", again);
    again["dry_run"] = true;
    Answer dry = service.call("POST", "/v1/mounts", again);
    EXPECT_EQ(real.status, dry.status) << describe(dry);
    EXPECT_EQ(real.body, dry.body);

    Answer umount = service.call("POST", "/v1/mounts/umount", Json{{"mount_point", mp}, {"dry_run", true}});
    ASSERT_EQ(200, umount.status) << describe(umount);
    EXPECT_EQ(mp, umount.body["umount"]["mount_point"]);
    EXPECT_FALSE(umount.body["umount"]["plan"]["runs"].empty()) << describe(umount);
    // A remount is an unmount followed by a mount, so its dry run has a plan under each of the two
    // names.
    Answer remount = service.call("POST", "/v1/mounts/remount", Json{{"mount_point", mp}, {"dry_run", true}});
    ASSERT_EQ(200, remount.status) << describe(remount);
    EXPECT_TRUE(remount.body["umount"].contains("plan"));
    EXPECT_TRUE(remount.body["mount"].contains("plan"));
    Answer all = service.call("POST", "/v1/mount-all", Json{{"dry_run", true}});
    ASSERT_EQ(200, all.status) << describe(all);
    ASSERT_EQ(1u, all.body["steps"].size());
    // A mount that is already mounted still gets a step, with the reason it is passed over, so the
    // reader can tell it was considered.
    EXPECT_EQ("mounted", all.body["steps"][0]["skip"]);
    Answer none = service.call("POST", "/v1/umount-all", Json{{"dry_run", true}, {"type", "nfs"}});
    // A filter that matches no mount gives an empty array, not a missing key or an error.
    EXPECT_EQ(Json::array(), none.body["steps"]) << describe(none);
    Answer volume = service.call("POST", "/v1/volumes/tmp/umount", Json{{"dry_run", true}});
    ASSERT_EQ(200, volume.status) << describe(volume);
    EXPECT_EQ(1u, volume.body["steps"].size());

    for (const char *program : {"/bin/mount", "/bin/umount", "/sbin/losetup", "/usr/sbin/mount.cifs"})
        EXPECT_TRUE(root_.invocations(program).empty()) << program << " ran in a dry run";
    // Compares the file's full text, so even a rewrite that kept its meaning but changed its
    // layout would fail.
    EXPECT_EQ(stored, root_.readFile(kConfFile)) << "a dry run changed the configuration";
}

TEST_F(ZelkmountdTest, UmountAllUnmountsEveryMountAndKeepsThemConfigured)
{
    Service service;
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("disc")).status);
    Answer all = service.call("POST", "/v1/umount-all", Json{{"type", "iso"}});
    ASSERT_EQ(200, all.status) << describe(all);
    ASSERT_EQ(1u, all.body["outcomes"].size());
    EXPECT_EQ("unmounted", all.body["outcomes"][0]["outcome"]);
    EXPECT_EQ("disconnected", all.body["outcomes"][0]["status"]);
    EXPECT_EQ(1u, root_.invocations("/bin/umount").size());
    // Like the unmount route and unlike umount for a single mount, the batch leaves the entry in
    // the file, ready for the next mount-all.
    EXPECT_EQ(std::vector<std::string>{share_.path + "/disc"}, storedMountPoints());
}

TEST_F(ZelkmountdTest, APassWithRetriesHoldsUpNoOtherCaller)
{
    Service service;
    root_.stubProgram("/bin/mount", StubOptions{{32}});
    Json automatic = isoMount("flaky");
    // The pass below takes automatic mounts only; without the flag it would find nothing to try
    // and end at once.
    automatic["auto_mount"] = true;
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", automatic).status);

    // Set after the answer has been stored, so a false value read after the two other calls proves
    // that the pass was still running then. The answer itself is read only after join, which is
    // why it needs no lock.
    std::atomic<bool> passEnded{false};
    Answer pass;
    std::thread passThread([&] {
        pass = service.call("POST", "/v1/mount-all", Json{{"auto_only", true}, {"retry_until", 3}});
        passEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // into the first pause
    Answer listed = service.call("GET", "/v1/mounts");
    Answer changed = service.call("PUT", "/v1/privileges", Json{{"iso_admin_only", false}});
    // Read before join, because afterwards the flag would be true in any case.
    const bool answeredDuringThePass = !passEnded;
    passThread.join();
    EXPECT_EQ(200, listed.status) << describe(listed);
    EXPECT_EQ(200, changed.status) << describe(changed);
    EXPECT_TRUE(answeredDuringThePass) << "a reader or a change waited for the whole pass";

    ASSERT_EQ(200, pass.status) << describe(pass);
    EXPECT_EQ(false, pass.body["all_mounted"]);
    EXPECT_EQ(Json::array({share_.path + "/flaky"}), pass.body["still_failing"]);
    // At least two outcomes for a single mount mean it was tried again, and the last must still be
    // a failure. How many fit into 3 s depends on the pauses, so no exact number is asked.
    ASSERT_GE(pass.body["outcomes"].size(), 2u) << "it was tried again: " << describe(pass);
    EXPECT_EQ("failed", pass.body["outcomes"].back()["outcome"]);
}

/* ---- callers who hold connections ---- */

/* What a process of another user tells of the connections it opened. */
struct HeldReport {
    int opened = -1;   /* -1: no report came */
    int refused = 0;   /* answered 503 before they asked anything */
    // A plain array and not a string, because the struct is sent through a pipe as raw bytes from
    // one process to another. At about 520 bytes it is below the size a pipe writes in one piece,
    // so the reader gets it whole.
    char refusal[512] = {};
};

/* Everything the peer sends on fd within wait, until it closes. */
std::string readAll(int fd, std::chrono::milliseconds wait)
{
    // Takes its limit from the caller and returns what came by then, so an empty or cut answer is
    // left to the caller's checks. A connection the service keeps open costs the full wait.
    std::string got;
    const Clock::time_point until = Clock::now() + wait;
    char buffer[4096];
    while (Clock::now() < until) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

std::string bodyOf(const std::string &answer)
{
    // The first blank line ends the head: "HTTP/1.1 400 x\r\n\r\n{}" gives "{}". An answer without
    // one gives an empty string, which then fails the JSON checks.
    const size_t blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? "" : answer.substr(blank + 4);
}

/* The child's part: opens count connections, tells what came of them, then
 * holds them (trickling a request head a byte every 200 ms on each, when
 * asked) until the parent closes control, at most 60 s. */
[[noreturn]] void holdConnections(const std::string &socket, int count, bool trickle, int control, int report)
{
    // The first connection that fails ends the loop, so the report may tell fewer than asked. A
    // connection refused with 503 counts as opened too, since connecting worked and the refusal
    // came afterwards.
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the service's refusals arrive
    HeldReport told;
    told.opened = static_cast<int>(held.size());
    for (int fd : held) {
        char buffer[2048];
        // MSG_DONTWAIT returns at once with -1 where the service has sent nothing. Such a
        // connection yields an empty answer and counts as held, not as refused.
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        const std::string answer(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        if (answer.rfind("HTTP/1.1 503", 0) != 0)
            continue;
        // The counter goes up for every refusal, but only the first body is kept, as the old value
        // 0 lets just that one through. snprintf cuts a longer body to 511 characters and ends it
        // with a zero.
        if (told.refused++ == 0)
            snprintf(told.refusal, sizeof(told.refusal), "%s", bodyOf(answer).c_str());
    }
    (void)!write(report, &told, sizeof(told));
    // Lacks the blank line on purpose. Once its bytes are sent, 'a' follows for as long as the
    // loop runs, so the header value grows and the request does not end.
    const std::string head = "GET /v1/mounts HTTP/1.1\r\nX-Slow: ";
    // A last resort in case the parent goes away in a manner that leaves the pipe open; the child
    // does not outlive its 60 s.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    for (size_t sent = 0; Clock::now() < until; ++sent) {
        struct pollfd parent = {control, POLLIN, 0};
        // The wait sets the pace of one byte per 200 ms and watches the parent as well. Closing
        // the other end of the pipe wakes poll with a hangup, so any result other than 0 ends the
        // loop.
        if (poll(&parent, 1, 200) != 0)
            break;
        const char next = sent < head.size() ? head[sent] : 'a';
        for (int fd : held) {
            // The service may close such a connection at any time: MSG_NOSIGNAL keeps that from
            // killing the child, and MSG_DONTWAIT keeps one full socket from holding up the
            // others.
            if (trickle)
                (void)!send(fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    _exit(0);
}

/* Connections a process of user uid opens to the socket and holds, idle or
 * trickling, until the object ends. */
class HeldConnections {
public:
    HeldConnections(const std::string &socket, uid_t uid, int count, bool trickle)
    {
        // Two pipes run in opposite directions. The parent keeps the writing end of control and
        // says "stop" by closing it; the child writes its one report into the other.
        int control[2];
        int report[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own ends stay open: another holder's end kept here would keep that one from ending.
            for (int fd = 3; fd < 4096; ++fd) {
                if (fd != control[0] && fd != report[1])
                    close(fd);
            }
            if (setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            holdConnections(socket, count, trickle, control[0], report[1]);
        }
        // The parent gives up the child's ends. With report[1] closed here, a child that dies
        // early leaves the pipe without a writer, and report() sees the end at once instead of
        // waiting 10 s.
        close(control[0]);
        close(report[1]);
        control_ = control[1];
        report_ = report[0];
    }
    ~HeldConnections() { release(); }
    HeldConnections(const HeldConnections &) = delete;
    HeldConnections &operator=(const HeldConnections &) = delete;

    /* What came of the connections (within 10 s). */
    HeldReport report() const
    {
        // Can be asked once, as the child writes a single report. A child that ended before
        // writing makes poll return with a hangup and read return 0, which is not the size of the
        // struct, so opened becomes -1.
        HeldReport told;
        struct pollfd entry = {report_, POLLIN, 0};
        if (poll(&entry, 1, 10000) <= 0 || read(report_, &told, sizeof(told)) != sizeof(told))
            told.opened = -1;
        return told;
    }

    /* Closes them all (the child ends). */
    void release()
    {
        // Makes a second call harmless: a test may let go early, and the destructor calls this
        // again.
        if (pid_ <= 0)
            return;
        close(control_);
        bool ended = false;
        // Gives the child 100 tries of 100 ms, 10 s in all, to leave by itself before it is
        // killed. It is waited for in both cases, so no finished process is left behind.
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int report_ = -1;
};

/* The status of one GET of path made by a process of user uid (-1: no answer within 10 s). */
int statusAs(const std::string &socket, uid_t uid, const std::string &path)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        const int fd = connectTo(socket);
        // Asks for the connection to be closed after the answer; readAll waits for the close and
        // would otherwise use up its 10 s on a connection kept alive.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: zelk\r\nConnection: close\r\n\r\n";
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            _exit(1);
        const std::string answer = readAll(fd, std::chrono::seconds(10));
        // The exit status carries the answer's: 200 as 200, the 400s and 500s less 300.
        const int status = answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
        // An exit status has only 8 bits, so 503 would come out as 247. It leaves as 203 instead
        // and is turned back by adding 300. A failure in the child leaves as 1, which the parent
        // reads as -1.
        _exit(status == 200 ? 200 : status >= 400 && status < 600 ? status - 300 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return code == 200 ? 200 : code >= 100 && code < 300 ? code + 300 : -1;
}

/* User and system seconds the process pid has run. */
double cpuSecondsOf(pid_t pid)
{
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return -1;
    char text[1024] = {};
    const size_t got = fread(text, 1, sizeof(text) - 1, stat);
    fclose(stat);
    // The process name stands in parentheses and may itself hold spaces or brackets, so the fields
    // are counted from the last ')'. Two characters further on is the state; eleven fields are
    // skipped from there, and the next two are user and system time in clock ticks.
    const char *afterName = strrchr(text, ')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (got == 0 || afterName == nullptr ||
        sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return -1;
    // Turns ticks into seconds: with 100 ticks per second, 120 user and 30 system ticks make 1.5.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(ZelkmountdTest, IdleAndTricklingConnectionsOfAnotherUserHoldNoAdministratorUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of other uids need root to make";
    Service service;
    // Far more connections than workers, and none of them ever sends a whole request.
    HeldConnections idle(service.socket(), kNobody, 60, false);
    HeldConnections trickling(service.socket(), 4242, 60, true);
    // Both groups must be fully in and unrefused first. If the caps had turned them away, the
    // requests below would prove nothing about held connections.
    for (const HeldConnections *held : {&idle, &trickling}) {
        const HeldReport told = held->report();
        EXPECT_EQ(60, told.opened);
        EXPECT_EQ(0, told.refused) << told.refusal;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));   // the tricklers are well into their heads
    // Several requests in a row, since a single one might find a free worker by luck.
    for (int i = 0; i < 5; ++i) {
        // A held worker would keep this waiting for the others' 5 s read limits, many times over.
        Answer listed = service.callText("GET", "/v1/mounts", "", 3);
        EXPECT_EQ(200, listed.status) << "request " << i << " while 120 connections are held";
    }
}

TEST_F(ZelkmountdTest, ConnectionsPastTheCapsAreAnswered503WithWhyAndAdministratorsStillGetIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of other uids need root to make";
    // Takes the machine's own name for uid 1 and writes it into the private root too, so the name
    // is the same in both places and can be listed in the group.
    const std::string daemonUser = userNameOf(1);
    ASSERT_FALSE(daemonUser.empty()) << "uid 1 has no name here";
    root_.addUser(daemonUser, 1, 1, share_.path + "/home-daemon");
    // An administrator who is not root (the group's members, as the platform reads them).
    std::string groups = root_.readFile("/etc/group");
    const std::string members = "administrators:x:101:" + self_;
    // Insists that the group line ends right after the caller's name, so the replacement that
    // follows appends to a list of exactly one member.
    ASSERT_NE(std::string::npos, groups.find(members + "\n"));
    groups.replace(groups.find(members), members.size(), members + "," + daemonUser);
    root_.writeFile("/etc/group", groups);
    // Caps small enough to fill with two users: three connections each make the six of the total.
    Service service({"--max-connections", "6", "--max-connections-per-caller", "3"});

    HeldConnections nobody(service.socket(), kNobody, 4, false);
    HeldReport told = nobody.report();
    // Four are opened and one is refused, which leaves three held. The refusal has to come in the
    // shape of any other error, with a code and a reason, although no request was sent on that
    // connection.
    EXPECT_EQ(4, told.opened);
    ASSERT_EQ(1, told.refused) << "one user past its own cap";
    Json refusal = Json::parse(told.refusal, nullptr, false);
    EXPECT_EQ("TOO_MANY_CONNECTIONS", refusal.value("error", "")) << told.refusal;
    EXPECT_NE(std::string::npos, refusal.value("reason", "").find("user id 65534 holds 3 connections"))
        << told.refusal;

    // Brings the total to 3 + 3 = 6 without a refusal, so both limits are now reached exactly and
    // the next ordinary caller meets the total and not its own cap.
    HeldConnections other(service.socket(), 4242, 3, false);
    told = other.report();
    EXPECT_EQ(0, told.refused) << "another user's cap is its own: " << told.refusal;
    // Six held in all: a third user who is no administrator finds no place.
    HeldConnections third(service.socket(), 4343, 1, false);
    told = third.report();
    ASSERT_EQ(1, told.refused);
    refusal = Json::parse(told.refusal, nullptr, false);
    EXPECT_NE(std::string::npos, refusal.value("reason", "").find("the service holds 6 connections")) << told.refusal;

    // Administrators and root take the reserved places.
    EXPECT_EQ(200, statusAs(service.socket(), 1, "/v1/mounts")) << "an administrator was crowded out";
    EXPECT_EQ(200, service.call("GET", "/v1/mounts").status) << "root was crowded out";
    // Asked after the administrators came and went: their connections used places beyond the six
    // and freed none for ordinary callers.
    EXPECT_EQ(503, statusAs(service.socket(), 4343, "/v1/mounts"));

    // A place given back is a place again.
    nobody.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the service sees them close
    // Three fit once more, both under the caller's own cap and in the total, where the other user
    // still holds three. Had the service not counted the closed ones off, they would be refused.
    HeldConnections again(service.socket(), kNobody, 3, false);
    told = again.report();
    EXPECT_EQ(3, told.opened);
    EXPECT_EQ(0, told.refused) << told.refusal;
}

TEST_F(ZelkmountdTest, RunningOutOfDescriptorsIsWaitedOutNotSpunOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "callers of other uids need root to make";
    // The service gets few descriptors: the children it is started with inherit the limit.
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    // Only the soft limit is lowered. The hard limit keeps its value, so the test can raise its
    // own limit again after the service has inherited the low one.
    struct rlimit few = before;
    few.rlim_cur = 48;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
    std::unique_ptr<Service> service;
    // A start that throws must not leave the test process with 48 descriptors for the tests after
    // it. The exception is held back until the limit is restored, and the empty pointer then fails
    // the test.
    try {
        // The cap per caller is raised far above the 100 connections to come, so that descriptors
        // run out before this cap can refuse anyone.
        service = std::make_unique<Service>(std::vector<std::string>{"--max-connections-per-caller", "1000"});
    } catch (...) {
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &before));
    ASSERT_TRUE(service);

    HeldConnections hog(service->socket(), kNobody, 100, false);
    // More than 48 can be open on the client's side because the kernel completes a connect into
    // the backlog before the service has accepted it.
    EXPECT_GT(hog.report().opened, 48) << "the descriptors did not run out";
    const double cpuBefore = cpuSecondsOf(service->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Measures processor time over 2 s. A loop that retried accept without a pause would use close
    // to 2 s of it; a service that waits stays under the half second allowed.
    const double cpuSpent = cpuSecondsOf(service->pid()) - cpuBefore;
    ASSERT_GE(cpuBefore, 0);
    EXPECT_LT(cpuSpent, 0.5) << "the service spun while it had no descriptor left";

    hog.release();
    // The freed descriptors must be noticed without outside help: a service that had stopped
    // accepting for good would pass the measurement above and fail here.
    EXPECT_EQ(200, service->call("GET", "/v1/mounts").status) << "it did not take callers again";
}

TEST_F(ZelkmountdTest, ABodyOverTheLimitIsRefusedFromItsHeadAlone)
{
    Service service;
    struct Case {
        const char *what;
        std::string head;
        const char *status;
    };
    // The second length is too large for a 64-bit number, so it must be treated as too big and not
    // wrap to something small. Two lengths are a malformed head, hence 400 instead of 413.
    const Case cases[] = {
        {"a length over the body limit", "Content-Length: 1000000\r\n", "HTTP/1.1 413"},
        {"a length past any number", "Content-Length: 123456789012345678901234567890\r\n", "HTTP/1.1 413"},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "HTTP/1.1 400"},
    };
    for (const Case &c : cases) {
        const int fd = connectTo(service.socket());
        ASSERT_GE(fd, 0);
        const std::string head = "POST /v1/mounts HTTP/1.1\r\nHost: zelk\r\nContent-Type: application/json\r\n" +
                                 c.head + "\r\n";
        ASSERT_EQ(static_cast<ssize_t>(head.size()), send(fd, head.data(), head.size(), MSG_NOSIGNAL));
        // The body never comes: the answer must not wait for it.
        const std::string answer = readAll(fd, std::chrono::seconds(3));
        close(fd);
        EXPECT_EQ(0u, answer.rfind(c.status, 0)) << c.what << ": " << answer;
        // The client may still send the announced body after this answer. On a connection left
        // open those bytes would be taken for the next request, so the answer has to announce the
        // close.
        EXPECT_NE(std::string::npos, answer.find("Connection: close")) << c.what << ": " << answer;
        EXPECT_FALSE(Json::parse(bodyOf(answer), nullptr, false).value("reason", "").empty()) << c.what;
    }
    EXPECT_TRUE(root_.invocations("/bin/mount").empty());
}

TEST_F(ZelkmountdTest, ABodyThatWaitsFor100ContinueIsAskedForOnce)
{
    Service service;
    const int fd = connectTo(service.socket());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /v1/mounts HTTP/1.1\r\nHost: zelk\r\nContent-Type: application/json\r\n"
                             "Content-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(head.size()), send(fd, head.data(), head.size(), MSG_NOSIGNAL));
    struct pollfd entry = {fd, POLLIN, 0};
    // No body has been sent yet, so whatever arrives here came in reply to the head alone. It is
    // left unread, and readAll below picks it up together with the final answer.
    ASSERT_EQ(1, poll(&entry, 1, 3000)) << "the client was left waiting for leave to send its body";
    // Two bytes, matching the announced length. An empty object is a complete body that lacks the
    // fields of a mount, so the request ends in a known refusal and mounts nothing.
    ASSERT_EQ(2, send(fd, "{}", 2, MSG_NOSIGNAL));
    const std::string answer = readAll(fd, std::chrono::seconds(5));
    close(fd);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400", 0)) << answer;
    // The first and the last place of the text are the same only if it occurs once.
    EXPECT_EQ(answer.find("100 Continue"), answer.rfind("100 Continue")) << answer;
    // Cuts the interim answer off first: it ends in a blank line of its own, and bodyOf would
    // otherwise take the whole final answer, head and all, for the body.
    EXPECT_EQ("MISSING_FIELD", Json::parse(bodyOf(answer.substr(answer.find("HTTP/1.1 400"))), nullptr, false)
                                   .value("error", ""));
}

/* The mount points a list answers. */
std::vector<std::string> listedMountPoints(const Answer &listed)
{
    // Keeps the order of the answer, so a comparison checks the sequence as well; an entry without
    // the key shows as an empty string and is not skipped.
    std::vector<std::string> mountPoints;
    for (const Json &mount : listed.body)
        mountPoints.push_back(mount.value("mount_point", ""));
    return mountPoints;
}

TEST_F(ZelkmountdTest, EveryChangeOfTheFileIsSeenAtTheNextRead)
{
    Service service;
    const std::string first = share_.path + "/first";
    const std::string renamed = share_.path + "/tirsf";   // as long, so the file keeps its size
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("first")).status);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // past the tick: what the workers read, they keep
    // Repeated so that what the service keeps from the file is well in use before the file
    // changes; a single read could leave a worker that has nothing old to show.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(std::vector<std::string>{first}, listedMountPoints(service.call("GET", "/v1/mounts")));

    // An edit in place: the same size and inode, the modification time put back.
    const std::string path = Conf::defaultPath();
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    std::string text = root_.readFile(kConfFile);
    // Searching again from the same place is enough to get past a replacement, since the new name
    // does not contain the old one.
    for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at))
        text.replace(at, first.size(), renamed);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Overwrites from the start without truncating. The text has the same length, so no moment
    // arises with a shorter file, and neither size nor inode gives the change away.
    ASSERT_EQ(static_cast<ssize_t>(text.size()), pwrite(fd, text.data(), text.size(), 0));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts both times back to what they were. The change time of the inode cannot be set this way
    // and still moves, so it is left as a trace of the edit.
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    // These two guard the test itself: if size or inode had changed, the service could have
    // noticed the edit by easier means.
    ASSERT_EQ(before.st_size, after.st_size);
    ASSERT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(std::vector<std::string>{renamed}, listedMountPoints(service.call("GET", "/v1/mounts")))
        << "an edit in place went unseen";

    // A change saved by another process, as a root-run command saves it.
    Conf conf;
    // Goes through the library's own load and save in this process, so the service is not told and
    // has to notice from the file. The section to remove is named by the mount point, under its
    // new name.
    ASSERT_EQ(0, conf.init(path.c_str()));
    ASSERT_EQ(0, conf.rmSection(renamed.c_str()));
    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    EXPECT_TRUE(listedMountPoints(service.call("GET", "/v1/mounts")).empty()) << "a saved change went unseen";

    // And the service's own change, at once.
    ASSERT_EQ(201, service.call("POST", "/v1/mounts", isoMount("second")).status);
    EXPECT_EQ(std::vector<std::string>{share_.path + "/second"},
              listedMountPoints(service.call("GET", "/v1/mounts")));
}

} // namespace
} // namespace zelk::test
