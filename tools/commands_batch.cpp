// zelkmount mount-all and umount-all: the batch passes over the configuration.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "boot_pass.h"
#include "commands.h"
#include "exit_codes.h"
#include "pass_report.h"
#include "program_plan.h"
#include "report.h"
#include "service_client.h"

namespace zelk::cli {
namespace {

// Carries out the two batch passes over the configured mounts and turns their results into
// messages and an exit code. The command callbacks hand the parsed options to runMountAll or
// runUmountAll, which either send a request to the service and tell its JSON answer, or open a
// ConfigSession and work on its Conf directly. The direct order is open, run the pass, save, then
// tell the outcomes, so nothing is announced before it is saved. A dry run opens the configuration
// read-only and ends after printing its steps. The direct boot pass with retries is handed over
// whole to runBootPass.
struct BatchOptions {
    std::string type = "all";
    bool autoOnly = false;
    // Zero counts as given, because the tests are for >= 0: --retry-until 0 still takes the
    // retrying pass, while the default -1 takes the single round.
    double retryUntilSeconds = -1;   /* negative: no retries */
    bool dryRun = false;
    bool atShutdown = false;   /* umount-all: what stays mounted is detached */
};

// A null key becomes an empty string, since a std::string must not be built from a null pointer.
std::string keyOf(const Section &section)
{
    return section.getKey() ? section.getKey() : "";
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

/* What mountAll will do with each section, as the library's pass rules say:
 * forgotten by the automatic rule, or tried. Sections of other types are in
 * neither list. */
struct MountSelection {
    // Both lists hold copies of the keys, in configuration order, and the printer looks each
    // section up again by its key.
    std::vector<std::string> dropped;
    std::vector<std::string> selected;
};

MountSelection selectForMount(Conf &conf, bool autoOnly, _mount_type_ type)
{
    MountSelection selection;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section &section = **it;
        // The forget rule is asked first, so a section it takes is never listed as tried as well.
        // Without autoOnly only the second test counts.
        if (autoOnly && Conf::isForgottenByAutoPass(section))
            selection.dropped.push_back(keyOf(section));
        else if (Conf::isInMountPass(section, autoOnly, type))
            selection.selected.push_back(keyOf(section));
    }
    return selection;
}

// Prints the forgotten sections before the tried ones, whatever their order in the configuration.
// It only asks sections for their steps and runs nothing; a key that no longer finds a section is
// passed over.
void printMountAllPlan(Conf &conf, const MountSelection &selection)
{
    for (const std::string &mountPoint : selection.dropped)
        if (const Section *section = conf.getSection(mountPoint))
            printMountStep(section->forgottenStep());
    for (const std::string &mountPoint : selection.selected)
        if (const Section *section = conf.getSection(mountPoint))
            printMountStep(section->batchMountStep());
}

/* A dry run's steps through the service, told by the direct path's printer. */
int printServiceSteps(const ServiceAnswer &answer, void (*print)(const DryRunStep &))
{
    for (const ServiceJson &step : itemsOf(answer.body, "steps"))
        print(planStepOf(step));
    return kExitOk;
}

/* A pass's outcome as the service tells it. */
SectionReport reportOfService(const ServiceJson &seen)
{
    return SectionReport{textField(seen, "mount_point"), outcomeOfWord(textField(seen, "outcome")),
                         textField(seen, "status"), textField(seen, "why")};
}

/* The boot pass with retries through the service, told as runBootPass tells
 * it: each outcome but the failures no retry is left to, then what is still
 * not mounted at the deadline. */
int reportBootPassOutcomes(const ServiceJson &body)
{
    // The latest reason for each mount point; a later failure overwrites an earlier one. If /a
    // fails with "timeout" and then with "refused", the deadline message for /a ends in "refused".
    std::map<std::string, std::string> lastFailure;
    for (const ServiceJson &item : itemsOf(body, "outcomes")) {
        const SectionReport seen = reportOfService(item);
        // A failure is kept for the deadline message only if it names a mount point, as that is
        // the map's key. One without a name is told at once like any other outcome.
        if (seen.outcome == PASS_FAILED && !seen.mountPoint.empty()) {
            lastFailure[seen.mountPoint] = seen.why;
            tellRetriedFailure(seen);
            continue;
        }
        tellMountOutcome(seen);
    }
    // Only a JSON true ends in success. Any other value leads to kExitMountFailed, even when the
    // list of what still fails is empty.
    if (fieldOf(body, "all_mounted") == true)
        return kExitOk;
    for (const ServiceJson &item : itemsOf(body, "still_failing")) {
        const std::string mountPoint = item.is_string() ? item.get<std::string>() : "";
        // The lookup adds an empty reason for a mount point with no recorded failure, and the
        // message then ends at "deadline" without a colon.
        const std::string &why = lastFailure[mountPoint];
        reportError(mountPoint + " is still not mounted at the deadline" +
                    (why.empty() ? "" : ": " + why));
    }
    return kExitMountFailed;
}

/* The mount pass through the service (administrators): its outcomes, told
 * as the direct pass tells them. */
int runMountAllViaService(const BatchOptions &options)
{
    ServiceJson body{{"type", options.type}, {"auto_only", options.autoOnly}};
    // A dry run wins over retries: with both given, no retry time is sent and the answer is read
    // as a list of steps.
    const bool retries = options.retryUntilSeconds >= 0 && !options.dryRun;
    if (options.dryRun)
        body["dry_run"] = true;
    if (retries)
        body["retry_until"] = options.retryUntilSeconds;
    ServiceAnswer answer;
    // The answer tells what still fails at the deadline, so it can take the whole retry time to
    // come; askService is given that time, or 0 for a request without retries.
    if (!askService("POST", "/v1/mount-all", &body, &answer, retries ? options.retryUntilSeconds : 0))
        return kExitFailure;
    if (answer.status != 200)
        return reportServiceRefusal(answer);
    if (options.dryRun)
        return printServiceSteps(answer, printMountStep);
    if (retries)
        return reportBootPassOutcomes(answer.body);
    // One failure fixes the exit code, but the loop goes on so that the remaining outcomes are
    // told too.
    int result = kExitOk;
    for (const ServiceJson &seen : itemsOf(answer.body, "outcomes"))
        if (tellMountOutcome(reportOfService(seen)))
            result = kExitMountFailed;
    return result;
}

int runMountAll(const BatchOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runMountAllViaService(options);
    const _mount_type_ type = typeSelector(options.type);
    // Taken before a session is opened here, because runBootPass gets the global options and not a
    // session. autoOnly need not be passed: the command line accepts --retry-until only together
    // with --auto-only. With --dry-run the plan below is printed instead.
    if (options.retryUntilSeconds >= 0 && !options.dryRun)
        return runBootPass({type, options.retryUntilSeconds}, global);
    ConfigSession session(global);
    if (int failed = session.open(options.dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change))
        return failed;
    Conf &conf = session.conf();
    if (options.dryRun) {
        printMountAllPlan(conf, selectForMount(conf, options.autoOnly, type));
        return kExitOk;
    }
    // The library's pass keeps what it did with each section; the command tells it once saved.
    MountPass pass(options.autoOnly, type);
    // The round works on the configuration in memory and the save follows finish(). If saving
    // fails, the command returns that exit code and tells no outcome.
    pass.round(conf);
    pass.finish();
    if (int failed = session.save())
        return failed;
    int result = kExitOk;
    for (const PassOutcome &seen : pass.outcomes())
        if (tellMountOutcome(reportOf(seen)))
            result = kExitMountFailed;
    return result;
}

/* The unmount pass through the service (administrators), told as the direct pass tells it. */
int runUmountAllViaService(const BatchOptions &options)
{
    ServiceJson body{{"type", options.type}};
    if (options.dryRun)
        body["dry_run"] = true;
    ServiceAnswer answer;
    if (!askService("POST", "/v1/umount-all", &body, &answer))
        return kExitFailure;
    if (answer.status != 200)
        return reportServiceRefusal(answer);
    if (options.dryRun)
        return printServiceSteps(answer, printUmountStep);
    int result = kExitOk;
    // The exit code changes only for "unrecognised" and "failed". Any other word apart from
    // "unmounted" prints nothing and leaves the code alone, as the direct pass is silent about
    // mounts that were not mounted.
    for (const ServiceJson &seen : itemsOf(answer.body, "outcomes")) {
        const std::string outcome = textField(seen, "outcome");
        const std::string mountPoint = textField(seen, "mount_point");
        if (outcome == "unrecognised") {
            reportError(mountPoint + " is removed: its type is not recognised");
            result = kExitMountFailed;
        } else if (outcome == "failed") {
            reportError("unmounting " + mountPoint + " failed");
            result = kExitMountFailed;
        } else if (outcome == "unmounted") {
            tellUnmounted(mountPoint);
        }
    }
    return result;
}

int runUmountAll(const BatchOptions &options, const GlobalOptions &global)
{
    // Must come before the general service branch, which sends no shutdown flag: the request would
    // otherwise run as an ordinary unmount pass.
    if (usesService(global) && options.atShutdown) {
        reportError("--at-shutdown is the system's own unmount pass: root runs it directly, without --service");
        return kExitUsage;
    }
    if (usesService(global))
        return runUmountAllViaService(options);
    const _mount_type_ type = typeSelector(options.type);
    ConfigSession session(global);
    if (int failed = session.open(options.dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change))
        return failed;
    Conf &conf = session.conf();
    // Both lists are filled before the pass, since afterwards neither the mount table nor the
    // sections show what was there. They hold keys and not pointers because the pass can remove a
    // section, which the report below detects by a failed lookup.
    std::vector<std::string> selected;
    std::vector<std::string> wasMounted;
    MountTable table = MountTable::read();
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section &section = **it;
        if (!Conf::isInUmountPass(section, type))
            continue;
        selected.push_back(keyOf(section));
        if (table.contains(section))
            wasMounted.push_back(keyOf(section));
    }
    // Leaves before anything is unmounted or saved. The plan covers the selected sections whether
    // or not they are mounted now.
    if (options.dryRun) {
        for (const std::string &mountPoint : selected)
            if (const Section *section = conf.getSection(mountPoint))
                printUmountPlan(*section);
        return kExitOk;
    }
    if (options.atShutdown)
        conf.umountAllAtShutdown(type);
    else
        conf.umountAll(type);
    if (int failed = session.save())
        return failed;
    int result = kExitOk;
    // Judges each section by its state before and after the pass. Gone from the configuration
    // means removed; mounted before and not MNT_STATUS_DISCONNECTED now means failed; mounted
    // before and disconnected now means unmounted. A section that was not mounted before gets no
    // message and cannot change the exit code, whatever its status.
    for (const std::string &mountPoint : selected) {
        const Section *section = conf.getSection(mountPoint);
        if (section == nullptr) {
            reportError(mountPoint + " is removed: its type is not recognised");
            result = kExitMountFailed;
        } else if (contains(wasMounted, mountPoint) && section->getStatus() != MNT_STATUS_DISCONNECTED) {
            reportError("unmounting " + mountPoint + " failed");
            result = kExitMountFailed;
        } else if (contains(wasMounted, mountPoint)) {
            tellUnmounted(mountPoint);
        }
    }
    return result;
}

} // namespace

// The option writes into *type during parsing, so the string must outlive this call; the callers
// below keep it in options shared with their callbacks.
CLI::Option *addTypeOption(CLI::App &command, std::string *type)
{
    return command.add_option("--type", *type, "Which mounts: iso, nfs, cifs, remote (nfs and cifs) or all (default)")
        ->transform(oneOf({"iso", "nfs", "cifs", "remote", "all"}));
}

// Expects a name that addTypeOption's check has let through, or the default "all". The result of
// the conversion is not looked at, so a caller with unchecked text has to check it first.
_mount_type_ typeSelector(const std::string &name)
{
    _mount_type_ type = MNT_TYPE_ALL;   // the option's check admits the library's names only
    zelkTypeSelectorOf(name.c_str(), &type);
    return type;
}

void addBatchCommands(CLI::App &app, CommandContext &context)
{
    // The options are shared because parsing happens after this function has returned: the parser
    // holds references to the fields, and the callback's copy of the pointer keeps them alive. The
    // context is captured by reference and must outlive parsing as well.
    auto mountOptions = std::make_shared<BatchOptions>();
    CLI::App *mountAll = app.add_subcommand("mount-all", "Mount every configured mount of a type.");
    CLI::Option *autoOnly = mountAll->add_flag(
        "--auto-only", mountOptions->autoOnly,
        "The boot pass: only mounts marked automatic (or mounted); the others are forgotten. "
        "A failure notifies the administrators.");
    addTypeOption(*mountAll, &mountOptions->type);
    // The range check keeps out negative values, so -1 can only mean that the option was not
    // given. needs() is what allows runMountAll to leave autoOnly out of its call to runBootPass.
    mountAll
        ->add_option("--retry-until", mountOptions->retryUntilSeconds,
                     "With --auto-only: try the mounts that failed again, after pauses of 1, 2, 4, ... "
                     "seconds (at most 30), until they are mounted or SECONDS (0 to 86400) have passed; "
                     "the administrators are notified once, at the end, if something still fails")
        ->type_name("SECONDS")
        ->check(secondsBetween(0, kMostSecondsToWait))
        ->needs(autoOnly);
    mountAll->add_flag("--dry-run", mountOptions->dryRun, "Print the programs that would run; change nothing");
    mountAll->callback([mountOptions, &context] {
        setCommandName("mount-all");
        context.exitCode = runMountAll(*mountOptions, context.global);
    });

    auto umountOptions = std::make_shared<BatchOptions>();
    CLI::App *umountAll = app.add_subcommand(
        "umount-all", "Unmount every configured mount of a type; they stay configured.");
    addTypeOption(*umountAll, &umountOptions->type);
    umountAll->add_flag("--dry-run", umountOptions->dryRun, "Print the programs that would run; change nothing");
    // excludes() finds the other option by its name, so --dry-run has to be added first. The clash
    // with the service is tested in runUmountAll, as it depends on the global options.
    umountAll->add_flag("--at-shutdown", umountOptions->atShutdown,
                        "The shutdown's pass: a mount still mounted after its unmount program (a server that does "
                        "not answer, a busy folder) is detached at once (a lazy unmount)")
        ->excludes("--dry-run");
    umountAll->callback([umountOptions, &context] {
        setCommandName("umount-all");
        context.exitCode = runUmountAll(*umountOptions, context.global);
    });
}

} // namespace zelk::cli
