// Where a mount may go: the rules a mount point must pass (a plain absolute
// path inside a shared folder of a usable volume, outside every mount, not a
// shared folder itself, not a home root or its "Quillharbour" folder), and
// Record's calls that apply them.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <string_view>

#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "text_buffer.h"
#include "zelkcore.h"
#include "zelkfileop.h"
#include "zelkmount.h"
#include "zelkshare.h"
#include "zelksdk.h"

// Messages of these rules name the record, whose checks they are.
static constexpr const char kLogName[] = "record";

namespace {

using zelk::detail::fetchShare;
using zelk::detail::fetchUser;
using zelk::detail::isAtOrBelow;
using zelk::detail::kTextBufferSize;
using zelk::detail::MountFolder;
using zelk::detail::RecordFolder;
using zelk::detail::ShareRecord;
using zelk::detail::UserRecord;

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

// Why a path is no plain absolute path, for the caller's message.
std::string pathFault(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return "not an absolute path";
    if (path.find_first_not_of('/') == std::string_view::npos)
        return "not inside a shared folder";
    return "holds an empty, \".\" or \"..\" component";
}

// The shared folder named name, or -1 with the code and, for a name the
// platform does not know, the detail that names it.
int fetchNamedShare(const char *name, ShareRecord &share)
{
    if (fetchShare(name, share) >= 0)
        return 0;
    if (MOXICErrGet() == ERR_NOT_FOUND)
        zelk::detail::setErrorDetail(std::string("no shared folder named ") + name);
    return -1;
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
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "is missing");
        return -1;
    }
    if (!isPlainAbsolutePath(path)) {
        ZELK_SET_ERR_WHY(ERR_BAD_MOUNT_PATH, pathFault(path));
        return -1;
    }
    bool usbVolumes = MOXICSupportGet("support_usb_volume") != 0;
    ZELK_VOLUME volume = {};
    if (VolumePathParse(path, &volume) < 0) {
        zelk::detail::setErrorDetail("not inside a shared folder");
        return -1;
    }

    char name[kShareNameSize] = {};
    ShareRecord share;
    if (!usbVolumes) {
        if ((volume.uiFlags & 1u) == 0) {
            ZELK_SET_ERR_WHY(ERR_VOLUME_REFUSED, "its volume does not take mounts");
            return -1;
        }
        if (getShareName(path, name, kShareNameSize) != 0) {
            zelk::detail::setErrorDetail("not inside a shared folder");
            return -1;
        }
        if (fetchNamedShare(name, share) < 0)
            return -1;
    } else {
        if (getShareName(path, name, kShareNameSize) != 0) {
            zelk::detail::setErrorDetail("not inside a shared folder");
            return -1;
        }
        if (fetchShare(name, share) < 0) {
            // The second component is not a share name here: ask which shared folder holds the path.
            memset(name, 0, sizeof(name));
            char folder[kTextBufferSize] = {};
            if (ZELKShareNamePathGet(path, name, kShareNameSize, folder, sizeof(folder)) < 0) {
                zelk::detail::setErrorDetail("not inside a shared folder");
                return -1;
            }
            if (fetchNamedShare(name, share) < 0)
                return -1;
        }
    }
    if ((share->uiStatus & 2u) != 0) {
        ZELK_SET_ERR_WHY(ERR_SHARE_REFUSED, std::string("the shared folder ") + name + " does not take mounts");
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
    char folder[kTextBufferSize] = {};

    if (!blSkipShareCheck) {
        char name[kTextBufferSize] = {};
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
        zelk::detail::setErrorDetail("lies inside another mount");
        ZELK_LOG("The mount point [%s] lies inside another mount" ZELK_ERR_FMT, mountPoint, ZELK_ERR_ARGS);
        return -1;
    }
    return judgeHomeFolder(mountPoint, held->kernelPath());
}
