// The library's messages, to the sink the caller chose, and the detail that a
// refusal attaches to the calling thread's error state.
#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "sys_path.h"
#include "unique_fd.h"
#include "zelkmount.h"

namespace zelk::detail {
namespace {

std::atomic<LogSink> g_testSink{nullptr};

/* The caller's choice of zelkSetLogSink. */
struct CallerSink {
    zelk_log_target target = ZELK_LOG_SYSLOG;
    bool notes = false;
    zelk_log_function function = nullptr;
    void *context = nullptr;
};
std::mutex g_sinkMutex;
CallerSink g_sink;

std::atomic<JournalSink> g_journalSink{nullptr};
thread_local const std::string *t_mountInHand = nullptr;

/* The socket sd_journal_sendv sends to. */
constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

/* The socket syslog(3) sends to. */
constexpr const char kSystemLogSocket[] = "/dev/log";

bool connects(int type)
{
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return false;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, kSystemLogSocket, sizeof(kSystemLogSocket));
    return connect(fd.get(), reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) == 0;
}

/* Whether syslog(3) has a socket to hand messages to: without one it drops
 * them without a word. Once one answered it is taken to stay; until then each
 * message asks again, so a system log that starts later is used. */
bool systemLogAnswers()
{
    static std::atomic<bool> answered{false};
    if (answered.load())
        return true;
    if (connects(SOCK_DGRAM) || connects(SOCK_STREAM)) {
        answered.store(true);
        return true;
    }
    return false;
}

/* One message, one line, one write: lines of several threads or processes do not mix. */
void writeToStandardError(const char *message)
{
    char line[8600];
    int length = snprintf(line, sizeof(line), "libzelkmount: %s\n", message);
    if (length < 0)
        return;
    size_t size = static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length) : sizeof(line) - 1;
    if (size == sizeof(line) - 1)
        line[size - 1] = '\n';
    while (write(STDERR_FILENO, line, size) < 0 && errno == EINTR) {
    }
}

/* One message to the journal; false when it did not take it. */
bool sendToJournal(int priority, const char *message)
{
    const std::vector<std::string> fields = journalFields(priority, message, mountInHand());
    if (JournalSink sink = g_journalSink.load())
        return sink(fields) >= 0;
    std::vector<struct iovec> parts(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        parts[i] = {const_cast<char *>(fields[i].data()), fields[i].size()};
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

/* The journal where it runs, else syslog; where neither takes messages,
 * standard error when the caller wants them seen there. */
void toSystemLog(int priority, const char *message, bool standardErrorWhenNone)
{
    if (journalIsThere() && sendToJournal(priority, message))
        return;
    if (systemLogAnswers())
        syslog(priority, "%s", message);
    else if (standardErrorWhenNone)
        writeToStandardError(message);
}

void deliver(int priority, const char *message)
{
    if (LogSink testSink = g_testSink.load()) {
        if (priority == LOG_ERR)
            testSink(message);
        return;
    }
    CallerSink sink;
    {
        std::lock_guard<std::mutex> guard(g_sinkMutex);
        sink = g_sink;
    }
    if (priority != LOG_ERR && !sink.notes)
        return;
    switch (sink.target) {
    case ZELK_LOG_FUNCTION:
        sink.function(priority, message, sink.context);
        return;
    case ZELK_LOG_STDERR:
        writeToStandardError(message);
        return;
    case ZELK_LOG_SYSLOG:
    case ZELK_LOG_SYSTEM_ONLY:
        break;
    }
    if (priority != LOG_ERR)
        return;   // notes are for a caller that watches, never for the system log
    toSystemLog(priority, message, /*standardErrorWhenNone=*/sink.target == ZELK_LOG_SYSLOG);
}

/* The body without the format's own end of line, if it has one: the sink
 * ends each message itself. A newline that a value brought stays, escaped. */
std::string_view withoutOwnLineEnd(const char *fmt, std::string_view body)
{
    const size_t fmtLength = strlen(fmt);
    const bool endsLine = fmtLength > 0 && fmt[fmtLength - 1] == '\n' && !body.empty() && body.back() == '\n';
    return endsLine ? body.substr(0, body.size() - 1) : body;
}

__attribute__((format(printf, 4, 0))) void logAt(int priority, const char *file, int line, const char *fmt,
                                                 va_list args)
{
    // "%m" in fmt must see the errno of the failure, not one left by our own calls.
    int savedErrno = errno;
    char body[8192];
    int written = vsnprintf(body, sizeof(body), fmt, args);
    const size_t length = written < 0 ? 0 : std::min(static_cast<size_t>(written), sizeof(body) - 1);
    try {
        // The values in the body are callers' and programs' texts: a newline in
        // a mount point must not start a line of its own in the log.
        const std::string message = std::string(file) + ":" + std::to_string(line) + " " +
                                    zelkEscapeText(withoutOwnLineEnd(fmt, std::string_view(body, length)));
        deliver(priority, message.c_str());
    } catch (const std::bad_alloc &) {
        // Out of memory the message is lost; the failure it told of is still reported.
    }
    errno = savedErrno;
}

/* The detail and the record of the error state it belongs to. */
struct ErrorDetail {
    unsigned int code = ERR_NONE;
    std::string file;
    int line = 0;
    std::string why;
};
thread_local ErrorDetail t_detail;

bool belongsToTheState(const ErrorDetail &detail)
{
    return !detail.why.empty() && detail.code == MOXICErrGet() && detail.line == MOXICErrorGetLine() &&
           detail.file == MOXICErrorGetFile();
}

} // namespace

void setLogSink(LogSink sink)
{
    g_testSink.store(sink);
}

LogMountScope::LogMountScope(const char *mountPoint)
    : mountPoint_(mountPoint != nullptr ? mountPoint : ""), outer_(t_mountInHand)
{
    t_mountInHand = &mountPoint_;
}

LogMountScope::~LogMountScope()
{
    t_mountInHand = outer_;
}

const char *mountInHand()
{
    return t_mountInHand != nullptr && !t_mountInHand->empty() ? t_mountInHand->c_str() : nullptr;
}

std::vector<std::string> journalFields(int priority, std::string_view message, const char *mountPoint)
{
    std::vector<std::string> fields;
    fields.push_back("MESSAGE=" + std::string(message));
    fields.push_back("PRIORITY=" + std::to_string(priority));
    fields.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
    // As stored, byte for byte, so that a search for the mount point finds it;
    // the journal keeps a value with a line break in it as one value.
    if (mountPoint != nullptr && *mountPoint != '\0')
        fields.push_back(std::string("MOUNT_POINT=") + mountPoint);
    return fields;
}

bool journalIsThere()
{
    struct stat socketFile;
    return stat(sysPath(kJournalSocket).c_str(), &socketFile) == 0 && S_ISSOCK(socketFile.st_mode);
}

void setJournalSink(JournalSink sink)
{
    g_journalSink.store(sink);
}

void setCallerLogSink(zelk_log_target target, bool notes, zelk_log_function function, void *context)
{
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    if (target == ZELK_LOG_FUNCTION && function == nullptr)
        target = ZELK_LOG_SYSLOG;
    if (target != ZELK_LOG_SYSLOG && target != ZELK_LOG_STDERR && target != ZELK_LOG_FUNCTION &&
        target != ZELK_LOG_SYSTEM_ONLY)
        target = ZELK_LOG_SYSLOG;
    g_sink = CallerSink{target, notes, target == ZELK_LOG_FUNCTION ? function : nullptr,
                        target == ZELK_LOG_FUNCTION ? context : nullptr};
}

void logError(const char *file, int line, const char *fmt, ...)
{
    int savedErrno = errno;
    va_list args;
    va_start(args, fmt);
    errno = savedErrno;
    logAt(LOG_ERR, file, line, fmt, args);
    va_end(args);
}

void logNote(const char *file, int line, const char *fmt, ...)
{
    int savedErrno = errno;
    va_list args;
    va_start(args, fmt);
    errno = savedErrno;
    logAt(LOG_DEBUG, file, line, fmt, args);
    va_end(args);
}

void setError(unsigned int code, const char *file, int line)
{
    MOXICErrSetEx(code, file, line);
    t_detail.why.clear();
}

void setErrorDetail(std::string why)
{
    try {
        t_detail.code = MOXICErrGet();
        t_detail.file = MOXICErrorGetFile();
        t_detail.line = MOXICErrorGetLine();
        t_detail.why = std::move(why);
    } catch (const std::bad_alloc &) {
        t_detail.why.clear();   // no detail is better than a wrong one
    }
}

std::string errnoDetail(int error)
{
    if (error == EACCES || error == EPERM)
        return "permission denied";
    char buffer[256];
    std::string text = strerror_r(error, buffer, sizeof(buffer));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

const char *errorDetail()
{
    return belongsToTheState(t_detail) ? t_detail.why.c_str() : "";
}

} // namespace zelk::detail
