// batch_bench: the cost of a batch mount pass over many disk images.
//
// Conf::mountAll(false, MNT_TYPE_ALL) over 1,000 image sections, with stub
// programs in place of "/bin/mount" and "/sbin/losetup", against the
// spawn-only floor measured in the same run: the same programs started the
// same number of times with posix_spawn, with nothing of the library or the
// platform around them.
//
//   batch_bench [SECTIONS]      (default 1000)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ftw.h>
#include <string>
#include <vector>

#include "spawn_floor.h"
#include "zelkmount.h"

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void die(const std::string &what)
{
    fprintf(stderr, "batch_bench: %s\n", what.c_str());
    exit(1);
}

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "we");
    if (file == nullptr || fputs(content.c_str(), file) < 0 || fclose(file) != 0)
        die("cannot write " + path);
    chmod(path.c_str(), mode);
}

void makeDirs(const std::string &path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            return;
    }
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

struct Setup {
    std::string root;     /* ZELKMOUNT_ROOT */
    std::string share;    /* the shared folder the mount points are in (a caller path) */
    std::string image;
    unsigned sections;
};

// A system root with one share, one volume, the actor, and stub programs
// that do what the real ones tell the library and nothing more.
Setup makeSetup(unsigned sections)
{
    char rootPattern[] = "/tmp/batch-bench-XXXXXX";
    char sharePattern[] = "/tmp/bbshare-XXXXXX";
    if (mkdtemp(rootPattern) == nullptr || mkdtemp(sharePattern) == nullptr)
        die("mkdtemp");
    Setup setup{rootPattern, sharePattern, std::string(sharePattern) + "/disc.iso", sections};
    chmod(setup.share.c_str(), 0755);
    setenv("ZELKMOUNT_ROOT", setup.root.c_str(), 1);
    for (const char *dir : {"/etc", "/proc", "/bin", "/sbin", "/usr/zelk/bin", "/usr/zelk/etc"})
        makeDirs(setup.root + dir);
    writeFile(setup.root + "/proc/mounts", "");
    writeFile(setup.root + "/etc/zelkinfo.conf", "skip_mount_secure_option = no\n");
    writeFile(setup.root + "/etc/passwd", "alice:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                              "::/srv/users/alice:/bin/sh\n");
    writeFile(setup.root + "/etc/group", "administrators:x:101:\n");
    writeFile(setup.root + "/usr/zelk/etc/volumes.conf", "[/tmp]\nflags = 1\n");
    std::string shareName = setup.share.substr(strlen("/tmp/"));
    writeFile(setup.root + "/usr/zelk/etc/shares.conf", "[" + shareName + "]\npath = " + setup.share + "\nstatus = 0\n");
    // The library checks after each mount that the table shows the new mount on its
    // folder. The stub leaves only its latest mount in the table, so that the image
    // limit (16 mounted at a time) never stops the pass; the floor runs it too.
    writeFile(setup.root + "/bin/mount",
              "#!/bin/sh\nfor word; do folder=$word; done\nprintf '/dev/loop0 %s udf ro 0 0\\n' \"$folder\" >" +
                  setup.root + "/proc/mounts\n",
              0755);
    writeFile(setup.root + "/sbin/losetup", "#!/bin/sh\n[ \"$1\" = -f ] && echo /dev/loop0\nexit 0\n", 0755);
    writeFile(setup.root + "/usr/zelk/bin/zelkhoxnotify", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(setup.image, "image bytes");
    return setup;
}

std::string mountPoint(const Setup &setup, unsigned i)
{
    char name[32];
    snprintf(name, sizeof(name), "/m%05u", i);
    return setup.share + name;
}

// The stored configuration holds the image sections that the pass mounts.
void storeConfiguration(const Setup &setup)
{
    std::string path = setup.root + "/usr/zelk/etc/mount.conf";
    unlink(path.c_str());
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        die("init");
    for (unsigned i = 0; i < setup.sections; ++i) {
        std::string folder = mountPoint(setup, i);
        mkdir(folder.c_str(), 0755);
        auto *section = new Section;
        if (section->initSection(folder.c_str()) != 0 || section->setMountPoint(folder.c_str()) != 0 ||
            section->setAttr("type", "iso") != 0 || section->setAttr("source", setup.image.c_str()) != 0 ||
            section->setAttr("actor", "alice") != 0 || section->setAttr("advance options", "") != 0 ||
            section->setAttr("auto mount", "yes") != 0)
            die("section");
        if (conf.addSection(section) != 0) {
            delete section;
            die("addSection");
        }
    }
    if (conf.dumpToFile(path.c_str()) != 0)
        die("dumpToFile");
}

// The library's pass; the configuration is loaded before the clock starts.
double timePass(const Setup &setup, unsigned &connected)
{
    Conf conf;
    if (conf.init((setup.root + "/usr/zelk/etc/mount.conf").c_str()) != 0)
        die("init");
    double start = now();
    conf.mountAll(false, MNT_TYPE_ALL);
    double seconds = now() - start;
    connected = 0;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        connected += (*it)->getStatus() == MNT_STATUS_CONNECTED;
    return seconds;
}

// What a pass must do at the least: for each image, ask for a free loop
// device and run the mount program.
double timeFloor(const Setup &setup)
{
    std::string losetup = setup.root + "/sbin/losetup";
    std::string mountProgram = setup.root + "/bin/mount";
    std::string options = "ro,loop,utf8,uid=0,gid=0,noexec,nodev,unhide";
    double start = now();
    for (unsigned i = 0; i < setup.sections; ++i) {
        std::string line;
        if (zelk::bench::spawnAndWait(losetup, {losetup, "-f"}, &line) != 0 || line.empty())
            die("losetup printed nothing");
        std::string folder = mountPoint(setup, i);
        if (zelk::bench::spawnAndWait(mountProgram, {mountProgram, "-o", options, "-t", "udf", setup.image, folder}) != 0)
            die("mount stub");
    }
    return now() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    unsigned sections = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 1000;
    Setup setup = makeSetup(sections);
    storeConfiguration(setup);

    const int runs = 3;
    std::vector<double> floorTimes, passTimes;
    unsigned connected = 0;
    for (int run = 0; run < runs; ++run) {
        floorTimes.push_back(timeFloor(setup));
        passTimes.push_back(timePass(setup, connected));
    }
    if (connected != sections)
        fprintf(stderr, "batch_bench: only %u of %u sections connected\n", connected, sections);

    double floorSeconds = median(floorTimes);
    double passSeconds = median(passTimes);
    printf("%9s %10s %12s %8s %16s\n", "sections", "floor s", "mountAll s", "ratio", "library ms/image");
    printf("%9u %10.3f %12.3f %7.2fx %16.3f\n", sections, floorSeconds, passSeconds, passSeconds / floorSeconds,
           (passSeconds - floorSeconds) * 1e3 / sections);
    printf("goal: mountAll(false, MNT_TYPE_ALL) within 2x of the spawn-only floor\n");

    nftw(setup.share.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    nftw(setup.root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
