// The image mount sequence over a batch: N image records, each through
// ISORecord::doMount, against the same programs run alone (the free loop device
// query and one mount run per record: the floor). The stub programs exit at once
// and the mount table holds 300 entries. Two configurations: one with the 16
// image records that can be mounted at a time, and one that stores the whole
// batch, which the image count loads again for every record.
//
// Prints, for 100 and 1,000 records: the time per record of each, their ratio
// (goal: within 1.5x of the floor) and how the time per record grows.
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "spawn_floor.h"
#include "file_text.h"
#include "zelkmount.h"

namespace {

using zelk::bench::makeDirs;
using zelk::bench::removeTree;

constexpr int kMountTableEntries = 300;

using Clock = std::chrono::steady_clock;

void writeFile(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    chmod(path.c_str(), mode);
}

void makeDir(const std::string &path)
{
    std::string partial;
    for (size_t at = 1; at != std::string::npos;) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        mkdir(partial.c_str(), 0755);
    }
}

/* A private system root with a share, stub programs and a full mount table. */
struct BenchRoot {
    BenchRoot()
    {
        char rootTemplate[] = "/tmp/zmbench-root-XXXXXX";
        char shareTemplate[] = "/tmp/zmbench-share-XXXXXX";
        root = mkdtemp(rootTemplate);
        share = mkdtemp(shareTemplate);
        chmod(share.c_str(), 0755);
        setenv("ZELKMOUNT_ROOT", root.c_str(), 1);
        for (const char *dir : {"/etc", "/proc", "/bin", "/sbin", "/usr/zelk/etc"})
            makeDir(root + dir);
        std::string shareName = share.substr(strlen("/tmp/"));
        writeFile(root + "/usr/zelk/etc/volumes.conf", "[/tmp]\nflags = 1\n");
        writeFile(root + "/usr/zelk/etc/shares.conf", "[" + shareName + "]\npath = " + share + "\nstatus = 0\n");
        writeFile(root + "/etc/passwd", "bench:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                            "::/srv/users/bench:/bin/sh\n");
        writeFile(root + "/etc/group", "");
        writeFile(root + "/etc/zelkinfo.conf", "skip_mount_secure_option = no\n");
        // The library checks after each mount that the table shows the new mount on its
        // folder: the stub enters it, as the real program does; resetTable takes it out
        // again between records, outside the clock, so the image limit never counts it.
        writeFile(root + "/bin/mount",
                  "#!/bin/sh\nfor word; do folder=$word; done\nprintf '/dev/loop0 %s udf ro 0 0\\n' \"$folder\" >>" +
                      root + "/proc/mounts\n",
                  0755);
        writeFile(root + "/sbin/losetup", "#!/bin/sh\necho /dev/loop0\n", 0755);
        std::string table;
        const char *types[] = {"ext4", "tmpfs", "proc", "udf", "nfs", "cifs"};
        for (int i = 0; i < kMountTableEntries; ++i)
            table += "dev" + std::to_string(i) + " /srv/mounted/m" + std::to_string(i) + " " + types[i % 6] +
                     " rw,relatime 0 0\n";
        baseTable = table;
        resetTable();
        image = share + "/disc.iso";
        writeFile(image, "image");
    }

    ~BenchRoot()
    {
        unsetenv("ZELKMOUNT_ROOT");
        removeTree(root);
        removeTree(share);
    }

    std::string mountPoint(int i) const { return share + "/iso" + std::to_string(i); }

    /* N folders, and a configuration that stores `stored` image records on the first of them. */
    void prepare(int records, int stored) const
    {
        std::string conf = "[general]\niso admin only = no\nremote admin only = no\n";
        for (int i = 0; i < records; ++i) {
            makeDir(mountPoint(i));
            if (i < stored)
                conf += "[" + mountPoint(i) + "]\nmount point = " + mountPoint(i) + "\ntype = iso\nsource = " +
                        image + "\nactor = bench\nadvance options = \nauto mount = yes\n";
        }
        writeFile(root + "/usr/zelk/etc/mount.conf", conf);
    }

    /* The table as it was made, without the stub's mounts. */
    void resetTable() const { writeFile(root + "/proc/mounts", baseTable); }

    std::string root;
    std::string share;
    std::string image;
    std::string baseTable;
};

/* Seconds for the programs of one record alone: the free loop device query and one mount run. */
double timeProgramsOnly(const BenchRoot &bench, int i)
{
    std::string losetup = bench.root + "/sbin/losetup";
    std::string mount = bench.root + "/bin/mount";
    std::string mountPoint = bench.mountPoint(i);
    std::string options = "ro,loop,utf8,uid=0,gid=0,noexec,nodev,unhide";
    const std::vector<std::string> argv = {"/bin/mount", "-o", options, "-t", "udf", bench.image, mountPoint};
    Clock::time_point start = Clock::now();
    std::string line;
    if (zelk::bench::spawnAndWait(losetup, {losetup, "-f"}, &line) != 0 || line.empty())
        fprintf(stderr, "losetup printed nothing\n");
    zelk::bench::spawnAndWait(mount, argv);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* Seconds for doMount of record i (built before the clock starts); -1 when it fails. */
double timeMountSequence(const BenchRoot &bench, int i)
{
    ISORecord record;
    std::string mountPoint = bench.mountPoint(i);
    if (record.init() != 0 || record.setMountPoint(mountPoint.c_str()) != 0 ||
        record.setSource(bench.image.c_str()) != 0 || record.setActor("bench") != 0 || record.setAdvanceOpt("") != 0)
        return -1;
    Clock::time_point start = Clock::now();
    int result = record.doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/true);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result == 0 ? seconds : -1;
}

struct BatchFigures {
    double sequencePerRecord;
    double floorPerRecord;
    int failures;
};

/* The batch of N records; the floor and the sequence take turns, record by
 * record, so that both see the same machine. */
BatchFigures runBatch(const BenchRoot &bench, int records)
{
    BatchFigures figures{0, 0, 0};
    for (int i = 0; i < records; ++i) {
        figures.floorPerRecord += timeProgramsOnly(bench, i);
        bench.resetTable();
        double sequence = timeMountSequence(bench, i);
        bench.resetTable();
        if (sequence < 0)
            ++figures.failures;
        else
            figures.sequencePerRecord += sequence;
    }
    figures.floorPerRecord /= records;
    figures.sequencePerRecord /= records - figures.failures > 0 ? records - figures.failures : 1;
    return figures;
}

} // namespace

int main()
{
    BenchRoot bench;
    printf("image mount sequence: each record through ISORecord::doMount, against only its programs\n"
           "(losetup -f and one mount run; the stubs exit at once); mount table of %d entries\n",
           kMountTableEntries);
    struct Scenario {
        const char *title;
        bool storeWholeBatch;
    };
    const Scenario scenarios[] = {
        {"configuration holds 16 image records (the most that can be mounted at a time)", false},
        {"configuration holds every record of the batch (the count reloads it for each record)", true},
    };
    const int sizes[] = {100, 1000};
    for (const Scenario &scenario : scenarios) {
        printf("\n%s\n", scenario.title);
        printf("%8s %15s %13s %8s %9s\n", "records", "doMount ms/rec", "floor ms/rec", "ratio", "failures");
        double perRecord[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            int records = sizes[k];
            bench.prepare(records, scenario.storeWholeBatch ? records : 16);
            BatchFigures figures = runBatch(bench, records);
            perRecord[k] = figures.sequencePerRecord;
            printf("%8d %15.3f %13.3f %7.2fx %9d\n", records, 1000 * figures.sequencePerRecord,
                   1000 * figures.floorPerRecord, figures.sequencePerRecord / figures.floorPerRecord,
                   figures.failures);
        }
        printf("growth of doMount's time per record from 100 to 1,000 records: %.2fx (1.00x is flat)\n",
               perRecord[1] / perRecord[0]);
    }
    return 0;
}
