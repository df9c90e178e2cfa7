// Record: the attributes every mount has, where a mount may go, and the fixed
// mount and unmount sequences with their status bookkeeping.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "advance_options.h"
#include "log.h"
#include "mount_folder.h"
#include "mount_plan.h"
#include "mount_table.h"
#include "platform_records.h"
#include "sys_path.h"
#include "zelkcore.h"
#include "zelkfileop.h"
#include "zelkmount.h"
#include "zelkshare.h"
#include "zelksdk.h"

static constexpr const char kLogName[] = "record";

namespace {

using zelk::detail::fetchShare;
using zelk::detail::fetchUser;
using zelk::detail::MountFolder;
using zelk::detail::RecordFolder;
using zelk::detail::ShareRecord;
using zelk::detail::UserRecord;

constexpr const char kKeySource[] = "source";
constexpr const char kKeyActor[] = "actor";
constexpr const char kKeyAdvanceOptions[] = "advance options";
constexpr const char kKeyAutoMount[] = "auto mount";
constexpr const char kKeyUseDefaultPath[] = "use default path";
constexpr const char kKeyShareAcl[] = "share edit zelkacl";
constexpr const char kKeyType[] = "type";

constexpr size_t kPathSize = 4096;
constexpr int kShareNameSize = ZELK_SHARE_NAME_MAX;

// The platform's home paths are this fixed root followed by the home's place below "homes".
constexpr size_t kHomeRootLength = 19;
constexpr std::string_view kQuillharbour = "Quillharbour";
constexpr std::string_view kDomainHomePrefix = "@DH-";
constexpr std::string_view kLdapHomePrefix = "@LH-";

// Results of isMountPointValid beyond 0 and -1.
constexpr int kHomeRoot = -6;
constexpr int kQuillharbourFolder = -7;
constexpr int kSharedFolderItself = -8;

// A mount point is a path, not a text: "/vol1/homes/alice/../../etc" must not
// slip past rules that compare prefixes. The one trailing "/" that the section
// drops is allowed.
bool isPlainAbsolutePath(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return false;
    path.remove_prefix(1);
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return false;
    for (;;) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// Whether path is folder itself or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view folder)
{
    if (path.substr(0, folder.size()) != folder)
        return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

std::optional<std::string> resolvedPath(const char *path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

// The next folder of a path being split from the left; rest becomes empty
// (nullopt) when the path ends with that folder.
std::optional<std::string_view> takeFolder(std::optional<std::string_view> &rest)
{
    if (!rest)
        return std::nullopt;
    size_t slash = rest->find('/');
    std::string_view folder = rest->substr(0, slash);
    if (slash == std::string_view::npos)
        rest.reset();
    else
        rest = rest->substr(slash + 1);
    return folder;
}

bool isAllDigits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Where a path below the "homes" folder lies: whose home it would be, and what
// follows the folders that name it.
struct HomePlace {
    std::string userName;
    std::optional<std::string_view> remainder;
};

// Splits the part of a path after the homes folder (without its leading "/").
// Answers the place, or the verdict when the form alone decides: 0 for a path
// that is not shaped like a home, -6 for a group or numeric folder.
std::optional<HomePlace> analyseHomePlace(std::string_view belowHomes, int &verdict)
{
    std::optional<std::string_view> rest = belowHomes;
    std::string_view first = *takeFolder(rest);

    bool domain = first.substr(0, kDomainHomePrefix.size()) == kDomainHomePrefix;
    bool ldap = !domain && first.substr(0, kLdapHomePrefix.size()) == kLdapHomePrefix;
    if (!domain && !ldap)
        return HomePlace{std::string(first), rest};

    std::string_view group = first.substr(kDomainHomePrefix.size());
    std::optional<std::string_view> numeric = takeFolder(rest);
    std::optional<std::string_view> userFolder = takeFolder(rest);
    if (numeric && !isAllDigits(*numeric)) {
        verdict = 0;
        return std::nullopt;
    }
    if (!userFolder) {
        verdict = kHomeRoot;
        return std::nullopt;
    }
    size_t dash = userFolder->find('-');
    if (dash == std::string_view::npos || dash == 0) {
        verdict = 0;
        return std::nullopt;
    }
    std::string_view user = userFolder->substr(0, dash);
    std::string name = domain ? std::string(group) + "\\" + std::string(user)
                              : std::string(user) + "@" + std::string(group);
    return HomePlace{name, rest};
}

// The home-folder rules, on the path the mount point leads to: 0, or -6 for a
// home root, -7 for a "Quillharbour" folder, -1 when the user look-up fails.
int judgeHomeFolder(const char *mountPoint, const std::string &resolved)
{
    ShareRecord homes;
    if (fetchShare("homes", homes) < 0) {
        if (MOXICErrGet() != ERR_NOT_FOUND) {
            ZELK_LOG("ZELKShareGet(homes) fail");
            ZELK_LOG("IsUnderHomes(%s, &home) fail", mountPoint);
        }
        return 0;
    }
    std::string homesFolder = resolvedPath(homes->szPath).value_or(homes->szPath);
    homes.reset();
    if (!isAtOrBelow(resolved, homesFolder) || homesFolder == "/")
        return 0;

    std::string_view afterHomes = std::string_view(resolved).substr(homesFolder.size());
    if (afterHomes.empty())
        return kHomeRoot;   // the homes folder itself sits above every home
    int verdict = 0;
    std::optional<HomePlace> place = analyseHomePlace(afterHomes.substr(1), verdict);
    if (!place)
        return verdict;

    UserRecord user;
    if (fetchUser(place->userName.c_str(), user) < 0) {
        if (MOXICErrGet() == ERR_NO_SUCH_USER)
            return 0;
        ZELK_LOG("ZELKUserGet(%s) fail", place->userName.c_str());
        return -1;
    }
    std::string_view home(user->szHome, strnlen(user->szHome, sizeof(user->szHome)));
    if (home.size() < kHomeRootLength)
        return 0;
    std::string_view homePlace = home.substr(kHomeRootLength);
    if (afterHomes.substr(0, homePlace.size()) != homePlace)
        return 0;
    if (!place->remainder)
        return kHomeRoot;
    std::string_view rest = *place->remainder;
    bool quillharbour = rest.substr(0, kQuillharbour.size()) == kQuillharbour &&
                        (rest.size() == kQuillharbour.size() || rest[kQuillharbour.size()] == '/');
    return quillharbour ? kQuillharbourFolder : 0;
}

} // namespace

// ---- construction and attributes ----

Record::Record()
    : autoMnt(false), mntDate(0), mntType(MNT_TYPE_UNKNOWN), mntStatus(MNT_STATUS_FAIL)
{
}

Record::~Record() = default;

int Record::init()
{
    return section.initSection("");
}

int Record::init(const Section *src)
{
    if (src == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    RecordFolder::release(*this);
    if (section.initSection(src->getSecName()) != 0)
        return -1;
    if (src->copyTo(section) != 0)
        return -1;
    autoMnt = section.isAutoMount();
    mntDate = section.getDate();
    mntType = section.getType();
    mntStatus = section.getStatus();
    return 0;
}

int Record::setSource(const char *source)
{
    return section.setAttr(kKeySource, source);
}

int Record::setActor(const char *user)
{
    return section.setAttr(kKeyActor, user);
}

int Record::setAdvanceOpt(const char *options)
{
    // The options reach mount programs that run as root on the actor's behalf.
    if (options != nullptr &&
        !zelk::detail::refusedAdvanceOption(options, zelk::detail::AdvanceOptionsOrigin::NewText,
                                            /*secureRule=*/!skipSecureMountOpts())
             .empty()) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    return section.setAttr(kKeyAdvanceOptions, options);
}

int Record::setAutoMnt(BOOL on)
{
    int rc = section.setAttr(kKeyAutoMount, on == 1 ? "yes" : "no");
    autoMnt = on != 0;
    return rc;
}

int Record::setUseDefPath(BOOL on)
{
    return section.setAttr(kKeyUseDefaultPath, on == 1 ? "yes" : "no");
}

int Record::setType(const char *type)
{
    if (type == nullptr)
        return -1;
    mntType = Section::type2mntType(type);
    if (mntType == MNT_TYPE_UNKNOWN)
        return -1;
    return section.setAttr(kKeyType, type) < 0 ? -1 : 0;
}

const char *Record::getSecName() const
{
    return section.getSecName();
}

const Section *Record::getSection() const
{
    return &section;
}

_mount_type_ Record::getType() const
{
    return mntType;
}

bool Record::isType(_mount_type_ t) const
{
    return mntType == t;
}

const char *Record::getSource() const
{
    return section.getAttr(kKeySource);
}

const char *Record::getMountPoint() const
{
    return section.getKey();
}

const char *Record::getActor() const
{
    return section.getAttr(kKeyActor);
}

const char *Record::getShareACLSetting() const
{
    return section.getAttr(kKeyShareAcl);
}

bool Record::isMounted()
{
    return section.isMounted();
}

int Record::checkMP()
{
    return 0;
}

int Record::checkSrc()
{
    return 0;
}

int Record::isRecordReady()
{
    if (*section.getSecName() == '\0')
        return -1;
    if (getSource() == nullptr || getActor() == nullptr)
        return -1;
    if (section.getAttr(kKeyAdvanceOptions) == nullptr)
        return -1;
    return mntType == MNT_TYPE_UNKNOWN ? -1 : 0;
}

void Record::dump() const
{
    std::cerr << "dump record" << std::endl;
    std::cerr << "sec name:   " << section.getSecName() << std::endl;
    std::cerr << "mnt date:   " << mntDate << std::endl;
    std::cerr << "auto mnt:   " << (autoMnt ? "true" : "false") << std::endl;
    std::cerr << "mnt type:   " << static_cast<int>(mntType) << std::endl;
    std::cerr << "mnt status: " << static_cast<int>(mntStatus) << std::endl;
    section.dump();
}

// ---- where a mount may go ----

int Record::getShareName(const char *path, char *name, int size)
{
    if (name == nullptr || size < 0 || path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    std::string_view text(path);
    size_t slash = text.empty() ? std::string_view::npos : text.find('/', 1);
    if (slash == std::string_view::npos) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return -1;
    }
    std::string_view share = text.substr(slash + 1);
    share = share.substr(0, share.find('/'));
    if (share.size() >= static_cast<size_t>(size)) {
        ZELK_SET_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    memcpy(name, share.data(), share.size());
    name[share.size()] = '\0';
    return 0;
}

bool Record::getSharePath(const char *path, char *out, size_t size)
{
    if (path == nullptr || path[0] != '/' || out == nullptr || size == 0) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return false;
    }
    std::string_view text(path);
    size_t slash = text.find('/', 1);
    if (slash == std::string_view::npos) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return false;
    }
    std::string_view sharePath = text.substr(0, text.find('/', slash + 1));
    if (sharePath.size() + 1 > size) {
        ZELK_SET_ERR(ERR_BUFFER_TOO_SMALL);
        return false;
    }
    memcpy(out, sharePath.data(), sharePath.size());
    out[sharePath.size()] = '\0';
    return true;
}

int Record::setMountPoint(const char *path)
{
    if (path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    if (!isPlainAbsolutePath(path)) {
        ZELK_SET_ERR(ERR_BAD_MOUNT_PATH);
        return -1;
    }
    bool usbVolumes = MOXICSupportGet("support_usb_volume") != 0;
    ZELK_VOLUME volume = {};
    if (VolumePathParse(path, &volume) < 0)
        return -1;

    char name[kShareNameSize] = {};
    ShareRecord share;
    if (!usbVolumes) {
        if ((volume.uiFlags & 1u) == 0) {
            ZELK_SET_ERR(ERR_VOLUME_REFUSED);
            return -1;
        }
        if (getShareName(path, name, kShareNameSize) != 0)
            return -1;
        if (fetchShare(name, share) < 0)
            return -1;
    } else {
        if (getShareName(path, name, kShareNameSize) != 0)
            return -1;
        if (fetchShare(name, share) < 0) {
            // The second component is not a share name here: ask which shared folder holds the path.
            memset(name, 0, sizeof(name));
            char folder[kPathSize] = {};
            if (ZELKShareNamePathGet(path, name, kShareNameSize, folder, sizeof(folder)) < 0)
                return -1;
            if (fetchShare(name, share) < 0)
                return -1;
        }
    }
    if ((share->uiStatus & 2u) != 0) {
        ZELK_SET_ERR(ERR_SHARE_REFUSED);
        return -1;
    }
    // A test that could not read the mount table has not shown the path is outside every mount.
    if (zelk::detail::checkNewMountPoint(path) != 0)
        return -1;
    RecordFolder::release(*this);
    return section.setMountPoint(path);
}

bool Record::isMountPointEmpty()
{
    // The folder read is the one held for the mount, not whatever the path names later.
    const MountFolder *folder = RecordFolder::hold(*this);
    return folder != nullptr && folder->isEmpty();
}

int Record::isMountPointValid(bool blSkipShareCheck)
{
    const char *mountPoint = getMountPoint();
    char folder[kPathSize] = {};

    if (!blSkipShareCheck) {
        char name[kPathSize] = {};
        if (mountPoint == nullptr)
            ZELK_SET_ERR(ERR_BAD_PARAMETER);
        if (mountPoint == nullptr ||
            ZELKShareNamePathGet(mountPoint, name, sizeof(name), folder, sizeof(folder)) < 0) {
            ZELK_LOG("Failed to ZELKShareNamePathGet. [%s]" ZELK_ERR_FMT, mountPoint ? mountPoint : "",
                     ZELK_ERR_ARGS);
            return -1;
        }
        if (strcmp(mountPoint, folder) == 0) {
            ZELK_LOG("You are trying to mount on [%s]. Cannot remote/iso mount on a shared folder", folder);
            return kSharedFolderItself;
        }
    } else {
        if (mountPoint == nullptr) {
            ZELK_SET_ERR(ERR_BAD_PARAMETER);
            return 0;
        }
        // The shared-folder rule is left out: the folder is only named in messages.
        if (!getSharePath(mountPoint, folder, sizeof(folder))) {
            ZELK_LOG("Fail to take the shared folder of [%s]" ZELK_ERR_FMT, mountPoint, ZELK_ERR_ARGS);
            return -1;
        }
    }

    // The rules below judge the folder held for the mount, by its kernel name:
    // no link below the shared folder leads the mount elsewhere.
    const MountFolder *held = RecordFolder::hold(*this);
    if (held == nullptr) {
        ZELK_LOG("Fail to open the mount point [%s] in [%s]" ZELK_ERR_FMT, mountPoint, folder, ZELK_ERR_ARGS);
        return -1;
    }
    if (held->liesInsideAnotherMount()) {
        ZELK_LOG("The mount point [%s] lies inside another mount" ZELK_ERR_FMT, mountPoint, ZELK_ERR_ARGS);
        return -1;
    }
    return judgeHomeFolder(mountPoint, held->kernelPath());
}

// ---- the mount and unmount sequences ----

bool Record::refuseUnready(MountOutcome &outcome)
{
    // Only this record's readiness may explain a refusal, never a code left by an earlier one.
    ZELK_SET_ERR(ERR_NONE);
    if (isRecordReady() >= 0)
        return false;
    unsigned int code = MOXICErrGet();
    int result = code == ERR_ACCESS_DENIED ? -3 : code == ERR_NOT_FOUND ? -5 : -1;
    outcome = {result, MNT_STATUS_FAIL};
    return true;
}

bool Record::acceptAlreadyMounted(MountOutcome &outcome)
{
    if (!isMounted())
        return false;
    outcome = {0, MNT_STATUS_CONNECTED};
    return true;
}

bool Record::refuseOverLimit(MountOutcome &outcome)
{
    if (!isReachLimit())
        return false;
    outcome = {-2, MNT_STATUS_FAIL_REACH_LIMIT};
    return true;
}

bool Record::refuseNotEmpty(MountOutcome &outcome)
{
    if (isMountPointEmpty())
        return false;
    // A path through a link is refused for the path, not for what lies behind it.
    if (MOXICErrGet() == ERR_BAD_MOUNT_PATH)
        ZELK_LOG("Fail to mount. The mount point %s is invalid path. (err=%d)", getMountPoint(), -1);
    else
        ZELK_LOG("Fail to mount. The mount point %s is not empty.", getMountPoint());
    outcome = {-1, MNT_STATUS_FAIL};
    return true;
}

bool Record::refuseInvalidPath(bool blSkipShareCheck, MountOutcome &outcome)
{
    int verdict = isMountPointValid(blSkipShareCheck);
    if (verdict >= 0)
        return false;
    ZELK_LOG("Fail to mount. The mount point %s is invalid path. (err=%d)", getMountPoint(), verdict);
    outcome = {verdict, MNT_STATUS_FAIL};
    return true;
}

bool Record::refuseFailedMount(MountOutcome &outcome)
{
    int result = mount();
    if (result == 0)
        return false;
    outcome = {result, MNT_STATUS_FAIL};
    return true;
}

void Record::stampMountTime(bool blSetTimeStamp)
{
    // A mount that is made stays a success even when its time cannot be written.
    if (blSetTimeStamp && section.setTimeStamp() != 0)
        ZELK_LOG("Fail to setTimeStamp()" ZELK_ERR_FMT, ZELK_ERR_ARGS);
}

int Record::writeMountStatus(const MountOutcome &outcome)
{
    if (section.setStatus(outcome.status) != 0)
        ZELK_LOG("Fail to setStatus(%d)" ZELK_ERR_FMT, static_cast<int>(outcome.status), ZELK_ERR_ARGS);
    return outcome.result;
}

int Record::doMount(bool blSetTimeStamp, bool blSkipShareCheck)
{
    // The order is part of the contract: a mounted record is connected whatever
    // the limit or its folder, and the limit is tested before the folder.
    // The checks and the mount share one held folder, opened afresh for each sequence.
    RecordFolder::release(*this);
    MountOutcome outcome = {0, MNT_STATUS_CONNECTED};
    bool settled = refuseUnready(outcome) || acceptAlreadyMounted(outcome) || refuseOverLimit(outcome) ||
                   refuseNotEmpty(outcome) || refuseInvalidPath(blSkipShareCheck, outcome) ||
                   refuseFailedMount(outcome);
    RecordFolder::release(*this);
    if (!settled)
        stampMountTime(blSetTimeStamp);
    return writeMountStatus(outcome);
}

int Record::doUmount()
{
    if (!isMounted())
        return 0;
    if (umount() != 0)
        return -1;
    return section.setStatus(MNT_STATUS_DISCONNECTED) != 0 ? -1 : 0;
}

// ---- the plans ----

int Record::buildMountPlan(zelk::detail::RunPlan &plan)
{
    ZELK_SET_ERR(ERR_BAD_PARAMETER);
    return plan.refuse("a record of this type runs no mount program");
}

int Record::buildUmountPlan(zelk::detail::RunPlan &plan)
{
    ZELK_SET_ERR(ERR_BAD_PARAMETER);
    return plan.refuse("a record of this type runs no unmount program");
}

int Record::planMount(MountPlan *out)
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    zelk::detail::RunPlan plan;
    int built = buildMountPlan(plan);
    zelk::detail::describePlan(plan, out);
    return built == 0 ? 0 : -1;
}

int Record::planUmount(MountPlan *out)
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // As doUmount: nothing runs for a mount point that is not mounted.
    zelk::detail::RunPlan plan;
    int built = isMounted() ? buildUmountPlan(plan) : 0;
    zelk::detail::describePlan(plan, out);
    return built == 0 ? 0 : -1;
}

int Record::runMountPlan()
{
    zelk::detail::RunPlan plan;
    if (buildMountPlan(plan) != 0)
        return -1;
    return zelk::detail::runPlan(plan);
}

int Record::runUmountPlan()
{
    zelk::detail::RunPlan plan;
    if (buildUmountPlan(plan) != 0)
        return -1;
    return zelk::detail::runPlan(plan);
}

bool Record::isReachLimit()
{
    int limit = MOXICMaxConnectionGet();
    if (limit <= 0)
        limit = 256;
    zelk::detail::MountTable table = zelk::detail::openMountTable();
    if (!table)
        return true;
    int remoteMounts = 0;
    zelk::detail::forEachMount(table.get(), [&remoteMounts](const struct mntent &entry) {
        std::string_view type(entry.mnt_type);
        if (type == "cifs" || type == "nfs" || type == "nfs4")
            ++remoteMounts;
        return true;
    });
    return remoteMounts >= limit;
}

bool Record::skipSecureMountOpts()
{
    static constexpr const char kKey[] = "skip_mount_secure_option";
    std::string file = zelk::sysPath("/etc/zelkinfo.conf");
    char value[64] = {};
    if (MOXICFileGetKeyValue(file.c_str(), kKey, value, sizeof(value), 0) < 0) {
        ZELK_LOG("MOXICFileGetKeyValue %s form %s failed", kKey, file.c_str());
        return false;
    }
    return strcmp(value, "yes") == 0;
}
