// Replacing a file whole, by descriptor in its own folder. The new file has no
// name until it is complete and on disk (O_TMPFILE), and it carries a lock
// from the start: a temporary name that a killed saver left behind is one that
// nobody locks, and the next replacement removes it.
#include "replace_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "log.h"
#include "unique_fd.h"

static constexpr const char kLogName[] = "mount_conf";

namespace zelk::detail {
namespace {

// "<name>" + this + six random characters: the only names a cleanup removes.
constexpr const char kTempInfix[] = ".saving-";
constexpr size_t kRandomChars = 6;
constexpr int kNameTries = 100;
constexpr mode_t kFirstSaveMode = 0600;

std::atomic<ReplaceStepHook> g_stepHook{nullptr};

// -1 with errno set when the test's hook fails step, else 0.
int injected(ReplaceStep step)
{
    ReplaceStepHook hook = g_stepHook.load();
    int error = hook != nullptr ? hook(step) : 0;
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

// Records code with "<what> failed: <errno's words>" and logs it; -1.
int failed(const std::string &path, unsigned int code, const std::string &what, int error)
{
    const std::string why = what + " failed: " + errnoDetail(error);
    ZELK_LOG("cannot save %s: %s", path.c_str(), why.c_str());
    ZELK_SET_ERR_WHY(code, why);
    return -1;
}

std::string randomTempName(const std::string &name)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomChars];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long seed = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16);
        for (unsigned char &byte : bytes) {
            seed = seed * 6364136223846793005UL + 1442695040888963407UL;
            byte = static_cast<unsigned char>(seed >> 33);
        }
    }
    std::string temp = name + kTempInfix;
    for (unsigned char byte : bytes)
        temp += kChars[byte % (sizeof(kChars) - 1)];
    return temp;
}

bool isTempNameOf(const char *entry, const std::string &name)
{
    const size_t prefix = name.size() + strlen(kTempInfix);
    return strlen(entry) == prefix + kRandomChars && strncmp(entry, name.c_str(), name.size()) == 0 &&
           strncmp(entry + name.size(), kTempInfix, strlen(kTempInfix)) == 0;
}

// A temporary name of ours that no live saver locks is a killed saver's:
// removed, once it is known to be the very file that was tested.
void removeAbandoned(int folder, const std::string &name)
{
    UniqueDir listing(fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0)));
    if (!listing)
        return;
    while (const dirent *entry = readdir(listing.get())) {
        if (!isTempNameOf(entry->d_name, name))
            continue;
        UniqueFd leftover(openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held, named;
        if (!leftover.valid() || fstat(leftover.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            unlinkat(folder, entry->d_name, 0);
    }
}

// Whether name in folder is the file open as fd: 1 yes, 0 no, -1 when a statx failed.
int namesTheFile(int folder, const std::string &name, int fd)
{
    constexpr unsigned kMask = STATX_INO;
    struct statx named, held;
    if (injected(ReplaceStep::Check) != 0 ||
        statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, kMask, &named) != 0 ||
        statx(fd, "", AT_EMPTY_PATH, kMask, &held) != 0)
        return -1;
    return named.stx_dev_major == held.stx_dev_major && named.stx_dev_minor == held.stx_dev_minor &&
           named.stx_ino == held.stx_ino;
}

// One replacement: the folder, the new file and its temporary name, which goes
// with the object unless the rename took it.
class Replacement {
public:
    explicit Replacement(std::string path) : path_(std::move(path)) {}
    ~Replacement()
    {
        if (!tempName_.empty())
            unlinkat(folder_.get(), tempName_.c_str(), 0);
    }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    int run(const std::function<int(int fd)> &write);

private:
    int openFolder();
    int makeFile();
    int makeNamedFile();
    int keepModeAndOwner();
    int writeFile(const std::function<int(int fd)> &write);
    int link();
    int putInPlace();

    std::string path_;       // as the caller named it, for messages
    std::string name_;       // the target's name in its folder
    UniqueFd folder_;
    UniqueFd file_;
    std::string tempName_;   // "" while the new file has no name, and once it took the target's
    struct stat old_ = {};
    bool oldExists_ = false;
};

int Replacement::openFolder()
{
    // A link is resolved once: the file it leads to is replaced in its own
    // folder, and the link stays.
    std::string target = path_;
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&free)> resolved(realpath(path_.c_str(), nullptr), &free);
        if (!resolved)
            return failed(path_, ERR_OPEN_FAILED, "following the link", errno);
        target = resolved.get();
    }
    const size_t slash = target.rfind('/');
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (name_.empty() || name_ == "." || name_ == "..") {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "not a file name");
        return -1;
    }
    if (injected(ReplaceStep::OpenFolder) == 0)
        folder_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid())
        return failed(path_, ERR_OPEN_FAILED, "opening its folder", errno);
    oldExists_ = fstatat(folder_.get(), name_.c_str(), &old_, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_.st_mode);
    return 0;
}

int Replacement::makeFile()
{
    if (injected(ReplaceStep::MakeUnnamed) == 0)
        file_.reset(openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFirstSaveMode));
    if (!file_.valid()) {
        // Older kernels say EISDIR where a file system has no unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR)
            return failed(path_, ERR_OPEN_FAILED, "making the new file", errno);
        if (makeNamedFile() != 0)
            return -1;
    }
    if (injected(ReplaceStep::Lock) != 0 || flock(file_.get(), LOCK_EX | LOCK_NB) != 0)
        return failed(path_, MOXI_ERR_IO, "locking the new file", errno);
    return 0;
}

// Between its creation and its lock a named file could be taken for a killed
// saver's by a replacement running outside the configuration lock; that one's
// rename then fails and says so, and nothing is lost.
int Replacement::makeNamedFile()
{
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string temp = randomTempName(name_);
        if (injected(ReplaceStep::MakeNamed) == 0)
            file_.reset(openat(folder_.get(), temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                               kFirstSaveMode));
        if (file_.valid()) {
            tempName_ = std::move(temp);
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return failed(path_, ERR_OPEN_FAILED, "making the new file", errno);
}

int Replacement::keepModeAndOwner()
{
    if (oldExists_ && (old_.st_uid != geteuid() || old_.st_gid != getegid()) &&
        (injected(ReplaceStep::Owner) != 0 || fchown(file_.get(), old_.st_uid, old_.st_gid) != 0))
        return failed(path_, MOXI_ERR_IO, "giving the new file the old one's owner", errno);
    // After the owner: fchown clears set-id bits.
    const mode_t mode = oldExists_ ? (old_.st_mode & 07777) : kFirstSaveMode;
    if (injected(ReplaceStep::Mode) != 0 || fchmod(file_.get(), mode) != 0)
        return failed(path_, MOXI_ERR_IO, "giving the new file its mode", errno);
    return 0;
}

int Replacement::writeFile(const std::function<int(int fd)> &write)
{
    if (injected(ReplaceStep::Write) != 0)
        return failed(path_, MOXI_ERR_IO, "writing the new file", errno);
    if (write(file_.get()) != 0) {
        // A refused text keeps the writer's own account; a failed call gets its words.
        if (MOXICErrGet() == MOXI_ERR_IO)
            ZELK_SET_ERR_WHY(MOXI_ERR_IO, "writing the new file failed: " + errnoDetail(errno));
        return -1;
    }
    if (injected(ReplaceStep::SyncFile) != 0 || fsync(file_.get()) != 0)
        return failed(path_, MOXI_ERR_IO, "fsync of the new file", errno);
    return 0;
}

// The unnamed file gets a name only now that it is whole and on disk.
int Replacement::link()
{
    if (!tempName_.empty())
        return 0;
    const std::string byProc = "/proc/self/fd/" + std::to_string(file_.get());
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string temp = randomTempName(name_);
        int linked = injected(ReplaceStep::Link);
        if (linked == 0)
            linked = linkat(file_.get(), "", folder_.get(), temp.c_str(), AT_EMPTY_PATH);
        // AT_EMPTY_PATH wants a capability that a caller may lack; the
        // descriptor's /proc entry links the same file.
        if (linked != 0 && (errno == ENOENT || errno == EPERM))
            linked = linkat(AT_FDCWD, byProc.c_str(), folder_.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
        if (linked == 0) {
            tempName_ = std::move(temp);
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return failed(path_, MOXI_ERR_IO, "linking the new file into its folder", errno);
}

int Replacement::putInPlace()
{
    switch (namesTheFile(folder_.get(), tempName_, file_.get())) {
    case -1:
        return failed(path_, MOXI_ERR_IO, "statx of the new file", errno);
    case 0:
        ZELK_LOG("%s was replaced while %s was being saved; the configuration is left as it was", tempName_.c_str(),
                 path_.c_str());
        ZELK_SET_ERR_WHY(MOXI_ERR_IO, "the new file's name was replaced by another file before the rename");
        return -1;
    }
    // A close that fails (a network file system's late write) must fail the
    // save before the rename, but the lock must outlast the rename, or the
    // name could be taken for a killed saver's. Closing a duplicate reports
    // what a close would while the lock stays with the file.
    UniqueFd duplicate(injected(ReplaceStep::CloseFile) == 0 ? fcntl(file_.get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!duplicate.valid() || duplicate.close() != 0)
        return failed(path_, MOXI_ERR_IO, "close of the new file", errno);
    if (injected(ReplaceStep::Rename) != 0 || renameat(folder_.get(), tempName_.c_str(), folder_.get(), name_.c_str()) != 0) {
        int error = errno;
        ZELK_LOG("rename %s %s failed: %s", tempName_.c_str(), path_.c_str(), errnoDetail(error).c_str());
        ZELK_SET_ERR_WHY(MOXI_ERR_IO, "rename of the new file onto the old one failed: " + errnoDetail(error));
        return -1;
    }
    tempName_.clear();
    file_.reset();
    // Some file systems refuse fsync on a folder (EINVAL): the rename stands.
    if ((injected(ReplaceStep::SyncFolder) != 0 || fsync(folder_.get()) != 0) && errno != EINVAL)
        return failed(path_, MOXI_ERR_IO, "the new file is in place, but fsync of its folder", errno);
    return 0;
}

int Replacement::run(const std::function<int(int fd)> &write)
{
    if (openFolder() != 0)
        return -1;
    removeAbandoned(folder_.get(), name_);
    if (makeFile() != 0 || keepModeAndOwner() != 0 || writeFile(write) != 0 || link() != 0)
        return -1;
    return putInPlace();
}

} // namespace

void setReplaceStepHook(ReplaceStepHook hook)
{
    g_stepHook.store(hook);
}

int replaceFileWhole(const char *path, const std::function<int(int fd)> &write)
{
    if (path == nullptr || *path == '\0') {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "no file name");
        return -1;
    }
    try {
        Replacement replacement(path);
        return replacement.run(write);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // namespace zelk::detail
