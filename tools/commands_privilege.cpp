// zelkmount privilege show|set: what users outside the administrators group may mount.
#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "program_plan.h"
#include "report.h"
#include "service_client.h"

namespace zelk::cli {
namespace {

// Shows or changes whether disk images and remote folders may be mounted by administrators only,
// directly through ConfigSession or through the service. The library's fields say what is allowed,
// so the admin-only values are their inverse wherever the direct path prints or sets them. A
// change starts from the stored settings, applies the given flags, lists the mounts it will
// remove, and only then sets the privileges and saves; a direct dry run stops after the plan.
struct ShowOptions {
    std::string user;
};

struct SetOptions {
    std::string isoAdminOnly;      /* "yes", "no", or empty: keep */
    // Takes the same three values as the field above. If both are empty, runSet refuses the
    // command.
    std::string remoteAdminOnly;
    bool dryRun = false;
};

const char *yesNo(bool value)
{
    return value ? "yes" : "no";
}

void printSettings(const Conf &conf)
{
    ZELKMNT_PRIVILEGE everyone{};
    // The null user asks for the general settings and not for what one user may do.
    conf.getPrivilege(nullptr, &everyone);
    // Inverted: blIsoMount true means that everyone may mount images, which prints "iso admin
    // only: no".
    printf("iso admin only: %s\n", yesNo(!everyone.blIsoMount));
    printf("remote admin only: %s\n", yesNo(!everyone.blRemoteMount));
}

/* The privileges as the service answers them, written as the direct show writes them. */
void printAnswered(const ServiceJson &body, bool withUser)
{
    // The service already answers in the admin-only sense, so nothing is inverted here. A missing
    // key is printed as "no".
    printf("iso admin only: %s\n", yesNo(body.value("iso_admin_only", false)));
    printf("remote admin only: %s\n", yesNo(body.value("remote_admin_only", false)));
    if (!withUser)
        return;
    const std::string user = textField(body, "user");
    printLine(user + " may mount disk images: " + yesNo(body.value("may_mount_images", false)));
    printLine(user + " may mount remote folders: " + yesNo(body.value("may_mount_remote", false)));
}

int runShowViaService(const ShowOptions &options)
{
    std::vector<std::pair<std::string, std::string>> query;
    if (!options.user.empty())
        query.emplace_back("user", options.user);
    ServiceAnswer answer;
    if (!askService("GET", "/v1/privileges" + queryOf(query), nullptr, &answer))
        return kExitFailure;
    if (answer.status != 200)
        return reportServiceRefusal(answer);
    printAnswered(answer.body, !options.user.empty());
    return kExitOk;
}

int runSetViaService(const SetOptions &options)
{
    // Refused before any request is sent, so a dry run can never change the settings through the
    // service.
    if (options.dryRun)
        return refuseThroughService("--dry-run");
    ServiceJson body = ServiceJson::object();
    // A key is sent only for an option that was given: "yes" becomes true, "no" becomes false, and
    // a setting left out is not mentioned in the body.
    if (!options.isoAdminOnly.empty())
        body["iso_admin_only"] = options.isoAdminOnly == "yes";
    if (!options.remoteAdminOnly.empty())
        body["remote_admin_only"] = options.remoteAdminOnly == "yes";
    ServiceAnswer answer;
    if (!askService("PUT", "/v1/privileges", &body, &answer))
        return kExitFailure;
    if (answer.status != 200) {
        // The refusal is always printed, but its code is replaced in one case: status 500 with an
        // error other than "LOCK_FAILED" gives kExitMountFailed. With "LOCK_FAILED", or any other
        // status, the code from reportServiceRefusal stands.
        int failed = reportServiceRefusal(answer);
        // The settings stay; a mount that could not be unmounted is a failed unmount.
        return answer.status == 500 && textField(answer.body, "error") != "LOCK_FAILED" ? kExitMountFailed : failed;
    }
    // The list may be missing, which is_array turns down, or empty; either way only the settings
    // are printed.
    const ServiceJson &removed = answer.body["removed"];
    if (removed.is_array() && !removed.empty()) {
        printf("unmounted and forgot %zu mount%s of users who are not administrators:\n", removed.size(),
               removed.size() == 1 ? "" : "s");
        for (const ServiceJson &mountPoint : removed)
            printLine("  " + (mountPoint.is_string() ? mountPoint.get<std::string>() : std::string("-")));
    }
    printAnswered(answer.body, false);
    return kExitOk;
}

int runShow(const ShowOptions &options, const GlobalOptions &global)
{
    if (usesService(global))
        return runShowViaService(options);
    ConfigSession session(global);
    if (int failed = session.open(ConfigSession::Access::ReadOnly))
        return failed;
    // The user is checked before the settings are printed, so a refused name leaves no
    // half-finished output.
    if (!options.user.empty()) {
        // As add --actor does: there is no answer for a user who is not one.
        clearErrorState();
        if (zelkCheckActor(options.user.c_str()) != 0) {
            reportRefusal("USER");
            // The two errors that concern the name itself give kExitRefused, anything else
            // kExitFailure. The error is read after reportRefusal, so this relies on the report
            // leaving it in place.
            return zelkLastError() == ERR_BAD_PARAMETER || zelkLastError() == ERR_NO_SUCH_USER ? kExitRefused
                                                                                                : kExitFailure;
        }
    }
    printSettings(session.conf());
    if (!options.user.empty()) {
        ZELKMNT_PRIVILEGE user{};
        session.conf().getPrivilege(options.user.c_str(), &user);
        // These fields already say what the user may do, so they are printed without inversion.
        printLine(options.user + " may mount disk images: " + yesNo(user.blIsoMount));
        printLine(options.user + " may mount remote folders: " + yesNo(user.blRemoteMount));
    }
    return kExitOk;
}

/* The mounts setPrivilege will unmount and forget, as the library lists them. */
std::vector<const Section *> mountsToRemove(const Conf &conf, const ZELKMNT_PRIVILEGE &next)
{
    std::vector<std::string> mountPoints;
    // Takes the same "everyone" and the same settings that runSet later hands to setPrivilege, so
    // the list describes that very change. It has to be asked before the change is made.
    conf.mountsUnmountedBy("everyone", next, &mountPoints);
    std::vector<const Section *> victims;
    // A mount point without a section is left out, so the list holds no null pointers. The
    // pointers refer to sections held by conf, so runSet uses them only before setPrivilege
    // removes mounts.
    for (const std::string &mountPoint : mountPoints)
        if (const Section *section = conf.getSection(mountPoint))
            victims.push_back(section);
    return victims;
}

void announce(const std::vector<const Section *> &victims)
{
    if (victims.empty())
        return;
    printf("unmounting and forgetting %zu mount%s of users who are not administrators:\n", victims.size(),
           victims.size() == 1 ? "" : "s");
    for (const Section *section : victims) {
        // A section may have no actor; the null is shown as "none" because it cannot be appended
        // to a string.
        const char *actor = section->getAttr("actor");
        printLine(std::string("  ") + section->getKey() + " (" + zelkTypeText(section->getType()) + ", actor " +
                  (actor ? actor : "none") + ")");
    }
    // Output to a pipe or a file is buffered, so the list is pushed out now, ahead of the unmounts
    // it announces and any error they cause.
    fflush(stdout);
}

int runSet(const SetOptions &options, const GlobalOptions &global)
{
    // Tested before the path is chosen, so an empty change is refused in the same way with or
    // without the service.
    if (options.isoAdminOnly.empty() && options.remoteAdminOnly.empty()) {
        reportError("nothing to set: give --iso-admin-only or --remote-admin-only");
        return kExitUsage;
    }
    if (usesService(global))
        return runSetViaService(options);
    ConfigSession session(global);
    if (int failed = session.open(options.dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change))
        return failed;
    Conf &conf = session.conf();
    ZELKMNT_PRIVILEGE next{};
    conf.getPrivilege(nullptr, &next);   // a flag left out keeps its value
    // The option speaks of admin-only and the field of permission: "yes" sets blIsoMount to false,
    // "no" sets it to true.
    if (!options.isoAdminOnly.empty())
        next.blIsoMount = options.isoAdminOnly == "no";
    if (!options.remoteAdminOnly.empty())
        next.blRemoteMount = options.remoteAdminOnly == "no";

    std::vector<const Section *> victims = mountsToRemove(conf, next);
    // Announced in a dry run as well, where the unmount steps follow the list.
    announce(victims);
    if (options.dryRun) {
        for (const Section *section : victims)
            printUmountPlan(*section);
        printPlanNote(std::string("then iso admin only = ") + yesNo(!next.blIsoMount) +
                      ", remote admin only = " + yesNo(!next.blRemoteMount));
        return kExitOk;
    }
    // Cleared here and read straight after setPrivilege, so the text kept in why belongs to this
    // change and is not replaced by anything save does.
    clearErrorState();
    int set = conf.setPrivilege("everyone", next);
    std::string why = zelkLastErrorLine();
    // Mounts already unmounted and forgotten stay so, whatever happened next.
    if (int failed = session.save())
        return failed;
    if (set != 0) {
        std::string what = "cannot change the privileges: a mount could not be unmounted";
        reportError(why.empty() ? what : what + ": " + why);
        return kExitMountFailed;
    }
    // The settings are read back from conf, so the output shows what it now holds and not merely
    // what was asked for.
    printSettings(conf);
    return kExitOk;
}

} // namespace

void addPrivilegeCommand(CLI::App &app, CommandContext &context)
{
    CLI::App *privilege = app.add_subcommand("privilege", "What users outside the administrators group may mount.");
    // Exactly one of show and set must be given; "privilege" alone is a usage error.
    privilege->require_subcommand(1);

    // Shared with the callback, because the parser fills the options in and runs the callback
    // after this function has returned.
    auto showOptions = std::make_shared<ShowOptions>();
    CLI::App *show = privilege->add_subcommand("show", "Show the settings, and what USER may mount.");
    show->add_option("USER", showOptions->user, "A user to ask about");
    show->callback([showOptions, &context] {
        setCommandName("privilege show");
        context.exitCode = runShow(*showOptions, context.global);
    });

    auto setOptions = std::make_shared<SetOptions>();
    CLI::App *set = privilege->add_subcommand(
        "set", "Change the settings. Making a kind administrators-only unmounts and forgets the mounts of "
               "that kind whose actor is not an administrator; the command lists them first.");
    set->add_option("--iso-admin-only", setOptions->isoAdminOnly,
                    "yes: only administrators may mount disk images (left out: unchanged)")
        ->transform(oneOf({"yes", "no"}));
    set->add_option("--remote-admin-only", setOptions->remoteAdminOnly,
                    "yes: only administrators may mount remote folders (left out: unchanged)")
        ->transform(oneOf({"yes", "no"}));
    set->add_flag("--dry-run", setOptions->dryRun, "List what would be unmounted and the programs; change nothing");
    set->callback([setOptions, &context] {
        setCommandName("privilege set");
        context.exitCode = runSet(*setOptions, context.global);
    });
}

} // namespace zelk::cli
