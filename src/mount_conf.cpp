// Conf: the mount configuration file in memory: the mount sections in file
// order plus "general", and the whole-file replacement that saves it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "mount_table.h"
#include "notify.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"
#include "zelkshare.h"

static constexpr const char kLogName[] = "mount_conf";

namespace {

constexpr const char kGeneralName[] = "general";
constexpr const char kKeyIsoAdminOnly[] = "iso admin only";
constexpr const char kKeyRemoteAdminOnly[] = "remote admin only";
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

// Whether path names the very file open as fd, unchanged since: device,
// inode, size and change time to the nanosecond, from one statx of each.
bool namesTheFile(const char *path, int fd)
{
    constexpr unsigned kMask = STATX_INO | STATX_SIZE | STATX_CTIME;
    struct statx named, held;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, kMask, &named) != 0 ||
        statx(fd, "", AT_EMPTY_PATH, kMask, &held) != 0)
        return false;
    return named.stx_dev_major == held.stx_dev_major && named.stx_dev_minor == held.stx_dev_minor &&
           named.stx_ino == held.stx_ino && named.stx_size == held.stx_size &&
           named.stx_ctime.tv_sec == held.stx_ctime.tv_sec && named.stx_ctime.tv_nsec == held.stx_ctime.tv_nsec;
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
        if (loadSections(path) != 0)
            return -1;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    loadFailed = false;
    return 0;
}

int Conf::loadSections(const char *path)
{
    if (path == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // One reading and one parse of the whole file, each section handed over with
    // its hash as it is decoded. Every section of a repeated name (a hand-edited
    // file, two mounts with one mount point) keeps its own keys, so a save writes
    // back every one; of a repeated "general" the last one counts.
    auto take = [](void *context, int, const char *name, MOXI_SZ_HASH *hash) -> int {
        Conf &conf = *static_cast<Conf *>(context);
        try {
            auto section = std::make_unique<Section>();
            section->secName = name;
            section->datas = std::exchange(hash, nullptr);
            if (strcmp(name, kGeneralName) == 0) {
                delete std::exchange(conf.general, section.release());
            } else {
                conf.sections.push_back(section.get());
                section.release();
            }
            return 0;
        } catch (const std::bad_alloc &) {
            MOXICSzHashFree(hash);
            ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
            return -1;
        }
    };
    int count = MOXICFileReadSections(path, take, this);
    if (count < 0 && !(MOXICErrGet() == ERR_OPEN_FAILED && fileIsAbsent(path)))
        return -1;
    if (general == nullptr && makeDefaultGeneral() != 0)
        return -1;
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
    if (writeSections(tempName, szFilename) != 0 || fsync(temp.get()) != 0) {
        unlink(tempName);
        return -1;
    }
    // The sections went in by the temporary name: it must still name the file
    // made above, or what is renamed into place is not what was written.
    if (!namesTheFile(tempName, temp.get())) {
        ZELK_LOG("%s was replaced while %s was being saved; the configuration is left as it was", tempName,
                 szFilename);
        ZELK_SET_ERR(MOXI_ERR_IO);
        return -1;
    }
    if (temp.close() != 0) {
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

// The whole configuration in one call: the platform makes the text of every
// section and writes it at once, so a save costs the same few file-system
// calls for ten sections as for a hundred thousand.
int Conf::writeSections(const char *tempName, const char *szFilename) const
{
    std::vector<const char *> names;
    std::vector<MOXI_SZ_HASH *> hashes;
    try {
        names.reserve(sections.size() + 1);
        hashes.reserve(sections.size() + 1);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    names.push_back(kGeneralName);
    hashes.push_back(general->getDatas());
    for (const Section *section : sections) {
        names.push_back(writtenName(*section));
        hashes.push_back(section->getDatas());
    }
    if (MOXICFileWriteSections(tempName, names.data(), hashes.data(), static_cast<int>(names.size())) < 0) {
        ZELK_LOG("Fail to MOXICFileWriteSections(%s, %zu sections)" ZELK_ERR_FMT ": %s", szFilename, names.size(),
                 ZELK_ERR_ARGS, MOXICErrorGetText());
        return -1;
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

// ---- records and batch passes ----

namespace {

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;

// A CIFS record made only to unmount a configured mount. Unmounting needs the
// mount point and the system's unmount flags, never the password, so this
// record is made from the section without deciphering the stored password: a
// mount whose password no longer deciphers (the key was replaced, the file
// came from another appliance) can still be unmounted and forgotten. Its plain
// password stays empty, so it refuses to mount.
class UnmountOnlyCIFSRecord final : public CIFSRecord {
public:
    // The steps of CIFSRecord::init(const Section*) less the deciphering.
    int init(const Section *src) override
    {
        if (Record::init(src) != 0)
            return -1;
        return setType("cifs");
    }

    int mount() override
    {
        ZELK_LOG("The record of %s was made for unmounting: its password is not deciphered, it does not mount",
                 getMountPoint() != nullptr ? getMountPoint() : "");
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
};

// Like Conf::createRecord, for a record that only unmounts: null for a type
// without record class. The caller initialises it with init(section).
Record *createUnmountRecord(const Section *section)
{
    if (section != nullptr && section->getType() == MNT_TYPE_CIFS)
        return new (std::nothrow) UnmountOnlyCIFSRecord;
    return Conf::createRecord(section);
}

constexpr const char kEveryone[] = "everyone";
constexpr const char kKeyActor[] = "actor";

// Only the answer 1 is an administrator; a failed check is not.
bool actorIsAdministrator(const Section &section)
{
    const char *actor = section.getAttr(kKeyActor);
    return actor != nullptr && MOXIGroupIsAdminGroupMem(actor, 0) == 1;
}

bool selectedByActorType(const Section &section, _mount_type_ type)
{
    if (type == MNT_TYPE_ALL)
        return true;
    if (type == MNT_TYPE_REMOTE)
        return section.isRemoteType();
    return section.getType() == type;
}

// The status a batch pass keeps in the configuration after a record's run.
void copyStatus(Section &section, const Record &record)
{
    section.setStatus(record.getSection()->getStatus());
}

enum class VolumeMatch { Unknown, Other, Same };

// Which volume the mount point lies on, compared with szVolume; the volume's
// path is read no further than its area.
VolumeMatch matchVolume(const char *mountPoint, const char *szVolume)
{
    if (mountPoint == nullptr)
        return VolumeMatch::Unknown;
    ZELK_VOLUME_EX area;
    memset(&area, 0, sizeof(area));
    if (VolumePathParseEx(mountPoint, &area) < 0)
        return VolumeMatch::Unknown;
    std::string_view volumePath(area.szVolumePath, strnlen(area.szVolumePath, sizeof(area.szVolumePath)));
    return volumePath == szVolume ? VolumeMatch::Same : VolumeMatch::Other;
}

} // namespace

Record *Conf::createRecord(const Section *section)
{
    if (section == nullptr)
        return nullptr;
    switch (section->getType()) {
    case MNT_TYPE_ISO:
        return new (std::nothrow) ISORecord;
    case MNT_TYPE_NFS:
        return new (std::nothrow) NFSRecord;
    case MNT_TYPE_CIFS:
        return new (std::nothrow) CIFSRecord;
    default:
        return nullptr;
    }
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
    auto old = findSection(record->getSecName());
    if (old != std::prev(sections.cend()))
        rmSection(old);
    return 0;
}

int Conf::mountAll(bool blAutoOnly, _mount_type_ type)
{
    unsigned selected = 0;
    unsigned succeeded = 0;
    for (auto it = sections.cbegin(); it != sections.cend();) {
        auto next = std::next(it);
        Section *section = *it;
        // Sections neither marked for the automatic pass nor mounted leave the
        // configuration, whatever their type.
        if (blAutoOnly && !section->isAutoMount() && !section->isMounted()) {
            rmSection(it);
            it = next;
            continue;
        }
        if (!section->isBelongType(type)) {
            it = next;
            continue;
        }
        ++selected;
        RecordPtr record(createRecord(section));
        if (!record) {
            rmSection(it);
        } else if (record->init(section) >= 0) {
            // Only 0 is a mount: the remote back-ends answer a positive 1 for a
            // mount program that refused the options, and write "fail".
            if (record->doMount(/*blSetTimeStamp=*/false, /*blSkipShareCheck=*/blAutoOnly) == 0)
                ++succeeded;
            copyStatus(*section, *record);
        }
        it = next;
    }
    if (succeeded < selected)
        zelk::detail::notifyAutoMountFailed();
    return 0;
}

int Conf::umountAll(_mount_type_ type)
{
    for (auto it = sections.cbegin(); it != sections.cend();) {
        auto next = std::next(it);
        Section *section = *it;
        if (section->isBelongType(type)) {
            RecordPtr record(createUnmountRecord(section));
            if (!record) {
                rmSection(it);
            } else if (record->init(section) >= 0) {
                record->doUmount();
                copyStatus(*section, *record);
            }
        }
        it = next;
    }
    return 0;
}

int Conf::umountAndForget(SectionList::const_iterator it)
{
    Section *section = *it;
    RecordPtr record(createUnmountRecord(section));
    if (!record || record->init(section) < 0 || record->doUmount() < 0)
        return -1;
    // The section unmounted is the one that goes, even when a hand-edited
    // file names it otherwise than by its mount point.
    return rmSection(it);
}

Conf::SectionList::const_iterator Conf::findSection(const char *mountPoint) const
{
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        const char *key = (*it)->getKey();
        if (key != nullptr && strcmp(key, mountPoint) == 0)
            return it;
    }
    return sections.cend();
}

int Conf::umountOne(const char *szMountPoint)
{
    if (szMountPoint == nullptr)
        return -1;
    auto it = findSection(szMountPoint);
    if (it == sections.cend())
        return -1;
    return umountAndForget(it);
}

int Conf::remountOne(const char *szMountPoint)
{
    if (szMountPoint == nullptr)
        return -1;
    Section *section = getSection(szMountPoint);
    if (section == nullptr)
        return -1;
    RecordPtr record(createRecord(section));
    if (!record || record->init(section) < 0 || record->doUmount() < 0)
        return -1;
    // Any result but 0 is a failed mount, the remote back-ends' positive 1 included.
    if (record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false) != 0) {
        // Unmounted now and not mounted again: the old "connected" would be false.
        _mount_status_ status = record->getSection()->getStatus();
        section->setStatus(status == MNT_STATUS_FAIL_REACH_LIMIT ? status : MNT_STATUS_FAIL);
        return -1;
    }
    copyStatus(*section, *record);
    return 0;
}

int Conf::umountByActor(_mount_type_ type, const char *szActor)
{
    if (szActor == nullptr || strcmp(szActor, kEveryone) != 0)
        return -1;
    int result = 0;
    for (auto it = sections.cbegin(); it != sections.cend();) {
        auto next = std::next(it);
        const Section &section = **it;
        if (selectedByActorType(section, type) && !actorIsAdministrator(section) &&
            (section.getKey() == nullptr || umountAndForget(it) < 0))
            result = -1;
        it = next;
    }
    return result;
}

int Conf::mountUmountOnVolume(const char *szVolume, bool blMount)
{
    if (szVolume == nullptr)
        return -1;
    for (Section *section : sections) {
        // Mounting needs the deciphered password; unmounting does not.
        RecordPtr record(blMount ? createRecord(section) : createUnmountRecord(section));
        if (!record)
            return -1;
        if (record->init(section) < 0)
            continue;
        VolumeMatch match = matchVolume(record->getMountPoint(), szVolume);
        if (match == VolumeMatch::Unknown)
            continue;
        if (match == VolumeMatch::Same) {
            if (blMount)
                record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false);
            else
                record->doUmount();
        }
        copyStatus(*section, *record);
    }
    return 0;
}

// ---- privileges ----

namespace {

bool saysYes(const char *value)
{
    return value != nullptr && strcasecmp(value, "yes") == 0;
}

} // namespace

int Conf::restrictKind(_mount_type_ type, const char *who, bool everyoneMayMount, const char *key,
                       const char *kindName)
{
    if (everyoneMayMount)
        return setGeneral(key, "no");
    // The mounts that non-administrators may no longer have go first.
    if (umountByActor(type, who) < 0) {
        ZELK_LOG("umountByActor(%s, %s) fail", kindName, who);
        return -1;
    }
    return setGeneral(key, "yes");
}

int Conf::setPrivilege(const char *who, _TAG_ZELKMNT_PRIVILEGE priv)
{
    if (who == nullptr || strcmp(who, kEveryone) != 0)
        return -1;
    if (restrictKind(MNT_TYPE_ISO, who, priv.blIsoMount, kKeyIsoAdminOnly, "iso") != 0)
        return -1;
    return restrictKind(MNT_TYPE_REMOTE, who, priv.blRemoteMount, kKeyRemoteAdminOnly, "remote");
}

int Conf::getPrivilege(const char *user, _TAG_ZELKMNT_PRIVILEGE *out) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    bool administrator = false;
    if (user != nullptr) {
        int answer = MOXIGroupIsAdminGroupMem(user, 0);
        if (answer < 0)
            ZELK_LOG("Fail to check MOXIGroupIsAdminGroupMem(%s)" ZELK_ERR_FMT, user, ZELK_ERR_ARGS);
        administrator = answer == 1;
    }
    const char *fallback = sections.empty() ? "yes" : "no";
    out->blIsoMount = !saysYes(getGeneral(kKeyIsoAdminOnly, fallback)) || administrator;
    out->blRemoteMount = !saysYes(getGeneral(kKeyRemoteAdminOnly, fallback)) || administrator;
    return 0;
}
