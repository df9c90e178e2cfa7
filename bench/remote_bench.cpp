// The remote mount run against a bare spawn loop, and the cost of one
// self-address check.
//
// Mount runs: 1,000 NFS and 1,000 CIFS records, each on its folder in a
// shared folder, mounted with stub programs that enter their mount in the
// table and exit (the library checks afterwards that the mount covers the
// folder it judged; the table keeps only the latest mount), against a loop
// that only spawns the same program with the same argument vectors; the ratio
// is what the library adds around each program run (held folder, target,
// options, settings, user record, password variable, the check of the mount,
// result mapping). Exits 1 when a mount run fails.
//
// Self-address check: NFSRecord::setSource of a dotted IPv4 host of another
// machine (the longest path: every interface entry is compared) and of an IPv6
// one, with the machine's own interfaces, and with 32 entries inside a private
// user and network namespace when the machine offers one (loopback carrying 31
// more addresses; nothing outside the benchmark's child changes).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ftw.h>
#include <ifaddrs.h>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "zelkmount.h"

extern char **environ;

namespace {

using zelk::bench::makeDirs;
using zelk::bench::removeTree;

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 1000;
constexpr int kChecks = 20000;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeText(const std::string &path, const std::string &text)
{
    FILE *out = fopen(path.c_str(), "we");
    if (out == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    fputs(text.c_str(), out);
    fclose(out);
}

/* The system root, and the shared folder the mount points lie in (a caller path). */
struct BenchRoot {
    std::string root;
    std::string share;
};

/* A system root with one shared folder, both mount programs as stubs that
 * enter their mount in the table, and the settings they read. */
BenchRoot makeRoot()
{
    char pattern[] = "/tmp/zmbench-XXXXXX";
    char sharePattern[] = "/tmp/zmbench-rshare-XXXXXX";
    if (mkdtemp(pattern) == nullptr || mkdtemp(sharePattern) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    BenchRoot bench{pattern, sharePattern};
    chmod(bench.share.c_str(), 0755);
    const std::string &root = bench.root;
    setenv("ZELKMOUNT_ROOT", root.c_str(), 1);
    for (const char *dir : {"/usr/sbin", "/bin", "/etc", "/proc", "/usr/zelk/etc"})
        makeDirs(root + dir);
    const struct {
        const char *program;
        const char *fsType;
    } stubs[] = {{"/usr/sbin/mount.nfs", "nfs"}, {"/usr/sbin/mount.cifs", "cifs"}};
    for (const auto &stub : stubs) {
        // Both programs take the source, then the folder.
        writeText(root + stub.program, std::string("#!/bin/sh\nprintf '%s %s ") + stub.fsType +
                                           " rw 0 0\\n' \"$1\" \"$2\" >" + root + "/proc/mounts\n");
        chmod((root + stub.program).c_str(), 0755);
    }
    writeText(root + "/etc/zelkinfo.conf", "skip_mount_secure_option = no\ncifs_version = 3.0\n");
    writeText(root + "/etc/passwd", "alice:x:1500:100::/tmp:/bin/sh\n");
    writeText(root + "/etc/group", "administrators:x:101:\n");
    writeText(root + "/proc/mounts", "");
    writeText(root + "/usr/zelk/etc/volumes.conf", "[/tmp]\nflags = 1\n");
    writeText(root + "/usr/zelk/etc/shares.conf", "[" + bench.share.substr(strlen("/tmp/")) + "]\npath = " +
                                                      bench.share + "\nstatus = 0\n");
    return bench;
}

template <typename RecordType>
std::unique_ptr<RecordType> storedRecord(const std::vector<std::pair<std::string, std::string>> &attributes)
{
    Section stored;
    stored.initSection(attributes.front().second.c_str());
    for (const auto &[key, value] : attributes)
        stored.setAttr(key.c_str(), value.c_str());
    auto record = std::make_unique<RecordType>();
    if (record->init(&stored) != 0) {
        fprintf(stderr, "record init failed\n");
        exit(1);
    }
    return record;
}

/* The argument vector a record's mount run would give its program. */
template <typename RecordType>
std::vector<std::string> argumentsOf(RecordType &record, const char *program)
{
    char target[4096] = {};
    OptionList options;
    if (record.getRemoteTarget(target, sizeof(target)) != 0 || record.getOpts(options) != 0) {
        fprintf(stderr, "cannot build the arguments\n");
        exit(1);
    }
    std::vector<std::string> argv{program, target, record.getMountPoint()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

int spawnAndWait(const std::string &path, std::vector<std::string> &argv)
{
    std::vector<char *> pointers;
    for (std::string &argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, pointers.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number of failed mount runs.
int benchMountRuns(const BenchRoot &bench)
{
    const std::string &root = bench.root;
    std::vector<std::unique_ptr<NFSRecord>> nfs;
    std::vector<std::unique_ptr<CIFSRecord>> cifs;
    CIFSRecord encipherer;
    if (encipherer.init() != 0 || encipherer.setPlainPasswd("bench password") != 0) {
        fprintf(stderr, "cannot encipher\n");
        exit(1);
    }
    const std::string password = encipherer.getSection()->getAttr("password");
    for (int i = 0; i < kRecords; ++i) {
        std::string nfsFolder = bench.share + "/nfs" + std::to_string(i);
        std::string cifsFolder = bench.share + "/cifs" + std::to_string(i);
        makeDirs(nfsFolder);
        makeDirs(cifsFolder);
        std::string address = "198.51.100." + std::to_string(i % 250 + 1);
        nfs.push_back(storedRecord<NFSRecord>({{"mount point", nfsFolder}, {"source", address + ":/export"},
                                               {"actor", "alice"}, {"advance options", "nolock"},
                                               {"version", "4"}, {"protocol", "tcp"}}));
        cifs.push_back(storedRecord<CIFSRecord>({{"mount point", cifsFolder}, {"source", "//" + address + "/share"},
                                                 {"actor", "alice"}, {"advance options", "sec=ntlmssp"},
                                                 {"account", "OFFICE\\bob"}, {"charset", "utf8"},
                                                 {"password", password}}));
    }
    std::vector<std::vector<std::string>> nfsArgs, cifsArgs;
    for (int i = 0; i < kRecords; ++i) {
        nfsArgs.push_back(argumentsOf(*nfs[i], "/usr/sbin/mount.nfs"));
        cifsArgs.push_back(argumentsOf(*cifs[i], "/usr/sbin/mount.cifs"));
    }

    const std::string nfsProgram = root + "/usr/sbin/mount.nfs";
    const std::string cifsProgram = root + "/usr/sbin/mount.cifs";
    // Warm both paths once so that the first spawn's page faults count for neither.
    spawnAndWait(nfsProgram, nfsArgs[0]);
    nfs[0]->mount();

    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRecords; ++i)
        spawnAndWait(nfsProgram, nfsArgs[i]);
    double nfsBare = secondsSince(start);
    start = Clock::now();
    int failures = 0;
    for (auto &record : nfs)
        failures += record->mount() != 0;
    double nfsRun = secondsSince(start);

    start = Clock::now();
    for (int i = 0; i < kRecords; ++i)
        spawnAndWait(cifsProgram, cifsArgs[i]);
    double cifsBare = secondsSince(start);
    start = Clock::now();
    for (auto &record : cifs)
        failures += record->mount() != 0;
    double cifsRun = secondsSince(start);

    printf("mount runs (%d records each, stub programs that exit at once)\n", kRecords);
    printf("  nfs   mount run %8.3f s (%7.1f us each)  bare spawn %8.3f s (%7.1f us each)  ratio %.2f\n", nfsRun,
           nfsRun * 1e6 / kRecords, nfsBare, nfsBare * 1e6 / kRecords, nfsRun / nfsBare);
    printf("  cifs  mount run %8.3f s (%7.1f us each)  bare spawn %8.3f s (%7.1f us each)  ratio %.2f\n", cifsRun,
           cifsRun * 1e6 / kRecords, cifsBare, cifsBare * 1e6 / kRecords, cifsRun / cifsBare);
    printf("  both  ratio %.2f (goal: within 1.5)\n", (nfsRun + cifsRun) / (nfsBare + cifsBare));
    if (failures != 0)
        printf("  %d mount runs failed\n", failures);
    return failures;
}

/* Mean cost of one NFS source check (parsing and the self-address check), in microseconds. */
double checkCost(const char *source)
{
    NFSRecord record;
    if (record.init() != 0) {
        fprintf(stderr, "record init failed\n");
        exit(1);
    }
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kChecks; ++i)
        if (record.setSource(source) != 0) {
            fprintf(stderr, "%s refused\n", source);
            exit(1);
        }
    return secondsSince(start) * 1e6 / kChecks;
}

/* The addresses of the machine's interfaces, as the self-address check compares them. */
int interfaceAddresses()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int count = 0;
    for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
        count += entry->ifa_addr != nullptr &&
                 (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
    freeifaddrs(list);
    return count;
}

void printCheckCosts(const char *where)
{
    printf("self-address check (NFSRecord::setSource), %s: %d interface addresses\n", where, interfaceAddresses());
    printf("  dotted IPv4 of another machine  %7.2f us\n", checkCost("198.51.100.7:/export"));
    printf("  IPv6 of another machine         %7.2f us\n", checkCost("[2001:db8::7]:/export"));
}

bool runIp(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> pointers;
    for (std::string &argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid;
    int status = 0;
    return posix_spawnp(&pid, "ip", nullptr, nullptr, pointers.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool writeProc(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return done;
}

/* In a child with a private user and network namespace: loopback up with 31
 * more addresses, so the platform reports 32 entries. */
void benchCheckWith32Interfaces()
{
    fflush(stdout);
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(77);
        writeProc("/proc/self/setgroups", "deny");
        if (!writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
            !runIp({"link", "set", "lo", "up"}))
            _exit(77);
        // Loopback brings 127.0.0.1 and ::1; 30 more make 32.
        for (int i = 1; i <= 30; ++i)
            if (!runIp({"addr", "add", "10.9.0." + std::to_string(i) + "/32", "dev", "lo"}))
                _exit(77);
        printCheckCosts("private namespace");
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        printf("self-address check with 32 entries: no private network namespace here; "
               "the figures above use the machine's own interfaces\n");
}

} // namespace

int main()
{
    BenchRoot bench = makeRoot();
    int failures = benchMountRuns(bench);
    printCheckCosts("the machine's own interfaces");
    benchCheckWith32Interfaces();
    unsetenv("ZELKMOUNT_ROOT");
    removeTree(bench.root);
    removeTree(bench.share);
    return failures == 0 ? 0 : 1;
}
