// The library's waits: a clock that no change of the wall clock moves, and a
// pause that a signal does not cut short.
#ifndef ZELK_SRC_MONOTONIC_TIME_H
#define ZELK_SRC_MONOTONIC_TIME_H

namespace zelk::detail {

/* Seconds on CLOCK_MONOTONIC. */
double monotonicSeconds();

/* Sleeps for seconds (none when not positive), resuming after a signal. */
void pauseFor(double seconds);

} // namespace zelk::detail

#endif /* ZELK_SRC_MONOTONIC_TIME_H */
