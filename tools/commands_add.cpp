// zelkmount add iso|nfs|cifs: build a mount, mount it, store it.
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "password_input.h"
#include "program_plan.h"
#include "refusal_texts.h"
#include "report.h"
#include "service_client.h"

namespace zelk::cli {
namespace {

struct AddOptions {
    _mount_type_ type = MNT_TYPE_UNKNOWN;
    std::string source;
    std::string mountPoint;
    std::string actor;
    bool actorGiven = false;   /* --actor was on the command line, perhaps empty */
    bool autoMount = false;
    std::string advanceOptions;
    std::string nfsVersion = "4";
    std::string protocol = "tcp";
    std::string account;
    std::string charset = "utf8";
    bool passwordStdin = false;
    bool dryRun = false;
};

std::unique_ptr<Record> newRecord(const AddOptions &options)
{
    switch (options.type) {
    case MNT_TYPE_ISO:
        return std::make_unique<ISORecord>();
    case MNT_TYPE_NFS:
        return std::make_unique<NFSRecord>();
    case MNT_TYPE_CIFS:
        if (options.dryRun)
            return std::make_unique<PlanCifsRecord>();
        return std::make_unique<CIFSRecord>();
    default:
        return nullptr;
    }
}

/* Whether the actor may mount this kind, as the configuration's privileges say. */
bool actorAllowed(const Conf &conf, const AddOptions &options)
{
    return conf.mayMount(options.actor.c_str(), options.type);
}

/* One setter's result: false after the message naming the input and why. */
bool accepted(int result, const std::string &input)
{
    if (result == 0)
        return true;
    reportRefusal(input);
    return false;
}

/* Why the record's extractor refuses its stored source; empty for ISO records
 * and for sources it takes (the self-address rule refuses those). */
std::string sourceFault(const Record &record)
{
    if (auto *cifs = dynamic_cast<const CIFSRecord *>(&record))
        return cifs->getSourceFault();
    if (auto *nfs = dynamic_cast<const NFSRecord *>(&record))
        return nfs->getSourceFault();
    return "";
}

/* The source, or the message that names it and what is wrong with it. */
bool sourceAccepted(Record &record, const std::string &source)
{
    if (record.setSource(source.c_str()) == 0)
        return true;
    const std::string input = refusal::sourceInput(record.getType(), source);
    std::string fault = sourceFault(record);
    if (fault.empty())
        reportRefusal(input);
    else
        reportOwnRefusal(input, fault, refusal::codeNameOr(""));
    return false;
}

bool fillCommon(Record &record, const AddOptions &options)
{
    return sourceAccepted(record, options.source) &&
           accepted(record.setMountPoint(options.mountPoint.c_str()), "mount point") &&
           accepted(record.setActor(options.actor.c_str()), "--actor") &&
           accepted(record.setAdvanceOpt(options.advanceOptions.c_str()), "--options") &&
           accepted(record.setAutoMnt(options.autoMount ? 1 : 0), "the automatic-mount flag");
}

bool fillNfs(NFSRecord &record, const AddOptions &options)
{
    return accepted(record.setVersion(options.nfsVersion.c_str()), "--nfs-version") &&
           accepted(record.setProtocol(options.protocol.c_str()), "--protocol");
}

/* The CIFS password, from standard input or the terminal. kExitOk or the
 * exit code after the message. */
int readCifsPassword(const AddOptions &options, Secret *password)
{
    std::string why;
    const std::string prompt = "Password for " + zelkEscapeText(options.account) + ": ";
    switch (readPassword(options.passwordStdin, prompt, password, &why)) {
    case PasswordRead::Ok:
        return kExitOk;
    case PasswordRead::NoSource:
        reportError("no password: give --password-stdin, or run the command on a terminal");
        return kExitUsage;
    case PasswordRead::NoLine:
        reportError(options.passwordStdin ? "no password: standard input ended without a line"
                                          : "no password: the terminal ended its input");
        return kExitUsage;
    case PasswordRead::TooLong:
        reportError("the password is longer than " + std::to_string(kMaxPasswordLength) + " characters");
        return kExitRefused;
    case PasswordRead::Failed:
        reportError("cannot read the password: " + why);
        return kExitFailure;
    }
    return kExitFailure;
}

/* Account, character set and password. kExitOk or the exit code after the message. */
int fillCifs(CIFSRecord &record, const AddOptions &options)
{
    if (!accepted(record.setAccount(options.account.c_str()), "--account") ||
        !accepted(record.setCharset(options.charset.c_str()), "--charset"))
        return kExitRefused;
    if (options.dryRun) {
        // A dry run reads no password and so enciphers none.
        static_cast<PlanCifsRecord &>(record).setPasswordStandIn();
        return kExitOk;
    }
    Secret password;
    if (int failed = readCifsPassword(options, &password))
        return failed;
    clearErrorState();
    if (record.setPlainPasswd(password.c_str()) != 0) {
        reportErrorState("cannot encipher the password");
        return kExitFailure;
    }
    return kExitOk;
}

/* A new record with the values every kind has; the setters judge them. */
int fillRecord(Record &record, const AddOptions &options)
{
    clearErrorState();
    if (record.init() != 0) {
        reportErrorState("cannot set up a new record");
        return kExitFailure;
    }
    return fillCommon(record, options) ? kExitOk : kExitRefused;
}

/* The values of one kind: the image that can be read, NFS version and
 * transport, CIFS account and password. */
int fillKind(Record &record, const AddOptions &options)
{
    if (options.type == MNT_TYPE_ISO && static_cast<ISORecord &>(record).checkImage() != 0) {
        reportRefusal(refusal::sourceInput(MNT_TYPE_ISO, options.source));
        return kExitRefused;
    }
    if (options.type == MNT_TYPE_NFS && !fillNfs(static_cast<NFSRecord &>(record), options))
        return kExitRefused;
    if (options.type == MNT_TYPE_CIFS)
        return fillCifs(static_cast<CIFSRecord &>(record), options);
    return kExitOk;
}

/* The refusal a record check left: its code and text, or fallback when it left none. */
std::string refusalText(const std::string &fallback)
{
    std::string why = zelkLastErrorLine();
    return why.empty() ? fallback : why;
}

/*
 * The record's own input checks (Record::checkInput: doMount's checks without
 * the limit and without the mount), asked before the mount so that what they
 * refuse is refused input, never stored; what fails after them (the limit, the
 * mount program) is a failed mount, stored with its status for a later
 * mount-all. Each message is the record's own refusal. A folder something is
 * mounted on already is a success to doMount, but never another mount here.
 */
int checkBeforeMount(Record &record)
{
    const std::string mountPoint = record.getMountPoint();
    clearErrorState();
    _mount_check_ check = MOUNT_CHECK_PASSED;
    int verdict = record.checkInput(/*blSkipShareCheck=*/false, &check);
    switch (check) {
    case MOUNT_CHECK_PASSED:
    case MOUNT_CHECK_OVER_LIMIT:   // checkInput leaves the limit to the mount
        return kExitOk;
    case MOUNT_CHECK_MOUNTED:
        reportError(zelkMountCheckText(check, verdict, mountPoint.c_str()));
        return kExitRefused;
    case MOUNT_CHECK_OTHER_SOURCE:
        reportError("cannot mount on " + mountPoint + ": " +
                    refusalText(zelkMountCheckText(check, verdict, mountPoint.c_str())));
        return kExitRefused;
    case MOUNT_CHECK_NOT_READY:
        reportError("the mount cannot be made: " + refusalText(zelkMountCheckText(check, verdict, nullptr)));
        return kExitRefused;
    case MOUNT_CHECK_NOT_EMPTY:
        reportOwnRefusal("mount point", refusal::notEmpty(zelkMountCheckText(check, verdict, mountPoint.c_str())),
                         refusal::codeNameOr(refusal::kNotEmpty));
        return kExitRefused;
    case MOUNT_CHECK_INVALID_PATH: {
        // -1 is the record's code (a shared folder not found, a link, a folder inside another mount).
        const std::string rule = zelkMountCheckText(check, verdict, mountPoint.c_str());
        reportError("cannot mount on " + mountPoint + ": " + (verdict == -1 ? refusalText(rule) : rule));
        return kExitRefused;
    }
    }
    return kExitOk;
}

int printDryRun(Record &record)
{
    MountPlan plan;
    std::string why;
    if (!planMount(record, &plan, &why)) {
        reportError("cannot compute the mount: " + why);
        return kExitRefused;
    }
    printPlan(plan);
    printPlanNote("then " + std::string(record.getMountPoint()) + " would be stored");
    return kExitOk;
}

/* Stores, mounts and stores the outcome, in the library's order: the mount is
 * in the file before any program runs, so that a command stopped at any step
 * leaves a mount that umount takes. */
int mountAndStore(ConfigSession &session, Record &record)
{
    const std::string description = std::string(record.getSource()) + " on " + record.getMountPoint();
    const std::string file = ConfigSession::path();
    std::string mountFailure;
    clearErrorState();
    _add_outcome_ outcome = session.conf().addAndMount(&record, file.c_str(), [&mountFailure](int mounted) {
        if (mounted != 0)
            mountFailure = zelkMountResultText(mounted);
    });
    switch (outcome) {
    case ADD_MOUNTED:
        printLine("mounted " + description);
        return kExitOk;
    case ADD_MOUNT_FAILED:
        reportError("mounting " + description + " failed: " + mountFailure + "; it is stored with status \"" +
                    zelkStatusText(record.getSection()->getStatus()) + "\" for a later mount-all");
        return kExitMountFailed;
    case ADD_NOT_STORED:
        reportErrorState("cannot store the mount of " + description);
        return kExitFailure;
    case ADD_NOT_SAVED:
        reportErrorState("cannot save " + file + "; it is left as it was");
        return kExitFailure;
    case ADD_OUTCOME_NOT_SAVED:
        reportErrorState("cannot save " + file + " after mounting " + description +
                         "; the mount stays stored with status \"fail\", for \"zelkmount umount\" to take");
        return kExitFailure;
    }
    return kExitFailure;
}

/* The actor, named or the user running the command, must be a user of the
 * appliance. kExitOk or the exit code after the message. */
int checkActor(AddOptions &options)
{
    if (!options.actorGiven)
        options.actor = runningUserName();
    if (!options.actorGiven && options.actor.empty()) {
        reportError("the user running the command has no name: give --actor");
        return kExitUsage;
    }
    clearErrorState();
    if (zelkCheckActor(options.actor.c_str()) != 0) {
        reportRefusal(options.actorGiven ? "--actor" : "the user running the command (give --actor)");
        return zelkLastError() == ERR_BAD_PARAMETER || zelkLastError() == ERR_NO_SUCH_USER ? kExitRefused
                                                                                            : kExitFailure;
    }
    return kExitOk;
}

/* The request of an add: the values as given; the service judges them. */
ServiceJson addRequestOf(const AddOptions &options)
{
    ServiceJson body = ServiceJson::object();
    body["type"] = options.type == MNT_TYPE_ISO ? "iso" : options.type == MNT_TYPE_NFS ? "nfs" : "cifs";
    body["source"] = options.source;
    body["mount_point"] = options.mountPoint;
    if (options.actorGiven)
        body["actor"] = options.actor;
    body["auto_mount"] = options.autoMount;
    body["options"] = options.advanceOptions;
    if (options.type == MNT_TYPE_NFS) {
        body["nfs_version"] = options.nfsVersion;
        body["protocol"] = options.protocol;
    }
    if (options.type == MNT_TYPE_CIFS) {
        body["account"] = options.account;
        body["charset"] = options.charset;
    }
    return body;
}

/* The add through the service: the password, read here as the direct add
 * reads it, goes once in the request, which is wiped after it. */
/* A dry run through the service: the plan it answers for the same request;
 * no password is read, as the direct dry run reads none. */
int runAddDryRunViaService(const AddOptions &options)
{
    ServiceJson body = addRequestOf(options);
    body["dry_run"] = true;
    ServiceAnswer answer;
    if (!askService("POST", "/v1/mounts", &body, &answer))
        return kExitFailure;
    if (answer.status != 200)
        return reportServiceRefusal(answer, refusal::sourceInput(options.type, options.source));
    printPlan(mountPlanOf(fieldOf(answer.body, "plan")));
    printPlanNote("then " + textField(answer.body, "mount_point") + " would be stored");
    return kExitOk;
}

int runAddViaService(const AddOptions &options)
{
    if (options.dryRun)
        return runAddDryRunViaService(options);
    ServiceJson body = addRequestOf(options);
    if (options.type == MNT_TYPE_CIFS) {
        Secret password;
        if (int failed = readCifsPassword(options, &password))
            return failed;
        body["password"] = password.text();
    }
    ServiceAnswer answer;
    const bool answered = askService("POST", "/v1/mounts", &body, &answer);
    if (auto secret = body.find("password"); secret != body.end()) {
        std::string &text = secret->get_ref<std::string &>();
        explicit_bzero(text.data(), text.size());
    }
    if (!answered)
        return kExitFailure;
    if (answer.status != 201)
        return reportServiceRefusal(answer, refusal::sourceInput(options.type, options.source));
    const ServiceJson &mount = answer.body["mount"];
    const std::string description = textField(mount, "source") + " on " + textField(mount, "mount_point");
    if (answer.body.value("mounted", false) != true) {
        reportError("mounting " + description + " failed: " + textField(answer.body, "reason") +
                    "; it is stored with status \"" + textField(mount, "status") + "\" for a later mount-all");
        return kExitMountFailed;
    }
    printLine("mounted " + description);
    return kExitOk;
}

int runAdd(AddOptions options, const GlobalOptions &global)
{
    if (usesService(global))
        return runAddViaService(options);
    if (int failed = checkActor(options))
        return failed;
    ConfigSession session(global);
    auto access = options.dryRun ? ConfigSession::Access::ReadOnly : ConfigSession::Access::Change;
    if (int failed = session.open(access))
        return failed;
    Conf &conf = session.conf();
    if (!actorAllowed(conf, options)) {
        reportOwnRefusal("", zelkRefusalText(REFUSAL_KIND_CLOSED, options.actor.c_str(), options.type),
                         zelkRefusalName(REFUSAL_KIND_CLOSED));
        return kExitRefused;
    }
    std::unique_ptr<Record> record = newRecord(options);
    if (int failed = fillRecord(*record, options))
        return failed;
    // The mount point as the record stores it is the one the configuration knows.
    if (conf.getSection(record->getMountPoint()) != nullptr) {
        reportOwnRefusal("mount point", zelkRefusalText(REFUSAL_CONFIGURED_ALREADY, record->getMountPoint()),
                         zelkRefusalName(REFUSAL_CONFIGURED_ALREADY));
        return kExitRefused;
    }
    if (int failed = fillKind(*record, options))
        return failed;
    if (int refused = checkBeforeMount(*record))
        return refused;
    if (options.dryRun)
        return printDryRun(*record);
    return mountAndStore(session, *record);
}

CLI::Option *addCommonOptions(CLI::App &kind, AddOptions &options)
{
    CLI::Option *actor = kind.add_option("--actor", options.actor,
                                         "The user the mount is for, a user of the appliance (default: the user "
                                         "running the command)");
    kind.add_flag("--auto", options.autoMount, "Mount it again at every boot pass (mount-all --auto-only)");
    kind.add_option("--options", options.advanceOptions, "Further mount options, as one text");
    kind.add_flag("--dry-run", options.dryRun,
                  "Check the mount and print the programs that would run; change nothing");
    return actor;
}

void addKind(CLI::App &add, CommandContext &context, const char *name, _mount_type_ type,
             const std::string &help, const char *sourceName, const char *sourceHelp)
{
    auto options = std::make_shared<AddOptions>();
    options->type = type;
    CLI::App *kind = add.add_subcommand(name, help);
    kind->add_option(sourceName, options->source, sourceHelp)->required();
    kind->add_option("MOUNTPOINT", options->mountPoint,
                     "An empty folder inside a shared folder (not the shared folder itself)")
        ->required();
    CLI::Option *actor = addCommonOptions(*kind, *options);
    if (type == MNT_TYPE_NFS) {
        kind->add_option("--nfs-version", options->nfsVersion, "NFS protocol version (default 4)")
            ->transform(oneOf({"3", "4"}));
        kind->add_option("--protocol", options->protocol, "Transport (default tcp)")
            ->transform(oneOf({"tcp", "udp"}));
    }
    if (type == MNT_TYPE_CIFS) {
        kind->add_option("--account", options->account, "The account on the server: USER or DOMAIN\\USER")
            ->required();
        kind->add_option("--charset", options->charset, "Character set of the share's names (default utf8)");
        kind->add_flag("--password-stdin", options->passwordStdin,
                       "Read the password from the first line of standard input; without it the "
                       "password is asked for on the terminal, without echo");
    }
    kind->callback([options, actor, &context, name] {
        setCommandName(std::string("add ") + name);
        options->actorGiven = actor->count() > 0;
        context.exitCode = runAdd(*options, context.global);
    });
}

} // namespace

std::string runningUserName()
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr)
        return "";
    return found->pw_name;
}

void addAddCommand(CLI::App &app, CommandContext &context)
{
    CLI::App *add = app.add_subcommand("add", "Set up a mount, mount it and store it in the configuration.");
    add->require_subcommand(1);
    add->footer("A mount whose program fails is stored all the same, with status \"fail\", and the command "
                "exits with 4; a mount whose values are refused is not stored (exit 3).");
    addKind(*add, context, "iso", MNT_TYPE_ISO, "Mount a disk image (ISO 9660 or UDF) read-only through a loop device.",
            "IMAGE", "The image file on this appliance");
    addKind(*add, context, "nfs", MNT_TYPE_NFS, "Mount an NFS export of another machine.", "HOST:/EXPORT",
            "The export, as HOST:/PATH ([ADDRESS]:/PATH for IPv6)");
    addKind(*add, context, "cifs", MNT_TYPE_CIFS, "Mount a CIFS/SMB share of another machine.", "//HOST/SHARE",
            "The share, as //HOST/SHARE or \\\\HOST\\SHARE");
}

} // namespace zelk::cli
