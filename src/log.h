/*
 * log.h - the library's one way to the system log and to the error state.
 *
 * Every message goes to the sink the caller chose (the system log at LOG_ERR by default) and begins with
 * "<file>:<line> ", where <file> is the name of the source file family that
 * logs it ("section", "mount_conf", "record", "isorecord", "cifsrecord",
 * "nfsrecord", "mount_plan"). ZELK_NOTE tells what the library does (a program
 * run), for a caller that asked for notes. Each .cpp defines its family name once:
 *
 *     static constexpr const char kLogName[] = "record";
 *
 * and then uses ZELK_LOG(fmt, ...) and ZELK_SET_ERR(code), which record that
 * name and the line they stand on. ZELK_LOG_AT and ZELK_SET_ERR_AT take the
 * name and the line from the caller: the remote back-ends' shared steps log
 * under the back-end's name and the line of its call, and a code read back
 * earlier is recorded again where it was first set. ZELK_ERR_FMT and
 * ZELK_ERR_ARGS append the "[0x%04X %s:%d]" part read back from the error state.
 *
 * A refusal says which rule refused with ZELK_SET_ERR_WHY(code, why): the code
 * as ZELK_SET_ERR records it, and a detail for the caller's message
 * ("\"suid\" is not allowed", "no shared folder named docs"). The detail belongs
 * to that one record of the error state: any later record hides it.
 *
 * Where messages go is the caller's choice (zelkSetLogSink): the system log by
 * default, and standard error when the system log has no socket to take them.
 * The system log is the journal where it runs (its socket is there): each
 * message with its priority and, while an operation has one mount in hand
 * (LogMountScope), that mount point as the field MOUNT_POINT; syslog where it
 * does not, or when the journal refuses a message.
 */
#ifndef ZELK_SRC_LOG_H
#define ZELK_SRC_LOG_H

#include <stdarg.h>

#include <string>
#include <string_view>
#include <vector>

#include "zelkcore.h"
#include "zelkmount.h"

namespace zelk::detail {

/* Where messages go: the caller's choice (zelkSetLogSink) unless a test installed a sink. */
typedef void (*LogSink)(const char *message);
void setLogSink(LogSink sink);
/* zelkSetLogSink's work. */
void setCallerLogSink(zelk_log_target target, bool notes, zelk_log_function function, void *context);

/* Formats "<file>:<line> " + fmt and hands the text to the sink (syslog by default). */
void logError(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* As logError, at LOG_DEBUG: what the library does (a program run and its
 * end), for a caller that asked for it (zelkSetLogSink); never in the system log
 * by default. */
void logNote(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* The mount an operation has in hand, for what it logs meanwhile: every
 * message this thread logs while the scope lives carries mountPoint as the
 * journal field MOUNT_POINT (null or empty: none). An inner scope hides an
 * outer one until it ends. Taken where an operation takes one mount: a mount,
 * an unmount, a pass's section, a health check. */
class LogMountScope {
public:
    explicit LogMountScope(const char *mountPoint);
    ~LogMountScope();
    LogMountScope(const LogMountScope &) = delete;
    LogMountScope &operator=(const LogMountScope &) = delete;

private:
    std::string mountPoint_;
    const std::string *outer_;
};
/* The mount point of the scope in hand in this thread; null outside one. */
const char *mountInHand();

/* The journal's fields of one message, each "NAME=value" (a value may hold
 * any byte): MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the program's name, as
 * syslog names it), and MOUNT_POINT when mountPoint is neither null nor empty. */
std::vector<std::string> journalFields(int priority, std::string_view message, const char *mountPoint);
/* Whether the journal takes messages here: its socket, below the system root, is there. */
bool journalIsThere();
/* Where the journal's fields of each message go instead of the journal, for
 * the unit tier (null: the journal); answers as sd_journal_sendv does. */
typedef int (*JournalSink)(const std::vector<std::string> &fields);
void setJournalSink(JournalSink sink);

/* Records code as the error state, with no detail. */
void setError(unsigned int code, const char *file, int line);
/* Attaches why to the error state as it stands now; the next record hides it. */
void setErrorDetail(std::string why);
/* The detail of the error state as it stands, or "" when it has none. */
const char *errorDetail();
/* A system error as a detail: "permission denied" for EACCES and EPERM, else
 * strerror's text with a lower-case first letter ("no such file or directory"). */
std::string errnoDetail(int error);

/* The calling thread's error state as it stands (code, file, line and the
 * detail of that record), to be put back later, in this thread or another:
 * a job run in another thread hands its failure to the caller's. The
 * platform's own readable account is not carried. */
class ErrorStateCopy {
public:
    static ErrorStateCopy take()
    {
        ErrorStateCopy copy;
        copy.code_ = MOXICErrGet();
        copy.file_ = textOf(MOXICErrorGetFile());
        copy.line_ = MOXICErrorGetLine();
        copy.detail_ = errorDetail();
        return copy;
    }
    void restore() const
    {
        setError(code_, file_.c_str(), line_);
        if (!detail_.empty())
            setErrorDetail(detail_);
    }

private:
    static std::string textOf(const char *text) { return text != nullptr ? text : ""; }
    unsigned int code_ = 0;
    std::string file_;
    int line_ = 0;
    std::string detail_;
};

/* Keeps the error state as it was when made and puts it back when it goes: a
 * step taken only to report or to name something (a notice, a look-up for a
 * message) must not replace the code that the caller's own failure left. */
class ErrorStateKeeper {
public:
    ErrorStateKeeper() : kept_(ErrorStateCopy::take()) {}
    ~ErrorStateKeeper() { kept_.restore(); }
    ErrorStateKeeper(const ErrorStateKeeper &) = delete;
    ErrorStateKeeper &operator=(const ErrorStateKeeper &) = delete;

private:
    ErrorStateCopy kept_;
};

} // namespace zelk::detail

#define ZELK_LOG_AT(name, line, fmt, ...) ::zelk::detail::logError((name), (line), fmt, ##__VA_ARGS__)
#define ZELK_LOG(fmt, ...) ZELK_LOG_AT(kLogName, __LINE__, fmt, ##__VA_ARGS__)
#define ZELK_NOTE(fmt, ...) ::zelk::detail::logNote(kLogName, __LINE__, fmt, ##__VA_ARGS__)
#define ZELK_SET_ERR_AT(name, line, code) ::zelk::detail::setError((code), (name), (line))
#define ZELK_SET_ERR(code) ZELK_SET_ERR_AT(kLogName, __LINE__, code)
#define ZELK_SET_ERR_WHY_AT(name, line, code, why) \
    (ZELK_SET_ERR_AT(name, line, code), ::zelk::detail::setErrorDetail(why))
#define ZELK_SET_ERR_WHY(code, why) ZELK_SET_ERR_WHY_AT(kLogName, __LINE__, code, why)
#define ZELK_ERR_FMT "[0x%04X %s:%d]"
#define ZELK_ERR_ARGS MOXICErrGet(), MOXICErrorGetFile(), MOXICErrorGetLine()

#endif /* ZELK_SRC_LOG_H */
