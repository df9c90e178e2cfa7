// The steps that the CIFS and NFS records share: source acceptance (the
// self-address rule is self_address.cpp's), mount-point acceptance with the NFS-export rule,
// readiness with the home-folder rule, the mount run and the unmount.
#include "remote_mount.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "administrators.h"
#include "advance_options.h"
#include "log.h"
#include "mount_folder.h"
#include "program_output.h"
#include "platform_records.h"
#include "section_keys.h"
#include "self_address.h"
#include "sys_path.h"
#include "text_buffer.h"
#include "zelkcore.h"
#include "zelknfs.h"
#include "zelksdk.h"
#include "zelkshare.h"

static constexpr const char kLogName[] = "remote_mount";

namespace zelk::detail {
namespace {

/* Entries of a mount program's argument vector, the end marker included. */
constexpr size_t kArgvMax = 64;
/* The shared-folder path of a mount point, terminator included. */
constexpr int kSharePathSize = 4095;

// For log formats: a null pointer for "%s" is undefined behaviour.
const char *textOrNull(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// For messages built with std::string, which must not be constructed from or joined with a null
// pointer.
const char *textOrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

/* ---- the home-folder rule ---- */

bool hasDotComponent(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string_view part(path.data() + start, end - start);
        // Whole components are compared, so "a/../b" is caught and "a..b" is not.
        if (part == "." || part == "..")
            return true;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return false;
}

/* Where an absolute path leads: links followed as far as the path exists, the
 * part that does not exist yet appended as written. None for a path that is
 * not absolute or holds "." or ".." where it does not exist yet (*error 0),
 * or that cannot be resolved (*error the errno: a name too long, a loop). */
std::optional<std::string> resolvedPath(const std::string &path, int *error)
{
    *error = 0;
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::string head = path;
    std::string tail;
    for (;;) {
        std::unique_ptr<char, decltype(&free)> real(realpath(head.c_str(), nullptr), &free);
        if (real) {
            std::string out(real.get());
            if (!tail.empty())
                out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        if (errno != ENOENT || head == "/") {
            *error = errno != ENOENT ? errno : 0;
            return std::nullopt;
        }
        size_t slash = head.rfind('/');
        std::string part = head.substr(slash + 1);
        tail = tail.empty() ? part : part + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
        if (hasDotComponent(tail))
            return std::nullopt;
    }
}

// Expects resolved paths without a slash at the end. "/home/ann/x" and "/home/ann" itself lie
// inside "/home/ann"; "/home/anna" does not, because the character after the prefix is not a
// slash.
bool liesInside(const std::string &path, const std::string &folder)
{
    // The root already ends in a slash, so the test of the next character would fail for "/a".
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

int checkHomeFolder(const RemoteKind &kind, const Record &record)
{
    const char *actor = record.getActor();
    ZELK_USER *user = nullptr;
    int found = ZELKUserGet(actor, &user);
    zelk::detail::UserRecord owner(user);
    if (found < 0 || user == nullptr) {
        REMOTE_LOG(kind, "Fail to get user(%s)" ZELK_ERR_FMT, textOrNull(actor), ZELK_ERR_ARGS);
        return -1;
    }
    std::unique_ptr<char, decltype(&free)> home(realpath(user->szHome, nullptr), &free);
    if (!home) {
        REMOTE_LOG(kind, "Fail to readlink(%s) [%m]", user->szHome);
        ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_NOT_FOUND);
        return -1;
    }
    const char *mountPoint = record.getMountPoint();
    int unresolved = 0;
    std::optional<std::string> target = mountPoint ? resolvedPath(mountPoint, &unresolved) : std::nullopt;
    // A path that cannot be followed (a name longer than a name may be, a loop
    // of links) is refused for what it is, not as a place outside the home.
    if (!target && unresolved != 0) {
        ZELK_SET_ERR_WHY_AT(kind.logName, kind.callerLine, ERR_BAD_MOUNT_PATH,
                            "the mount point cannot be followed: " + errnoDetail(unresolved));
        return -1;
    }
    if (!target || !liesInside(*target, home.get())) {
        ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_ACCESS_DENIED);
        return -1;
    }
    return 0;
}

/* ---- the mount run ---- */

/* The file systems a remote mount program makes: a mount of these that
 * appeared elsewhere is the program's. */
bool isRemoteFileSystem(const TableMount &mount)
{
    return mount.type == "cifs" || mount.type == "smb3" || mount.type == "nfs" || mount.type == "nfs4";
}

/* The steps that take down a remote mount that landed elsewhere. */
RunPlan unmountLandedRemote(const TableMount &mount)
{
    RunPlan plan;
    // "-l" detaches the mount at once even if it is in use, and "-f" helps when the server does
    // not answer. mount.dir is the place where the mount table shows it, not the one that was
    // asked for.
    plan.steps.push_back(programStep("/bin/umount", {"/bin/umount", "-f", "-l", mount.dir}));
    return plan;
}

} // namespace

/* ---- source acceptance ---- */

int acceptRemoteSource(const RemoteKind &kind, const char *text, int storeResult, const HostExtractor &extract)
{
    // A refused text may hold control characters; the log gets them escaped.
    std::string shown = zelkEscapeText(textOrNull(text));
    if (storeResult != 0) {
        REMOTE_LOG(kind, "Fail to setSource(%s)" ZELK_ERR_FMT, shown.c_str(), ZELK_ERR_ARGS);
        return -1;
    }
    char host[kTextBufferSize] = {};
    if (extract(host, sizeof(host)) != 0) {
        REMOTE_LOG(kind, "Fail to %s(%s)" ZELK_ERR_FMT, kind.extractorName, shown.c_str(), ZELK_ERR_ARGS);
        return -1;
    }
    return checkSelfAddress(kind, host);
}

/* ---- the parts of a source ---- */

namespace {

bool isControlCharacter(unsigned char c)
{
    // Needs the unsigned type: the bytes of UTF-8 text from 0x80 up would be negative in a signed
    // char and count as below 0x20.
    return c < 0x20 || c == 0x7f;
}

} // namespace

// Returns the end of a sentence for a message, or null when the value can be used. The comma
// matters because it separates the options after "-o": a value "a,b" would be read as "a" and a
// further option "b".
const char *optionValueFault(std::string_view text)
{
    for (unsigned char c : text) {
        if (c == ',')
            return "holds a comma";
        if (isControlCharacter(c))
            return "holds a control character";
    }
    return nullptr;
}

const char *sourcePartFault(std::string_view part)
{
    if (const char *fault = optionValueFault(part))
        return fault;
    // Leading slashes and backslashes are skipped, so "//-x" is refused like "-x", while "srv-1"
    // passes. A part that is empty or holds only slashes has no first character to judge and
    // passes.
    size_t first = part.find_first_not_of("/\\");
    if (first != std::string_view::npos && part[first] == '-')
        return "begins with \"-\"";
    return nullptr;
}

/* ---- mount-point acceptance and readiness ---- */

int acceptRemoteMountPoint(const RemoteKind &kind, const char *path, int storeResult)
{
    if (storeResult != 0) {
        REMOTE_LOG(kind, "Fail to setMountPoint(%s)" ZELK_ERR_FMT, textOrNull(path), ZELK_ERR_ARGS);
        return -1;
    }
    char sharePath[kSharePathSize] = {};
    // The export rules are looked up by shared folder, so a mount point without one is refused
    // here.
    if (!Record::getSharePath(path, sharePath, sizeof(sharePath))) {
        REMOTE_LOG(kind, "Fail to getSharePath(%s)" ZELK_ERR_FMT, textOrNull(path), ZELK_ERR_ARGS);
        return -1;
    }
    ZELK_NFS_RULE *rules = nullptr;
    int ruleCount = ZELKNFSRuleExtGet(sysPath("/etc/exports_zelk").c_str(), sharePath, &rules);
    zelk::detail::NfsRules owner(rules);
    // A negative count means that the rules could not be read, and the mount point is refused;
    // only a count of 0 lets it pass.
    if (ruleCount < 0) {
        REMOTE_LOG(kind, "Failed to get NFS rule by %s", sharePath);
        return -1;
    }
    if (ruleCount > 0) {
        ZELK_SET_ERR_WHY_AT(kind.logName, kind.callerLine, ERR_SHARE_HAS_NFS_RULE,
                            std::string("the shared folder ") + sharePath + " is exported over NFS");
        return -1;
    }
    return 0;
}

int checkRemoteReadiness(const RemoteKind &kind, const Record &record, int baseResult)
{
    if (baseResult != 0) {
        REMOTE_LOG(kind, "The record is not ready");
        return baseResult;
    }
    if (!record.isType(kind.type)) {
        REMOTE_LOG(kind, "The record's type is not %s", kind.typeText);
        return -1;
    }
    // An actor whose membership cannot be told is held to the home-folder rule.
    const char *actor = record.getActor();
    AdministratorAnswer answer = askAdministrator(actor);
    if (answer == AdministratorAnswer::Member)
        return 0;
    if (answer == AdministratorAnswer::QueryFailed)
        REMOTE_LOG(kind, "Fail to ZELKGroupIsAdminGroupMem(%s)" ZELK_ERR_FMT, textOrNull(actor), ZELK_ERR_ARGS);
    // The mount program runs as root for her: only the kind's listed options pass.
    const std::string refused = refusedUserOption(record.getSection()->getAttr(key::kAdvanceOptions), kind.type);
    if (!refused.empty()) {
        REMOTE_LOG(kind, "The option %s of %s is not allowed for a user who is not an administrator",
                   refused.c_str(), textOrEmpty(record.getMountPoint()));
        ZELK_SET_ERR_WHY_AT(kind.logName, kind.callerLine, ERR_BAD_PARAMETER, userOptionRefusal(refused));
        return -1;
    }
    return checkHomeFolder(kind, record);
}

/* ---- option strings ---- */

bool storedValueUsable(const RemoteKind &kind, const Record &record, const char *key, const char *value)
{
    // An absent value is usable, since there is nothing to put into the option string.
    if (value == nullptr || optionValueFault(value) == nullptr)
        return true;
    // The log names the key and the mount point but not the value, which may hold control
    // characters.
    REMOTE_LOG(kind, "The stored \"%s\" of %s holds a comma or a control character", key,
               textOrEmpty(record.getMountPoint()));
    ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_BAD_PARAMETER);
    return false;
}

// Judges the options again at the time they are to be used, because a section can hold text that
// did not pass through setAdvanceOpt.
bool storedAdvanceOptionsUsable(const RemoteKind &kind, const Record &record, bool secureRule)
{
    std::string refused =
        refusedAdvanceOption(record.getSection()->getAttr(key::kAdvanceOptions), AdvanceOptionsOrigin::Stored, secureRule);
    if (refused.empty())
        return true;
    REMOTE_LOG(kind, "The advance option %s of %s is not allowed", refused.c_str(),
               textOrEmpty(record.getMountPoint()));
    ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_BAD_PARAMETER);
    return false;
}

// Folds a missing attribute and an empty one into null, so callers need a single test.
const char *presentAdvanceOptions(const Record &record)
{
    const char *options = record.getSection()->getAttr(key::kAdvanceOptions);
    return options != nullptr && *options != '\0' ? options : nullptr;
}

int appendOptionString(const RemoteKind &kind, const Record &record, const char *text, int written,
                       OptionList &options)
{
    // A cut string could lose ",nodev,noexec" or end inside an option.
    if (written < 0 || written >= kTextBufferSize) {
        REMOTE_LOG(kind, "The mount options of %s do not fit in %d bytes", textOrEmpty(record.getMountPoint()),
                   kTextBufferSize);
        ZELK_SET_ERR_AT(kind.logName, kind.callerLine, ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // "-o" and its text are two arguments. They are added only after the length test, so options
    // is unchanged on failure.
    options.emplace_back("-o");
    options.emplace_back(text);
    return 0;
}

// A setting that is missing and one that is empty both come back as nullopt, so a returned string
// is never empty.
std::optional<std::string> readSystemSetting(const char *key)
{
    char value[64] = {};
    if (MOXICFileGetKeyValue(sysPath("/etc/zelkinfo.conf").c_str(), key, value, sizeof(value), 0) < 0)
        return std::nullopt;
    value[sizeof(value) - 1] = '\0';
    if (value[0] == '\0')
        return std::nullopt;
    return std::string(value);
}

/* ---- the mount run and the unmount ---- */

int runSystemProgram(const char *path, std::initializer_list<const char *> arguments)
{
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(path));
    for (const char *argument : arguments)
        argv.push_back(const_cast<char *>(argument));
    argv.push_back(nullptr);
    const std::string started = sysPath(path);
    std::vector<std::string> words(argv.begin(), argv.end() - 1);
    ZELK_NOTE("%s", runNote(started, words).c_str());
    int result = MOXICExecv(started.c_str(), argv.data(), 1);
    ZELK_NOTE("%s", endNote(started, result, result < 0 ? MOXICErrorGetText() : "", "").c_str());
    return result;
}

// Maps the program's result to the one mount reports. Each value but 0 stays a failure, also the
// positive 1, and results without a case of their own, negative ones included, become -1.
int remoteMountResult(int result)
{
    switch (result) {
    case 0:
        return 0;
    case 13:
        return -3;
    case 22:
        return 1;
    case 6:
        return -4;
    default:
        return -1;
    }
}

// Adds one mount step to plan, or refuses the plan with a reason. The step is put in at the very
// end, so a refusal leaves no half-built step behind.
int addRemoteMountStep(const RemoteKind &kind, Record &record, const MountRunSteps &steps, const char *when,
                       RunsWhen runsWhen, RunPlan &plan)
{
    // The record keeps the folder, and the step stores only this pointer; the plan has to be run
    // before the folder is released.
    const MountFolder *folder = RecordFolder::hold(record);
    if (folder == nullptr) {
        REMOTE_LOG(kind, "Fail to open the mount point [%s]" ZELK_ERR_FMT, textOrEmpty(record.getMountPoint()),
                   ZELK_ERR_ARGS);
        return plan.refuse(std::string("the mount point \"") + textOrEmpty(record.getMountPoint()) +
                           "\" cannot be opened");
    }
    // The program mounts on the kernel name of the folder held for the checks.
    std::string mountPoint = folder->kernelPath();

    char target[kTextBufferSize] = {};
    if (steps.target(target, sizeof(target)) != 0) {
        if (MOXICErrGet() == ERR_BUFFER_TOO_SMALL)
            REMOTE_LOG(kind, "The remote target of %s does not fit in %d bytes", mountPoint.c_str(),
                       kTextBufferSize);
        std::string source = std::string("\"") + textOrEmpty(record.getSource()) + "\"";
        // The source is asked for a fault only after the target failed, to give a more exact
        // reason than "cannot be built".
        std::string fault = steps.sourceFault();
        return plan.refuse(fault.empty() ? "the remote target of " + source + " cannot be built"
                                         : "the source " + source + " cannot be used: " + fault);
    }
    OptionList options;
    if (steps.options(options) != 0)
        return plan.refuse(std::string("the stored options of \"") + textOrEmpty(record.getMountPoint()) +
                           "\" cannot reach " + kind.programName);
    // The 4 stands for program, target, mount point and end marker: 60 option entries just fit
    // into 64, and 61 are refused.
    if (options.size() + 4 > kArgvMax)
        return plan.refuse(std::string("the options make more arguments than ") + kind.programName + " is given");

    std::vector<std::string> argv{kind.program, target, mountPoint};
    argv.insert(argv.end(), options.begin(), options.end());
    PlanStep step = programStep(kind.program, std::move(argv), when, runsWhen);
    // The password travels in the environment, not in the arguments, which other users can read in
    // the process list. Name and value go into separate lists and have to be added together.
    if (steps.password != nullptr) {
        step.run.environment.push_back("PASSWD");
        step.environmentValues.push_back(steps.password);
    }
    step.resultOf = remoteMountResult;
    // The handler runs after this function has returned, so it keeps copies; a reference to the
    // target buffer would be dangling by then.
    step.onFailure = [kind, target = std::string(target), mountPoint](int result) {
        REMOTE_LOG(kind, "Fail to %s %s %s ([%d] %s)", kind.programName, target.c_str(), mountPoint.c_str(), result,
                   errorDetail());
    };
    // These three let the run be checked against the held folder: ours tells which mounts
    // elsewhere count as the program's, and unmountLanded supplies the steps that take such a
    // mount down.
    step.check.folder = folder;
    step.check.ours = isRemoteFileSystem;
    step.check.unmountLanded = unmountLandedRemote;
    plan.steps.push_back(std::move(step));
    return 0;
}

// Each flag becomes an argument of its own, so all three have to be given and none may be null.
int addRemoteUmountStep(const char *flag1, const char *flag2, const char *flag3, const char *mountPoint,
                        RunPlan &plan)
{
    if (mountPoint == nullptr)
        return plan.refuse("the record has no mount point");
    // The mount table knows the folder by its kernel name, and so does umount.
    plan.steps.push_back(programStep("/bin/umount", {"/bin/umount", flag1, flag2, flag3, kernelName(mountPoint)}));
    return 0;
}

} // namespace zelk::detail
