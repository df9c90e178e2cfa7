// zelkmountd as systemd runs it, without systemd: readiness told on a notify
// socket of the test's own, the API socket handed over as descriptor 3 (as a
// socket unit hands it), and a restart on that socket that loses no client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "service_fixture.h"
#include "unique_fd.h"

extern char **environ;

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;

/* A folder of its own for the test's sockets (the path must fit sun_path). */
class SocketFolder {
public:
    SocketFolder() : path_("/tmp/zmsd-XXXXXX")
    {
        if (mkdtemp(path_.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        chmod(path_.c_str(), 0755);
    }
    ~SocketFolder()
    {
        for (const char *name : {"api.sock", "other.sock", "notify.sock"})
            unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    std::string operator/(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct sockaddr_un addressOf(const std::string &path)
{
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
}

/* A socket of the given type bound at path, well above descriptor 3 so that
 * handing it over as 3 is a real move. */
int boundSocket(const std::string &path, int type)
{
    const int made = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const int fd = fcntl(made, F_DUPFD_CLOEXEC, 20);
    close(made);
    const struct sockaddr_un address = addressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind " + path);
    return fd;
}

/* What systemd's socket unit does: bound, every user may connect, listening. */
int listeningSocket(const std::string &path)
{
    const int fd = boundSocket(path, SOCK_STREAM);
    chmod(path.c_str(), 0666);
    if (listen(fd, 256) != 0)
        throw std::runtime_error("cannot listen on " + path);
    return fd;
}

/* zelkmountd with extra variables in its environment and, when passed >= 0,
 * that socket as its descriptor 3 with LISTEN_FDS=1 and LISTEN_PID its own pid. */
pid_t startService(const std::string &socket, const std::vector<std::string> &extraEnv, int passed)
{
    std::vector<std::string> args;
    if (passed >= 0)
        args.push_back(LISTEN_PID_SHIM);
    for (const char *arg : {ZELKMOUNTD, "--socket", socket.c_str()})
        args.push_back(arg);
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0 && strncmp(*entry, "LISTEN_", 7) != 0)
            env.push_back(*entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (passed >= 0)
        env.push_back("LISTEN_FDS=1");
    std::vector<char *> argv, envp;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (passed >= 0)
        posix_spawn_file_actions_adddup2(&actions, passed, 3);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start zelkmountd");
    return pid;
}

/* SIGTERM, and whether it ended within 10 s (else SIGKILL). */
bool stopService(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

/* Stops the service when the test ends early. */
struct ServiceGuard {
    pid_t pid = -1;
    ~ServiceGuard()
    {
        if (pid > 0)
            stopService(pid);
    }
};

/* The next datagram on fd within wait, or "" when none came. */
std::string nextDatagram(int fd, std::chrono::milliseconds wait)
{
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
        return "";
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

/* The status of GET /v1/mounts on its own connection, -1 without an answer. */
int listStatus(const std::string &socket, int waitSeconds = 10)
{
    httplib::Client client(socket);
    client.set_address_family(AF_UNIX);
    client.set_connection_timeout(waitSeconds);
    client.set_read_timeout(waitSeconds);
    client.set_keep_alive(false);
    httplib::Result result = client.Get("/v1/mounts");
    return result ? result->status : -1;
}

/* Whether something listens on path within 5 s. */
bool listensWithin5s(const std::string &path)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class ZelkmountdUnderSystemdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Share share;
        std::string self;
        std::string image;
        layOutServedRoot(root_, &share, &self, &image);
    }

    TempRoot root_;
    SocketFolder folder_;
};

TEST_F(ZelkmountdUnderSystemdTest, TellsReadyOnlyOnceItsSocketAnswersAndStoppingWhenItStops)
{
    const std::string notifyPath = folder_ / "notify.sock";
    UniqueFd notify(boundSocket(notifyPath, SOCK_DGRAM));
    ServiceGuard service;
    service.pid = startService(folder_ / "api.sock", {"NOTIFY_SOCKET=" + notifyPath}, -1);

    const std::string first = nextDatagram(notify.get(), std::chrono::seconds(10));
    ASSERT_EQ("READY=1", first) << "no readiness told within 10 s";
    // Told only once the socket takes connections: this one is answered at once.
    EXPECT_EQ(200, listStatus(folder_ / "api.sock", 2));
    EXPECT_EQ("", nextDatagram(notify.get(), std::chrono::milliseconds(200))) << "readiness told twice";

    kill(service.pid, SIGTERM);
    EXPECT_EQ("STOPPING=1", nextDatagram(notify.get(), std::chrono::seconds(10)));
    EXPECT_TRUE(stopService(service.pid));
    service.pid = -1;
}

TEST_F(ZelkmountdUnderSystemdTest, ServesOnTheSocketSystemdHoldsAndLeavesItsPathAlone)
{
    const std::string api = folder_ / "api.sock";
    UniqueFd listener(listeningSocket(api));
    struct stat before;
    ASSERT_EQ(0, lstat(api.c_str(), &before));
    ServiceGuard service;
    service.pid = startService(api, {}, listener.get());

    EXPECT_EQ(200, listStatus(api));
    EXPECT_TRUE(stopService(service.pid));
    service.pid = -1;

    struct stat after;
    ASSERT_EQ(0, lstat(api.c_str(), &after)) << "the service removed the socket systemd holds";
    EXPECT_EQ(before.st_ino, after.st_ino) << "the service made a socket of its own in the place of systemd's";
    EXPECT_EQ(0666u, after.st_mode & 07777);
    // Still systemd's: a client connects (and waits in its backlog for the next service).
    const int waiting = connectTo(api);
    EXPECT_GE(waiting, 0);
    if (waiting >= 0)
        close(waiting);
}

TEST_F(ZelkmountdUnderSystemdTest, ASocketPassedForAnotherPathIsClosedAndItsOwnIsMade)
{
    UniqueFd other(listeningSocket(folder_ / "other.sock"));
    ServiceGuard service;
    service.pid = startService(folder_ / "api.sock", {}, other.get());
    ASSERT_TRUE(listensWithin5s(folder_ / "api.sock"));
    EXPECT_EQ(200, listStatus(folder_ / "api.sock"));
    // Never served on the other socket: what connects there is not accepted.
    const int stranger = connectTo(folder_ / "other.sock");
    ASSERT_GE(stranger, 0);
    struct pollfd entry = {stranger, POLLIN, 0};
    EXPECT_EQ(0, poll(&entry, 1, 300)) << "the service answered on a socket that is not its own";
    close(stranger);
}

TEST_F(ZelkmountdUnderSystemdTest, ARestartOnTheHeldSocketAnswersEveryRequestOfABurst)
{
    const std::string api = folder_ / "api.sock";
    UniqueFd listener(listeningSocket(api));
    ServiceGuard service;
    service.pid = startService(api, {}, listener.get());
    ASSERT_EQ(200, listStatus(api));

    constexpr int kClients = 60;
    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // Spread over 1.5 s, so that some come before, some during and some after the restart.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(25 * i));
            statuses[i] = listStatus(api, 20);
        });
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(400));
    EXPECT_TRUE(stopService(service.pid));
    service.pid = startService(api, {}, listener.get());
    for (std::thread &client : clients)
        client.join();

    int unanswered = 0;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(200, statuses[i]) << "client " << i;
        unanswered += statuses[i] != 200;
    }
    EXPECT_EQ(0, unanswered) << "clients lost across the restart";
}

} // namespace
} // namespace zelk::test
