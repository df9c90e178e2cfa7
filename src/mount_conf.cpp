// Conf: the mount configuration file in memory: the mount sections in file
// order plus "general", and the whole-file replacement that saves it. The
// batch passes and the privileges over it live in batch_passes.cpp.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "conf_file.h"
#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "mount_table.h"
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

// Whether the list holds candidate itself, or a section with its "mount
// point": such a second section would be found by no lookup and, once saved,
// hide behind the first.
bool holdsMountPointOf(const Conf::SectionList &sections, const Section &candidate)
{
    const char *mountPoint = candidate.getKey();
    for (const Section *section : sections) {
        if (section == &candidate)
            return true;
        const char *key = section->getKey();
        if (mountPoint != nullptr && key != nullptr && strcmp(key, mountPoint) == 0)
            return true;
    }
    return false;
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
    try {
        if (zelk::detail::ConfFile::loadSections(*this, path) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    loadFailed = false;
    return 0;
}

int zelk::detail::ConfFile::readSectionAt(Section &section, const char *path, int index, const char *name)
{
    if (path == nullptr || name == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    if (section.initSection(name) != 0)
        return -1;
    return MOXICFileGetSectionAt(path, index, name, &section.datas) < 0 ? -1 : 0;
}

int zelk::detail::ConfFile::loadSections(Conf &conf, const char *path)
{
    if (path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    zelk::detail::TextList names(MOXICSzListAlloc(kSizeHint));
    if (!names)
        return -1;
    MOXI_SZ_LIST *raw = names.release();
    int count = MOXICFileEnumSection(path, &raw);
    names.reset(raw);
    if (count < 0 && !(MOXICErrGet() == ERR_OPEN_FAILED && fileIsAbsent(path)))
        return -1;

    int lastGeneral = -1;
    for (int i = 0; count > 0 && i < names->count; ++i)
        if (strcmp(MOXICSzListGet(names.get(), i), kGeneralName) == 0)
            lastGeneral = i;

    // Each section is read by its place in the file, not by its name: of a
    // repeated name (a hand-edited file, two mounts with one mount point)
    // every section keeps its own keys, so a save writes back every one.
    for (int i = 0; count > 0 && i < names->count; ++i) {
        const char *name = MOXICSzListGet(names.get(), i);
        bool isGeneral = strcmp(name, kGeneralName) == 0;
        // Of a repeated "general" the last one counts.
        if (isGeneral && i != lastGeneral)
            continue;
        auto section = std::make_unique<Section>();
        if (readSectionAt(*section, path, i, name) != 0)
            return -1;
        if (isGeneral)
            conf.general = section.release();
        else
            conf.sections.push_back(section.release());
    }

    if (conf.general == nullptr && makeDefaultGeneral(conf) != 0)
        return -1;
    return 0;
}

int zelk::detail::ConfFile::makeDefaultGeneral(Conf &conf)
{
    auto fresh = std::make_unique<Section>();
    if (fresh->initSection(kGeneralName) != 0)
        return -1;
    Section *general = conf.general = fresh.release();
    // A system that has never saved a configuration keeps mounts for the
    // administrators; one that holds mounts but no settings lets everyone go on.
    const char *adminOnly = conf.sections.empty() ? "yes" : "no";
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

    // A name of its own for every save, created exclusively beside the file:
    // two savers, threads of one process included, never share one, and a
    // file or link left in a name's place is never written through.
    char tempName[kTempNameSize];
    int length = snprintf(tempName, sizeof(tempName), "%s.XXXXXX", szFilename);
    // A cut name could be the configuration itself.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(tempName)) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    Fd temp(mkostemp(tempName, O_CLOEXEC));
    if (!temp.valid())
        return -1;
    if (zelk::detail::ConfFile::writeSections(*this, tempName, szFilename) != 0 || fsync(temp.get()) != 0 || temp.close() != 0) {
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

int zelk::detail::ConfFile::writeSections(const Conf &conf, const char *tempName,
                                          const char *szFilename)
{
    if (MOXICFileAddSection(tempName, kGeneralName, conf.general->getDatas(), 0) < 0) {
        ZELK_LOG("Fail to MOXICFileAddSection(%s, %s)" ZELK_ERR_FMT, szFilename, kGeneralName, ZELK_ERR_ARGS);
        return -1;
    }
    for (const Section *section : conf.sections) {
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

int Conf::addSection(Section *section)
{
    if (section == nullptr || holdsMountPointOf(sections, *section)) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        sections.push_back(section);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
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
    // One walk of the mount table for the whole count, not one per section.
    std::unordered_set<std::string> mountedDirs;
    try {
        if (zelk::detail::MountTable table = zelk::detail::openMountTable())
            zelk::detail::forEachMount(table.get(), [&mountedDirs](const struct mntent &entry) {
                mountedDirs.emplace(entry.mnt_dir);
                return true;
            });
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return 0;
    }
    int count = 0;
    for (const Section *section : sections) {
        const char *mountPoint = section->getKey();
        if (section->getType() == type && mountPoint != nullptr &&
            mountedDirs.count(zelk::detail::kernelName(mountPoint)) != 0)
            ++count;
    }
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

// ---- storing a record ----

Conf::SectionList::const_iterator zelk::detail::findSection(const Conf &conf, const char *mountPoint)
{
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const char *key = (*it)->getKey();
        if (key != nullptr && strcmp(key, mountPoint) == 0)
            return it;
    }
    return conf.getSectionEnd();
}

int Conf::addSection(const Record *record)
{
    const Section *source = record != nullptr ? record->getSection() : nullptr;
    if (source == nullptr || source->getKey() == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // The stored mount is replaced only by a complete copy: a failure here
    // keeps the configured mount as it was.
    std::unique_ptr<Section> copy(new (std::nothrow) Section);
    if (!copy || copy->initSection(record->getSecName()) != 0 || source->copyTo(*copy) != 0)
        return -1;
    try {
        sections.push_back(copy.get());
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    copy.release();
    auto old = zelk::detail::findSection(*this, record->getSecName());
    if (old != std::prev(sections.cend()))
        rmSection(old);
    return 0;
}
