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
#include <vector>

#include "conf_file.h"
#include "folder_guard.h"
#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "replace_file.h"
#include "mount_table.h"
#include "section_index.h"
#include "section_keys.h"
#include "unique_fd.h"
#include "zelkcore.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "mount_conf";

namespace {

namespace key = zelk::detail::key;
using zelk::detail::kGeneralSection;

// Only a file that is not there is a configuration never saved; anything
// else that fails to read must not turn into an empty list that a save would
// then write over the user's mounts.
bool fileIsAbsent(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

// What a section is written under: its "mount point", or its own name when a
// section loaded without that key would otherwise have none.
const char *writtenName(const Section &section)
{
    const char *key = section.getKey();
    return key != nullptr ? key : section.getSecName();
}

// A mount section written as [general] would read back as the settings, its
// keys over theirs: the mount would be lost and the settings changed.
bool isWrittenAsGeneral(const Section &section)
{
    return strcmp(writtenName(section), kGeneralSection) == 0;
}

constexpr const char kNamedGeneral[] =
    "its mount point is \"general\", the name of the settings' section";

// A save that would write section as [general]: nothing is written.
void refuseSave(const char *path, const Section &section)
{
    try {
        std::string shown = zelkEscapeText(section.getSecName());
        ZELK_LOG("%s not saved: section [%s]: %s", path, shown.c_str(), kNamedGeneral);
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "section [" + shown + "]: " + kNamedGeneral + "; nothing written");
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
    }
}


/* The reader's failure to read an existing file is one code for every cause;
 * a person needs the cause ("permission denied"), told by opening it once more. */
void explainUnreadable(const char *path)
{
    if (path == nullptr || MOXICErrGet() != MOXI_ERR_IO)
        return;
    zelk::UniqueFd probe(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!probe.valid())
        zelk::detail::setErrorDetail(zelk::detail::errnoDetail(errno));
}

} // namespace

Conf::Conf() : general(nullptr), loadFailed(false), index(new (std::nothrow) zelk::detail::SectionIndex) {}

void zelk::detail::ConfFile::adopt(Conf &conf, Section *section)
{
    conf.sections.push_back(section);
    if (conf.index)
        conf.index->add(std::prev(conf.sections.cend()));
}

// The first section whose "mount point" is mountPoint: from the index, or by a
// walk of the list when the index could not keep up.
Conf::SectionList::const_iterator zelk::detail::ConfFile::find(const Conf &conf, const char *mountPoint)
{
    if (mountPoint == nullptr)
        return conf.sections.cend();
    if (conf.index && conf.index->usable())
        return conf.index->first(mountPoint).value_or(conf.sections.cend());
    for (auto it = conf.sections.cbegin(); it != conf.sections.cend(); ++it) {
        const char *key = (*it)->getKey();
        if (key != nullptr && strcmp(key, mountPoint) == 0)
            return it;
    }
    return conf.sections.cend();
}

// Whether candidate is held by a Conf already (this one or another: two owners
// would free it twice), or the list holds a section with its "mount point":
// such a second section would be found by no lookup and, once saved, hide
// behind the first.
bool zelk::detail::ConfFile::holdsMountPointOf(const Conf &conf, const Section &candidate)
{
    if (candidate.index != nullptr)
        return true;
    if (!conf.index)   // sections of this Conf are not marked: look for it
        for (const Section *section : conf.sections)
            if (section == &candidate)
                return true;
    const char *mountPoint = candidate.getKey();
    return mountPoint != nullptr && find(conf, mountPoint) != conf.sections.cend();
}

Conf::~Conf()
{
    for (Section *section : sections)
        delete section;
    delete general;
}

int Conf::init(const char *path)
{
    loadFailed = true;
    // A root that is not there would read as the empty configuration.
    if (zelkCheckSystemRoot() != 0)
        return -1;
    try {
        if (zelk::detail::ConfFile::loadSections(*this, path) != 0) {
            explainUnreadable(path);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    loadFailed = false;
    return 0;
}

int zelk::detail::ConfFile::loadSections(Conf &conf, const char *path)
{
    if (path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // One reading and one parse of the whole file, each section handed over with
    // its hash as it is decoded. Every section of a repeated name (a hand-edited
    // file, two mounts with one mount point) keeps its own keys, so a save writes
    // back every one; of a repeated "general" the last one counts.
    auto take = [](void *context, int place, const char *name, MOXI_SZ_HASH *hash) -> int {
        Conf &target = *static_cast<Conf *>(context);
        try {
            auto section = std::make_unique<Section>();
            section->secName = name;
            section->datas = std::exchange(hash, nullptr);
            if (strcmp(name, kGeneralSection) == 0) {
                delete std::exchange(target.general, section.release());
            } else if (isWrittenAsGeneral(*section)) {
                // The load fails whole, so that no save can write over the file.
                ZELK_SET_ERR_WHY(MOXI_ERR_BAD_FORMAT, "section " + std::to_string(place + 1) + " [" +
                                                          zelkEscapeText(name) + "]: " + kNamedGeneral);
                return -1;
            } else {
                adopt(target, section.get());
                section.release();
            }
            return 0;
        } catch (const std::bad_alloc &) {
            MOXICSzHashFree(hash);
            ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
            return -1;
        }
    };
    int count = MOXICFileReadSections(path, take, &conf);
    if (count < 0 && !(MOXICErrGet() == ERR_OPEN_FAILED && fileIsAbsent(path)))
        return -1;
    if (conf.general == nullptr && makeDefaultGeneral(conf) != 0)
        return -1;
    return 0;
}

int zelk::detail::ConfFile::makeDefaultGeneral(Conf &conf)
{
    auto fresh = std::make_unique<Section>();
    if (fresh->initSection(kGeneralSection) != 0)
        return -1;
    Section *general = conf.general = fresh.release();
    // A system that has never saved a configuration keeps mounts for the
    // administrators; one that holds mounts but no settings lets everyone go on.
    const char *adminOnly = conf.sections.empty() ? "yes" : "no";
    if (general->setAttr(key::kIsoAdminOnly, adminOnly) != 0 ||
        general->setAttr(key::kRemoteAdminOnly, adminOnly) != 0)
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
    if (general == nullptr || loadFailed) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "the configuration was not loaded whole, so it is not saved");
        return -1;
    }
    return zelk::detail::replaceFileWhole(szFilename, [this, szFilename](int fd) {
        return zelk::detail::ConfFile::writeSections(*this, fd, szFilename);
    });
}

// The whole configuration in one call: the platform makes the text of the
// sections and writes it in pieces of a fixed size, so a save costs few
// file-system calls and little memory for ten sections or a hundred thousand.
int zelk::detail::ConfFile::writeSections(const Conf &conf, int fd, const char *szFilename)
{
    std::vector<const char *> names;
    std::vector<MOXI_SZ_HASH *> hashes;
    try {
        names.reserve(conf.sections.size() + 1);
        hashes.reserve(conf.sections.size() + 1);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    names.push_back(kGeneralSection);
    hashes.push_back(conf.general->getDatas());
    for (const Section *section : conf.sections) {
        const char *name = writtenName(*section);
        if (strcmp(name, kGeneralSection) == 0) {
            refuseSave(szFilename, *section);
            return -1;
        }
        names.push_back(name);
        hashes.push_back(section->getDatas());
    }
    if (MOXICFdWriteSections(fd, szFilename, names.data(), hashes.data(), static_cast<int>(names.size())) < 0) {
        ZELK_LOG("Fail to MOXICFdWriteSections(%s, %zu sections)" ZELK_ERR_FMT ": %s", szFilename, names.size(),
                 ZELK_ERR_ARGS, MOXICErrorGetText());
        return -1;
    }
    return 0;
}

Section *Conf::getSection(std::string key) const
{
    auto found = zelk::detail::ConfFile::find(*this, key.c_str());
    return found != sections.cend() ? *found : nullptr;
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
    if (section == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    if (zelk::detail::ConfFile::holdsMountPointOf(*this, *section)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "a section of this mount point is held already (or this very one)");
        return -1;
    }
    if (isWrittenAsGeneral(*section)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, kNamedGeneral);
        return -1;
    }
    try {
        zelk::detail::ConfFile::adopt(*this, section);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

int Conf::rmSection(SectionList::const_iterator it)
{
    zelk::detail::FolderGuard::liftForgotten(**it, *this);
    zelk::detail::ConfFile::drop(*this, it);
    return 0;
}

void zelk::detail::ConfFile::drop(Conf &conf, Conf::SectionList::const_iterator it)
{
    if (conf.index)
        conf.index->remove(it);
    delete *it;
    conf.sections.erase(it);
}

int Conf::rmSection(std::string key)
{
    auto found = zelk::detail::ConfFile::find(*this, key.c_str());
    return found != sections.cend() ? rmSection(found) : 0;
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
    return ConfFile::find(conf, mountPoint);
}

int Conf::addSection(const Record *record)
{
    const Section *source = record != nullptr ? record->getSection() : nullptr;
    if (source == nullptr || source->getKey() == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    if (isWrittenAsGeneral(*source)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, kNamedGeneral);
        return -1;
    }
    // The stored mount is replaced only by a complete copy: a failure here
    // keeps the configured mount as it was.
    std::unique_ptr<Section> copy(new (std::nothrow) Section);
    if (!copy || copy->initSection(record->getSecName()) != 0 || source->copyTo(*copy) != 0)
        return -1;
    try {
        zelk::detail::ConfFile::adopt(*this, copy.get());
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    copy.release();
    // The mount stays configured, its folder's guard as it is.
    auto old = zelk::detail::findSection(*this, record->getSecName());
    if (old != std::prev(sections.cend()))
        zelk::detail::ConfFile::drop(*this, old);
    return 0;
}
