// Section: one named section of the mount configuration, its attributes in a
// platform text hash, and the meaning of the attributes every mount has.
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "mount_table.h"
#include "section_index.h"
#include "section_keys.h"
#include "sys_path.h"
#include "type_selector.h"
#include "zelkcore.h"
#include "zelkmount.h"

// Keeps one mount's settings as text under string keys and gives typed views of the type, status,
// date and auto-mount flag. initSection has to come first, because setAttr refuses to store
// anything until a hash exists, while getAttr then just finds nothing. Every setter goes through
// setAttr, so the line-break check and the notice to the section index apply to them all. The
// index files a section by a code computed from its mount point, so code that changes that
// attribute or swaps the hash takes the old code first and reports the move afterwards.
static constexpr const char kLogName[] = "section";

namespace {

namespace key = zelk::detail::key;
namespace type = zelk::detail::type;
namespace status = zelk::detail::status;


// The platform sizes its hashes and lists itself; this is only a hint.
constexpr int kSizeHint = 1024;


// A line break or a NUL inside a text would end the line in the file and
// let the rest read as a section or key of its own. A NUL cannot reach us
// through a C string; CR and LF can.
bool holdsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

struct TypeName {
    _mount_type_ type;
    const char *text;
};
// Read in both directions, so one row serves parsing and printing alike. MNT_TYPE_UNKNOWN has no
// row: it is the answer when no row matches.
constexpr TypeName kTypeNames[] = {
    {MNT_TYPE_ISO, type::kIso},
    {MNT_TYPE_NFS, type::kNfs},
    {MNT_TYPE_CIFS, type::kCifs},
};

struct StatusName {
    _mount_status_ status;
    const char *text;
};
constexpr StatusName kStatusNames[] = {
    {MNT_STATUS_CONNECTED, status::kConnected},
    {MNT_STATUS_DISCONNECTED, status::kDisconnected},
    {MNT_STATUS_FAIL_REACH_LIMIT, status::kFailReachLimit},
};

// A copy into this very section may move the hash under value: the value
// travels as a copy of its own.
int copyAttr(Section &dest, const char *key, const char *value)
{
    try {
        std::string valueCopy(value);
        return dest.setAttr(key, valueCopy.c_str());
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // namespace

// index stays null until SectionIndex::add sets it; a section outside a Conf works the same but
// reports to nobody.
Section::Section() : datas(nullptr), index(nullptr) {}

// The index is not told here. Its slots lead back to the section, and SectionIndex::remove reads
// the mount point, so a holder has to remove the section while it is still alive.
Section::~Section()
{
    if (datas != nullptr)
        MOXICSzHashFree(datas);
}

int Section::initSection(const char *name)
{
    if (name == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // The name is copied before the hash is touched, so running out of memory here leaves the old
    // name and attributes intact.
    try {
        secName = name;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    // Taken while the old hash still exists: the index can find the section's slot only by the
    // code it was filed under.
    const uint64_t before = zelk::detail::SectionIndex::codeOf(*this);
    if (datas != nullptr)
        MOXICSzHashFree(datas);
    datas = MOXICSzHashAlloc(kSizeHint);
    // Reported even when the allocation failed: with datas null the section has no mount point and
    // is filed by its address.
    if (index != nullptr)
        index->moved(*this, before);
    return datas == nullptr ? -1 : 0;
}

int Section::initSection(const char *path, const char *name)
{
    if (path == nullptr || name == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    if (initSection(name) != 0)
        return -1;
    // The call above has already refiled the section under its emptied state, so the code to move
    // from is a new one.
    const uint64_t before = zelk::detail::SectionIndex::codeOf(*this);
    int result = MOXICFileGetSection(path, name, &datas) < 0 ? -1 : 0;
    if (index != nullptr)
        index->moved(*this, before);
    return result;
}

int Section::setAttr(const char *key, const char *value)
{
    if (key == nullptr || value == nullptr || datas == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // One line of the file holds one key and its value.
    if (holdsLineBreak(key) || holdsLineBreak(value)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "a line break cannot be stored in the configuration");
        return -1;
    }
    // The parameter key does not hide the namespace here, since a name before :: is looked up only
    // among namespaces, types and templates.
    if (index == nullptr || strcmp(key, key::kMountPoint) != 0)
        return MOXICSzHashSetValue(&datas, key, value) < 0 ? -1 : 0;
    // The Conf that holds the section finds it by this key: it is told.
    const uint64_t before = zelk::detail::SectionIndex::codeOf(*this);
    int result = MOXICSzHashSetValue(&datas, key, value) < 0 ? -1 : 0;
    // Safe after a failed set too: moved compares the codes and does nothing when they are equal.
    index->moved(*this, before);
    return result;
}

// The text belongs to the hash, and a later setAttr may move it; copy it before changing the
// section.
const char *Section::getAttr(const char *key) const
{
    if (key == nullptr || datas == nullptr)
        return nullptr;
    return MOXICSzHashGetValue(datas, key);
}

// Merges into dest: keys that only dest has stay, and a failure midway leaves the attributes
// copied so far.
int Section::copyTo(Section &dest) const
{
    zelk::detail::TextList keys(MOXICSzListAlloc(kSizeHint));
    if (!keys)
        return -1;
    // The enumeration takes the list by address and may replace it, so ownership is given up for
    // the call and whatever pointer comes back is taken over, on failure as well.
    MOXI_SZ_LIST *raw = keys.release();
    int found = datas == nullptr ? 0 : MOXICSzHashEnumKey(datas, &raw);
    keys.reset(raw);
    if (found < 0)
        return -1;
    for (int i = 0; i < keys->count; ++i) {
        const char *key = MOXICSzListGet(keys.get(), i);
        const char *value = getAttr(key);
        if (value == nullptr)
            continue;
        if (copyAttr(dest, key, value) != 0)
            return -1;
    }
    return 0;
}

MOXI_SZ_HASH *Section::getDatas() const
{
    return datas;
}

const char *Section::getSecName() const
{
    return secName.c_str();
}

const char *Section::getKey() const
{
    return getAttr(key::kMountPoint);
}

// Drops a single trailing slash, so "/mnt/iso/" is stored as "/mnt/iso" and "/mnt/iso//" as
// "/mnt/iso/".
int Section::setMountPoint(const char *path)
{
    if (path == nullptr)
        return -1;
    try {
        std::string name(path);
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        // Name and "mount point" stay equal: a refused path changes neither.
        if (setAttr(key::kMountPoint, name.c_str()) != 0)
            return -1;
        // A move cannot run out of memory, so nothing can fail once the attribute is stored.
        secName = std::move(name);
        return 0;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

bool Section::isMounted() const
{
    return zelk::detail::isMountedFolder(getKey());
}

_mount_type_ Section::type2mntType(std::string text)
{
    for (const TypeName &name : kTypeNames)
        if (text == name.text)
            return name.type;
    return MNT_TYPE_UNKNOWN;
}

_mount_type_ Section::getType() const
{
    const char *text = getAttr(key::kType);
    return type2mntType(text != nullptr ? text : "");
}

bool Section::isRemoteType() const
{
    _mount_type_ type = getType();
    return type == MNT_TYPE_NFS || type == MNT_TYPE_CIFS;
}

bool Section::isBelongType(_mount_type_ t) const
{
    return zelk::detail::belongsTo(getType(), t);
}

// Text that matches no row, such as that of a missing status, counts as a failure.
_mount_status_ Section::status2mntStatus(std::string text)
{
    for (const StatusName &name : kStatusNames)
        if (text == name.text)
            return name.status;
    return MNT_STATUS_FAIL;
}

_mount_status_ Section::getStatus() const
{
    const char *text = getAttr(key::kStatus);
    return status2mntStatus(text != nullptr ? text : "");
}

const char *zelkTypeText(_mount_type_ type)
{
    for (const TypeName &name : kTypeNames)
        if (type == name.type)
            return name.text;
    return "";
}

// Accepts the stored type names plus the two group words, which type2mntType does not know. On -1
// *type is left untouched.
int zelkTypeSelectorOf(const char *name, _mount_type_ *type)
{
    if (name == nullptr || type == nullptr)
        return -1;
    const std::string text = name;
    _mount_type_ stored = Section::type2mntType(text);
    if (stored != MNT_TYPE_UNKNOWN) {
        *type = stored;
        return 0;
    }
    if (text == "remote" || text == "all") {
        *type = text == "remote" ? MNT_TYPE_REMOTE : MNT_TYPE_ALL;
        return 0;
    }
    return -1;
}

const char *zelkStatusText(_mount_status_ status)
{
    for (const StatusName &name : kStatusNames)
        if (status == name.status)
            return name.text;
    return status::kFail;
}

// A status without a row is stored as the fail text, which getStatus reads back as
// MNT_STATUS_FAIL.
int Section::setStatus(_mount_status_ s)
{
    return setAttr(key::kStatus, zelkStatusText(s));
}

// Case does not matter, so "Yes" and "YES" count; "true", "1" or a missing attribute mean no.
bool Section::isAutoMount() const
{
    const char *text = getAttr(key::kAutoMount);
    return text != nullptr && strcasecmp(text, "yes") == 0;
}

int Section::setDate(long t)
{
    char text[32] = {};
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(t));
    return setAttr(key::kDate, text);
}

int Section::setTimeStamp()
{
    time_t now = time(nullptr);
    if (now < 0)
        return -1;
    return setDate(static_cast<long>(now));
}

// -1 means no date is stored. Parsing stops at the first non-digit: "12ab" gives 12, and text
// without leading digits gives 0.
long Section::getDate() const
{
    const char *text = getAttr(key::kDate);
    if (text == nullptr)
        return -1;
    return static_cast<long>(strtoll(text, nullptr, 10));
}

void Section::dump() const
{
    zelk::detail::TextList keys(MOXICSzListAlloc(kSizeHint));
    if (!keys || datas == nullptr)
        return;
    MOXI_SZ_LIST *raw = keys.release();
    int found = MOXICSzHashEnumKey(datas, &raw);
    keys.reset(raw);
    if (found < 0)
        return;
    std::cerr << "[" << secName << "]" << std::endl;
    for (int i = 0; i < keys->count; ++i) {
        const char *key = MOXICSzListGet(keys.get(), i);
        const char *value = getAttr(key);
        if (value == nullptr)
            break;
        std::cerr << key << "=" << value << std::endl;
    }
}
