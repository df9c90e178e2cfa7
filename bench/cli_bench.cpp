// zelkmount list --json over 10,000 configured mounts, against loading the
// configuration alone. Both are measured cold, in a process of their own: the
// load in a forked child (the platform keeps a parsed file per process), the
// listing as the whole command. The command's start-up (zelkmount --version)
// is printed too, so the listing's own share can be told apart.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "zelkmount.h"

// Builds a throwaway system root under /tmp, stores one large configuration in it through the
// library, and then times three things against that same file. ZELKMOUNT_ROOT ties the steps
// together: it is set before the configuration is written, and the forked and spawned processes
// inherit it. Each round takes one sample of the load, the listing and the bare start-up, and the
// medians of these samples give the printed ratios. A failed load or command ends the run with
// exit code 1, so no ratio is printed from it.
extern char **environ;

namespace {

constexpr int kSections = 10000;
// An odd count makes the median a real middle sample: with 7 rounds it is index 3 of the sorted
// times, with three on either side.
constexpr int kRounds = 7;

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty, since
// the middle element is read unchecked.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void writeFile(const std::string &path, const std::string &content)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(file);
}

/* The configuration as the library writes it: sections built through the public interface. */
bool writeConfiguration(const std::string &path)
{
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        return false;
    for (int i = 0; i < kSections; ++i) {
        std::string mountPoint = "/vol1/share/mount" + std::to_string(i);
        auto *section = new Section();
        section->initSection(mountPoint.c_str());
        section->setMountPoint(mountPoint.c_str());
        section->setAttr("type", i % 3 == 0 ? "iso" : i % 3 == 1 ? "nfs" : "cifs");
        section->setAttr("source", i % 3 == 0 ? "/vol1/images/disc.iso" : "192.0.2.10:/export/data");
        section->setAttr("actor", "admin");
        section->setAttr("advance options", "");
        section->setAttr("auto mount", "yes");
        section->setAttr("status", "connected");
        section->setDate(1700000000 + i);
        // A section that was not added still belongs to this function; an added one is left to
        // conf.
        if (conf.addSection(section) != 0) {
            delete section;
            return false;
        }
    }
    return conf.dumpToFile(path.c_str()) == 0;
}

// The time covers the fork, the load and the wait for the child's exit, not Conf::init alone.
double timeLoadInChild(const std::string &path)
{
    double start = seconds();
    pid_t child = fork();
    if (child == 0) {
        Conf conf;
        // _exit skips the destructor of conf and the parent's inherited exit handlers and stdio
        // buffers, so neither adds to the time.
        _exit(conf.init(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = seconds() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "loading failed\n");
        exit(1);
    }
    return elapsed;
}

double timeCommand(std::vector<std::string> args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    // The program name must go in before the pointers below are taken, because inserting can move
    // the strings. It also makes args[1] the first real argument, which the failure message
    // prints.
    args.insert(args.begin(), ZELKMOUNT_CLI);
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    double start = seconds();
    pid_t child;
    if (posix_spawn(&child, ZELKMOUNT_CLI, &actions, nullptr, argv.data(), environ) != 0) {
        perror("posix_spawn");
        exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    double elapsed = seconds() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "zelkmount %s failed\n", args[1].c_str());
        exit(1);
    }
    return elapsed;
}

} // namespace

int main()
{
    char pattern[] = "/tmp/zmbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    setenv("ZELKMOUNT_ROOT", root.c_str(), 1);
    for (const char *dir : {"/usr", "/usr/zelk", "/usr/zelk/etc", "/proc"})
        mkdir((root + dir).c_str(), 0755);
    writeFile(root + "/proc/mounts", "");
    const std::string conf = root + "/usr/zelk/etc/mount.conf";
    if (!writeConfiguration(conf)) {
        fprintf(stderr, "cannot write %s\n", conf.c_str());
        return 1;
    }

    std::vector<double> load, list, start;
    // Taking the three samples in turn spreads a slow spell of the machine over all of them.
    for (int round = 0; round < kRounds; ++round) {
        load.push_back(timeLoadInChild(conf));
        list.push_back(timeCommand({"list", "--json"}));
        start.push_back(timeCommand({"--version"}));
    }
    double loadMs = median(load) * 1000;
    double listMs = median(list) * 1000;
    double startMs = median(start) * 1000;
    printf("sections                         %d\n", kSections);
    printf("load alone (forked child)        %.2f ms\n", loadMs);
    printf("zelkmount list --json            %.2f ms\n", listMs);
    printf("zelkmount --version (start-up)   %.2f ms\n", startMs);
    printf("ratio list / load                %.2f (goal: within 3)\n", listMs / loadMs);
    // With a load of 10 ms, a listing of 30 ms and a start-up of 5 ms, this prints 2.50 where the
    // line above prints 3.00.
    printf("ratio (list - start-up) / load   %.2f\n", (listMs - startMs) / loadMs);

    std::string cleanup = root;
    unlink((root + "/proc/mounts").c_str());
    unlink(conf.c_str());
    // Deepest first, as rmdir removes only empty directories; the empty string stands for the root
    // itself.
    for (const char *dir : {"/proc", "/usr/zelk/etc", "/usr/zelk", "/usr", ""})
        rmdir((cleanup + dir).c_str());
    return 0;
}
