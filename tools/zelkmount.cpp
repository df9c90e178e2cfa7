// zelkmount: the command-line front end of libzelkmount.
#include <stdio.h>

#include <exception>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "pass_report.h"
#include "report.h"
#include "zelkmount.h"
#include "zelkmount_version.h"

namespace {

// The version the build was configured with (VERSION of the source tree).
std::string versionText()
{
    return std::string("zelkmount ") + ZELKMOUNT_VERSION_TEXT;
}

const char kExitCodes[] =
    "Exit status: 0 done; 1 the configuration cannot be read or saved, or another failure; "
    "2 usage error; 3 a value was refused (nothing stored); 4 a mount or unmount failed; "
    "5 the configuration is busy (another zelkmount, or zelkmountd, held its lock for the whole wait).";

/* The system root cannot be used: why, for the one message. */
struct RootRefused {
    std::string why;
};

void addLockWaitOption(CLI::App &command, double &seconds)
{
    command.add_option("--lock-wait", seconds,
                       "Seconds a command that changes the configuration waits for another one to finish "
                       "(0 to 86400, default 60)")
        ->type_name("SECONDS")
        ->check(zelk::cli::secondsBetween(0, zelk::cli::kMostSecondsToWait));
}

/* The commands that only read the configuration, and so take no lock. */
bool takesNoLock(const CLI::App &command)
{
    const std::string &name = command.get_name();
    return name == "list" || name == "check" || name == "events" || name == "show" || name == "help" ||
           name == "export";
}

/* Every command that changes the configuration takes --lock-wait, before or
 * after its name; each has it of its own (on the same value) so that its
 * --help shows it. Those that take no lock do not offer it (given after their
 * name, it still falls through to the command line's own). */
void addLockWaitToSubcommands(CLI::App &command, double &seconds)
{
    for (CLI::App *sub : command.get_subcommands([](CLI::App *) { return true; })) {
        if (takesNoLock(*sub))
            continue;
        addLockWaitOption(*sub, seconds);
        addLockWaitToSubcommands(*sub, seconds);
    }
}

int run(int argc, char **argv)
{
    zelk::cli::CommandContext context;
    // Named as typed, not as started: usage and messages say "zelkmount", never a path.
    CLI::App app{"Mounts of this appliance: disk images, NFS exports and CIFS shares inside shared folders.",
                 "zelkmount"};
    app.failure_message(zelk::cli::usageFailure);
    app.set_version_flag("--version", versionText());
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitCodes);
    addLockWaitOption(app, context.global.lockWaitSeconds);
    app.add_flag("--service", context.global.viaService,
                 "Act through the service zelkmountd, as a user who is not root always does; without it "
                 "root acts directly");
    // Without -v the library's messages go to the journal or syslog alone: where
    // the machine has neither they are dropped, and the command's own line is
    // all that standard error shows.
    zelkSetLogSink(ZELK_LOG_SYSTEM_ONLY, /*notes=*/false, nullptr, nullptr);
    // Set once the command line is read, before any command runs.
    app.add_flag_function(
           "-v,--verbose",
           [](int64_t count) {
               zelk::cli::setVerbosity(static_cast<int>(count));
               zelkSetLogSink(ZELK_LOG_STDERR, /*notes=*/count >= 2, nullptr, nullptr);
           },
           "Tell what each pass did with each mount (mounted, unmounted, forgotten, failed and why), and "
           "show the library's messages on standard error as they happen (instead of the system log); "
           "twice: also every program it runs and how that ended")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    zelk::cli::addListCommand(app, context);
    zelk::cli::addCheckCommand(app, context);
    zelk::cli::addEventsCommand(app, context);
    zelk::cli::addAddCommand(app, context);
    zelk::cli::addMountCommands(app, context);
    zelk::cli::addBatchCommands(app, context);
    zelk::cli::addPrivilegeCommand(app, context);
    zelk::cli::addStateCommands(app, context);
    addLockWaitToSubcommands(app, context.global.lockWaitSeconds);
    zelk::cli::addHelpCommand(app, context);
    // Once the command line is read and before any command runs (help and
    // --version need no root): a root that is not there is no empty configuration.
    app.parse_complete_callback([] {
        if (zelkCheckSystemRoot() != 0)
            throw RootRefused{zelkLastErrorLine()};
    });
    if (!zelk::cli::commandWordsAreKnown(app, argc, argv))
        return zelk::cli::kExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const RootRefused &refused) {
        zelk::cli::reportError(refused.why);
        return zelk::cli::kExitFailure;
    } catch (const CLI::ParseError &error) {
        int status = app.exit(error);
        return status == 0 ? zelk::cli::kExitOk : zelk::cli::kExitUsage;
    }
    return context.exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &error) {
        zelk::cli::reportError(error.what());
    } catch (...) {
        zelk::cli::reportError("unexpected failure");
    }
    return zelk::cli::kExitFailure;
}
