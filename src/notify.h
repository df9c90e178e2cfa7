/*
 * notify.h - the administrators' notice that an automatic mount pass failed.
 *
 * Conf::mountAll sends it once per pass with failures; the command's boot pass
 * with retries sends the same notice through this call, so that both speak to
 * the notifier with one argument vector.
 */
#ifndef ZELK_SRC_NOTIFY_H
#define ZELK_SRC_NOTIFY_H

namespace zelk::detail {

/* Starts "/usr/zelk/bin/zelkhoxnotify" (below the system root) and does not wait
 * for it. Its outcome changes nothing: the caller's error state is kept. */
void notifyAutoMountFailed();

} // namespace zelk::detail

#endif /* ZELK_SRC_NOTIFY_H */
