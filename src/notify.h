/*
 * notify.h - the administrators' notice that an automatic mount pass failed.
 *
 * MountPass::finish (and so Conf::mountAll) sends it, once per pass that ends
 * with something still failing.
 */
#ifndef ZELK_SRC_NOTIFY_H
#define ZELK_SRC_NOTIFY_H

namespace zelk::detail {

/* Starts "/usr/zelk/bin/zelkhoxnotify" (below the system root) and does not wait
 * for it. Its outcome changes nothing: the caller's error state is kept. */
void notifyAutoMountFailed();

} // namespace zelk::detail

#endif /* ZELK_SRC_NOTIFY_H */
