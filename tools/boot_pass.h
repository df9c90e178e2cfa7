/*
 * boot_pass.h - the automatic mount pass that outlasts a slow network.
 *
 * At boot the network and the servers may come up after the appliance. The
 * pass first walks the automatic sections as Conf::mountAll(true, type) does
 * (sections neither automatic nor mounted are dropped, the others are mounted
 * with doMount(false, true)), then tries again only the sections whose status
 * is not "connected", after pauses of 1, 2, 4, ... seconds (at most 30, never
 * past the deadline), until they are mounted or the deadline has passed. The
 * configuration is saved after every round, under the command's lock, and the
 * lock is free during the pauses. The administrators' notification is sent at
 * most once, at the end, and only when something still fails.
 */
#ifndef ZELK_TOOLS_BOOT_PASS_H
#define ZELK_TOOLS_BOOT_PASS_H

#include "config_session.h"
#include "zelkmount.h"

namespace zelk::cli {

struct BootPassOptions {
    _mount_type_ type = MNT_TYPE_ALL;
    double retryUntilSeconds = 0;
};

/* Exit status: kExitOk when everything is mounted at the end. */
int runBootPass(const BootPassOptions &options, const GlobalOptions &global);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_BOOT_PASS_H */
