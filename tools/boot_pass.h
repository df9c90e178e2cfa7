/*
 * boot_pass.h - the automatic mount pass that outlasts a slow network.
 *
 * At boot the network and the servers may come up after the appliance. The
 * pass is the library's MountPass for mountAll(true, type): its first round is
 * the automatic walk, its later rounds try again only its retry list, after
 * pauses of 1, 2, 4, ... seconds (at most 30, never past the deadline), until
 * the list is empty or the deadline has passed. The configuration is saved
 * after every round, under the command's lock, and the lock is free during the
 * pauses. MountPass::finish sends the administrators' notification, once, at
 * the end, and only when something still fails.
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
