// parallel_bench: a mount pass over many remote mounts, some of whose servers
// never answer, side by side against one at a time and against the ideal.
//
// Stub programs take the place of "/usr/sbin/mount.nfs": one for a live
// server mounts after 100 ms; one for a silent server hangs until the
// library stops it at "program_timeout" (T). The pass is
// Conf::mountAll(false, MNT_TYPE_NFS) over MOUNTS NFS sections of which every
// tenth is silent, timed with mount_parallelism 8 (the default) and 16, and
// with 1 (today's order) over a fifth of the mounts, scaled by five, since a
// full run one at a time takes about 10 T + 9 s. The ideal is the longest
// chain: every mount is independent, so it is the longest single mount, T.
//
//   parallel_bench [MOUNTS [T]]      (default 100 2)
//
// Exits 1 when a pass did not leave exactly the live mounts connected.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "file_text.h"
#include "zelkmount.h"

namespace {

using zelk::bench::makeDirs;
using zelk::bench::monotonicSeconds;
using zelk::bench::removeTree;

constexpr double kLiveMountSeconds = 0.1;

void die(const std::string &what)
{
    fprintf(stderr, "parallel_bench: %s\n", what.c_str());
    exit(1);
}

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    if (!zelk::bench::writeText(path, content, mode))
        die("cannot write " + path);
}

struct Setup {
    std::string root;    /* ZELKMOUNT_ROOT */
    std::string share;   /* the shared folder the mount points are in */
};

Setup makeSetup(int timeoutSeconds)
{
    char rootPattern[] = "/tmp/parallel-bench-XXXXXX";
    char sharePattern[] = "/tmp/pbshare-XXXXXX";
    if (mkdtemp(rootPattern) == nullptr || mkdtemp(sharePattern) == nullptr)
        die("mkdtemp");
    Setup setup{rootPattern, sharePattern};
    chmod(setup.share.c_str(), 0755);
    setenv("ZELKMOUNT_ROOT", setup.root.c_str(), 1);
    for (const char *dir : {"/etc", "/proc", "/bin", "/usr/sbin", "/usr/zelk/bin", "/usr/zelk/etc"})
        makeDirs(setup.root + dir);
    writeFile(setup.root + "/proc/mounts", "");
    writeFile(setup.root + "/etc/zelkinfo.conf",
              "skip_mount_secure_option = no\nprogram_timeout = " + std::to_string(timeoutSeconds) + "\n");
    writeFile(setup.root + "/etc/passwd", "alice:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                              "::/srv/users/alice:/bin/sh\n");
    writeFile(setup.root + "/etc/group", "administrators:x:101:alice\n");
    writeFile(setup.root + "/usr/zelk/etc/volumes.conf", "[/tmp]\nflags = 1\n");
    std::string shareName = setup.share.substr(strlen("/tmp/"));
    writeFile(setup.root + "/usr/zelk/etc/shares.conf", "[" + shareName + "]\npath = " + setup.share + "\nstatus = 0\n");
    // A silent server's mount hangs until it is stopped; a live one mounts after 100 ms.
    writeFile(setup.root + "/usr/sbin/mount.nfs",
              "#!/bin/sh\ncase $2 in *silent*) exec sleep 100000;; esac\nsleep 0.1\n"
              "printf '%s %s nfs rw 0 0\\n' \"$1\" \"$2\" >>" + setup.root + "/proc/mounts\n",
              0755);
    writeFile(setup.root + "/usr/zelk/bin/zelkhoxnotify", "#!/bin/sh\nexit 0\n", 0755);
    return setup;
}

bool isSilent(unsigned i)
{
    return i % 10 == 0;
}

std::string mountPoint(const Setup &setup, unsigned i)
{
    char name[32];
    snprintf(name, sizeof(name), "/%s%04u", isSilent(i) ? "silent" : "live", i);
    return setup.share + name;
}

void storeConfiguration(const Setup &setup, unsigned mounts)
{
    std::string path = setup.root + "/usr/zelk/etc/mount.conf";
    unlink(path.c_str());
    writeFile(setup.root + "/proc/mounts", "");
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        die("init");
    for (unsigned i = 0; i < mounts; ++i) {
        std::string folder = mountPoint(setup, i);
        mkdir(folder.c_str(), 0755);
        auto *section = new Section;
        std::string source = "192.0.2." + std::to_string(1 + i % 250) + ":/export/e" + std::to_string(i);
        if (section->initSection(folder.c_str()) != 0 || section->setMountPoint(folder.c_str()) != 0 ||
            section->setAttr("type", "nfs") != 0 || section->setAttr("source", source.c_str()) != 0 ||
            section->setAttr("actor", "alice") != 0 || section->setAttr("advance options", "") != 0 ||
            section->setAttr("auto mount", "yes") != 0 || conf.addSection(section) != 0) {
            delete section;
            die("section");
        }
    }
    if (conf.dumpToFile(path.c_str()) != 0)
        die("dumpToFile");
}

// One pass over the first `mounts` sections, `parallelism` at once; its seconds.
double timePass(const Setup &setup, unsigned mounts, unsigned parallelism)
{
    storeConfiguration(setup, mounts);
    Conf conf;
    if (conf.init((setup.root + "/usr/zelk/etc/mount.conf").c_str()) != 0 ||
        conf.setGeneral("mount_parallelism", std::to_string(parallelism).c_str()) != 0)
        die("init");
    double start = monotonicSeconds();
    conf.mountAll(false, MNT_TYPE_NFS);
    double seconds = monotonicSeconds() - start;
    unsigned i = 0;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it, ++i)
        if (((*it)->getStatus() == MNT_STATUS_CONNECTED) == isSilent(i))
            die("the pass did not leave exactly the live mounts connected");
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned mounts = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 100;
    int timeout = argc > 2 ? atoi(argv[2]) : 2;
    if (mounts < 10 || timeout < 1)
        die("usage: parallel_bench [MOUNTS (10 or more) [T (seconds, 1 or more)]]");
    zelkSetLogSink(ZELK_LOG_FUNCTION, false, [](int, const char *, void *) {}, nullptr);
    Setup setup = makeSetup(timeout);
    const unsigned silent = (mounts + 9) / 10;
    const double T = timeout;
    const double ideal = std::max(T, kLiveMountSeconds);
    printf("parallel_bench: %u NFS mounts, %u of them silent, program_timeout T = %d s; live mounts take %.1f s\n",
           mounts, silent, timeout, kLiveMountSeconds);
    printf("  ideal (the longest chain)      %7.2f s\n", ideal);
    double sideBySide[2] = {0, 0};
    const unsigned parallelisms[2] = {8, 16};
    for (int k = 0; k < 2; ++k) {
        const unsigned parallelism = parallelisms[k];
        double seconds = sideBySide[k] = timePass(setup, mounts, parallelism);
        // With fewer slots than silent servers some slot waits for two of them.
        double slotsBound = std::max(ideal, ((mounts - silent) * kLiveMountSeconds + silent * T) / parallelism);
        printf("  mount_parallelism %-2u          %7.2f s   = %.2f T, %.2f x ideal (its slots allow %.2f s)\n",
               parallelism, seconds, seconds / T, seconds / ideal, slotsBound);
    }
    const unsigned serialMounts = std::max(10U, mounts / 5);
    const double scale = static_cast<double>(mounts) / serialMounts;
    double serial = timePass(setup, serialMounts, 1) * scale;
    printf("  mount_parallelism 1 (today)    %7.2f s   = %.2f T, %.2f x ideal (%u mounts timed, x %.1f)\n", serial,
           serial / T, serial / ideal, serialMounts, scale);
    printf("  one at a time / side by side   %7.1f x (8 at once), %.1f x (16 at once)\n", serial / sideBySide[0],
           serial / sideBySide[1]);
    removeTree(setup.root);
    removeTree(setup.share);
    return 0;
}
