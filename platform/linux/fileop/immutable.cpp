/*
 * The immutable attribute of a file or folder.
 *
 * On a host it is the kernel's (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS). With a
 * system root set, the folders the library works on are usually the host's
 * own (a test, a rehearsal), where a real attribute would leave folders that
 * nothing can remove; there the attribute is a marker file below the root,
 * ROOT/run/zelk-immutable/DEV-INO, named by the file's device and inode.
 * "immutable_attribute" of "/etc/zelkinfo.conf" chooses otherwise:
 *   kernel       the kernel's attribute, also with a root (real mounts below one)
 *   marker       the marker files (the default with a root)
 *   unsupported  every request answers -ENOTTY, as a file system without it
 *   denied       changes answer -EPERM, as for a caller without CAP_LINUX_IMMUTABLE
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform_error.h"
#include "common/text_rules.h"
#include "sys_path.h"
#include "unique_fd.h"
#include "zelkfileop.h"

namespace zelk::detail {
namespace {

enum class AttributeStore { Kernel, Marker, Unsupported, Denied };

constexpr const char kMarkerFolder[] = "/run/zelk-immutable";

bool hasSystemRoot()
{
    const char *root = secure_getenv(kSystemRootVariable);
    return root != nullptr && *root != '\0';
}

AttributeStore attributeStore()
{
    // The settings file may be missing; the error state is no business of this call.
    const unsigned int code = MOXICErrGet();
    const int codeLine = MOXICErrorGetLine();
    const std::string codeFile = MOXICErrorGetFile() != nullptr ? MOXICErrorGetFile() : "";
    const std::string file = sysPath("/etc/zelkinfo.conf");
    char value[64] = {};
    const bool read = MOXICFileGetKeyValue(file.c_str(), "immutable_attribute", value, sizeof(value) - 1, 0) >= 0;
    MOXICErrSetEx(code, codeFile.c_str(), codeLine);
    const std::string chosen = read ? std::string(trimBlanks(value)) : std::string();
    if (chosen == "kernel")
        return AttributeStore::Kernel;
    if (chosen == "marker")
        return AttributeStore::Marker;
    if (chosen == "unsupported")
        return AttributeStore::Unsupported;
    if (chosen == "denied")
        return AttributeStore::Denied;
    return hasSystemRoot() ? AttributeStore::Marker : AttributeStore::Kernel;
}

int kernelFlags(int fd, int &flags)
{
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : -errno;
}

int kernelGet(int fd)
{
    int flags = 0;
    if (int failed = kernelFlags(fd, flags))
        return failed;
    return (flags & FS_IMMUTABLE_FL) != 0 ? 1 : 0;
}

int kernelSet(int fd, bool on)
{
    int flags = 0;
    if (int failed = kernelFlags(fd, flags))
        return failed;
    const int wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (wanted == flags)
        return 0;
    return ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0 ? 0 : -errno;
}

// The marker's path, or "" with a negative errno in failed: the kernel refuses
// an O_PATH descriptor as well, and the markers do too.
std::string markerOf(int fd, int &failed)
{
    struct stat st;
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || (status & O_PATH) != 0 || fstat(fd, &st) != 0) {
        failed = -EBADF;
        return "";
    }
    failed = 0;
    return sysPath(kMarkerFolder) + "/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

int markerGet(int fd)
{
    int failed = 0;
    const std::string marker = markerOf(fd, failed);
    if (failed != 0)
        return failed;
    struct stat st;
    return lstat(marker.c_str(), &st) == 0 ? 1 : 0;
}

int markerSet(int fd, bool on)
{
    int failed = 0;
    const std::string marker = markerOf(fd, failed);
    if (failed != 0)
        return failed;
    if (!on)
        return unlink(marker.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
    const std::string run = sysPath("/run");
    for (const std::string &folder : {run, sysPath(kMarkerFolder)})
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return -errno;
    UniqueFd made(open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    return made.valid() ? 0 : -errno;
}

int immutableGet(int fd)
{
    switch (attributeStore()) {
    case AttributeStore::Kernel:
        return kernelGet(fd);
    case AttributeStore::Unsupported:
        return -ENOTTY;
    case AttributeStore::Marker:
    case AttributeStore::Denied:
        return markerGet(fd);
    }
    return -ENOTTY;
}

int immutableSet(int fd, bool on)
{
    switch (attributeStore()) {
    case AttributeStore::Kernel:
        return kernelSet(fd, on);
    case AttributeStore::Unsupported:
        return -ENOTTY;
    case AttributeStore::Denied:
        return markerGet(fd) < 0 ? -EBADF : -EPERM;
    case AttributeStore::Marker:
        return markerSet(fd, on);
    }
    return -ENOTTY;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int ZELKFSImmutableGet(int fd)
{
    return zelk::detail::guardedCall("fileop", -ENOMEM, [&] { return zelk::detail::immutableGet(fd); });
}

int ZELKFSImmutableSet(int fd, int on)
{
    return zelk::detail::guardedCall("fileop", -ENOMEM, [&] { return zelk::detail::immutableSet(fd, on != 0); });
}

} // extern "C"
