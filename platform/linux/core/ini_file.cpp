// INI files: reading sections through a cache of parsed files, appending
// sections, and reading one key of a file without sections.
//
// Conf::init asks for every section of one file in turn, so a file read
// before and unchanged since is not parsed again: the parsed form keeps the
// file's bytes, the section names in file order and an index by name, and a
// section is decoded from its lines only when asked for. No descriptor
// outlives a call: a file is told unchanged by a stat of its path, and an
// append opens and closes the file itself, so a replaced or deleted file is
// never held open behind the caller's back.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/platform_error.h"
#include "error_state.h"
#include "ini_syntax.h"
#include "sz_hash.h"
#include "unique_fd.h"
#include "zelkcore.h"

namespace zelk::core {
namespace {

constexpr const char kErrFile[] = "ini_file";

// Offsets into a file's bytes are 32 bits; a configuration is far below this.
constexpr size_t kMaxFileSize = size_t(1) << 30;
// Parsed files kept: the configuration and the few registries read beside it.
constexpr size_t kCachedFiles = 4;


struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
};

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameStamp(const FileStamp &a, const FileStamp &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && sameTime(a.mtime, b.mtime) &&
           sameTime(a.ctime, b.ctime);
}

FileStamp stampOf(const struct stat &st)
{
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

int64_t nanoseconds(const struct timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file's times advance in steps of the coarse clock. A file read within a
// step of its last change can change again without a new time stamp, so such
// a reading is confirmed by its bytes on the next use.
bool isRacy(const FileStamp &stamp)
{
    struct timespec now, step;
    clock_gettime(CLOCK_REALTIME, &now);
    if (clock_getres(CLOCK_REALTIME_COARSE, &step) != 0)
        step = {0, 10000000};
    int64_t margin = 2 * nanoseconds(step) + 1000000;
    int64_t changed = std::max(nanoseconds(stamp.mtime), nanoseconds(stamp.ctime));
    int64_t distance = nanoseconds(now) - changed;
    return distance < margin && distance > -margin;
}

// Only a file that does not exist is MOXI_ERR_OPEN_FAILED: callers take that
// code for "never saved", and an unreadable configuration must never look empty.
void setOpenError(const std::string &path, int error)
{
    if (error == ENOENT)
        setErrorText(MOXI_ERR_OPEN_FAILED, path.c_str(), 0, "%s: no such file", path.c_str());
    else
        setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: cannot read: %s", path.c_str(), strerror(error));
}

bool readWhole(const std::string &path, std::string &bytes, FileStamp &stamp)
{
    // Non-blocking, so that a FIFO in the file's place cannot hang the reader.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        setOpenError(path, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        setOpenError(path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: not a regular file", path.c_str());
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: larger than the reader takes", path.c_str());
        return false;
    }
    stamp = stampOf(st);
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t n = read(fd.get(), &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setOpenError(path, errno);
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        if (done > kMaxFileSize) {
            setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: larger than the reader takes", path.c_str());
            return false;
        }
    }
    bytes.resize(done);
    return true;
}

void setLineError(const std::string &path, size_t line, const char *fault)
{
    setErrorText(MOXI_ERR_BAD_FORMAT, path.c_str(), static_cast<int>(line), "%s:%zu: %s", path.c_str(), line,
                 fault);
}

// Calls visit(lineText, lineNumber) for each line of bytes[begin, end).
template <typename Visit>
bool forEachLine(const std::string &bytes, size_t begin, size_t end, Visit visit)
{
    size_t lineNumber = 0;
    for (size_t at = begin; at < end;) {
        const void *found = memchr(bytes.data() + at, '\n', end - at);
        size_t stop = found ? static_cast<size_t>(static_cast<const char *>(found) - bytes.data()) : end;
        if (!visit(std::string_view(bytes.data() + at, stop - at), at, ++lineNumber))
            return false;
        at = found ? stop + 1 : end;
    }
    return true;
}

struct ParsedFile {
    std::string path;
    FileStamp stamp;
    bool racy = false;
    std::string bytes;
    std::vector<std::string_view> names;                 // file order, duplicates included
    std::vector<std::pair<uint32_t, uint32_t>> bodies;   // byte range of each section's lines
    std::deque<std::string> quotedNames;                 // decoded names the views point into
    std::unordered_map<std::string_view, uint32_t> firstByName;
};

bool indexSections(ParsedFile &file)
{
    IniLine line;
    // One scan of the whole file for NUL and stray CR spares each line its own.
    bool checked = !holdsUnreadableBytes(file.bytes);
    auto visit = [&](std::string_view text, size_t at, size_t lineNumber) {
        parseIniLine(text, line, checked);
        if (line.kind == IniLineKind::Malformed) {
            setLineError(file.path, lineNumber, line.fault);
            return false;
        }
        if (line.kind == IniLineKind::Pair && file.names.empty()) {
            setLineError(file.path, lineNumber, "a key before the first section header");
            return false;
        }
        if (line.kind != IniLineKind::Header)
            return true;
        if (!file.bodies.empty())
            file.bodies.back().second = static_cast<uint32_t>(at);
        std::string_view name = line.name;
        if (name.data() == line.decodedName.data()) {
            file.quotedNames.push_back(line.decodedName);
            name = file.quotedNames.back();
        }
        file.firstByName.emplace(name, static_cast<uint32_t>(file.names.size()));
        file.names.push_back(name);
        // The line after the header; the end of the file when the header is its last line.
        uint32_t bodyBegin = static_cast<uint32_t>(std::min(at + text.size() + 1, file.bytes.size()));
        file.bodies.emplace_back(bodyBegin, bodyBegin);
        return true;
    };
    if (!forEachLine(file.bytes, 0, file.bytes.size(), visit))
        return false;
    if (!file.bodies.empty())
        file.bodies.back().second = static_cast<uint32_t>(file.bytes.size());
    return true;
}

std::unique_ptr<ParsedFile> parseFile(const std::string &path, std::string bytes, const FileStamp &stamp)
{
    auto file = std::make_unique<ParsedFile>();
    file->path = path;
    file->stamp = stamp;
    file->bytes = std::move(bytes);
    file->racy = isRacy(stamp);
    if (!indexSections(*file))
        return nullptr;
    return file;
}

class ParsedFileCache {
public:
    /* The parsed form of path, current as of this call; null with the error set. Needs the
     * lock. */
    const ParsedFile *get(const std::string &path);
    std::mutex &lock() { return mutex_; }

private:
    using Entries = std::list<std::unique_ptr<ParsedFile>>;
    Entries::iterator find(const std::string &path);
    const ParsedFile *keep(std::unique_ptr<ParsedFile> file);

    std::mutex mutex_;
    Entries entries_;   // most recently used first
};

ParsedFileCache::Entries::iterator ParsedFileCache::find(const std::string &path)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if ((*it)->path == path)
            return it;
    return entries_.end();
}

const ParsedFile *ParsedFileCache::keep(std::unique_ptr<ParsedFile> file)
{
    entries_.push_front(std::move(file));
    if (entries_.size() > kCachedFiles)
        entries_.pop_back();
    return entries_.front().get();
}

// A stat of the path tells every change of the file (a write, a rename over it,
// an unlink: each changes its inode or its times) and the path made to name
// another file through a folder or a link.
const ParsedFile *ParsedFileCache::get(const std::string &path)
{
    auto cached = find(path);
    std::unique_ptr<ParsedFile> known;
    if (cached != entries_.end()) {
        known = std::move(*cached);
        entries_.erase(cached);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        setOpenError(path, errno);
        return nullptr;
    }
    if (known && sameStamp(known->stamp, stampOf(st)) && !known->racy)
        return keep(std::move(known));

    std::string bytes;
    FileStamp stamp;
    if (!readWhole(path, bytes, stamp))
        return nullptr;
    if (known && sameStamp(known->stamp, stamp) && known->bytes == bytes) {
        known->racy = isRacy(stamp);
        return keep(std::move(known));
    }
    known.reset();
    std::unique_ptr<ParsedFile> parsed = parseFile(path, std::move(bytes), stamp);
    if (!parsed)
        return nullptr;
    return keep(std::move(parsed));
}

ParsedFileCache &cache()
{
    static ParsedFileCache *instance = new ParsedFileCache;  // never destroyed: callers may run at exit
    return *instance;
}

bool fillSection(const ParsedFile &file, uint32_t section, MOXI_SZ_HASH **hash)
{
    IniLine line;
    auto visit = [&](std::string_view text, size_t, size_t) {
        parseIniLine(text, line, /*checked=*/true);  // the whole file was read once already
        return line.kind != IniLineKind::Pair || hashSet(hash, line.key, line.value);
    };
    const auto &[begin, end] = file.bodies[section];
    // Every key line holds at least its key, "=" and LF: the body's size and
    // line count bound what the hash needs, so it moves once.
    size_t lines = std::count(file.bytes.begin() + begin, file.bytes.begin() + end, '\n') + 1;
    if (!hashReserve(hash, lines, end - begin + 1) || !forEachLine(file.bytes, begin, end, visit)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return false;
    }
    hashShrinkToFit(hash);
    return true;
}

// The section as written: its header, a line per key, a blank line. False when
// a text holds CR or LF (a C string holds no NUL): the written form then has a CR
// or more line ends than its own.
bool formatSection(std::string &out, const char *name, const MOXI_SZ_HASH *hash)
{
    out.clear();
    appendIniHeader(out, name);
    for (size_t i = 0; i < hashSize(hash); ++i)
        appendIniPair(out, hashKeyAt(hash, i), hashValueAt(hash, i));
    out += '\n';
    size_t lineEnds = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    return lineEnds == hashSize(hash) + 2 && memchr(out.data(), '\r', out.size()) == nullptr;
}

// One write of the whole section; on a short write the file is cut back to
// where it was, so a full disk leaves no half section behind.
bool appendWhole(const std::string &path, const std::string &text)
{
    UniqueFd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (file.get() < 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, path.c_str(), 0, "%s: cannot open for writing: %s", path.c_str(),
                     strerror(errno));
        return false;
    }
    const int fd = file.get();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            off_t end = lseek(fd, 0, SEEK_END);
            if (end >= static_cast<off_t>(done) && ftruncate(fd, end - static_cast<off_t>(done)) != 0)
                error = errno;
            setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: cannot write: %s", path.c_str(), strerror(error));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (int error = file.close()) {
        setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: cannot write: %s", path.c_str(), strerror(error));
        return false;
    }
    return true;
}

// A file of "key = value" lines without sections; the last line of a key wins.
bool findFlatKey(const std::string &path, const std::string &bytes, std::string_view key, std::string &value)
{
    IniLine line;
    auto visit = [&](std::string_view text, size_t, size_t lineNumber) {
        parseIniLine(text, line);
        if (line.kind == IniLineKind::Malformed || line.kind == IniLineKind::Header) {
            setLineError(path, lineNumber, line.fault ? line.fault : "a section header in a file without sections");
            return false;
        }
        if (line.kind == IniLineKind::Pair && line.key == key)
            value.assign(line.value);
        return true;
    };
    return forEachLine(bytes, 0, bytes.size(), visit);
}

} // namespace
} // namespace zelk::core

using namespace zelk::core;

namespace {

// Fills hash with the section that pick chooses in the parsed file at path:
// its place in the file's list, or nullopt (pick has set the error).
template <typename Pick>
int getPickedSection(const char *path, MOXI_SZ_HASH **hash, Pick pick)
{
    try {
        std::lock_guard<std::mutex> guard(cache().lock());
        const ParsedFile *file = cache().get(path);
        if (file == nullptr)
            return -1;
        std::optional<uint32_t> place = pick(*file);
        if (!place)
            return -1;
        return fillSection(*file, *place, hash) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // namespace

extern "C" {

int MOXICFileEnumSection(const char *path, MOXI_SZ_LIST **list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(cache().lock());
        const ParsedFile *file = cache().get(path);
        if (file == nullptr)
            return -1;
        std::string name;
        for (std::string_view view : file->names) {
            name.assign(view);
            if (MOXICSzListAdd(list, name.c_str()) < 0)
                return -1;
        }
        return static_cast<int>(file->names.size());
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int MOXICFileGetSection(const char *path, const char *name, MOXI_SZ_HASH **hash)
{
    if (path == nullptr || name == nullptr || hash == nullptr || *hash == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    return getPickedSection(path, hash, [&](const ParsedFile &file) -> std::optional<uint32_t> {
        auto found = file.firstByName.find(name);
        if (found == file.firstByName.end()) {
            setErrorText(MOXI_ERR_NOT_FOUND, kErrFile, __LINE__, "%s: no section [%s]", path, name);
            return std::nullopt;
        }
        return found->second;
    });
}

int MOXICFileGetSectionAt(const char *path, int index, const char *name, MOXI_SZ_HASH **hash)
{
    if (path == nullptr || index < 0 || name == nullptr || hash == nullptr || *hash == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    return getPickedSection(path, hash, [&](const ParsedFile &file) -> std::optional<uint32_t> {
        size_t place = static_cast<size_t>(index);
        if (place >= file.names.size() || file.names[place] != name) {
            setErrorText(MOXI_ERR_NOT_FOUND, kErrFile, __LINE__, "%s: no section [%s] at place %d", path, name,
                         index);
            return std::nullopt;
        }
        return static_cast<uint32_t>(place);
    });
}

int MOXICFileAddSection(const char *path, const char *name, const MOXI_SZ_HASH *hash, int flags)
{
    (void)flags;  // no flags are defined; callers pass 0
    if (path == nullptr || name == nullptr || hash == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        thread_local std::string text;
        if (!formatSection(text, name, hash)) {
            setErrorText(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__,
                         "%s: a section name, key or value holds a line break; nothing written", path);
            return -1;
        }
        return appendWhole(path, text) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int MOXICFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags)
{
    (void)flags;  // no flags are defined; callers pass 0
    if (path == nullptr || key == nullptr || buffer == nullptr || size <= 0) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::string bytes, value;
        FileStamp stamp;
        if (!readWhole(path, bytes, stamp) || !findFlatKey(path, bytes, key, value))
            return -1;
        size_t length = std::min(value.size(), static_cast<size_t>(size) - 1);
        memcpy(buffer, value.data(), length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

} // extern "C"
