/*
 * log.h - the library's one way to the system log and to the error state.
 *
 * Every message goes to the system log at LOG_ERR and begins with
 * "<file>:<line> ", where <file> is the name of the source file family that
 * logs it ("section", "mount_conf", "record", "isorecord", "cifsrecord",
 * "nfsrecord"). Each .cpp defines its family name once:
 *
 *     static constexpr const char kLogName[] = "record";
 *
 * and then uses ZELK_LOG(fmt, ...) and ZELK_SET_ERR(code), which record that
 * name and the line they stand on. ZELK_LOG_AT and ZELK_SET_ERR_AT take the
 * name and the line from the caller: the remote back-ends' shared steps log
 * under the back-end's name and the line of its call, and a code read back
 * earlier is recorded again where it was first set. ZELK_ERR_FMT and
 * ZELK_ERR_ARGS append the "[0x%04X %s:%d]" part read back from the error state.
 */
#ifndef ZELK_SRC_LOG_H
#define ZELK_SRC_LOG_H

#include <stdarg.h>

#include <string>

#include "zelkcore.h"

namespace zelk::detail {

/* Where messages go: the system log unless a test installed a sink. */
typedef void (*LogSink)(const char *message);
void setLogSink(LogSink sink);

/* Formats "<file>:<line> " + fmt and hands the text to the sink (syslog by default). */
void logError(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Keeps the error state as it was when made and puts it back when it goes: a
 * step taken only to report or to name something (a notice, a look-up for a
 * message) must not replace the code that the caller's own failure left. */
class ErrorStateKeeper {
public:
    ErrorStateKeeper() : code_(MOXICErrGet()), file_(textOf(MOXICErrorGetFile())), line_(MOXICErrorGetLine()) {}
    ~ErrorStateKeeper() { MOXICErrSetEx(code_, file_.c_str(), line_); }
    ErrorStateKeeper(const ErrorStateKeeper &) = delete;
    ErrorStateKeeper &operator=(const ErrorStateKeeper &) = delete;

private:
    static std::string textOf(const char *text) { return text != nullptr ? text : ""; }
    unsigned int code_;
    std::string file_;
    int line_;
};

} // namespace zelk::detail

#define ZELK_LOG_AT(name, line, fmt, ...) ::zelk::detail::logError((name), (line), fmt, ##__VA_ARGS__)
#define ZELK_LOG(fmt, ...) ZELK_LOG_AT(kLogName, __LINE__, fmt, ##__VA_ARGS__)
#define ZELK_SET_ERR_AT(name, line, code) MOXICErrSetEx((code), (name), (line))
#define ZELK_SET_ERR(code) ZELK_SET_ERR_AT(kLogName, __LINE__, code)
#define ZELK_ERR_FMT "[0x%04X %s:%d]"
#define ZELK_ERR_ARGS MOXICErrGet(), MOXICErrorGetFile(), MOXICErrorGetLine()

#endif /* ZELK_SRC_LOG_H */
