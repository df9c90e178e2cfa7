#include "log.h"

#include <errno.h>
#include <stdio.h>
#include <syslog.h>

#include <atomic>

namespace zelk::detail {
namespace {

std::atomic<LogSink> g_sink{nullptr};

} // namespace

void setLogSink(LogSink sink)
{
    g_sink.store(sink);
}

void logError(const char *file, int line, const char *fmt, ...)
{
    // "%m" in fmt must see the errno of the failure, not one left by our own calls.
    int savedErrno = errno;
    char body[8192];
    va_list args;
    va_start(args, fmt);
    errno = savedErrno;
    vsnprintf(body, sizeof(body), fmt, args);
    va_end(args);

    char message[8400];
    snprintf(message, sizeof(message), "%s:%d %s", file, line, body);
    LogSink sink = g_sink.load();
    if (sink != nullptr)
        sink(message);
    else
        syslog(LOG_ERR, "%s", message);
    errno = savedErrno;
}

} // namespace zelk::detail
