// INI files: reading sections through a cache of parsed files, reading every
// section of a file in one walk, appending sections, and reading one key of a
// file without sections.
//
// Callers that ask for one section after another get a file read before and
// unchanged since without parsing it again: the parsed form keeps the file's
// bytes, the section names in file order and an index by name, and a section
// is decoded from its lines only when asked for. A caller that wants every
// section (Conf::init) takes them in one walk of one reading instead, which
// keeps nothing. No descriptor outlives a call: a file is told unchanged by a
// stat of its path, and an append opens and closes the file itself, so a
// replaced or deleted file is never held open behind the caller's back.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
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
#include <utility>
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

// What one file may hold. Every section costs a fixed amount of memory beyond
// its text, so a file of empty sections would otherwise cost far more than its
// size: the two bounds keep a load within a small multiple of the file (and of
// these figures), whatever its shape. Both are about twice what an appliance's
// largest configurations hold (100,000 mounts of some 320 bytes each).
constexpr size_t kMaxFileSize = MOXI_INI_MAX_FILE_BYTES;
constexpr size_t kMaxSections = MOXI_INI_MAX_SECTIONS;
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

void setTooLargeError(const std::string &path)
{
    setErrorText(MOXI_ERR_IO, path.c_str(), 0, "%s: larger than the %zu MiB a file may be; not read", path.c_str(),
                 kMaxFileSize >> 20);
}

// Bytes read for one walk of a file: a mapping of their own, so that the part
// already parsed can be given back while the rest is (a configuration's file is
// the size of the sections made from it).
class WalkBuffer {
public:
    WalkBuffer() = default;
    ~WalkBuffer() { unmap(); }
    WalkBuffer(const WalkBuffer &) = delete;
    WalkBuffer &operator=(const WalkBuffer &) = delete;

    char *data() { return data_; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    /* Grows (keeping the bytes) or shrinks; throws std::bad_alloc as a string would. */
    void resize(size_t size)
    {
        if (size > capacity_) {
            size_t capacity = (size + kPage - 1) / kPage * kPage;
            // Populated at once: the read fills every page, and one call is cheaper than a fault each.
            void *grown =
                mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (grown == MAP_FAILED)
                throw std::bad_alloc();
            if (size_ != 0)
                memcpy(grown, data_, size_);
            unmap();
            data_ = static_cast<char *>(grown);
            capacity_ = capacity;
        }
        size_ = size;
    }
    /* The bytes before offset are not needed again: their pages go back, in steps. */
    void release(size_t offset)
    {
        size_t end = offset / kPage * kPage;
        if (end < released_ + kReleaseStep)
            return;
        madvise(data_ + released_, end - released_, MADV_DONTNEED);
        released_ = end;
    }

private:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kReleaseStep = size_t(1) << 20;
    void unmap()
    {
        if (data_ != nullptr)
            munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = size_ = released_ = 0;
    }
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t released_ = 0;
};

// Into a std::string (kept by the cache) or a WalkBuffer.
template <typename Buffer>
bool readWhole(const std::string &path, Buffer &bytes, FileStamp &stamp)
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
    // Refused before a byte is read, so that a huge file costs nothing.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        setTooLargeError(path);
        return false;
    }
    stamp = stampOf(st);
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setOpenError(path, errno);
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        if (done > kMaxFileSize) {   // it grew while being read
            setTooLargeError(path);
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

// Refuses the section whose header is at line when the file already holds the most it may.
bool roomForSection(const std::string &path, size_t sections, size_t line)
{
    if (sections < kMaxSections)
        return true;
    setErrorText(MOXI_ERR_BAD_FORMAT, path.c_str(), static_cast<int>(line),
                 "%s:%zu: more than the %zu sections a file may hold", path.c_str(), line, kMaxSections);
    return false;
}

// Calls visit(lineText, lineNumber) for each line of bytes[begin, end).
template <typename Visit>
bool forEachLine(std::string_view bytes, size_t begin, size_t end, Visit visit)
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
    std::unordered_map<std::string_view, uint32_t> firstByName;   // only for a file kept in the cache
};

bool indexSections(ParsedFile &file, bool byName)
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
        if (!roomForSection(file.path, file.names.size(), lineNumber))
            return false;
        if (!file.bodies.empty())
            file.bodies.back().second = static_cast<uint32_t>(at);
        std::string_view name = line.name;
        if (name.data() == line.decodedName.data()) {
            file.quotedNames.push_back(line.decodedName);
            name = file.quotedNames.back();
        }
        if (byName)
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

// byName: the index by name too, which only a file kept for later look-ups needs.
std::unique_ptr<ParsedFile> parseFile(const std::string &path, std::string bytes, const FileStamp &stamp,
                                      bool byName)
{
    auto file = std::make_unique<ParsedFile>();
    file->path = path;
    file->stamp = stamp;
    file->bytes = std::move(bytes);
    file->racy = isRacy(stamp);
    if (!indexSections(*file, byName))
        return nullptr;
    return file;
}

class ParsedFileCache {
public:
    /* The parsed form of path, current as of this call; null with the error set. Needs the
     * lock. */
    const ParsedFile *get(const std::string &path);
    /* The kept parsed form of path when it is known current, else null (no error set).
     * Shared, so that it stays whole after the lock is released. Needs the lock. */
    std::shared_ptr<const ParsedFile> peek(const std::string &path);
    std::mutex &lock() { return mutex_; }

private:
    using Entries = std::list<std::shared_ptr<ParsedFile>>;
    Entries::iterator find(const std::string &path);
    const ParsedFile *keep(std::shared_ptr<ParsedFile> file);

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

const ParsedFile *ParsedFileCache::keep(std::shared_ptr<ParsedFile> file)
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
    std::shared_ptr<ParsedFile> known;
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
    std::unique_ptr<ParsedFile> parsed = parseFile(path, std::move(bytes), stamp, /*byName=*/true);
    if (!parsed)
        return nullptr;
    return keep(std::move(parsed));
}

std::shared_ptr<const ParsedFile> ParsedFileCache::peek(const std::string &path)
{
    auto cached = find(path);
    if (cached == entries_.end() || (*cached)->racy)
        return nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !sameStamp((*cached)->stamp, stampOf(st)))
        return nullptr;
    return *cached;
}

ParsedFileCache &cache()
{
    static ParsedFileCache *instance = new ParsedFileCache;  // never destroyed: callers may run at exit
    return *instance;
}

// Every key line holds at least its key, "=" and LF: the body's size and line
// count bound what a section's hash needs, so it is sized once.
struct BodyRoom {
    size_t entries;
    size_t textBytes;
};

BodyRoom roomOf(const ParsedFile &file, uint32_t section)
{
    const auto &[begin, end] = file.bodies[section];
    size_t lines = static_cast<size_t>(std::count(file.bytes.begin() + begin, file.bytes.begin() + end, '\n')) + 1;
    return {lines, end - begin + 1};
}

// Adds the section's keys to a hash that has the room for them.
bool decodeSection(const ParsedFile &file, uint32_t section, MOXI_SZ_HASH **hash)
{
    IniLine line;
    auto visit = [&](std::string_view text, size_t, size_t) {
        parseIniLine(text, line, /*checked=*/true);  // the whole file was read once already
        return line.kind != IniLineKind::Pair || hashSet(hash, line.key, line.value);
    };
    const auto &[begin, end] = file.bodies[section];
    return forEachLine(file.bytes, begin, end, visit);
}

bool fillSection(const ParsedFile &file, uint32_t section, MOXI_SZ_HASH **hash)
{
    BodyRoom room = roomOf(file, section);
    if (!hashReserve(hash, room.entries, room.textBytes) || !decodeSection(file, section, hash)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return false;
    }
    hashShrinkToFit(hash);
    return true;
}

// The section in a hash of its own, sized to it; null when out of memory.
MOXI_SZ_HASH *newSectionHash(const ParsedFile &file, uint32_t section)
{
    BodyRoom room = roomOf(file, section);
    MOXI_SZ_HASH *hash = hashAllocFor(room.entries, room.textBytes);
    if (hash == nullptr || !decodeSection(file, section, &hash)) {
        MOXICSzHashFree(hash);
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return nullptr;
    }
    hashShrinkToFit(&hash);
    return hash;
}

// Every section of a file as a hash of its own, in file order, for a caller
// that takes them all: the whole file is checked before any is handed out.
class SectionSet {
public:
    SectionSet() = default;
    ~SectionSet()
    {
        for (const Built &section : built_)
            MOXICSzHashFree(section.hash);
    }
    SectionSet(const SectionSet &) = delete;
    SectionSet &operator=(const SectionSet &) = delete;

    /* From one parse of bytes (read from path); the parsed part of bytes is given back
     * as it goes. False with the error set. */
    bool parse(const std::string &path, WalkBuffer &bytes);
    /* From a parsed form kept by the cache. */
    bool take(const ParsedFile &file);

    size_t size() const { return built_.size(); }
    const char *name(size_t i) const { return names_.data() + built_[i].nameAt; }
    /* Hands the hash over: the set no longer frees it. */
    MOXI_SZ_HASH *release(size_t i) { return std::exchange(built_[i].hash, nullptr); }

private:
    struct Built {
        size_t nameAt;   // into names_, NUL-terminated
        MOXI_SZ_HASH *hash;
    };
    void open(std::string_view name);
    bool close();

    std::string names_;
    std::vector<Built> built_;
    // The section being read: its pairs, and the quoted texts they were decoded into.
    std::vector<std::pair<std::string_view, std::string_view>> pairs_;
    std::deque<std::string> decoded_;
};

void SectionSet::open(std::string_view name)
{
    built_.push_back({names_.size(), nullptr});
    names_.append(name);
    names_ += '\0';
}

// The open section's hash, sized to its pairs so that it is made once.
bool SectionSet::close()
{
    if (built_.empty())
        return true;
    size_t textBytes = 0;
    for (const auto &[key, value] : pairs_)
        textBytes += key.size() + value.size() + 2;
    MOXI_SZ_HASH *hash = hashAllocFor(pairs_.size(), textBytes);
    built_.back().hash = hash;
    if (hash == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return false;
    }
    for (const auto &[key, value] : pairs_)
        if (!hashSet(&built_.back().hash, key, value)) {
            ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
            return false;
        }
    if (pairs_.size() != hashSize(built_.back().hash))  // a repeated key: its last value stands
        hashShrinkToFit(&built_.back().hash);
    pairs_.clear();
    decoded_.clear();
    return true;
}

bool SectionSet::parse(const std::string &path, WalkBuffer &bytes)
{
    std::string_view all(bytes.data(), bytes.size());
    IniLine line;
    bool checked = !holdsUnreadableBytes(all);
    auto keep = [&](std::string_view text, const std::string &decoded) -> std::string_view {
        if (text.data() != decoded.data())
            return text;  // a view of the file's own bytes
        decoded_.push_back(decoded);
        return decoded_.back();
    };
    auto visit = [&](std::string_view text, size_t at, size_t lineNumber) {
        parseIniLine(text, line, checked);
        switch (line.kind) {
        case IniLineKind::Ignored:
            return true;
        case IniLineKind::Malformed:
            setLineError(path, lineNumber, line.fault);
            return false;
        case IniLineKind::Pair:
            if (built_.empty()) {
                setLineError(path, lineNumber, "a key before the first section header");
                return false;
            }
            pairs_.emplace_back(keep(line.key, line.decodedKey), keep(line.value, line.decodedValue));
            return true;
        case IniLineKind::Header:
            if (!close() || !roomForSection(path, built_.size(), lineNumber))
                return false;
            open(line.name);
            bytes.release(at);  // nothing before this line is looked at again
            return true;
        }
        return false;
    };
    return forEachLine(all, 0, all.size(), visit) && close();
}

bool SectionSet::take(const ParsedFile &file)
{
    for (size_t place = 0; place < file.names.size(); ++place) {
        open(file.names[place]);
        built_.back().hash = newSectionHash(file, static_cast<uint32_t>(place));
        if (built_.back().hash == nullptr)
            return false;
    }
    return true;
}

// Every section of path: from the cache's parsed form when it is current, else
// from a reading of its own that is not kept.
bool readAllSections(const std::string &path, SectionSet &sections)
{
    std::shared_ptr<const ParsedFile> kept;
    {
        std::lock_guard<std::mutex> guard(cache().lock());
        kept = cache().peek(path);
    }
    if (kept)
        return sections.take(*kept);
    WalkBuffer bytes;
    FileStamp stamp;
    return readWhole(path, bytes, stamp) && sections.parse(path, bytes);
}

// Appends the section as written: its header, a line per key, a blank line.
// Its texts hold no CR or LF (allWritable), so it is exactly that many lines.
void appendSection(std::string &out, const char *name, const MOXI_SZ_HASH *hash)
{
    appendIniHeader(out, name);
    for (size_t i = 0; i < hashSize(hash); ++i)
        appendIniPair(out, hashKeyAt(hash, i), hashValueAt(hash, i));
    out += '\n';
}

// Whether every name, key and value of the sections can be written; the
// error names the first section that cannot. Checked before a byte is
// written, so that a refused text leaves the file as it was.
bool allWritable(const char *path, const char *const *names, MOXI_SZ_HASH *const *hashes, size_t count)
{
    // One pass over each text: a C string holds no NUL, so CR and LF are all there is to find.
    auto writable = [](const char *text) { return text[strcspn(text, "\r\n")] == '\0'; };
    for (size_t i = 0; i < count; ++i) {
        bool sectionWritable = writable(names[i]);
        for (size_t entry = 0; sectionWritable && entry < hashSize(hashes[i]); ++entry)
            sectionWritable = writable(hashKeyAt(hashes[i], entry)) && writable(hashValueAt(hashes[i], entry));
        if (!sectionWritable) {
            setErrorText(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__,
                         "%s: section %zu [%s]: its name, a key or a value holds a line break; nothing written",
                         path, i, names[i]);
            return false;
        }
    }
    return true;
}

// The sections' text is made and written a piece at a time, so that a save
// holds only this much of it at once, whatever the file's size; below it
// (some 3,000 mounts) the text is one write.
constexpr size_t kWritePiece = size_t(1) << 20;

// Writes to a file in pieces from where it stands: a file it opens for
// appending, or a descriptor it is given. On a failed write the file is cut
// back to where it was, so a full disk leaves no half section behind.
class PieceWriter {
public:
    explicit PieceWriter(const std::string &path) : path_(path) {}
    /* Opens the file for appending (created 0600). False with the error set. */
    bool open();
    /* Writes to fd, which stays the caller's. False with the error set. */
    bool use(int fd);
    /* Writes out what is pending. False with the error set, errno the failed
     * call's, the file cut back. */
    bool flush(std::string &pending);
    /* False with the error set when the file it opened could not be closed whole. */
    bool close();
    /* Cuts the file back to where it was; false, with error as the cause. */
    bool fail(int error);

private:
    bool markStart();

    const std::string &path_;
    UniqueFd owned_;
    int fd_ = -1;
    off_t start_ = 0;
};

bool PieceWriter::open()
{
    owned_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (owned_.get() < 0) {
        setErrorText(MOXI_ERR_OPEN_FAILED, path_.c_str(), 0, "%s: cannot open for writing: %s", path_.c_str(),
                     strerror(errno));
        return false;
    }
    fd_ = owned_.get();
    return markStart();
}

bool PieceWriter::use(int fd)
{
    fd_ = fd;
    return markStart();
}

bool PieceWriter::markStart()
{
    start_ = lseek(fd_, 0, SEEK_END);
    if (start_ < 0)
        return fail(errno);
    return true;
}

bool PieceWriter::fail(int error)
{
    if (start_ >= 0 && ftruncate(fd_, start_) != 0)
        error = errno;
    setErrorText(MOXI_ERR_IO, path_.c_str(), 0, "%s: cannot write: %s", path_.c_str(), strerror(error));
    errno = error;   // a caller words the failed call itself
    return false;
}

bool PieceWriter::flush(std::string &pending)
{
    size_t done = 0;
    while (done < pending.size()) {
        ssize_t n = write(fd_, pending.data() + done, pending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    pending.clear();
    return true;
}

bool PieceWriter::close()
{
    if (!owned_.valid())
        return true;
    if (int error = owned_.close()) {
        setErrorText(MOXI_ERR_IO, path_.c_str(), 0, "%s: cannot write: %s", path_.c_str(), strerror(error));
        return false;
    }
    return true;
}

// Every section's text, in order, through writer in pieces.
bool writeSectionsThrough(PieceWriter &writer, const char *const *names, MOXI_SZ_HASH *const *hashes, size_t count)
{
    std::string pending;
    pending.reserve(kWritePiece + kWritePiece / 8);
    for (size_t i = 0; i < count; ++i) {
        appendSection(pending, names[i], hashes[i]);
        if (pending.size() >= kWritePiece && !writer.flush(pending))
            return false;
    }
    return writer.flush(pending) && writer.close();
}

// Every section's text, in order, appended to path in pieces.
bool writeSections(const std::string &path, const char *const *names, MOXI_SZ_HASH *const *hashes, size_t count)
{
    if (!allWritable(path.c_str(), names, hashes, count))
        return false;
    PieceWriter writer(path);
    return writer.open() && writeSectionsThrough(writer, names, hashes, count);
}

// Every section's text, in order, written to fd from where it stands (path
// names it in messages).
bool writeSectionsToFd(int fd, const std::string &path, const char *const *names, MOXI_SZ_HASH *const *hashes,
                       size_t count)
{
    if (!allWritable(path.c_str(), names, hashes, count))
        return false;
    PieceWriter writer(path);
    return writer.use(fd) && writeSectionsThrough(writer, names, hashes, count);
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
    // The one writer of sections; it changes no hash.
    auto *writable = const_cast<MOXI_SZ_HASH *>(hash);
    return MOXICFileWriteSections(path, &name, &writable, 1);
}

int MOXICFileWriteSections(const char *path, const char *const *names, MOXI_SZ_HASH *const *hashes, int count)
{
    if (path == nullptr || count < 0 || (count > 0 && (names == nullptr || hashes == nullptr))) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (names[i] == nullptr || hashes[i] == nullptr) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
    try {
        return writeSections(path, names, hashes, static_cast<size_t>(count)) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int MOXICFdWriteSections(int fd, const char *path, const char *const *names, MOXI_SZ_HASH *const *hashes, int count)
{
    if (fd < 0 || path == nullptr || count < 0 || (count > 0 && (names == nullptr || hashes == nullptr))) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (names[i] == nullptr || hashes[i] == nullptr) {
            ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
            return -1;
        }
    try {
        return writeSectionsToFd(fd, path, names, hashes, static_cast<size_t>(count)) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int MOXICFileReadSections(const char *path, MOXI_INI_SECTION_VISIT visit, void *context)
{
    if (path == nullptr || visit == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        SectionSet sections;
        if (!readAllSections(path, sections))
            return -1;
        for (size_t place = 0; place < sections.size(); ++place)
            // From here on the hash is visit's.
            if (visit(context, static_cast<int>(place), sections.name(place), sections.release(place)) != 0)
                return -1;
        return static_cast<int>(sections.size());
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
