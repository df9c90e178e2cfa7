/*
 * Reads the share and volume registries from their INI files anew on each call, so nothing is
 * cached between lookups. A lookup first settles whether the file is missing, usable or broken,
 * then reads sections through the core library and turns them into entries. Searches by path load
 * the whole registry and pick the longest path that holds the one asked for. The core library's
 * error state is shared by all of it: callers learn the cause of a failure there, and some code
 * here branches on it.
 */
#include "common/registry.h"

#include <errno.h>
#include <sys/stat.h>

#include "common/core_handles.h"
#include "common/platform_error.h"
#include "common/text_rules.h"
#include "sys_path.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "registry";

const char kSharesFile[] = "/usr/zelk/etc/shares.conf";
const char kVolumesFile[] = "/usr/zelk/etc/volumes.conf";

enum class Presence { Missing, Present, Failed };

/* The INI reader reports a missing file and an unreadable one alike; only the
 * missing one is an empty registry. */
Presence registryPresence(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // either. Nothing is recorded for Missing; a caller that treats it as an error records its
        // own.
        if (errno == ENOENT || errno == ENOTDIR)
            return Presence::Missing;
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return Presence::Failed;
    }
    // A directory or device in the file's place is a failure, not an empty registry.
    if (!S_ISREG(st.st_mode)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
        return Presence::Failed;
    }
    return Presence::Present;
}

// An absent key gives 0, but a key with an empty or blank value is malformed, since parseDecimal
// refuses empty text. " 12 " gives 12; "4294967296" is one past the limit and fails.
bool readNumber(const HashHandle &section, const char *key, unsigned int &number)
{
    const char *text = section.value(key);
    if (text == nullptr) {
        number = 0;
        return true;
    }
    unsigned long value = 0;
    if (!parseDecimal(trimBlanks(text), 0xFFFFFFFFul, value)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_FORMAT);
        return false;
    }
    number = static_cast<unsigned int>(value);
    return true;
}

bool isAbsolute(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

/* Reads one section that the file is known to have. */
bool readSection(const std::string &file, const char *name, HashHandle &section)
{
    if (!section.allocated()) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return false;
    }
    return MOXICFileGetSection(file.c_str(), name, section.address()) >= 0;
}

/* One share's section. No when the file has no such section. */
Found readShare(const std::string &file, const char *name, ShareEntry &share)
{
    HashHandle section(8);
    if (!section.allocated()) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return Found::Failed;
    }
    // The error state is the only thing that tells an absent section from a failed read, so it
    // must be checked before any other call can overwrite it.
    if (MOXICFileGetSection(file.c_str(), name, section.address()) < 0)
        return MOXICErrGet() == MOXI_ERR_NOT_FOUND ? Found::No : Found::Failed;
    const char *path = section.value("path");
    if (path == nullptr || !isAbsolute(path)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_FORMAT);
        return Found::Failed;
    }
    // Filled locally and moved out at the end, so share stays untouched on every failure.
    ShareEntry entry;
    entry.name = name;
    entry.path = std::string(withoutTrailingSlashes(path));
    if (!readNumber(section, "status", entry.status))
        return Found::Failed;
    share = std::move(entry);
    return Found::Yes;
}

/* The section names of a registry; false with the error state set. An absent
 * file gives none. */
bool listSections(const std::string &file, ListHandle &names)
{
    if (!names.allocated()) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return false;
    }
    // For a missing file names simply stays empty, and the callers' loops then run zero times.
    switch (registryPresence(file)) {
    case Presence::Missing:
        return true;
    case Presence::Failed:
        return false;
    case Presence::Present:
        break;
    }
    return MOXICFileEnumSection(file.c_str(), names.address()) >= 0;
}

// Entries are appended as they are read, so a failure can leave the earlier ones in volumes. One
// malformed section fails the whole load.
bool loadVolumes(std::vector<VolumeEntry> &volumes)
{
    const std::string file = sysPath(kVolumesFile);
    ListHandle names(16);
    if (!listSections(file, names))
        return false;
    for (int i = 0; i < names.count(); ++i) {
        const char *name = names.item(i);
        if (name == nullptr || !isAbsolute(name)) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_FORMAT);
            return false;
        }
        // A fresh hash for each section keeps keys of the previous volume from showing up in this
        // one.
        HashHandle section(4);
        if (!readSection(file, name, section))
            return false;
        VolumeEntry volume;
        // The id is only the position, so removing an earlier section shifts the ids after it.
        volume.id = i + 1;
        volume.path = std::string(withoutTrailingSlashes(name));
        if (!readNumber(section, "flags", volume.flags))
            return false;
        volumes.push_back(std::move(volume));
    }
    return true;
}

} // namespace

Found findShare(const std::string &name, ShareEntry &share)
{
    const std::string file = sysPath(kSharesFile);
    switch (registryPresence(file)) {
    case Presence::Missing:
        ZELK_PLATFORM_ERR(MOXI_ERR_NOT_FOUND);
        return Found::No;
    case Presence::Failed:
        return Found::Failed;
    case Presence::Present:
        break;
    }
    return readShare(file, name.c_str(), share);
}

bool loadShares(std::vector<ShareEntry> &shares)
{
    const std::string file = sysPath(kSharesFile);
    ListHandle names(16);
    if (!listSections(file, names))
        return false;
    for (int i = 0; i < names.count(); ++i) {
        ShareEntry share;
        const char *name = names.item(i);
        if (name == nullptr) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_FORMAT);
            return false;
        }
        // The name came from the file's own list, so NOT_FOUND must not remain recorded: a caller
        // would take it for an absent share instead of a failed load.
        if (readShare(file, name, share) != Found::Yes) {
            if (MOXICErrGet() == MOXI_ERR_NOT_FOUND)
                ZELK_PLATFORM_ERR(MOXI_ERR_IO);  // the file changed while it was read
            return false;
        }
        shares.push_back(std::move(share));
    }
    return true;
}

Found findShareHolding(const std::string &path, ShareEntry &share)
{
    std::vector<ShareEntry> shares;
    if (!loadShares(shares))
        return Found::Failed;
    const ShareEntry *best = nullptr;
    // For "/vol/a/b/c", a share at "/vol/a/b" (8 characters) beats one at "/vol/a" (6). The strict
    // comparison keeps the earlier of two equal paths.
    for (const ShareEntry &candidate : shares)
        if (pathIsWithin(path, candidate.path) && (best == nullptr || candidate.path.size() > best->path.size()))
            best = &candidate;
    if (best == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NOT_FOUND);
        return Found::No;
    }
    // best points into the local vector, so the entry is copied out before that goes away.
    share = *best;
    return Found::Yes;
}

Found findVolumeHolding(const std::string &path, VolumeEntry &volume)
{
    std::vector<VolumeEntry> volumes;
    if (!loadVolumes(volumes))
        return Found::Failed;
    const VolumeEntry *best = nullptr;
    for (const VolumeEntry &candidate : volumes)
        if (pathIsWithin(path, candidate.path) && (best == nullptr || candidate.path.size() > best->path.size()))
            best = &candidate;
    if (best == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NOT_FOUND);
        return Found::No;
    }
    volume = *best;
    return Found::Yes;
}

} // namespace zelk::detail
