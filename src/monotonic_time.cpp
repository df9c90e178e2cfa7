/*
 * Converts between fractional seconds and timespec to read the clock and sleep.
 */
#include "monotonic_time.h"

#include <errno.h>
#include <time.h>

namespace zelk::detail {

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void pauseFor(double seconds)
{
    // The negated test also turns away NaN.
    if (!(seconds > 0))
        return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the unslept time in left, so a retry sleeps only the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace zelk::detail
