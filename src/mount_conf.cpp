// Conf: the mount configuration file in memory: the mount sections in file
// order plus "general", and the whole-file replacement that saves it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "log.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_conf";

namespace {

constexpr const char kGeneralName[] = "general";
constexpr const char kKeyIsoAdminOnly[] = "iso admin only";
constexpr const char kKeyRemoteAdminOnly[] = "remote admin only";
constexpr int kSizeHint = 1024;
// The temporary name's buffer, terminator included.
constexpr size_t kTempNameSize = 4095;

struct SzListFree {
    void operator()(MOXI_SZ_LIST *list) const { MOXICSzListFree(list); }
};
using SzListPtr = std::unique_ptr<MOXI_SZ_LIST, SzListFree>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&) = delete;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // close() reports what a deferred write-back failure left behind.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Only a file that is not there is a configuration never saved; anything
// else that fails to read must not turn into an empty list that a save would
// then write over the user's mounts.
bool fileIsAbsent(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable only once the folder's entry is on disk. Some file
// systems refuse fsync on a folder; the file itself is in place by then.
void syncFolderOf(const std::string &path)
{
    Fd folder(open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        fsync(folder.get());
}

// What a section is written under: its "mount point", or its own name when a
// section loaded without that key would otherwise have none.
const char *writtenName(const Section &section)
{
    const char *key = section.getKey();
    return key != nullptr ? key : section.getSecName();
}

} // namespace

Conf::Conf() : general(nullptr), loadFailed(false) {}

Conf::~Conf()
{
    for (Section *section : sections)
        delete section;
    delete general;
}

int Conf::init(const char *path)
{
    loadFailed = true;
    if (path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    SzListPtr names(MOXICSzListAlloc(kSizeHint));
    if (!names)
        return -1;
    MOXI_SZ_LIST *raw = names.release();
    int count = MOXICFileEnumSection(path, &raw);
    names.reset(raw);
    if (count < 0 && !(MOXICErrGet() == ERR_OPEN_FAILED && fileIsAbsent(path)))
        return -1;

    for (int i = 0; count > 0 && i < names->count; ++i) {
        const char *name = MOXICSzListGet(names.get(), i);
        auto section = std::make_unique<Section>();
        if (section->initSection(path, name) != 0)
            return -1;
        if (strcmp(name, kGeneralName) == 0) {
            delete general;
            general = section.release();
        } else {
            sections.push_back(section.release());
        }
    }

    if (general == nullptr && makeDefaultGeneral() != 0)
        return -1;
    loadFailed = false;
    return 0;
}

int Conf::makeDefaultGeneral()
{
    auto fresh = std::make_unique<Section>();
    if (fresh->initSection(kGeneralName) != 0)
        return -1;
    general = fresh.release();
    // A system that has never saved a configuration keeps mounts for the
    // administrators; one that holds mounts but no settings lets everyone go on.
    const char *adminOnly = sections.empty() ? "yes" : "no";
    if (general->setAttr(kKeyIsoAdminOnly, adminOnly) != 0 ||
        general->setAttr(kKeyRemoteAdminOnly, adminOnly) != 0)
        ZELK_LOG("setPrivilege(%s) fail", "everyone");
    return 0;
}

int Conf::dumpToFile(const char *szFilename)
{
    if (szFilename == nullptr) {
        ZELK_LOG("Invaild Argument (%s)=[%d]\n", "__null != szFilename", 0);
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // A Conf without general, or one whose load stopped half way, is not the
    // whole configuration and must never replace the file.
    if (general == nullptr || loadFailed)
        return -1;

    char tempName[kTempNameSize];
    int length = snprintf(tempName, sizeof(tempName), "%s.%d", szFilename, static_cast<int>(getpid()));
    // A cut name could be the configuration itself.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(tempName)) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }

    // A file left by a crashed run is emptied, never appended to; a link in
    // its place is not followed.
    Fd temp(open(tempName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp.valid()) {
        unlink(tempName);
        return -1;
    }
    if (writeSections(tempName, szFilename) != 0 || fsync(temp.get()) != 0 || temp.close() != 0) {
        unlink(tempName);
        return -1;
    }
    if (rename(tempName, szFilename) != 0) {
        ZELK_LOG("rename %s %s failed", tempName, szFilename);
        return -1;
    }
    syncFolderOf(szFilename);
    return 0;
}

int Conf::writeSections(const char *tempName, const char *szFilename) const
{
    if (MOXICFileAddSection(tempName, kGeneralName, general->getDatas(), 0) < 0) {
        ZELK_LOG("Fail to MOXICFileAddSection(%s, %s)" ZELK_ERR_FMT, szFilename, kGeneralName, ZELK_ERR_ARGS);
        return -1;
    }
    for (const Section *section : sections) {
        const char *name = writtenName(*section);
        if (MOXICFileAddSection(tempName, name, section->getDatas(), 0) < 0) {
            ZELK_LOG("Fail to MOXICFileAddSection(%s, %s)" ZELK_ERR_FMT, szFilename, name, ZELK_ERR_ARGS);
            return -1;
        }
    }
    return 0;
}

Section *Conf::getSection(std::string key) const
{
    for (Section *section : sections) {
        const char *mountPoint = section->getKey();
        if (mountPoint != nullptr && key == mountPoint)
            return section;
    }
    return nullptr;
}

Conf::SectionList::const_iterator Conf::getSectionBegin() const
{
    return sections.cbegin();
}

Conf::SectionList::const_iterator Conf::getSectionEnd() const
{
    return sections.cend();
}

void Conf::addSection(Section *section)
{
    sections.push_back(section);
}

int Conf::rmSection(SectionList::const_iterator it)
{
    delete *it;
    sections.erase(it);
    return 0;
}

int Conf::rmSection(std::string key)
{
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        const char *mountPoint = (*it)->getKey();
        if (mountPoint != nullptr && key == mountPoint)
            return rmSection(it);
    }
    return 0;
}

int Conf::rmSectionsByType(_mount_type_ type)
{
    for (auto it = sections.cbegin(); it != sections.cend();) {
        auto next = std::next(it);
        if ((*it)->getType() == type)
            rmSection(it);
        it = next;
    }
    return 0;
}

int Conf::typeCount(_mount_type_ type)
{
    int count = 0;
    for (const Section *section : sections)
        if (section->getType() == type && section->isMounted())
            ++count;
    return count;
}

int Conf::setGeneral(const char *key, const char *value)
{
    if (key == nullptr || value == nullptr || general == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    return general->setAttr(key, value);
}

const char *Conf::getGeneral(const char *key, const char *fallback) const
{
    if (key == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return nullptr;
    }
    const char *value = general != nullptr ? general->getAttr(key) : nullptr;
    return value != nullptr ? value : fallback;
}

void Conf::dump() const
{
    for (const Section *section : sections)
        section->dump();
}
