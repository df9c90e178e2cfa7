/*
 * exit_codes.h - what the command's exit status tells a script.
 *
 * The values are part of the command's interface: scripts on the appliance
 * branch on them, so a value never changes its meaning.
 */
#ifndef ZELK_TOOLS_EXIT_CODES_H
#define ZELK_TOOLS_EXIT_CODES_H

namespace zelk::cli {

enum ExitCode : int {
    kExitOk = 0,           /* done */
    kExitFailure = 1,      /* the configuration cannot be read or saved, or another failure */
    kExitUsage = 2,        /* the command line is malformed */
    kExitRefused = 3,      /* a value was refused (source, mount point, actor, unknown mount) */
    kExitMountFailed = 4,  /* a mount or unmount failed; a new mount is kept with status "fail" */
    kExitBusy = 5,         /* another zelkmount or zelkmountd held the configuration for longer than the wait */
};

} // namespace zelk::cli

#endif /* ZELK_TOOLS_EXIT_CODES_H */
