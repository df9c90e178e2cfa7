// ISORecord: a disk image (ISO 9660 or UDF) mounted read-only through a loop
// device, with the limit on image mounts counted under the platform's lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image_access.h"
#include "image_count.h"
#include "limit_reservation.h"
#include "log.h"
#include "mount_folder.h"
#include "mount_plan.h"
#include "mount_table.h"
#include "program_output.h"
#include "section_keys.h"
#include "sys_path.h"
#include "text_buffer.h"
#include "unique_fd.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "isorecord";

namespace {

namespace type = zelk::detail::type;

using zelk::detail::kTextBufferSize;
constexpr size_t kArgvEntries = 64;
constexpr size_t kLoopLineSize = 1024;

// At most 16 stored images are mounted at a time: a 17th is refused.
constexpr unsigned int kMostMountedImagesBeforeRefusal = 15;

constexpr unsigned int kCountLock = 0x2000005;
constexpr unsigned int kCountUnlock = 0x2000000;
constexpr int kCountLockWaitSeconds = 5;

constexpr const char kMountProgram[] = "/bin/mount";
constexpr const char kUmountProgram[] = "/bin/umount";
constexpr const char kLoopProgram[] = "/sbin/losetup";

struct PipeClose {
    void operator()(FILE *stream) const { MOXICPclose(stream); }
};
using ProgramOutput = std::unique_ptr<FILE, PipeClose>;

// Releases the count lock when the count is done, on every path.
struct CountLockRelease {
    ~CountLockRelease() { MOXICFileUnlock(kCountUnlock); }
};

// text into buffer, cut to fit; a null text is the empty one.
void copyCut(char (&buffer)[kTextBufferSize], const char *text)
{
    snprintf(buffer, sizeof(buffer), "%s", text ? text : "");
}

using zelk::detail::PlanStep;
using zelk::detail::programStep;
using zelk::detail::RunPlan;
using zelk::detail::RunsWhen;
using zelk::detail::TableMount;

std::string quoted(const char *text)
{
    return std::string("\"") + (text ? text : "") + "\"";
}

// "/bin/mount" runs as root: the source must be an image file that the actor
// could open, and never a text that the program would take as an option.
// Why it may not be used ("is not an absolute path"; logged, the code and the
// detail set), or "" when it may.
std::string imageFault(const char *source, const char *actor)
{
    if (source == nullptr || source[0] != '/') {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "is not an absolute path");
        ZELK_LOG("The image [%s] is not an absolute path", source ? source : "");
        return zelk::detail::errorDetail();
    }
    // Judged as the actor reaches it: a file in a folder she may not search is
    // "may not be read" whether it is there or not, so that the answer tells
    // her nothing she could not see herself.
    switch (zelk::detail::imageReach(source, zelk::detail::actorIdentity(actor))) {
    case zelk::detail::ImageReach::Readable:
        break;
    case zelk::detail::ImageReach::Missing:
        ZELK_SET_ERR_WHY(ERR_OPEN_FAILED, "cannot be found: " + zelk::detail::errnoDetail(ENOENT));
        ZELK_LOG("Fail to find the image [%s] %s", source, strerror(ENOENT));
        return zelk::detail::errorDetail();
    case zelk::detail::ImageReach::NotRegular:
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "is not a regular file");
        ZELK_LOG("The image [%s] is not a regular file", source);
        return zelk::detail::errorDetail();
    case zelk::detail::ImageReach::Refused:
        ZELK_SET_ERR_WHY(ERR_ACCESS_DENIED, "may not be read by " + quoted(actor));
        ZELK_LOG("The image [%s] may not be read by [%s]", source, actor ? actor : "");
        return zelk::detail::errorDetail();
    }
    return "";
}

// "/bin/umount -R" of a mount directory, then, if that succeeds,
// "/sbin/losetup -d" of its device. Both get their path below the system root
// as argv[0].
RunPlan imageUnmountPlan(const std::string &dir, const std::string &device)
{
    RunPlan plan;
    plan.steps.push_back(programStep(kUmountProgram, {zelk::sysPath(kUmountProgram), "-R", dir}));
    // The device comes from the mount table: only a device path may reach losetup, never an option.
    if (!device.empty() && device[0] == '/') {
        PlanStep release = programStep(kLoopProgram, {zelk::sysPath(kLoopProgram), "-d", device},
                                       "if that succeeds", RunsWhen::AfterSuccess);
        release.counts = false;   // the image is unmounted, whatever losetup answers
        plan.steps.push_back(std::move(release));
    }
    return plan;
}

// The steps that take down an image mount that landed elsewhere.
RunPlan unmountLandedImage(const TableMount &mount)
{
    return imageUnmountPlan(mount.dir, mount.device);
}

int passProgramResult(int programResult)
{
    return programResult;
}

// Whom an image mount's files belong to, and whether the secure options are
// skipped: looked up once for both formats a mount tries.
struct ImageMountOwner {
    unsigned int userId;
    unsigned int groupId;
    bool skipSecureOptions;
};

ImageMountOwner imageMountOwner(ISORecord &record)
{
    uid_t uid;
    gid_t gid;
    zelk::detail::actorIds(record.getActor(), uid, gid);
    return {uid, gid, record.skipSecureMountOpts()};
}

// The mount program's options for format into buffer (of room bytes), cut to fit.
void writeImageOptions(_image_format_ format, const ImageMountOwner &owner, char *buffer, size_t room)
{
    memset(buffer, 0, room);
    unsigned int userId = owner.userId;
    unsigned int groupId = owner.groupId;
    // With the secure options skipped an image still never runs set-user-id programs.
    switch (format) {
    case IMAGE_ISO9660:
        if (owner.skipSecureOptions)
            snprintf(buffer, room, "-o ro,loop,utf8,uid=%u,gid=%u,check=relaxed,nosuid,unhide -t %s", userId,
                     groupId, "iso9660");
        else
            snprintf(buffer, room, "-o ro,loop,utf8,uid=%u,gid=%u,check=relaxed,noexec,nodev,unhide -t %s",
                     userId, groupId, "iso9660");
        break;
    case IMAGE_UDF:
        if (owner.skipSecureOptions)
            snprintf(buffer, room, "-o ro,loop,utf8,uid=%u,gid=%u,nosuid,unhide -t %s", userId, groupId, "udf");
        else
            snprintf(buffer, room, "-o ro,loop,utf8,uid=%u,gid=%u,noexec,nodev,unhide -t %s", userId, groupId,
                     "udf");
        break;
    }
}

// Adds "/bin/mount" of the image in one format on the kernel name of the
// record's held folder; afterwards the mount must cover that folder.
int addImageMountStep(ISORecord &record, _image_format_ format, const ImageMountOwner &owner, const char *when,
                      RunsWhen runsWhen, RunPlan &plan)
{
    char source[kTextBufferSize];
    char mountPoint[kTextBufferSize];
    char options[kTextBufferSize];
    copyCut(source, record.getSource());
    const zelk::detail::MountFolder *folder = zelk::detail::RecordFolder::hold(record);
    if (folder == nullptr) {
        ZELK_LOG("Fail to open the mount point [%s]" ZELK_ERR_FMT, record.getMountPoint() ? record.getMountPoint() : "",
                 ZELK_ERR_ARGS);
        return plan.refuse("the mount point " + quoted(record.getMountPoint()) + " cannot be opened");
    }
    copyCut(mountPoint, folder->kernelPath().c_str());
    writeImageOptions(format, owner, options, sizeof(options));

    // Only the option text is split: the source and the mount point go whole, blanks included.
    std::vector<std::string> argv{kMountProgram};
    char *position = nullptr;
    for (char *word = strtok_r(options, " ", &position); word != nullptr && argv.size() < kArgvEntries - 3;
         word = strtok_r(nullptr, " ", &position))
        argv.push_back(word);
    argv.push_back(source);
    argv.push_back(mountPoint);

    std::string typeName = format == IMAGE_UDF ? "udf" : "iso9660";
    PlanStep step = programStep(kMountProgram, std::move(argv), when, runsWhen);
    step.check.folder = folder;
    step.check.ours = [typeName](const TableMount &mount) { return mount.type == typeName; };
    step.check.unmountLanded = unmountLandedImage;
    // The try after the first failed too: the image cannot be mounted, and the
    // system log says so, as it does for the remote kinds.
    if (runsWhen == RunsWhen::AfterFailure)
        step.onFailure = [image = std::string(source), where = std::string(record.getMountPoint() ? record.getMountPoint() : "")](int result) {
            ZELK_LOG("Fail to mount the image %s on %s ([%d] %s)", image.c_str(), where.c_str(), result,
                     zelk::detail::errorDetail());
        };
    plan.steps.push_back(std::move(step));
    return 0;
}

} // namespace

ISORecord::ISORecord() = default;

ISORecord::~ISORecord() = default;

int ISORecord::init()
{
    if (Record::init() != 0)
        return -1;
    return setType(type::kIso);
}

int ISORecord::init(const Section *src)
{
    if (Record::init(src) != 0)
        return -1;
    return setType(type::kIso);
}

namespace {

// The mounted stored images but those on the folders notCounted; -1 when the
// lock or the configuration cannot be had.
int countImagesUnderLock(const zelk::detail::ReservedFolders *notCounted)
{
    if (MOXICFileLock(kCountLock, kCountLockWaitSeconds) != 0) {
        ZELK_LOG("System busy");
        return -1;
    }
    // Held while the configuration is read and counted, not during the mount.
    CountLockRelease release;
    int count = zelk::detail::countMountedImages(zelk::sysPath("/usr/zelk/etc/mount.conf"), notCounted);
    if (count < 0)
        ZELK_LOG("get mount.conf failed");
    return count;
}

} // namespace

int ISORecord::getCurrTypeCount()
{
    return countImagesUnderLock(nullptr);
}

bool zelk::detail::imageLimitMayBeMet(size_t more)
{
    ErrorStateKeeper keep;   // asked to plan a pass, not part of any mount
    int mounted = countImagesUnderLock(nullptr);
    // Refused once more than the most are mounted: the last of `more` sees mounted + more - 1.
    return mounted < 0 || static_cast<size_t>(mounted) + more > kMostMountedImagesBeforeRefusal + 1;
}

bool ISORecord::isReachLimit()
{
    const std::string started = zelk::sysPath(kLoopProgram);
    ZELK_NOTE("%s", zelk::detail::runNote(started, {kLoopProgram, "-f"}).c_str());
    ProgramOutput freeDevice(MOXICPopen(started.c_str(), "r", "-f", static_cast<const char *>(nullptr)));
    if (!freeDevice) {
        ZELK_NOTE("%s", zelk::detail::endNote(started, -1, MOXICErrorGetText(), "").c_str());
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return true;
    }
    char line[kLoopLineSize];
    if (fgets(line, sizeof(line), freeDevice.get()) == nullptr) {
        ZELK_NOTE("%s -f named no loop device: none is free", zelk::detail::programShownAs(started).c_str());
        return true;
    }
    ZELK_NOTE("%s -f named %s", zelk::detail::programShownAs(started).c_str(),
              zelkEscapeText(std::string_view(line, strcspn(line, "\n"))).c_str());
    // Images mounting side by side count once each, landed or not.
    return zelk::detail::reachesLimit(
        zelk::detail::LimitKind::Image, getMountPoint(), [](const zelk::detail::ReservedFolders &underWay) {
            int mounted = countImagesUnderLock(&underWay);
            // A failed count (-1) is above the limit too.
            return mounted < 0 || static_cast<unsigned int>(mounted) + underWay.size() > kMostMountedImagesBeforeRefusal;
        });
}

int ISORecord::getOpts(_image_format_ format, char *buffer, int size)
{
    ImageMountOwner owner = imageMountOwner(*this);
    if (buffer == nullptr || size <= 0)
        return 0;
    writeImageOptions(format, owner, buffer, static_cast<size_t>(size));
    return 0;
}

int ISORecord::imageMount(_image_format_ format)
{
    const char *source = getSource();
    if (source == nullptr || source[0] != '/') {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    RunPlan plan;
    if (addImageMountStep(*this, format, imageMountOwner(*this), "", RunsWhen::Always, plan) != 0)
        return -1;
    plan.steps.back().resultOf = passProgramResult;
    return zelk::detail::runPlan(plan);
}

int ISORecord::buildMountPlan(RunPlan &plan)
{
    std::string fault = imageFault(getSource(), getActor());
    if (!fault.empty())
        return plan.refuse("the image " + quoted(getSource()) + " " + fault);
    ImageMountOwner owner = imageMountOwner(*this);
    if (addImageMountStep(*this, IMAGE_UDF, owner, "", RunsWhen::Always, plan) != 0)
        return -1;
    return addImageMountStep(*this, IMAGE_ISO9660, owner, "if that fails", RunsWhen::AfterFailure, plan);
}

int ISORecord::checkImage()
{
    return imageFault(getSource(), getActor()).empty() ? 0 : -1;
}

int ISORecord::mount()
{
    return runMountPlan();
}

int ISORecord::getDev(const char *mountPoint, char *buffer, int size)
{
    if (mountPoint == nullptr || buffer == nullptr || size <= 0) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    zelk::detail::MountTable table = zelk::detail::openMountTable();
    if (!table) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    // Whole directories, not prefixes ("/share/iso1" is not "/share/iso10"); of
    // several mounts on one directory the last, the one on top, counts.
    std::string folder = zelk::detail::kernelName(mountPoint);
    bool found = false;
    zelk::detail::forEachMount(table.get(), [&](const struct mntent &entry) {
        if (folder == entry.mnt_dir) {
            snprintf(buffer, static_cast<size_t>(size), "%s", entry.mnt_fsname);
            found = true;
        }
        return true;
    });
    return found ? 1 : 0;
}

int ISORecord::buildUmountPlan(RunPlan &plan)
{
    const char *mountPoint = getMountPoint();
    char device[kTextBufferSize];
    int found = getDev(mountPoint, device, sizeof(device));
    if (found < 0) {
        ZELK_LOG("Fail to getDev(%s)," ZELK_ERR_FMT " %m", mountPoint ? mountPoint : "", ZELK_ERR_ARGS);
        return plan.refuse("the mount table cannot be read for " + quoted(mountPoint));
    }
    if (found == 0)
        return 0;
    // The mount table knows the folder by its kernel name, and so does umount.
    plan = imageUnmountPlan(zelk::detail::kernelName(mountPoint), device);
    return 0;
}

int ISORecord::umount()
{
    return runUmountPlan();
}

bool ISORecord::query_loop(const char *device, loop_info64 *info)
{
    if (device == nullptr || info == nullptr)
        return false;
    zelk::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    return fd.valid() && ioctl(fd.get(), LOOP_GET_STATUS64, info) == 0;
}
