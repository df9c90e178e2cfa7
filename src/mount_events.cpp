// The events each mount keeps, in a file of their own beside the
// configuration's state, and the one call that reads them for a caller.
#include "mount_events.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "log.h"
#include "replace_file.h"
#include "sys_path.h"
#include "unique_fd.h"
#include "zelkcore.h"

// Turns events into lines of escaped text and back, and holds them in memory as one list, oldest
// first. Load fills the list from the file, add appends to it, prune thins it and save writes it
// out, so a change stays in memory until save is called. The changed_ flag is cleared by load and
// set by add and prune; save is const and leaves it set. The reading call for callers stands
// outside that cycle: it loads a log of its own and copies out what the configuration and the
// caller's access let through.
static constexpr const char kLogName[] = "mount_events";

namespace zelk::detail {
namespace {

/* More than a few thousand mounts' worth of events is no events file. */
constexpr off_t kMostFileBytes = 16 * 1024 * 1024;
// Begins with "#", so load skips it. Every save writes it anew, and other comment lines are lost
// then, since load keeps only events.
constexpr const char kFileHeading[] = "# zelkmount events: time, mount point, what, why; tab-separated, escaped\n";

// Lower case only: "A" gives -1, so an escape in capitals makes its field unreadable.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* A field as zelkEscapeText(ZELK_ESCAPE_WORD) wrote it, read back; false for
 * a text that escaper never writes. */
bool unescapeField(std::string_view field, std::string *out)
{
    out->clear();
    for (size_t at = 0; at < field.size(); ++at) {
        const char c = field[at];
        if (c == ' ' || c == '\t')
            return false;
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // Four characters must remain: in a field of just "\x0", at + 3 is 3 and equals the size,
        // so it is refused before the digits are read.
        if (at + 3 >= field.size() || field[at + 1] != 'x')
            return false;
        const int high = hexDigit(field[at + 2]);
        const int low = hexDigit(field[at + 3]);
        if (high < 0 || low < 0)
            return false;
        // "\x09" gives 0 * 16 + 9 = 9, a tab. The loop's own step and the three added below pass
        // the four characters.
        out->push_back(static_cast<char>(high * 16 + low));
        at += 3;
    }
    return true;
}

// Empty fields count: "a\t\tb" gives "a", "" and "b", and an event without a why still has its
// fourth field after the last tab. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> splitTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

bool parseTime(const std::string &text, long long *time)
{
    // Eighteen digits fit a 64-bit long long, so stoll cannot throw here; a sign or a blank is
    // refused too.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *time = std::stoll(text);
    return true;
}

/* One line into *event; false when it is not an event line. */
bool parseLine(std::string_view line, MountEvent *event)
{
    std::vector<std::string_view> fields = splitTabs(line);
    std::string time;
    if (fields.size() != 4 || !unescapeField(fields[0], &time) || !parseTime(time, &event->time) ||
        !unescapeField(fields[1], &event->mountPoint) || !unescapeField(fields[2], &event->what) ||
        !unescapeField(fields[3], &event->why))
        return false;
    // An empty why is allowed. On false, *event may be partly filled and must be thrown away.
    return !event->mountPoint.empty() && event->mountPoint[0] == '/' && !event->what.empty();
}

int readWhole(const std::string &path, std::string *text)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // An absent file is no error: *text stays as the caller passed it, which load does empty.
        if (errno == ENOENT)
            return 0;
        ZELK_SET_ERR_WHY(MOXI_ERR_IO, path + " cannot be opened: " + errnoDetail(errno));
        return -1;
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the file checked is the file read.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMostFileBytes) {
        ZELK_SET_ERR_WHY(MOXI_ERR_IO, path + " is not a regular file of at most 16 MiB");
        return -1;
    }
    text->resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = read(fd.get(), &(*text)[got], text->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZELK_SET_ERR_WHY(MOXI_ERR_IO, path + " cannot be read: " + errnoDetail(errno));
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // A file that shrank after fstat ends the loop early; the unread tail of zero bytes is cut
    // off.
    text->resize(got);
    return 0;
}

int writeAll(int fd, const std::string &text)
{
    // A write may take only part of the text, so each round goes on from what is done.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZELK_SET_ERR_WHY(MOXI_ERR_IO, "the events cannot be written: " + errnoDetail(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string lineOf(const MountEvent &event)
{
    return std::to_string(event.time) + '\t' + zelkEscapeText(event.mountPoint, ZELK_ESCAPE_WORD) + '\t' +
           zelkEscapeText(event.what, ZELK_ESCAPE_WORD) + '\t' + zelkEscapeText(event.why, ZELK_ESCAPE_WORD) + '\n';
}

/* The events' folder, made when missing: a new appliance has none. */
int makeFolderOf(const std::string &path)
{
    std::string folder = path.substr(0, path.rfind('/'));
    // Only the last folder is made; if the one above it is missing, mkdir fails and so does the
    // save.
    if (folder.empty() || mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST)
        return 0;
    ZELK_SET_ERR_WHY(MOXI_ERR_IO, folder + " cannot be made: " + errnoDetail(errno));
    return -1;
}

} // namespace

bool isFailureEvent(const std::string &what)
{
    return what == event::kMountFailed || what == event::kUnmountFailed || what == event::kServerUnreachable;
}

int EventLog::load(const std::string &path)
{
    // Emptied before the reading, so a failure leaves no events of an earlier load.
    events_.clear();
    changed_ = false;
    std::string text;
    if (readWhole(path, &text) != 0)
        return -1;
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Counts blank and comment lines too, so the number in the error matches the line in the
        // file.
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        MountEvent parsed;
        if (!parseLine(line, &parsed)) {
            // One bad line refuses the whole file. The list is then empty, so a caller must not
            // save after a failed load: that would replace the file with no events.
            events_.clear();
            ZELK_SET_ERR_WHY(MOXI_ERR_BAD_FORMAT,
                             "line " + std::to_string(lineNumber) + " of " + path + " is not an event");
            return -1;
        }
        events_.push_back(std::move(parsed));
    }
    return 0;
}

// The pointer leads into the list and holds only until the next load, add or prune.
const MountEvent *EventLog::last(const std::string &mountPoint) const
{
    auto found = std::find_if(events_.rbegin(), events_.rend(),
                              [&mountPoint](const MountEvent &e) { return e.mountPoint == mountPoint; });
    return found == events_.rend() ? nullptr : &*found;
}

bool EventLog::add(const std::string &mountPoint, const char *what, const std::string &why)
{
    const MountEvent *before = last(mountPoint);
    // Only what is compared: a second "mount failed" with a new why is dropped. Events of other
    // mounts in between make no difference.
    if (before != nullptr && before->what == what)
        return false;
    MountEvent added;
    added.time = static_cast<long long>(::time(nullptr));
    added.mountPoint = mountPoint;
    added.what = what;
    added.why = why;
    // The journal has every event too, one line each (the log escapes it).
    if (why.empty())
        ZELK_LOG("%s: %s", mountPoint.c_str(), what);
    else
        ZELK_LOG("%s: %s: %s", mountPoint.c_str(), what, why.c_str());
    events_.push_back(std::move(added));
    changed_ = true;
    return true;
}

void EventLog::prune(const Conf &conf)
{
    std::set<std::string> configured;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
        if ((*it)->getKey() != nullptr)
            configured.insert((*it)->getKey());
    std::map<std::string, size_t> keptOf;
    std::vector<MountEvent> kept;
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        // Walking from the newest end makes the count spare the latest events: with a limit of 2,
        // the third newest is dropped. Mounts not configured are passed over before they are
        // counted.
        if (configured.count(it->mountPoint) == 0 || ++keptOf[it->mountPoint] > ZELK_EVENTS_PER_MOUNT)
            continue;
        kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    // Events are only dropped here, so an equal size means an equal list. Moving them out left the
    // old list's size as it was.
    if (kept.size() != events_.size())
        changed_ = true;
    events_.swap(kept);
}

int EventLog::save(const std::string &path) const
{
    std::string text = kFileHeading;
    for (const MountEvent &kept : events_)
        text += lineOf(kept);
    if (makeFolderOf(path) != 0)
        return -1;
    return replaceFileWhole(path.c_str(), [&text](int fd) { return writeAll(fd, text); });
}

} // namespace zelk::detail

std::string Conf::eventsPath()
{
    return zelk::sysPath("/usr/zelk/var/mount.events");
}

// A null caller sees every configured mount, and a null mountPoint asks for all of them. An
// unknown mount point and one closed to the caller both give 0 and an empty list.
int Conf::readEvents(const char *caller, const char *mountPoint, std::vector<MountEvent> *out) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    out->clear();
    try {
        zelk::detail::EventLog log;
        if (log.load(eventsPath()) != 0)
            return -1;
        // Only mounts configured now, and only those the caller may see.
        std::set<std::string> shown;
        for (auto it = getSectionBegin(); it != getSectionEnd(); ++it) {
            const char *key = (*it)->getKey();
            if (key == nullptr || (mountPoint != nullptr && strcmp(key, mountPoint) != 0))
                continue;
            // When two sections share a mount point, one that is open to the caller is enough to
            // show its events.
            if (caller == nullptr || (*it)->isOpenTo(caller))
                shown.insert(key);
        }
        for (const MountEvent &kept : log.events())
            if (shown.count(kept.mountPoint) != 0)
                out->push_back(kept);
        return 0;
    } catch (const std::bad_alloc &) {
        // A copy cut short by lack of memory is not handed out as if it were whole.
        out->clear();
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}
