// The image mount sequence over a batch: N image records, each through
// ISORecord::doMount, against a loop that only runs the same programs (the free
// loop device query and one mount run per record). The stub programs exit at
// once, the mount table holds 300 entries and the configuration stores the N
// records, as a boot pass over a full configuration would see them.
//
// Prints, for 100 and 1,000 records: the time per record of each loop, their
// ratio (goal: within 1.5x of the floor) and the growth from 100 to 1,000.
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

#include "zelkcore.h"
#include "zelkmount.h"

namespace {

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

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void removeTree(const std::string &path)
{
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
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
        writeFile(root + "/bin/mount", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(root + "/sbin/losetup", "#!/bin/sh\necho /dev/loop0\n", 0755);
        std::string table;
        const char *types[] = {"ext4", "tmpfs", "proc", "udf", "nfs", "cifs"};
        for (int i = 0; i < kMountTableEntries; ++i)
            table += "dev" + std::to_string(i) + " /srv/mounted/m" + std::to_string(i) + " " + types[i % 6] +
                     " rw,relatime 0 0\n";
        writeFile(root + "/proc/mounts", table);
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

    /* N folders and the configuration that stores N image records on them. */
    void prepare(int records) const
    {
        std::string conf = "[general]\niso admin only = no\nremote admin only = no\n";
        for (int i = 0; i < records; ++i) {
            makeDir(mountPoint(i));
            conf += "[" + mountPoint(i) + "]\nmount point = " + mountPoint(i) + "\ntype = iso\nsource = " + image +
                    "\nactor = bench\nadvance options = \nauto mount = yes\n";
        }
        writeFile(root + "/usr/zelk/etc/mount.conf", conf);
    }

    std::string root;
    std::string share;
    std::string image;
};

/* Seconds for doMount of each of N records. */
double timeMountSequence(const BenchRoot &bench, int records, int &failures)
{
    failures = 0;
    double seconds = 0;
    for (int i = 0; i < records; ++i) {
        ISORecord record;
        std::string mountPoint = bench.mountPoint(i);
        if (record.init() != 0 || record.setMountPoint(mountPoint.c_str()) != 0 ||
            record.setSource(bench.image.c_str()) != 0 || record.setActor("bench") != 0 ||
            record.setAdvanceOpt("") != 0) {
            ++failures;
            continue;
        }
        Clock::time_point start = Clock::now();
        if (record.doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/true) != 0)
            ++failures;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
}

/* Seconds for only the programs of N records: the free loop device query and one mount run. */
double timeProgramsOnly(const BenchRoot &bench, int records)
{
    std::string losetup = bench.root + "/sbin/losetup";
    std::string mount = bench.root + "/bin/mount";
    Clock::time_point start = Clock::now();
    for (int i = 0; i < records; ++i) {
        FILE *freeDevice = MOXICPopen(losetup.c_str(), "r", "-f", static_cast<const char *>(nullptr));
        if (freeDevice != nullptr) {
            char line[1024];
            if (fgets(line, sizeof(line), freeDevice) == nullptr)
                fprintf(stderr, "losetup printed nothing\n");
            MOXICPclose(freeDevice);
        }
        std::string mountPoint = bench.mountPoint(i);
        std::string options = "ro,loop,utf8,uid=0,gid=0,noexec,nodev,unhide";
        const char *argv[] = {"/bin/mount", "-o", options.c_str(), "-t", "udf", bench.image.c_str(),
                              mountPoint.c_str(), nullptr};
        MOXICExecv(mount.c_str(), const_cast<char *const *>(argv), 1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    BenchRoot bench;
    printf("image mount sequence: stub programs exit at once, mount table of %d entries,\n"
           "the configuration stores every record of the batch\n\n",
           kMountTableEntries);
    printf("%8s %14s %14s %8s %9s\n", "records", "doMount ms/rec", "floor ms/rec", "ratio", "failures");
    double perRecord[2] = {0, 0};
    const int sizes[] = {100, 1000};
    for (int k = 0; k < 2; ++k) {
        int records = sizes[k];
        bench.prepare(records);
        int failures = 0;
        double floor = timeProgramsOnly(bench, records);
        double sequence = timeMountSequence(bench, records, failures);
        perRecord[k] = sequence / records;
        printf("%8d %14.3f %14.3f %7.2fx %9d\n", records, 1000 * sequence / records, 1000 * floor / records,
               sequence / floor, failures);
    }
    printf("\ngrowth of the time per record from 100 to 1,000 records: %.2fx (1.00x is linear)\n",
           perRecord[1] / perRecord[0]);
    return 0;
}
