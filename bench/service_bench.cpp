// service_bench: zelkmountd against the command, side by side in one run.
//
//   - one image mount through the service (POST /v1/mounts over the socket,
//     then POST /v1/mounts/umount, each request on a connection of its own, as
//     a command that asks the service makes it), against the same mount by
//     the command run as root (zelkmount add iso, then zelkmount umount). The
//     two take turns, mount by mount, so that both see the same machine;
//   - GET /v1/mounts of 1,000 stored mounts by 8 clients at once, each on its
//     own keep-alive connection: requests per second; and, as the reference,
//     zelkmount list --json of the same configuration run by 8 runners at once;
//   - an administrator's GET /v1/mounts (a connection per request, as the
//     command makes it) while other users hold connections open: none, 50
//     idle, 200 idle, 50 trickling a request head a byte a second: median and
//     99th percentile; and the listing rate of (b) with 200 idle and 50
//     trickling connections open, against the rate without them. As root the
//     load comes from processes of other uids (50 connections each, within
//     the service's cap per caller); otherwise from the benchmark's own user.
//
// The service, the command and the stub programs share one private system root
// (ZELKMOUNT_ROOT): "/bin/mount" enters its mount in the fake table, as the
// real program does, and "/bin/umount" takes it out again.
//
//   service_bench [MOUNTS [REQUESTS_PER_CLIENT]]     (default 200 250)
//
// Exits 1 when a result is wrong: a mount or unmount not made, a listing that
// does not hold every stored mount.
#include <fcntl.h>
#include <poll.h>
#include <ftw.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "zelkmount.h"

extern char **environ;

namespace {

using zelk::bench::makeDirs;
using zelk::bench::removeTree;

using Json = nlohmann::json;

constexpr int kTableEntries = 300;   /* mounts of the system besides the configured ones */
constexpr int kListedMounts = 1000;
constexpr int kClients = 8;
constexpr int kCommandListRuns = 25;   /* per runner */

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t servicePid = -1;   /* the service this run started, stopped by die too */

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "service_bench: %s\n", what.c_str());
    if (servicePid > 0) {
        kill(servicePid, SIGTERM);
        waitpid(servicePid, nullptr, 0);
    }
    exit(1);
}

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size() || fclose(file) != 0)
        die("cannot write " + path);
    chmod(path.c_str(), mode);
}

/* How often needle occurs in text. */
size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

/* A private system root with one share, its caller (root, an administrator) and stub programs. */
struct BenchRoot {
    explicit BenchRoot(std::string caller) : user(std::move(caller))
    {
        char rootPattern[] = "/tmp/zmsbench-root-XXXXXX";
        char sharePattern[] = "/tmp/zmsbench-share-XXXXXX";
        if (mkdtemp(rootPattern) == nullptr || mkdtemp(sharePattern) == nullptr)
            die("mkdtemp");
        root = rootPattern;
        share = sharePattern;
        chmod(share.c_str(), 0755);
        chmod(root.c_str(), 0755);   // callers of other uids reach the socket below it
        setenv("ZELKMOUNT_ROOT", root.c_str(), 1);
        for (const char *dir : {"/etc", "/proc", "/bin", "/sbin", "/usr/zelk/bin", "/usr/zelk/etc", "/run"})
            makeDirs(root + dir);
        const std::string shareName = share.substr(strlen("/tmp/"));
        writeFile(root + "/usr/zelk/etc/volumes.conf", "[/tmp]\nflags = 1\n");
        writeFile(root + "/usr/zelk/etc/shares.conf", "[" + shareName + "]\npath = " + share + "\nstatus = 0\n");
        writeFile(root + "/etc/passwd", user + ":x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                            "::/root:/bin/sh\n");
        writeFile(root + "/etc/group", "administrators:x:101:" + user + "\n");
        writeFile(root + "/etc/zelkinfo.conf", "skip_mount_secure_option = no\n");
        const char *types[] = {"ext4", "tmpfs", "proc", "udf", "nfs", "cifs"};
        for (int i = 0; i < kTableEntries; ++i)
            baseTable += "dev" + std::to_string(i) + " /srv/mounted/m" + std::to_string(i) + " " + types[i % 6] +
                         " rw,relatime 0 0\n";
        writeFile(root + "/proc/mounts", baseTable);
        // The library checks after a mount that the table shows it on its folder, and
        // after an unmount that it is gone: the stubs do what the real programs do to
        // the table. One image is mounted at a time, so the unmount restores the table.
        writeFile(root + "/bin/mount",
                  "#!/bin/sh\nfor word; do folder=$word; done\nprintf '/dev/loop0 %s udf ro 0 0\\n' \"$folder\" >>" +
                      root + "/proc/mounts\n",
                  0755);
        writeFile(root + "/bin/umount", "#!/bin/sh\nprintf '%s' '" + baseTable + "' >" + root + "/proc/mounts\n",
                  0755);
        writeFile(root + "/sbin/losetup", "#!/bin/sh\n[ \"$1\" = -f ] && echo /dev/loop0\nexit 0\n", 0755);
        writeFile(root + "/usr/zelk/bin/zelkhoxnotify", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(root + "/usr/zelk/etc/mount.conf", "[general]\niso admin only = no\nremote admin only = no\n");
        image = share + "/disc.iso";
        writeFile(image, "image");
    }

    ~BenchRoot()
    {
        removeTree(root);
        removeTree(share);
    }

    std::string mountPoint(const char *kind, int i) const { return share + "/" + kind + std::to_string(i); }

    /* kListedMounts stored mounts of every kind, all mounted, as the library writes them. */
    void storeListedMounts()
    {
        Conf conf;
        if (conf.init(Conf::defaultPath().c_str()) != 0)
            die("cannot read " + Conf::defaultPath());
        std::string table = baseTable;
        for (int i = 0; i < kListedMounts; ++i) {
            const char *kind = i % 3 == 0 ? "iso" : i % 3 == 1 ? "nfs" : "cifs";
            const std::string mountPoint = this->mountPoint("listed", i);
            auto *section = new Section();
            section->initSection(mountPoint.c_str());
            section->setMountPoint(mountPoint.c_str());
            section->setAttr("type", kind);
            section->setAttr("source", i % 3 == 0 ? image.c_str() : i % 3 == 1 ? "192.0.2.10:/export/data"
                                                                               : "//192.0.2.10/data");
            section->setAttr("actor", user.c_str());
            section->setAttr("advance options", "");
            section->setAttr("auto mount", "yes");
            section->setAttr("status", "connected");
            section->setDate(1700000000 + i);
            if (conf.addSection(section) != 0) {
                delete section;
                die("cannot store " + mountPoint);
            }
            table += std::string(i % 3 == 0 ? "/dev/loop0 " : "server:/data ") + mountPoint + " " +
                     (i % 3 == 0 ? "udf" : i % 3 == 1 ? "nfs" : "cifs") + " ro 0 0\n";
        }
        if (conf.dumpToFile(Conf::defaultPath().c_str()) != 0)
            die("cannot save " + Conf::defaultPath());
        writeFile(root + "/proc/mounts", table);
    }

    std::string user;   /* the caller, an administrator */
    std::string root;
    std::string share;
    std::string image;
    std::string baseTable;
};

/* Starts program with args; stdout to /dev/null unless captureTo names a file. */
pid_t start(const std::string &program, const std::vector<std::string> &args, const std::string &captureTo = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = captureTo.empty() ? "/dev/null" : captureTo;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

/* Runs the command with args and waits: its exit status, or -1. */
int runCommand(const std::vector<std::string> &args, const std::string &captureTo = "")
{
    pid_t pid = start(ZELKMOUNT_CLI, args, captureTo);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* zelkmountd on a socket of its own, stopped with the object. */
class Service {
public:
    explicit Service(const std::string &folder) : socket_(folder + "/zelkmount.sock")
    {
        servicePid = start(ZELKMOUNTD, {"--socket", socket_});
        if (servicePid < 0)
            die("cannot start " + std::string(ZELKMOUNTD));
        for (int i = 0; i < 200; ++i) {
            if (reachable())
                return;
            usleep(25000);
        }
        die("zelkmountd did not listen within 5 s");
    }
    ~Service()
    {
        kill(servicePid, SIGTERM);
        waitpid(servicePid, nullptr, 0);
        servicePid = -1;
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    /* A client of the socket; keepAlive keeps its connection between requests. */
    std::unique_ptr<httplib::Client> client(bool keepAlive) const
    {
        auto client = std::make_unique<httplib::Client>(socket_);
        client->set_address_family(AF_UNIX);
        client->set_keep_alive(keepAlive);
        client->set_connection_timeout(5);
        client->set_read_timeout(30);
        return client;
    }

private:
    bool reachable() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_.c_str());
        bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            close(fd);
        return connected;
    }

    std::string socket_;
};

/* ---- (a) one image mount ---- */

struct MountSeconds {
    double add = 0;
    double umount = 0;
};

/* One POST on a connection of its own: the answer's body, after checking its status. */
std::string post(const Service &service, const char *path, const Json &body, int expected, const std::string &what)
{
    auto client = service.client(/*keepAlive=*/false);
    httplib::Result result = client->Post(path, body.dump(), "application/json");
    if (!result)
        die(what + ": no answer from the service");
    if (result->status != expected)
        die(what + ": " + std::to_string(result->status) + " " + result->body);
    return result->body;
}

MountSeconds mountThroughService(const Service &service, const BenchRoot &bench, int i)
{
    const std::string mountPoint = bench.mountPoint("svc", i);
    MountSeconds seconds;
    double started = now();
    std::string added = post(service, "/v1/mounts",
                             {{"type", "iso"}, {"source", bench.image}, {"mount_point", mountPoint}}, 201,
                             "service add " + mountPoint);
    seconds.add = now() - started;
    if (Json::parse(added, nullptr, false).value("mounted", false) != true)
        die("service add " + mountPoint + ": not mounted: " + added);
    started = now();
    post(service, "/v1/mounts/umount", {{"mount_point", mountPoint}}, 200, "service umount " + mountPoint);
    seconds.umount = now() - started;
    return seconds;
}

MountSeconds mountByCommand(const BenchRoot &bench, int i)
{
    const std::string mountPoint = bench.mountPoint("cmd", i);
    MountSeconds seconds;
    double started = now();
    if (int status = runCommand({"add", "iso", bench.image, mountPoint}); status != 0)
        die("zelkmount add iso " + mountPoint + " exited with " + std::to_string(status));
    seconds.add = now() - started;
    started = now();
    if (int status = runCommand({"umount", mountPoint}); status != 0)
        die("zelkmount umount " + mountPoint + " exited with " + std::to_string(status));
    seconds.umount = now() - started;
    return seconds;
}

void benchOneMount(const Service &service, const BenchRoot &bench, int mounts)
{
    MountSeconds viaService, viaCommand;
    double startUp = 0;
    for (int i = 0; i < mounts; ++i) {
        makeDirs(bench.mountPoint("svc", i));
        makeDirs(bench.mountPoint("cmd", i));
    }
    for (int i = 0; i < mounts; ++i) {
        MountSeconds s = mountThroughService(service, bench, i);
        MountSeconds c = mountByCommand(bench, i);
        double started = now();
        if (runCommand({"--version"}) != 0)
            die("zelkmount --version failed");
        startUp += now() - started;
        viaService.add += s.add;
        viaService.umount += s.umount;
        viaCommand.add += c.add;
        viaCommand.umount += c.umount;
    }
    auto ms = [mounts](double total) { return 1000 * total / mounts; };
    printf("(a) one image mount, mean of %d (the service and the command take turns)\n", mounts);
    printf("%-22s %14s %14s %8s\n", "", "service ms", "command ms", "ratio");
    printf("%-22s %14.3f %14.3f %7.2fx\n", "add iso", ms(viaService.add), ms(viaCommand.add),
           viaService.add / viaCommand.add);
    printf("%-22s %14.3f %14.3f %7.2fx\n", "umount", ms(viaService.umount), ms(viaCommand.umount),
           viaService.umount / viaCommand.umount);
    printf("%-22s %14.3f %14.3f %7.2fx  (goal: at most 1.20x)\n", "add + umount", ms(viaService.add + viaService.umount),
           ms(viaCommand.add + viaCommand.umount),
           (viaService.add + viaService.umount) / (viaCommand.add + viaCommand.umount));
    const double commandWork = viaCommand.add + viaCommand.umount - 2 * startUp;
    printf("zelkmount --version (the command's start-up, in its column twice): %.3f ms\n", ms(startUp));
    printf("add + umount against the command's time less two start-ups (%.3f ms): %.2fx\n\n", ms(commandWork),
           (viaService.add + viaService.umount) / commandWork);
}

/* ---- (b) listing 1,000 mounts ---- */

/* The number of mounts in a listing's JSON, by its "mount_point" keys. */
size_t listedCount(const std::string &body)
{
    return countOf(body, "\"mount_point\":");
}

/* Seconds kClients keep-alive clients take for requestsPerClient listings each. */
double listingSeconds(const Service &service, int requestsPerClient)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    const double started = now();
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            auto client = service.client(/*keepAlive=*/true);
            for (int r = 0; r < requestsPerClient; ++r) {
                httplib::Result result = client->Get("/v1/mounts");
                if (!result || result->status != 200 || listedCount(result->body) != kListedMounts)
                    ++wrong;
            }
        });
    for (std::thread &client : clients)
        client.join();
    const double seconds = now() - started;
    if (wrong != 0)
        die(std::to_string(wrong.load()) + " listings over the socket were wrong");
    return seconds;
}

void benchListing(const Service &service, BenchRoot &bench, int requestsPerClient)
{
    bench.storeListedMounts();
    {
        auto client = service.client(false);
        httplib::Result first = client->Get("/v1/mounts");
        if (!first || first->status != 200)
            die("GET /v1/mounts failed");
        Json listing = Json::parse(first->body, nullptr, false);
        if (!listing.is_array() || listing.size() != static_cast<size_t>(kListedMounts) ||
            listedCount(first->body) != listing.size())
            die("GET /v1/mounts did not list " + std::to_string(kListedMounts) + " mounts");
    }
    const double serviceSeconds = listingSeconds(service, requestsPerClient);
    std::atomic<int> wrong{0};

    const std::string captured = bench.root + "/list.json";
    if (runCommand({"list", "--json"}, captured) != 0)
        die("zelkmount list --json failed");
    FILE *file = fopen(captured.c_str(), "re");
    std::string text;
    char buffer[1 << 16];
    for (size_t n; file != nullptr && (n = fread(buffer, 1, sizeof(buffer), file)) > 0;)
        text.append(buffer, n);
    if (file != nullptr)
        fclose(file);
    if (listedCount(text) != kListedMounts)
        die("zelkmount list --json did not list " + std::to_string(kListedMounts) + " mounts");
    std::vector<std::thread> runners;
    const double commandStarted = now();
    for (int c = 0; c < kClients; ++c)
        runners.emplace_back([&] {
            for (int r = 0; r < kCommandListRuns; ++r)
                if (runCommand({"list", "--json"}) != 0)
                    ++wrong;
        });
    for (std::thread &runner : runners)
        runner.join();
    const double commandSeconds = now() - commandStarted;
    if (wrong != 0)
        die(std::to_string(wrong.load()) + " runs of zelkmount list --json failed");

    const int requests = kClients * requestsPerClient;
    const int runs = kClients * kCommandListRuns;
    printf("(b) listing %d stored mounts, %d at once\n", kListedMounts, kClients);
    printf("%-40s %9s %9s %10s\n", "", "requests", "seconds", "per second");
    printf("%-40s %9d %9.3f %10.1f\n", "GET /v1/mounts (keep-alive connections)", requests, serviceSeconds,
           requests / serviceSeconds);
    printf("%-40s %9d %9.3f %10.1f\n", "zelkmount list --json (runs)", runs, commandSeconds, runs / commandSeconds);
    printf("service / command: %.2fx the rate (goal: at least 5x)\n\n",
           (requests / serviceSeconds) / (runs / commandSeconds));
}

/* ---- (c) an administrator's list while others hold connections ---- */

constexpr int kPerLoadUid = 50;          /* connections per uid, within the cap per caller */
constexpr uid_t kFirstLoadUid = 60001;   /* no account needed: the socket names callers by uid */
constexpr int kLatencySamples = 200;

/* Connections that processes of other users open and hold until the object
 * ends: idle, or trickling a request head a byte a second. */
class HeldLoad {
public:
    HeldLoad(const std::string &socket, int connections, bool trickle, uid_t firstUid)
    {
        for (int opened = 0; opened < connections; opened += kPerLoadUid)
            startHolder(socket, std::min(kPerLoadUid, connections - opened), trickle,
                        firstUid + static_cast<uid_t>(holders_.size()));
        for (const Holder &holder : holders_) {
            int held = 0;
            struct pollfd entry = {holder.report, POLLIN, 0};
            if (poll(&entry, 1, 10000) <= 0 || read(holder.report, &held, sizeof(held)) != sizeof(held))
                die("a holder of connections did not report");
            held_ += held;
        }
    }
    ~HeldLoad()
    {
        for (Holder &holder : holders_) {
            close(holder.control);
            close(holder.report);
            waitpid(holder.pid, nullptr, 0);
        }
    }
    HeldLoad(const HeldLoad &) = delete;
    HeldLoad &operator=(const HeldLoad &) = delete;

    /* Connections open and not refused. */
    int held() const { return held_; }

private:
    struct Holder {
        pid_t pid;
        int control;
        int report;
    };

    void startHolder(const std::string &socket, int count, bool trickle, uid_t uid)
    {
        int control[2];
        int report[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
            die("pipe2");
        const pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            // Only its own ends stay open: another holder's end kept here would keep that one from ending.
            for (int fd = 3; fd < 4096; ++fd) {
                if (fd != control[0] && fd != report[1])
                    close(fd);
            }
            if (getuid() == 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(2);
            hold(socket, count, trickle, control[0], report[1]);
        }
        close(control[0]);
        close(report[1]);
        holders_.push_back({pid, control[1], report[0]});
    }

    /* The child: opens count connections, reports those not refused at once, holds them. */
    [[noreturn]] static void hold(const std::string &socket, int count, bool trickle, int control, int report)
    {
        std::vector<int> held;
        for (int i = 0; i < count; ++i) {
            int fd = socket_connect(socket);
            if (fd >= 0)
                held.push_back(fd);
        }
        usleep(200000);
        int notRefused = 0;
        for (int fd : held) {
            char first[16];
            notRefused += recv(fd, first, sizeof(first), MSG_DONTWAIT) > 0 ? 0 : 1;
        }
        (void)!write(report, &notRefused, sizeof(notRefused));
        const std::string head = "GET /v1/mounts HTTP/1.1\r\nX-Slow: ";
        for (size_t sent = 0; sent < 600; ++sent) {   // at most 10 minutes
            struct pollfd parent = {control, POLLIN, 0};
            if (poll(&parent, 1, 1000) != 0)
                break;
            const char next = sent < head.size() ? head[sent] : 'a';
            for (int fd : held) {
                if (trickle)
                    (void)!send(fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        _exit(0);
    }

    static int socket_connect(const std::string &path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }

    std::vector<Holder> holders_;
    int held_ = 0;
};

struct Latency {
    double median = 0;
    double p99 = 0;
};

/* kLatencySamples listings by the administrator, one after another, each on a connection of its own. */
Latency adminListLatency(const Service &service)
{
    std::vector<double> seconds;
    for (int i = 0; i < kLatencySamples; ++i) {
        auto client = service.client(/*keepAlive=*/false);
        const double started = now();
        httplib::Result result = client->Get("/v1/mounts");
        seconds.push_back(now() - started);
        if (!result || result->status != 200 || listedCount(result->body) != kListedMounts)
            die("an administrator's listing under load failed");
    }
    std::sort(seconds.begin(), seconds.end());
    return {seconds[seconds.size() / 2], seconds[(seconds.size() * 99) / 100]};
}

void benchUnderLoad(const Service &service, const std::string &socket, int requestsPerClient)
{
    struct Row {
        const char *what;
        int idle;
        int trickling;
    };
    const Row rows[] = {
        {"no other connection", 0, 0},
        {"50 idle", 50, 0},
        {"200 idle", 200, 0},
        {"50 trickling a byte a second", 0, 50},
    };
    printf("(c) an administrator's GET /v1/mounts (%d mounts), %d in turn, while %s hold connections\n",
           kListedMounts, kLatencySamples, getuid() == 0 ? "other users" : "the same user");
    printf("%-32s %6s %12s %12s\n", "", "held", "median ms", "p99 ms");
    double worstP99 = 0;
    for (const Row &row : rows) {
        HeldLoad idle(socket, row.idle, false, kFirstLoadUid);
        HeldLoad trickling(socket, row.trickling, true, kFirstLoadUid + 100);
        const Latency latency = adminListLatency(service);
        worstP99 = std::max(worstP99, latency.p99);
        printf("%-32s %6d %12.3f %12.3f\n", row.what, idle.held() + trickling.held(), latency.median * 1000,
               latency.p99 * 1000);
    }
    printf("worst p99: %.3f ms (goal: under 100 ms in every row)\n", worstP99 * 1000);

    const int requests = kClients * requestsPerClient;
    const double quiet = listingSeconds(service, requestsPerClient);
    double loaded = 0;
    int held = 0;
    {
        HeldLoad idle(socket, 200, false, kFirstLoadUid);
        HeldLoad trickling(socket, 50, true, kFirstLoadUid + 100);
        held = idle.held() + trickling.held();
        loaded = listingSeconds(service, requestsPerClient);
    }
    printf("listing rate, %d at once: %.1f per second alone, %.1f with %d connections held (200 idle, 50 trickling): "
           "%.2fx slower (goal: at most 1.5x)\n",
           kClients, requests / quiet, requests / loaded, held, loaded / quiet);
}

int positiveArgument(const char *text, const char *what)
{
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > 100000)
        die(std::string(what) + " must be a whole number from 1 to 100000");
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3)
        die("usage: service_bench [MOUNTS [REQUESTS_PER_CLIENT]]");
    const int mounts = argc > 1 ? positiveArgument(argv[1], "MOUNTS") : 200;
    const int requestsPerClient = argc > 2 ? positiveArgument(argv[2], "REQUESTS_PER_CLIENT") : 250;
    struct passwd *self = getpwuid(getuid());
    if (self == nullptr)
        die("the user running the benchmark has no name");
    if (getuid() != 0)
        printf("note: not run as root, so the command and the service act as %s\n", self->pw_name);
    signal(SIGPIPE, SIG_IGN);
    BenchRoot bench(self->pw_name);
    {
        Service service(bench.root + "/run");
        benchOneMount(service, bench, mounts);
        benchListing(service, bench, requestsPerClient);
        benchUnderLoad(service, bench.root + "/run/zelkmount.sock", requestsPerClient);
    }
    return 0;
}
