/*
 * boot_pass.h - the automatic mount pass that outlasts a slow network.
 *
 * At boot the network and the servers may come up after the appliance. The
 * pass is the library's MountPass::runUntil for mountAll(true, type): rounds
 * under the configuration lock with pauses between them, until everything is
 * mounted or the deadline has passed. Once each round is saved the command
 * tells what it forgot and what no retry helps, as the pass without retries
 * does (and with -v what it mounted and each failed try), and at the end what
 * is still not mounted and why.
 * MountPass::finish sends the administrators' notification, once, at the end,
 * and only when something still fails.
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
