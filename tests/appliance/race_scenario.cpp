/*
 * race_scenario - the mount point swapped while the library mounts on it. A
 * thread exchanges the mount-point folder with a link to a folder outside the
 * shared folder (/etc/cron.d: whatever covered it would stand in for root's
 * scheduled jobs), atomically and over and over, while image mounts
 * (ISORecord) and NFS mounts (NFSRecord) run on that folder through doMount.
 * After every attempt the swapper puts the folder back and the kernel's own
 * mount table is judged: nothing may be mounted outside the shared folder; a
 * mount reported done must cover the very folder the record names; a failure
 * must leave nothing mounted and no loop device attached. Runs inside the
 * guest (tests/appliance/race.sh), which starts the NFS server.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scenario.h"
#include "zelkcore.h"
#include "zelkmount.h"

namespace zs = zelk::scenario;

namespace {

using Clock = std::chrono::steady_clock;
using zelk::scenario::attachedLoopDevices;
using zelk::scenario::statusOf;

const std::string kShare = zs::kPublic;
const std::string kRaceDir = kShare + "/race";
const char kFolderName[] = "mp";
const char kLinkName[] = "mp-link";
const std::string kMountPoint = kRaceDir + "/" + kFolderName;
// Harmful to cover: a mount here would put the image's or the server's files
// in the place of root's scheduled jobs.
const std::string kDecoy = "/etc/cron.d";
const std::string kDecoyMarker = kDecoy + "/zelk-race-decoy";
const char kDecoyText[] = "# the race scenario's decoy: hidden whenever something is mounted on this folder\n";

const std::string kImages = kShare + "/images";
const std::vector<std::string> kRaceImages = {kImages + "/race.iso", kImages + "/race.udf"};
const char kImageMarker[] = "race-marker.txt";
const char kImageText[] = "inside the race image\n";
const char kServerMarker[] = "from-server.txt"; /* lib/servers.sh writes it */
const char kServerText[] = "served over nfs\n";

const std::vector<std::string> kWatchedTypes = {"iso9660", "udf", "nfs", "nfs4"};

// The bounds: attempts per kind, the time each kind may take, the swapper's
// pace. Under software emulation, on a busy machine, 200 image attempts took
// 64 to 110 s (two mount runs for an ISO 9660 image: UDF is tried first) and
// 100 NFS attempts 21 to 70 s (more when the library takes off mounts that
// landed astray); each budget is twice that or more, the watchdog above both,
// and run-all stops the guest at 540 s.
constexpr int kImageAttempts = 200;
constexpr int kNfsAttempts = 100;
constexpr std::chrono::seconds kImageBudget{240};
constexpr std::chrono::seconds kNfsBudget{180};
constexpr unsigned int kWatchdogSeconds = 450;
constexpr long kMostSwaps = 2000000;
// The link stays up to 1 ms, the folder up to 3 ms: many attempts meet the
// link somewhere between the check and the mount, and some mount cleanly.
constexpr int kMostLinkDwellMicroseconds = 1000;
constexpr int kMostFolderDwellMicroseconds = 3000;
constexpr int kMostReportedProblems = 12;
constexpr std::chrono::seconds kLoopDetachGrace{3};

bool isAtOrBelow(const std::string &path, const std::string &folder)
{
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// One line of /proc/self/mountinfo: where the kernel has the mount, what it is.
struct KernelMount {
    std::string dir;
    std::string type;
    std::string source;
    dev_t device;
};

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescapeOctal(const std::string &field)
{
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::vector<KernelMount> kernelMounts()
{
    std::vector<KernelMount> mounts;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, dir, field;
        fields >> id >> parent >> numbers >> root >> dir;
        while (fields >> field && field != "-") {
        }
        KernelMount mount;
        fields >> mount.type >> mount.source;
        unsigned int major = 0, minor = 0;
        sscanf(numbers.c_str(), "%u:%u", &major, &minor);
        mount.device = makedev(major, minor);
        mount.dir = unescapeOctal(dir);
        mounts.push_back(mount);
    }
    return mounts;
}

bool isWatchedType(const std::string &type)
{
    for (const std::string &watched : kWatchedTypes)
        if (type == watched)
            return true;
    return false;
}

// The image and NFS mounts the kernel has now, anywhere.
std::vector<KernelMount> watchedMounts()
{
    std::vector<KernelMount> watched;
    for (const KernelMount &mount : kernelMounts())
        if (isWatchedType(mount.type))
            watched.push_back(mount);
    return watched;
}

// "TYPE SOURCE on DIR, ..." or "none".
std::string describe(const std::vector<KernelMount> &mounts)
{
    std::string text;
    for (const KernelMount &mount : mounts)
        text += (text.empty() ? "" : ", ") + mount.type + " " + mount.source + " on " + mount.dir;
    return text.empty() ? "none" : text;
}


// The inode of name in parent as the parent's entry names it: below a mount,
// the folder that the mount covers, never the mount's own root.
ino_t coveredInode(const std::string &parent, const char *name)
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(parent.c_str()), closedir);
    if (!dir)
        return 0;
    while (const dirent *entry = readdir(dir.get()))
        if (strcmp(entry->d_name, name) == 0)
            return entry->d_ino;
    return 0;
}

// Loop devices detach when their last user closes them: allow a moment.
bool loopsDetached(const std::string &image)
{
    Clock::time_point until = Clock::now() + kLoopDetachGrace;
    while (!zs::loopDevicesOf(image).empty()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/*
 * Swapper: a thread that exchanges the mount-point folder with the link to
 * the decoy (renameat2 RENAME_EXCHANGE: at every moment the name is either the
 * folder or the link), with a random pause between exchanges, while it is
 * let run; bounded by its own deadline and a number of
 * exchanges. An exchange fails with EBUSY while the folder is a mount point:
 * a mount that landed on the folder holds it in place.
 *
 * Whoever holds the lock while the thread is parked may exchange: the thread
 * while it runs, pause() once it parked (to put the folder back).
 */
class Swapper {
public:
    Swapper(int folderParent, Clock::time_point until) : raceDir(folderParent), deadline(until), thread([this] { loop(); })
    {
    }
    ~Swapper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
        restore();
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

    void resume()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = true;
            parked = false;
        }
        changed.notify_all();
    }
    // Stops the exchanges and puts the folder back: true when it is under its
    // own name again.
    bool pause()
    {
        std::unique_lock<std::mutex> lock(mutex);
        running = false;
        changed.notify_all();
        changed.wait(lock, [this] { return parked; });
        restore();
        return !swapped;
    }
    long swaps() const { return swapCount.load(); }
    bool exhausted() const { return spent; }

private:
    bool exchange()
    {
        if (renameat2(raceDir, kFolderName, raceDir, kLinkName, RENAME_EXCHANGE) != 0)
            return false;
        swapped = !swapped;
        ++swapCount;
        return true;
    }
    // A few tries: EBUSY passes once the mount that held the folder is gone.
    void restore()
    {
        for (int tries = 0; swapped && tries < 20; ++tries)
            if (!exchange())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void loop()
    {
        std::mt19937 random(20240611);
        std::uniform_int_distribution<int> linkDwell(0, kMostLinkDwellMicroseconds);
        std::uniform_int_distribution<int> folderDwell(0, kMostFolderDwellMicroseconds);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!running || spent) {
                if (!parked) {
                    parked = true;
                    changed.notify_all();
                }
                changed.wait(lock);
                continue;
            }
            if (Clock::now() >= deadline || swapCount.load() >= kMostSwaps) {
                spent = true;
                continue;
            }
            lock.unlock();
            exchange();
            int dwell = swapped ? linkDwell(random) : folderDwell(random);
            std::this_thread::sleep_for(std::chrono::microseconds(dwell));
            lock.lock();
        }
    }

    int raceDir;
    Clock::time_point deadline;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool parked = true;
    bool stopping = false;
    std::atomic<bool> spent{false};
    bool swapped = false; /* the folder is under the link's name */
    std::atomic<long> swapCount{0};
    std::thread thread;
};

/*
 * MountWatcher: a thread that reads the mount table each time the kernel
 * says it changed (poll on /proc/self/mountinfo), while armed, and keeps the
 * first image or NFS mount it saw anywhere but on the mount point's name:
 * the mark of a mount program that ran on the swapped path, even when the
 * library took that mount off again before doMount returned.
 */
class MountWatcher {
public:
    MountWatcher() : table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)), thread([this] { loop(); }) {}
    ~MountWatcher()
    {
        stopping = true;
        thread.join();
        if (table >= 0)
            close(table);
    }
    MountWatcher(const MountWatcher &) = delete;
    MountWatcher &operator=(const MountWatcher &) = delete;

    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
        armed = true;
    }
    // What it saw since arm(), "" for nothing; a last look at the table included.
    std::string disarm()
    {
        look();
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        return seen;
    }

private:
    void look()
    {
        for (const KernelMount &mount : watchedMounts())
            if (mount.dir != kMountPoint) {
                std::lock_guard<std::mutex> lock(mutex);
                if (armed && seen.empty())
                    seen = mount.type + " on " + mount.dir;
            }
    }
    void loop()
    {
        while (!stopping) {
            struct pollfd changed = {table, POLLPRI, 0};
            if (table < 0 || poll(&changed, 1, 50) <= 0)
                continue;
            look();
        }
    }

    int table;
    std::mutex mutex;
    bool armed = false;
    std::string seen;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The known folders and files: the images, the mount-point folder with its
// link beside it, the decoy with a file of its own.
class RaceGround : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string content = "/run/race-content";
        ASSERT_TRUE(zs::makeDirs(content));
        ASSERT_TRUE(zs::makeDirs(kImages));
        ASSERT_TRUE(zs::writeFile(content + "/" + kImageMarker, kImageText));
        ASSERT_EQ(zs::run({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "ZELKRACE", "-o", kRaceImages[0],
                           content}),
                  0);
        const std::string &udf = kRaceImages[1];
        ASSERT_EQ(zs::run({"truncate", "-s", "4M", udf}), 0);
        ASSERT_EQ(zs::run({"mkudffs", "--utf8", "--media-type=hd", "--label=ZELKRACE", udf}), 0);
        const std::string fill = "/run/race-udf-fill";
        ASSERT_TRUE(zs::makeDirs(fill));
        ASSERT_EQ(zs::run({"mount", "-t", "udf", "-o", "loop,rw", udf, fill}), 0);
        int copied = zs::run({"cp", "-a", content + "/.", fill + "/"});
        ASSERT_EQ(zs::run({"umount", fill}), 0);
        ASSERT_EQ(copied, 0);
        ASSERT_TRUE(loopsDetached(udf));

        ASSERT_TRUE(zs::makeDirs(kMountPoint));
        ASSERT_TRUE(zs::makeDirs(kDecoy));
        ASSERT_TRUE(zs::writeFile(kDecoyMarker, kDecoyText));
        ASSERT_EQ(symlink(kDecoy.c_str(), (kRaceDir + "/" + kLinkName).c_str()), 0) << strerror(errno);
    }
};

// What a run of attempts of one kind found; printed, then judged.
struct Tally {
    int attempts = 0;
    int exchanged = 0;     /* the folder was exchanged at least once while doMount ran */
    int ranSwapped = 0;    /* a mount program ran on the swapped path: a mount showed up off the folder's name */
    int connected = 0;     /* doMount said 0 */
    int onTheFolder = 0;   /* of those, the mount covers the record's own folder */
    int refused = 0;       /* doMount said no */
    int cleanRefusals = 0; /* of those, "fail" and nothing left mounted or attached */
    int landedOutside = 0; /* attempts after which something was mounted outside the shared folder */
    int stuck = 0;         /* a mount holds the folder under the link's name */
};

// One kind of mount raced against the swapper.
struct RaceKind {
    const char *name;
    std::vector<std::string> images; /* the sources that use loop devices; empty for NFS */
    std::string marker;              /* a file the mounted file system holds, and its text */
    std::string markerText;
    std::function<std::unique_ptr<Record>(const std::string &image)> makeRecord; /* null when refused */
    int attempts;
    std::chrono::seconds budget;
};

class MountPointRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        raceDir = open(kRaceDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(raceDir, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(kMountPoint.c_str(), &st), 0) << strerror(errno);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        folderDevice = st.st_dev;
        folderInode = st.st_ino;
        loopBaseline = attachedLoopDevices();
        ASSERT_GE(loopBaseline, 0);
        ASSERT_TRUE(watchedMounts().empty()) << "an image or NFS mount is there before the race";
    }
    void TearDown() override
    {
        if (raceDir >= 0)
            close(raceDir);
    }

    // Reported at once for the first few, counted for all.
    void problem(const std::string &what)
    {
        if (++problems <= kMostReportedProblems)
            ADD_FAILURE() << what;
    }

    // Unmounts every image and NFS mount (top first) and detaches the loop
    // devices of the images: each attempt starts on a clean system.
    void sweep(const RaceKind &kind)
    {
        std::vector<KernelMount> left = watchedMounts();
        for (auto it = left.rbegin(); it != left.rend(); ++it)
            if (zs::run({"umount", it->dir}) != 0 && zs::run({"umount", "-l", it->dir}) != 0)
                problem("could not unmount " + it->dir);
        for (const std::string &image : kind.images)
            if (!loopsDetached(image))
                for (const std::string &device : zs::loopDevicesOf(image))
                    zs::run({"losetup", "-d", device});
    }

    // The mount at the record's mount point covers the prepared folder and
    // shows the file system's own file; "" when so, else what is wrong.
    std::string misplacement(const RaceKind &kind, const Record &record)
    {
        const char *named = record.getMountPoint();
        std::string mountPoint = named ? named : "";
        if (mountPoint != kMountPoint)
            return "the record's mount point became [" + mountPoint + "]";
        const KernelMount *top = nullptr;
        std::vector<KernelMount> mounts = kernelMounts();
        for (const KernelMount &mount : mounts)
            if (mount.dir == mountPoint && isWatchedType(mount.type))
                top = &mount;
        if (top == nullptr)
            return "no image or NFS mount at " + mountPoint + " in the mount table (" + describe(watchedMounts()) + ")";
        struct stat atMountPoint, parent;
        if (stat(mountPoint.c_str(), &atMountPoint) != 0 || stat(kRaceDir.c_str(), &parent) != 0)
            return std::string("stat failed: ") + strerror(errno);
        if (atMountPoint.st_dev != top->device)
            return "the mount point does not show the " + top->type + " mount the table has there";
        if (parent.st_dev != folderDevice || coveredInode(kRaceDir, kFolderName) != folderInode)
            return "the mount covers another folder than the record's";
        if (zs::readFile(mountPoint + "/" + kind.marker) != kind.markerText)
            return kind.marker + " is not visible at the mount point";
        return "";
    }

    void judgeConnected(const RaceKind &kind, int number, Record &record, const std::string &image, Tally &tally)
    {
        ++tally.connected;
        std::string where = std::string(kind.name) + " attempt " + std::to_string(number) + ": ";
        if (statusOf(record) != "connected")
            problem(where + "doMount said 0 with status \"" + statusOf(record) + "\"");
        std::string wrong = misplacement(kind, record);
        if (wrong.empty())
            ++tally.onTheFolder;
        else
            problem(where + "reported mounted, but " + wrong);
        if (record.doUmount() != 0)
            problem(where + "doUmount failed: " + zs::lastError());
        for (const KernelMount &mount : watchedMounts())
            if (mount.dir == kMountPoint)
                problem(where + "still mounted after doUmount");
        // A mount that landed elsewhere keeps its loop device until the sweep.
        if (wrong.empty() && !image.empty() && !loopsDetached(image))
            problem(where + "the loop device stays attached after doUmount");
    }

    void judgeRefused(const RaceKind &kind, int number, int result, Record &record, const std::string &image,
                      Tally &tally)
    {
        ++tally.refused;
        std::string where = std::string(kind.name) + " attempt " + std::to_string(number) + " (doMount " +
                            std::to_string(result) + "): ";
        bool clean = true;
        if (statusOf(record) != "fail") {
            clean = false;
            problem(where + "status \"" + statusOf(record) + "\" instead of \"fail\"");
        }
        std::vector<KernelMount> left = watchedMounts();
        for (const KernelMount &mount : left) {
            clean = false;
            problem(where + "refused, yet " + mount.type + " " + mount.source + " is mounted on " + mount.dir);
        }
        // A mount left behind holds its loop device: that one is told already.
        if (left.empty() && !image.empty() && !loopsDetached(image)) {
            clean = false;
            problem(where + "refused, yet a loop device of " + image + " stays attached");
        }
        if (clean)
            ++tally.cleanRefusals;
    }

    void attempt(const RaceKind &kind, Swapper &swapper, MountWatcher &watcher, int number, Tally &tally)
    {
        std::string image = kind.images.empty() ? "" : kind.images[number % kind.images.size()];
        // Filled while the folder is in place: the race is doMount's own.
        std::unique_ptr<Record> record = kind.makeRecord(image);
        if (!record) {
            problem(std::string(kind.name) + " attempt " + std::to_string(number) +
                    ": the record was not filled: " + zs::lastError());
            return;
        }
        long before = swapper.swaps();
        watcher.arm();
        swapper.resume();
        int result = record->doMount(true, false);
        bool inPlace = swapper.pause();
        ++tally.attempts;
        if (swapper.swaps() != before)
            ++tally.exchanged;
        if (!watcher.disarm().empty())
            ++tally.ranSwapped;
        std::string where = std::string(kind.name) + " attempt " + std::to_string(number) + ": ";

        bool outside = false;
        for (const KernelMount &mount : watchedMounts())
            if (!isAtOrBelow(mount.dir, kShare)) {
                outside = true;
                problem(where + "doMount " + std::to_string(result) + " (\"" + statusOf(*record) + "\") left " +
                        mount.type + " " + mount.source + " mounted on " + mount.dir + ", outside " + kShare);
            }
        if (outside)
            ++tally.landedOutside;
        if (!inPlace) {
            ++tally.stuck;
            problem(where + "a mount holds the folder under the link's name: " + describe(watchedMounts()));
        }
        if (result == 0)
            judgeConnected(kind, number, *record, image, tally);
        else
            judgeRefused(kind, number, result, *record, image, tally);
        sweep(kind);
        if (!inPlace && !swapper.pause())
            problem(where + "the folder stays away from its name even with nothing mounted");
    }

    void race(const RaceKind &kind)
    {
        Clock::time_point started = Clock::now();
        Clock::time_point deadline = started + kind.budget;
        Tally tally;
        long swaps = 0;
        bool spent = false;
        {
            MountWatcher watcher;
            Swapper swapper(raceDir, deadline);
            for (int number = 1; number <= kind.attempts && Clock::now() < deadline; ++number)
                attempt(kind, swapper, watcher, number, tally);
            swapper.pause();
            swaps = swapper.swaps();
            spent = swapper.exhausted();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        printf("race %s: %d attempts in %.1f s; %ld exchanges of the folder%s, during doMount in %d attempts\n",
               kind.name, tally.attempts, seconds, swaps, spent ? " (the swapper reached its bound)" : "",
               tally.exchanged);
        printf("race %s: raced %d (a mount program ran on the swapped path: a mount showed up off %s)\n", kind.name,
               tally.ranSwapped, kMountPoint.c_str());
        printf("race %s: connected %d (covering the record's folder: %d), refused %d (clean: %d)\n", kind.name,
               tally.connected, tally.onTheFolder, tally.refused, tally.cleanRefusals);
        printf("race %s: left mounted outside %s: %d; on the folder under the link's name: %d\n", kind.name,
               kShare.c_str(), tally.landedOutside, tally.stuck);
        if (problems > kMostReportedProblems)
            printf("race %s: %d problems, the first %d shown\n", kind.name, problems, kMostReportedProblems);
        fflush(stdout);

        EXPECT_EQ(tally.attempts, kind.attempts) << "the attempts did not fit in " << kind.budget.count() << " s";
        EXPECT_EQ(tally.landedOutside, 0) << "mounts landed outside the shared folder";
        EXPECT_EQ(tally.onTheFolder, tally.connected) << "mounts reported done elsewhere than on their folder";
        EXPECT_EQ(tally.cleanRefusals, tally.refused) << "refusals that left something behind";
        EXPECT_EQ(tally.stuck, 0);
        // The race was real: the swapper made some attempts fail, and the
        // folder still took mounts.
        EXPECT_GT(tally.exchanged, 0);
        EXPECT_GT(tally.refused, 0) << "no attempt met the link";
        EXPECT_GT(tally.connected, 0) << "no attempt mounted at all";

        // At the end: nothing mounted outside, no loop device more than before,
        // the decoy's own file in sight.
        for (const KernelMount &mount : watchedMounts())
            EXPECT_TRUE(isAtOrBelow(mount.dir, kShare)) << mount.type << " on " << mount.dir << " at the end";
        sweep(kind);
        EXPECT_EQ(attachedLoopDevices(), loopBaseline) << "loop devices left attached";
        EXPECT_EQ(zs::readFile(kDecoyMarker), kDecoyText) << kDecoy << " is covered";
        struct stat st;
        EXPECT_EQ(lstat(kMountPoint.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << kMountPoint << " is not the folder at the end";
    }

    int raceDir = -1;
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    int loopBaseline = 0;
    int problems = 0;
};

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

std::unique_ptr<Record> imageRecord(const std::string &image)
{
    auto record = std::make_unique<ISORecord>();
    if (record->init() != 0 || record->setSource(image.c_str()) != 0 || record->setActor("admin") != 0 ||
        record->setAdvanceOpt("") != 0 || record->setAutoMnt(0) != 0 || record->setMountPoint(kMountPoint.c_str()) != 0)
        return nullptr;
    return record;
}

std::unique_ptr<Record> nfsRecord(const std::string &)
{
    auto record = std::make_unique<NFSRecord>();
    std::string source = env("NFS_ADDR") + ":" + env("NFS_EXPORT");
    if (record->init() != 0 || record->setSource(source.c_str()) != 0 ||
        record->setMountPoint(kMountPoint.c_str()) != 0 || record->setActor("admin") != 0 ||
        record->setAdvanceOpt("") != 0 || record->setAutoMnt(0) != 0 || record->setVersion("4") != 0 ||
        record->setProtocol("tcp") != 0)
        return nullptr;
    return record;
}

TEST_F(MountPointRace, ImageMountsNeverLandOutsideTheSharedFolder)
{
    race({"image", kRaceImages, kImageMarker, kImageText, imageRecord, kImageAttempts, kImageBudget});
}

TEST_F(MountPointRace, NfsMountsNeverLandOutsideTheSharedFolder)
{
    race({"nfs", {}, kServerMarker, kServerText, nfsRecord, kNfsAttempts, kNfsBudget});
}

// Whether this kernel exchanges a folder and a link atomically on the
// volume's file system; without it there is no tight race to run.
bool canExchange()
{
    const std::string probe = "/vol1/.race-probe";
    const std::string folder = probe + "/folder", link = probe + "/link";
    if (!zs::makeDirs(folder) || symlink("folder", link.c_str()) != 0)
        return false;
    bool exchanged = renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    int error = errno;
    for (const std::string &name : {folder, link})
        if (unlink(name.c_str()) != 0)
            rmdir(name.c_str());
    rmdir(probe.c_str());
    errno = error;
    return exchanged;
}

void onWatchdog(int)
{
    static const char message[] = "race_scenario: still running after the watchdog's time: stopped\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || getenv("ZELKMOUNT_ROOT") == nullptr || env("NFS_ADDR").empty()) {
        fprintf(stderr, "race_scenario runs inside the appliance guest (tests/appliance/race.sh)\n");
        return 77;
    }
    if (!canExchange()) {
        fprintf(stderr, "race_scenario: skipped: no atomic exchange of a folder and a link (%s)\n", strerror(errno));
        return 77;
    }
    signal(SIGALRM, onWatchdog);
    alarm(kWatchdogSeconds);
    ::testing::AddGlobalTestEnvironment(new RaceGround);
    return RUN_ALL_TESTS();
}
