/*
 * Looks at and changes the live system for the scenario programs: the mount table, loop devices in
 * sysfs, child processes, files, accounts and the stored mount configuration. Probes that can fail
 * hand back an errno, an empty optional or an empty string, so a test can assert on the outcome
 * itself. Paths below the system root go through one helper that reads the environment on each
 * call, and the configuration is loaded afresh for every store or lookup, so no state is kept here
 * between calls.
 */
#include "scenario.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "zelkcore.h"
#include "zelkmount.h"

extern char **environ;

namespace zelk::scenario {

std::string sysFile(const char *absolute)
{
    const char *root = getenv("ZELKMOUNT_ROOT");
    return std::string(root ? root : "") + absolute;
}

std::string mountConf()
{
    return sysFile("/usr/zelk/etc/mount.conf");
}

bool MountEntry::hasOption(const std::string &option) const
{
    // Compares whole comma-separated items: "ro" does not match inside "errors=remount-ro", and an
    // option with a value matches only as "name=value".
    std::stringstream list(options);
    std::string item;
    while (std::getline(list, item, ','))
        if (item == option)
            return true;
    return false;
}

std::optional<MountEntry> findMount(const std::string &dir)
{
    std::unique_ptr<FILE, int (*)(FILE *)> table(setmntent("/proc/self/mounts", "re"), endmntent);
    if (!table)
        return std::nullopt;
    std::optional<MountEntry> found;
    struct mntent entry;
    // The entry's strings point into this buffer and are overwritten by the next read, so a match
    // is copied into a MountEntry at once.
    char buffer[8192];
    // No early exit: mounts stacked on one directory are listed in mount order, and the last match
    // is the visible one.
    while (getmntent_r(table.get(), &entry, buffer, sizeof buffer) != nullptr)
        if (dir == entry.mnt_dir)
            found = MountEntry{entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts};
    return found;
}

namespace {

// Each loop device's backing file, "" for a free one.
std::vector<std::pair<std::string, std::string>> loopBackings()
{
    std::vector<std::pair<std::string, std::string>> loops;
    std::unique_ptr<DIR, int (*)(DIR *)> block(opendir("/sys/block"), closedir);
    if (!block)
        return loops;
    while (const dirent *entry = readdir(block.get())) {
        std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        // The kernel shows backing_file only while a file is attached, so a failed open leaves
        // this empty and marks the device as free.
        std::string backing;
        std::ifstream file("/sys/block/" + name + "/loop/backing_file");
        if (file)
            std::getline(file, backing);
        loops.emplace_back("/dev/" + name, backing);
    }
    return loops;
}

} // namespace

std::vector<std::string> loopDevicesOf(const std::string &path)
{
    std::vector<std::string> devices;
    for (const auto &[device, backing] : loopBackings())
        if (backing == path)
            devices.push_back(device);
    return devices;
}

int freeLoopDevices()
{
    int count = 0;
    for (const auto &loop : loopBackings())
        if (loop.second.empty())
            ++count;
    return count;
}

int attachedLoopDevices()
{
    int count = 0;
    for (const auto &loop : loopBackings())
        if (!loop.second.empty())
            ++count;
    return count;
}

int run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    // The pointers borrow from argv, which must stay unchanged until the spawn; args[0] is the
    // program, so argv needs at least one entry.
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child killed by SIGKILL (9) gives 137, as a shell would report it.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool writeFile(const std::string &path, const std::string &content, mode_t mode)
{
    {
        // The inner block closes the stream before chmod, which sets the exact mode whatever the
        // umask or an older file's mode.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!(file << content))
            return false;
    }
    return chmod(path.c_str(), mode) == 0;
}

std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::stringstream content;
    // An empty file yields an empty string, not nullopt, which is kept for a failed open.
    content << file.rdbuf();
    return content.str();
}

int createError(const std::string &dir)
{
    std::string path = dir + "/written-by-scenario";
    // O_EXCL makes a leftover file fail with EEXIST, so 0 proves a real creation.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    unlink(path.c_str());
    return 0;
}

int execError(const std::string &path)
{
    char *const args[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself rather than setting errno; a program on a noexec
    // mount gives EACCES.
    int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ);
    if (error != 0)
        return error;
    int status;
    // Only reaps the child; its exit status does not count.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int deviceOpenError(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

bool makeDirs(const std::string &path, mode_t mode)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        // "/vol1/public/nfs3" creates /vol1, /vol1/public, then /vol1/public/nfs3; a path without
        // a leading slash also starts at the root.
        partial += "/" + part;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

uid_t uidOf(const char *user)
{
    const passwd *entry = getpwnam(user);
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
}

gid_t gidOf(const char *user)
{
    const passwd *entry = getpwnam(user);
    return entry ? entry->pw_gid : static_cast<gid_t>(-1);
}

std::string lastError()
{
    unsigned int code = MOXICErrGet();
    const char *name = zelkErrName(code);
    char text[512];
    snprintf(text, sizeof text, "0x%04X %s (%s:%d)", code, name ? name : "?", MOXICErrorGetFile(),
             MOXICErrorGetLine());
    return text;
}

bool storeRecord(const Record &record)
{
    Conf conf;
    std::string path = mountConf();
    // Loading first keeps the other sections in the rewritten file; if loading or adding fails,
    // nothing is written.
    return conf.init(path.c_str()) == 0 && conf.addSection(&record) == 0 && conf.dumpToFile(path.c_str()) == 0;
}

std::string storedStatus(const std::string &mountPoint)
{
    Conf conf;
    if (conf.init(mountConf().c_str()) != 0)
        return "";
    const Section *section = conf.getSection(mountPoint);
    const char *status = section ? section->getAttr("status") : nullptr;
    // Copies the text while conf, which owns the section, is still alive.
    return status ? status : "";
}

std::string statusOf(const Record &record)
{
    const char *status = record.getSection()->getAttr("status");
    return status ? status : "";
}

} // namespace zelk::scenario
