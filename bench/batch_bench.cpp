// batch_bench: the cost of a batch mount pass over many disk images.
//
// Two passes, with stub programs in place of "/bin/mount" and "/sbin/losetup",
// each against the spawn-only floor measured in the same run: the same
// programs started the same number of times with posix_spawn, with nothing of
// the library or the platform around them.
//   - images: Conf::mountAll(false, MNT_TYPE_ALL) over IMAGES image sections;
//   - mixed: Conf::mountAll(false, MNT_TYPE_ISO) over a full configuration of
//     SECTIONS sections of every kind, IMAGES of them images and the rest NFS
//     and CIFS mounts, each with its folder in the same shared folder.
// The mount table holds the stub's latest mount only (see makeSetup).
//
//   batch_bench [IMAGES [SECTIONS]]      (default 1000 10000)
//
// Exits 1 when a pass did not leave exactly its image sections connected.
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
#include "file_text.h"
#include "zelkmount.h"

namespace {

using zelk::bench::makeDirs;
using zelk::bench::monotonicSeconds;
using zelk::bench::removeTree;

void die(const std::string &what)
{
    fprintf(stderr, "batch_bench: %s\n", what.c_str());
    exit(1);
}

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    if (!zelk::bench::writeText(path, content, mode))
        die("cannot write " + path);
}

struct Setup {
    std::string root;     /* ZELKMOUNT_ROOT */
    std::string share;    /* the shared folder the mount points are in (a caller path) */
    std::string image;
};

// A stored configuration: `images` image sections first, then remote ones up to `sections`.
struct Layout {
    const char *name;
    unsigned images;
    unsigned sections;
    _mount_type_ passType;
};

// A system root with one share, one volume, the actor, and stub programs
// that do what the real ones tell the library and nothing more.
Setup makeSetup()
{
    char rootPattern[] = "/tmp/batch-bench-XXXXXX";
    char sharePattern[] = "/tmp/bbshare-XXXXXX";
    if (mkdtemp(rootPattern) == nullptr || mkdtemp(sharePattern) == nullptr)
        die("mkdtemp");
    Setup setup{rootPattern, sharePattern, std::string(sharePattern) + "/disc.iso"};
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

// The kind of section i of a layout: the images first, then NFS and CIFS in turn.
const char *kindOf(const Layout &layout, unsigned i)
{
    if (i < layout.images)
        return "iso";
    return (i - layout.images) % 2 == 0 ? "nfs" : "cifs";
}

void setKeys(Section &section, const Setup &setup, const char *kind, unsigned i)
{
    std::string host = "192.0.2." + std::to_string(1 + i % 250);
    bool set = section.setAttr("type", kind) == 0 && section.setAttr("actor", "alice") == 0 &&
               section.setAttr("advance options", "") == 0 && section.setAttr("auto mount", "yes") == 0;
    if (strcmp(kind, "iso") == 0)
        set = set && section.setAttr("source", setup.image.c_str()) == 0;
    else if (strcmp(kind, "nfs") == 0)
        set = set && section.setAttr("source", (host + ":/export/e" + std::to_string(i)).c_str()) == 0 &&
              section.setAttr("nfs version", "4") == 0 && section.setAttr("status", "connected") == 0;
    else
        set = set && section.setAttr("source", ("//" + host + "/share" + std::to_string(i)).c_str()) == 0 &&
              section.setAttr("account", "alice") == 0 && section.setAttr("password", "c2VjcmV0") == 0 &&
              section.setAttr("charset", "utf8") == 0 && section.setAttr("status", "connected") == 0;
    if (!set)
        die("section keys");
}

// The stored configuration of a layout, each section's folder made.
void storeConfiguration(const Setup &setup, const Layout &layout)
{
    std::string path = setup.root + "/usr/zelk/etc/mount.conf";
    unlink(path.c_str());
    Conf conf;
    if (conf.init(path.c_str()) != 0)
        die("init");
    for (unsigned i = 0; i < layout.sections; ++i) {
        std::string folder = mountPoint(setup, i);
        mkdir(folder.c_str(), 0755);
        auto *section = new Section;
        if (section->initSection(folder.c_str()) != 0 || section->setMountPoint(folder.c_str()) != 0)
            die("section");
        setKeys(*section, setup, kindOf(layout, i), i);
        if (conf.addSection(section) != 0) {
            delete section;
            die("addSection");
        }
    }
    if (conf.dumpToFile(path.c_str()) != 0)
        die("dumpToFile");
}

struct PassResult {
    double seconds;
    bool right;   /* exactly the image sections connected */
};

// The library's pass; the configuration is loaded before the clock starts.
PassResult timePass(const Setup &setup, const Layout &layout)
{
    Conf conf;
    if (conf.init((setup.root + "/usr/zelk/etc/mount.conf").c_str()) != 0)
        die("init");
    double start = monotonicSeconds();
    conf.mountAll(false, layout.passType);
    double seconds = monotonicSeconds() - start;
    unsigned images = 0;
    bool right = true;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        bool image = (*it)->getType() == MNT_TYPE_ISO;
        _mount_status_ status = (*it)->getStatus();
        images += image;
        // The remote sections were stored "connected" and are not the pass's to touch.
        right = right && status == MNT_STATUS_CONNECTED;
    }
    return {seconds, right && images == layout.images};
}

// What a pass must do at the least: for each image, ask for a free loop
// device and run the mount program.
double timeFloor(const Setup &setup, const Layout &layout)
{
    std::string losetup = setup.root + "/sbin/losetup";
    std::string mountProgram = setup.root + "/bin/mount";
    std::string options = "ro,loop,utf8,uid=0,gid=0,noexec,nodev,unhide";
    double start = monotonicSeconds();
    for (unsigned i = 0; i < layout.images; ++i) {
        std::string line;
        if (zelk::bench::spawnAndWait(losetup, {losetup, "-f"}, &line) != 0 || line.empty())
            die("losetup printed nothing");
        std::string folder = mountPoint(setup, i);
        if (zelk::bench::spawnAndWait(mountProgram, {mountProgram, "-o", options, "-t", "udf", setup.image, folder}) != 0)
            die("mount stub");
    }
    return monotonicSeconds() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    unsigned images = argc > 1 ? static_cast<unsigned>(strtoul(argv[1], nullptr, 10)) : 1000;
    unsigned sections = argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : 10000;
    if (images == 0 || sections < images)
        die("usage: batch_bench [IMAGES [SECTIONS]], IMAGES at least 1 and at most SECTIONS");
    Setup setup = makeSetup();
    const Layout layouts[] = {
        {"images", images, images, MNT_TYPE_ALL},
        {"mixed", images, sections, MNT_TYPE_ISO},
    };

    bool allRight = true;
    printf("%-7s %9s %7s %10s %12s %8s %16s\n", "pass", "sections", "images", "floor s", "mountAll s", "ratio",
           "library ms/image");
    for (const Layout &layout : layouts) {
        storeConfiguration(setup, layout);
        const int runs = 3;
        std::vector<double> floorTimes, passTimes;
        for (int run = 0; run < runs; ++run) {
            floorTimes.push_back(timeFloor(setup, layout));
            PassResult pass = timePass(setup, layout);
            passTimes.push_back(pass.seconds);
            if (!pass.right) {
                fprintf(stderr, "batch_bench: the %s pass did not leave exactly its %u images connected\n",
                        layout.name, layout.images);
                allRight = false;
            }
        }
        double floorSeconds = median(floorTimes);
        double passSeconds = median(passTimes);
        printf("%-7s %9u %7u %10.3f %12.3f %7.2fx %16.3f\n", layout.name, layout.sections, layout.images,
               floorSeconds, passSeconds, passSeconds / floorSeconds,
               (passSeconds - floorSeconds) * 1e3 / layout.images);
    }
    printf("goals: images within 2x of the spawn-only floor, mixed within 1.5x\n");

    removeTree(setup.share);
    removeTree(setup.root);
    return allRight ? 0 : 1;
}
