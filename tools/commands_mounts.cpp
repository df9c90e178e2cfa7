// zelkmount umount, forget, remount and volume: commands on stored mounts.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "pass_report.h"
#include "program_plan.h"
#include "refusal_texts.h"
#include "report.h"
#include "service_client.h"

namespace zelk::cli {
namespace {

// Carries out commands on stored mounts, either on the local configuration through ConfigSession
// or by posting a request to the service, with usesService choosing the path. The direct path
// opens a session, finds the sections concerned, lets the library act, saves, and reports success
// after that. The service path sends the request and words the answer to match. A dry run prints
// the steps and returns before anything is changed or saved. The callbacks registered at the end
// of the code put each command's result in context.exitCode.
struct MountPointOptions {
    std::string mountPoint;
    bool dryRun = false;
};

struct VolumeOptions {
    std::string volume;
    std::string action;
    bool dryRun = false;
};

// A dry run asks for no more than read access. runForget has no dry run and asks for Change
// itself.
ConfigSession::Access accessFor(bool dryRun)
{
    return dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change;
}

/* The stored section for the mount point, or null after the message. */
Section *configuredSection(Conf &conf, const std::string &mountPoint)
{
    Section *section = findSection(conf, mountPoint);
    if (section == nullptr)
        reportNoSuchMount(mountPoint);
    return section;
}

/* Whether the library can unmount it: that needs a known type, not the password. */
bool canBeUnmounted(const Section &section)
{
    if (section.getType() != MNT_TYPE_UNKNOWN)
        return true;
    // The caller turns this false into kExitFailure, unlike a mount point that is not configured,
    // which gives kExitRefused.
    reportOwnRefusal("", zelkRefusalText(REFUSAL_UNRECOGNISED_TYPE, section.getKey()),
                     zelkRefusalName(REFUSAL_UNRECOGNISED_TYPE));
    return false;
}

/* Whether the library will be able to make a record of it for mounting; tells why not. */
bool recordCanBeMade(const Section &section)
{
    // For an unknown type canBeUnmounted can only print its refusal and return false, so remount
    // and umount refuse such a mount in the same words.
    if (section.getType() == MNT_TYPE_UNKNOWN)
        return canBeUnmounted(section);
    std::string why;
    // Only whether a record results matters here; the record itself is dropped, and the reason
    // comes back in why.
    if (recordOf(section, &why))
        return true;
    reportError("the mount on " + std::string(section.getKey()) + " cannot be handled: " + why);
    return false;
}


/* One request on a stored mount through the service: its answer when it
 * succeeded, else null after the message with *exitCode set. */
bool askOnMount(const std::string &route, const std::string &mountPoint, ServiceAnswer *answer, int *exitCode,
                bool dryRun = false)
{
    ServiceJson body{{"mount_point", mountPoint}};
    // The key is sent only for a dry run, so a body without it asks for the real change.
    // runForgetViaService relies on the default and never sends it.
    if (dryRun)
        body["dry_run"] = true;
    // Two kinds of failure end here: no usable answer gives kExitFailure, while an answer with a
    // status other than 200 takes its code from reportServiceRefusal. Callers may read the
    // answer's body as a result only after true.
    if (!askService("POST", route, &body, answer)) {
        *exitCode = kExitFailure;
        return false;
    }
    if (answer->status == 200)
        return true;
    *exitCode = reportServiceRefusal(*answer);
    return false;
}

int runUmountViaService(const MountPointOptions &options)
{
    ServiceAnswer answer;
    int failed = kExitOk;
    if (!askOnMount("/v1/mounts/umount", options.mountPoint, &answer, &failed, options.dryRun))
        return failed;
    // The messages use the mount point from the answer, not the text the user typed.
    const std::string mountPoint = textField(answer.body, "mount_point");
    if (options.dryRun) {
        printUmountStep(planStepOf(fieldOf(answer.body, "umount")));
        printPlanNote("then " + mountPoint + " would be forgotten");
        return kExitOk;
    }
    // An answer without "unmounted" counts as false and is told as a mount that was not mounted.
    printLine(answer.body.value("unmounted", false) ? "unmounted and forgot " + mountPoint
                                                    : "forgot " + mountPoint + ": it was not mounted");
    return kExitOk;
}

int runForgetViaService(const MountPointOptions &options)
{
    ServiceAnswer answer;
    int failed = kExitOk;
    if (!askOnMount("/v1/mounts/forget", options.mountPoint, &answer, &failed))
        return failed;
    printLine("forgot " + textField(answer.body, "mount_point"));
    return kExitOk;
}

int runRemountViaService(const MountPointOptions &options)
{
    ServiceAnswer answer;
    int failed = kExitOk;
    if (!askOnMount("/v1/mounts/remount", options.mountPoint, &answer, &failed, options.dryRun))
        return failed;
    if (options.dryRun) {
        printUmountStep(planStepOf(fieldOf(answer.body, "umount")));
        printRemountStep(planStepOf(fieldOf(answer.body, "mount")));
        return kExitOk;
    }
    printLine("remounted " + textField(answer.body, "mount_point"));
    return kExitOk;
}

int runUmount(const MountPointOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runUmountViaService(options);
    ConfigSession session(global);
    // Zero means the session is open; any other value is already the exit code to return. The same
    // form is used for save.
    if (int failed = session.open(accessFor(options.dryRun)))
        return failed;
    Section *section = configuredSection(session.conf(), options.mountPoint);
    if (section == nullptr)
        return kExitRefused;
    // The key is copied out because umountOne forgets the section on success, and the messages
    // after it still need the name.
    const std::string mountPoint = section->getKey();
    if (options.dryRun) {
        printUmountPlan(*section);
        printPlanNote("then " + mountPoint + " would be forgotten");
        return kExitOk;
    }
    if (!canBeUnmounted(*section))
        return kExitFailure;
    // Read before the unmount, since the section's state from before is gone afterwards. It
    // decides between "unmounted and forgot" and "it was not mounted" in the last message.
    const bool wasMounted = section->isMounted();
    // Cleared so that an error told below can only come from this unmount and not from an earlier
    // call.
    clearErrorState();
    // A failure returns without saving, so the stored configuration is not written and the mount
    // stays in it.
    if (session.conf().umountOne(mountPoint.c_str()) != 0) {
        reportErrorState("unmounting " + mountPoint + " failed; it stays configured");
        return kExitMountFailed;
    }
    // Saving comes before the success line: if it fails, its code is returned and nothing claims
    // that the mount was forgotten.
    if (int failed = session.save())
        return failed;
    printLine(wasMounted ? "unmounted and forgot " + mountPoint : "forgot " + mountPoint + ": it was not mounted");
    return kExitOk;
}

int runForget(const MountPointOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runForgetViaService(options);
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::Change))
        return failed;
    Section *section = configuredSection(session.conf(), options.mountPoint);
    if (section == nullptr)
        return kExitRefused;
    const std::string mountPoint = section->getKey();
    // A mounted section is refused before anything is removed, as forgetting runs no unmount. The
    // type is not checked here, so a section that canBeUnmounted turns down for its unknown type
    // can still be removed this way.
    if (section->isMounted()) {
        reportOwnRefusal("mount point", zelkRefusalText(REFUSAL_MOUNTED, mountPoint.c_str()),
                         zelkRefusalName(REFUSAL_MOUNTED));
        return kExitRefused;
    }
    session.conf().rmSection(mountPoint);
    if (int failed = session.save())
        return failed;
    printLine("forgot " + mountPoint);
    return kExitOk;
}

void printRemountPlan(const Section &section)
{
    // The steps are printed in the order a remount takes them: unmount first, then mount.
    printUmountPlan(section);
    printRemountStep(section.mountStep());
}

int runRemount(const MountPointOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runRemountViaService(options);
    ConfigSession session(global);
    if (int failed = session.open(accessFor(options.dryRun)))
        return failed;
    Section *section = configuredSection(session.conf(), options.mountPoint);
    if (section == nullptr)
        return kExitRefused;
    const std::string mountPoint = section->getKey();
    if (options.dryRun) {
        printRemountPlan(*section);
        return kExitOk;
    }
    // Checked before remountOne, because finding out after the unmount that no record can be made
    // would leave the mount down.
    if (!recordCanBeMade(*section))
        return kExitFailure;
    clearErrorState();
    int remounted = session.conf().remountOne(mountPoint.c_str());
    // The error text is taken before save, which may run further library calls and replace it.
    std::string why = zelkLastErrorLine();
    // A failed mount after the unmount changed the stored status; keep what is true.
    if (int failed = session.save())
        return failed;
    if (remounted != 0) {
        // The section is looked up again after the remount, and its state tells which half failed.
        // Still mounted means the unmount failed; not mounted, or no longer found, means the
        // unmount went through and the mount after it failed.
        Section *after = session.conf().getSection(mountPoint);
        bool stillMounted = after != nullptr && after->isMounted();
        std::string what = stillMounted ? "unmounting " + mountPoint + " failed"
                                        : "mounting " + mountPoint + " again failed; it is not mounted now";
        reportError(why.empty() ? what : what + ": " + why);
        return kExitMountFailed;
    }
    printLine("remounted " + mountPoint);
    return kExitOk;
}

/* The volume as the library compares it: the written path less trailing "/". */
std::string volumeOf(const VolumeOptions &options)
{
    return normalizeMountPoint(options.volume);
}

void printVolumePlan(Conf &conf, const VolumeOptions &options, bool mount)
{
    const std::string volume = volumeOf(options);
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        const Section &section = **it;
        // The status is not tested, so each section on the volume gets a step in the plan, whether
        // or not it is mounted now.
        if (!Conf::isOnVolume(section, volume.c_str()))
            continue;
        if (mount)
            printMountStep(section.volumeMountStep());
        else
            printUmountStep(section.umountStep());
    }
}

/* The volume pass through the service (administrators): the outcomes it
 * reports, told as the direct pass tells them. */
int runVolumeViaService(const VolumeOptions &options)
{
    // Whatever is not "mount" is treated as an unmount; the ACTION option names just these two
    // words.
    const bool mount = options.action == "mount";
    std::string name = volumeOf(options);
    // The volume travels as one path segment, so its leading slashes go: "/vol1" becomes "vol1",
    // and with the action "mount" the route is "/v1/volumes/vol1/mount". The test for empty ends
    // the loop for a path made only of slashes.
    while (!name.empty() && name.front() == '/')
        name.erase(name.begin());
    // Made an object explicitly so that a real run, which adds no key, sends an empty object and
    // not a null value.
    ServiceJson body = ServiceJson::object();
    if (options.dryRun)
        body["dry_run"] = true;
    ServiceAnswer answer;
    if (!askService("POST", "/v1/volumes/" + pathSegment(name) + "/" + options.action, &body, &answer))
        return kExitFailure;
    if (options.dryRun && answer.status == 200) {
        for (const ServiceJson &step : itemsOf(answer.body, "steps"))
            mount ? printMountStep(planStepOf(step)) : printUmountStep(planStepOf(step));
        return kExitOk;
    }
    // A 409 that carries outcomes is a pass that stopped partway, not a refusal: the mounts
    // handled before the stop are reported first and the stop itself after the loop. Any other
    // status except 200 ends here.
    if (answer.status != 200 && !(answer.status == 409 && answer.body.contains("outcomes"))) {
        // A refused volume is named as the direct path names it.
        if (textField(answer.body, "field") == "volume") {
            reportOwnRefusal(volumeOf(options), textField(answer.body, "reason"), textField(answer.body, "error"));
            // The message has just been printed with the local spelling of the volume, so only the
            // exit code is taken from the answer.
            return serviceExitCode(answer);
        }
        return reportServiceRefusal(answer);
    }
    // One failed mount is enough to change the result, but the loop goes on so that the other
    // outcomes are told too. An outcome with an unlisted word prints nothing and leaves the result
    // alone.
    int result = kExitOk;
    for (const ServiceJson &seen : answer.body["outcomes"]) {
        const std::string outcome = textField(seen, "outcome");
        const std::string mountPoint = textField(seen, "mount_point");
        if (outcome == "unreadable") {
            reportError(mountPoint + " cannot be mounted: its stored values cannot be read");
            result = kExitMountFailed;
        } else if (outcome == "failed") {
            reportError(std::string(mount ? "mounting " : "unmounting ") + mountPoint + " failed (status \"" +
                        textField(seen, "status") + "\")");
            result = kExitMountFailed;
        } else if (outcome == "mounted" || outcome == "unmounted") {
            tellVerbose(outcome + " " + mountPoint);
        }
    }
    // The stop outranks single failures: kExitFailure is returned even if the loop has set
    // kExitMountFailed.
    if (answer.status == 409) {
        reportError("stopped at a mount of unrecognised type; the mounts after it were not handled "
                    "(\"zelkmount list\" shows it, \"zelkmount forget\" removes it)");
        return kExitFailure;
    }
    return result;
}

/* Whether the library takes the path for a volume; when not, the refusal is told. */
bool isVolume(const std::string &volume)
{
    clearErrorState();
    if (zelkCheckVolume(volume.c_str()) == 0)
        return true;
    reportRefusal(volume);
    return false;
}

int runVolume(const VolumeOptions &options, const GlobalOptions &global)
{
    const bool viaService = usesService(global);
    // An empty path counts as not absolute, and testing for it first keeps front() off an empty
    // string. Through the service, "/vol1" skips the local check below, while "vol1" is still
    // checked and can be refused here; without the service both are checked.
    const bool absolute = !options.volume.empty() && options.volume.front() == '/';
    // A relative path is no volume wherever the pass runs; the service knows its own registry.
    if ((!viaService || !absolute) && !isVolume(volumeOf(options)))
        return kExitRefused;
    if (viaService)
        return runVolumeViaService(options);
    const bool mount = options.action == "mount";
    ConfigSession session(global);
    if (int failed = session.open(accessFor(options.dryRun)))
        return failed;
    Conf &conf = session.conf();
    if (options.dryRun) {
        printVolumePlan(conf, options, mount);
        return kExitOk;
    }
    // The sections the library's pass takes: those it places on the volume.
    const std::string volume = volumeOf(options);
    // Both lists are filled before the pass, because the pass changes the statuses. They hold
    // copies of the keys, so they do not depend on the sections staying in place.
    std::vector<std::string> wasMounted;
    std::vector<std::string> onThisVolume;
    for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
        if (!Conf::isOnVolume(**it, volume.c_str()))
            continue;
        onThisVolume.push_back((*it)->getKey());
        if ((*it)->isMounted())
            wasMounted.push_back((*it)->getKey());
    }
    // Only mounting needs the stored password; the library skips a mount whose
    // record it cannot make, its status untouched, and says so as it goes.
    std::map<std::string, std::string> withoutRecord;
    // Called by the pass with a section and its outcome; it keeps the reason for use in the loop
    // below. The null test is needed because a std::string cannot be built from a null key. If a
    // key comes twice, emplace keeps the first text.
    auto noteUnreadable = [&withoutRecord, mount](const Section &section, _pass_outcome_ outcome) {
        if (mount && outcome == PASS_UNREADABLE && section.getKey() != nullptr)
            withoutRecord.emplace(section.getKey(), zelkNoRecordText(section));
    };
    clearErrorState();
    int walked = conf.mountUmountOnVolume(volume.c_str(), mount, noteUnreadable);
    // Saved before walked is looked at: a pass that stopped partway has already handled the mounts
    // before the stop, and their new statuses must be kept.
    if (int failed = session.save())
        return failed;
    if (walked != 0) {
        reportError("stopped at a mount of unrecognised type; the mounts after it were not handled "
                    "(\"zelkmount list\" shows it, \"zelkmount forget\" removes it)");
        return kExitFailure;
    }
    int result = kExitOk;
    for (const std::string &mountPoint : onThisVolume) {
        // Looked up afresh by key after the pass; a section that is no longer there is passed
        // over.
        const Section *found = conf.getSection(mountPoint);
        if (found == nullptr)
            continue;
        const Section &section = *found;
        // This must come before the status test. A skipped mount keeps its old status, so one that
        // was connected before would otherwise be told as mounted.
        if (auto unreadable = withoutRecord.find(mountPoint); unreadable != withoutRecord.end()) {
            reportError(mountPoint + " cannot be mounted: " + unreadable->second);
            result = kExitMountFailed;
            continue;
        }
        // Mounting fails for any status but connected. Unmounting fails only if the mount was
        // mounted at the start and is not disconnected now: a mount that was already down with
        // some other status is not in wasMounted, so it is no failure and prints nothing.
        bool failedHere = mount ? section.getStatus() != MNT_STATUS_CONNECTED
                                : section.getStatus() != MNT_STATUS_DISCONNECTED &&
                                      std::find(wasMounted.begin(), wasMounted.end(), mountPoint) != wasMounted.end();
        if (failedHere) {
            reportError(std::string(mount ? "mounting " : "unmounting ") + mountPoint + " failed (status \"" +
                        zelkStatusText(section.getStatus()) + "\")");
            result = kExitMountFailed;
        } else if (mount) {
            tellVerbose("mounted " + mountPoint);
        } else if (std::find(wasMounted.begin(), wasMounted.end(), mountPoint) != wasMounted.end()) {
            tellUnmounted(mountPoint);
        }
    }
    return result;
}

// The name is captured as a bare pointer and the context by reference, so both must outlive the
// parsing; the callers pass string literals. With dryRun false no flag is added and
// options->dryRun stays false.
void addMountPointCommand(CLI::App &app, CommandContext &context, const char *name, const std::string &help,
                          int (*run)(const MountPointOptions &, const GlobalOptions &), bool dryRun)
{
    // The parser writes into these options after this function has returned. The callback holds a
    // copy of the shared pointer, which keeps them alive until then.
    auto options = std::make_shared<MountPointOptions>();
    CLI::App *command = app.add_subcommand(name, help);
    command->add_option("MOUNTPOINT", options->mountPoint, "The mount point of a configured mount")->required();
    if (dryRun)
        command->add_flag("--dry-run", options->dryRun, "Print the programs that would run; change nothing");
    command->callback([options, &context, name, run] {
        setCommandName(name);
        context.exitCode = run(*options, context.global);
    });
}

} // namespace

void addMountCommands(CLI::App &app, CommandContext &context)
{
    addMountPointCommand(app, context, "umount",
                         "Unmount a mount and forget it: it is removed from the configuration.", runUmount, true);
    // The final false leaves out --dry-run, which runForget does not look at.
    addMountPointCommand(app, context, "forget",
                         "Remove a stored mount that is not mounted, without running any program (for example "
                         "one whose type is not recognised).",
                         runForget, false);
    addMountPointCommand(app, context, "remount", "Unmount a mount and mount it again; it stays configured.",
                         runRemount, true);

    // Shared for the same reason as in addMountPointCommand: the options are filled in and read
    // after this function has ended.
    auto options = std::make_shared<VolumeOptions>();
    CLI::App *volume = app.add_subcommand("volume", "Mount or unmount every configured mount on one volume.");
    volume->add_option("VOLUME", options->volume, "The volume's folder, for example /vol1")->required();
    volume->add_option("ACTION", options->action, "mount or umount")
        ->required()
        ->transform(oneOf({"mount", "umount"}));
    volume->add_flag("--dry-run", options->dryRun, "Print the programs that would run; change nothing");
    volume->footer("Unmounted mounts stay configured; \"mount\" mounts them again.");
    volume->callback([options, &context] {
        setCommandName("volume");
        context.exitCode = runVolume(*options, context.global);
    });
}

} // namespace zelk::cli
