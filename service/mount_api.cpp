#include "mount_api.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api_request.h"
#include "service_metrics.h"
#include "zelkmount.h"

namespace zelk::service {
namespace {

using httplib::Request;
using httplib::Response;

/* ---- the library's answers as refusals ---- */

/* The code the library left, by name, or fallback when it left none. */
std::string codeName(const std::string &fallback)
{
    if (zelkLastError() == ERR_NONE)
        return fallback;
    const char *name = zelkErrName(zelkLastError());
    return name != nullptr ? name : fallback;
}

/* The library's reason for the code it left ("source is this appliance"), or fallback. */
std::string codeReason(const std::string &fallback)
{
    if (zelkLastError() == ERR_NONE)
        return fallback;   // "no error" would be no reason
    const char *text = zelkErrText(zelkLastError());
    std::string reason = text != nullptr ? text : fallback;
    const std::string detail = zelkLastErrorText();
    return detail.empty() ? reason : reason + ": " + detail;
}

/* Which rule refused, as the command words it: the library's detail ("not
 * inside a shared folder"), else the reason for its code. */
std::string ruleReason(const std::string &fallback)
{
    const std::string detail = zelkLastErrorDetail();
    return detail.empty() ? codeReason(fallback) : detail;
}

/* A rule of the library refused: 403 when it refused the actor, else 409. */
Refusal libraryRefusal(const std::string &fallbackReason, const std::string &field)
{
    const int status = zelkLastError() == ERR_ACCESS_DENIED ? 403 : 409;
    return Refusal{status, codeName("REFUSED"), ruleReason(fallbackReason), field};
}

/* ---- one use of the configuration ---- */

/* Every part of a file's identity that a change of its bytes moves. */
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
    struct timespec changed {};

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

bool identityOf(const std::string &path, FileIdentity *identity)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity->device = status.st_dev;
    identity->inode = status.st_ino;
    identity->size = status.st_size;
    identity->modified = status.st_mtim;
    identity->changed = status.st_ctim;
    return true;
}

/* File times advance by clock ticks: a change made within a tick of a
 * reading may leave the identity as it was, so a file changed less than
 * this before it was read is read again next time. */
constexpr std::chrono::milliseconds kSameTick{100};

bool changedWellBefore(const struct timespec &changed, const struct timespec &readAt)
{
    const auto nanoseconds = [](const struct timespec &time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    return nanoseconds(changed) + kSameTick < nanoseconds(readAt);
}

Refusal unreadable()
{
    return Refusal{500, codeName("FAILED"), "cannot read " + Conf::defaultPath() + ": " + zelkLastErrorLine(), ""};
}

/*
 * A worker's parsed configuration, kept for the reads that leave it as it
 * is while the file's identity holds: such a read finds the file as it was
 * and parses nothing again, and any change (the service's own saves, a
 * root-run command's, an edit in place) moves the identity, so the next
 * read parses anew. The library serves a Conf to one thread at a time:
 * each worker keeps its own.
 */
struct KeptConf {
    std::unique_ptr<Conf> conf;
    FileIdentity identity;
    bool trusted = false;
    /* Each mount's listing text, unmounted [0] and mounted [1], as listed from this copy. */
    std::unordered_map<const Section *, std::string> listed[2];
};

KeptConf &keptConf()
{
    thread_local KeptConf kept;
    const std::string path = Conf::defaultPath();
    FileIdentity before;
    const bool found = identityOf(path, &before);
    if (kept.conf && kept.trusted && found && before == kept.identity)
        return kept;
    struct timespec readAt {};
    clock_gettime(CLOCK_REALTIME, &readAt);
    auto fresh = std::make_unique<Conf>();
    if (fresh->init(path.c_str()) != 0) {
        kept = KeptConf();
        throw unreadable();
    }
    FileIdentity after;
    kept.trusted = found && identityOf(path, &after) && after == before && changedWellBefore(before.changed, readAt);
    kept.identity = before;
    kept.conf = std::move(fresh);
    kept.listed[0].clear();
    kept.listed[1].clear();
    return kept;
}

/*
 * The library serves one thread at a time per Conf and lets a CIFS mount
 * put its password in the process's environment: so changes run one at a
 * time here, and readers never beside a change (the gate); across
 * processes, changes hold the configuration lock, as the command's do.
 */
class Configuration {
public:
    /* Look: a read that leaves the configuration exactly as it is (no dry
     * run, which plans on it), served from the worker's kept copy. */
    enum class Access { Look, Read, Change };

    Configuration(std::shared_timed_mutex &gate, Access access, double waitSeconds)
    {
        const auto wait = std::chrono::duration<double>(std::max(0.0, waitSeconds));
        const auto until = std::chrono::steady_clock::now() + wait;
        if (access != Access::Change) {
            shared_ = std::shared_lock<std::shared_timed_mutex>(gate, std::defer_lock);
            if (!shared_.try_lock_for(wait))
                throw Refusal{503, "BUSY", "the configuration is busy with another change", ""};
        } else {
            exclusive_ = std::unique_lock<std::shared_timed_mutex>(gate, std::defer_lock);
            if (!exclusive_.try_lock_until(until))
                throw Refusal{503, "BUSY", "the configuration is busy with another change", ""};
            std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
            std::string why;
            switch (lock_.acquire(std::max(0.0, left.count()), &why)) {
            case ConfLock::LOCK_HELD:
                break;
            case ConfLock::LOCK_BUSY:
                throw Refusal{503, "BUSY", "the configuration is busy: " + why, ""};
            case ConfLock::LOCK_FAILED:
                throw Refusal{500, "LOCK_FAILED", why, ""};
            }
        }
        zelkClearError();
        if (access == Access::Look) {
            kept_ = &keptConf();
            conf_ = kept_->conf.get();
            return;
        }
        own_ = std::make_unique<Conf>();
        conf_ = own_.get();
        if (own_->init(Conf::defaultPath().c_str()) != 0)
            throw unreadable();
    }

    Conf &conf() { return *conf_; }

    /* The listing texts of the kept copy's mounts; null when the copy is the request's own. */
    std::unordered_map<const Section *, std::string> *listedTexts(bool mounted)
    {
        return kept_ != nullptr ? &kept_->listed[mounted ? 1 : 0] : nullptr;
    }

    void save()
    {
        zelkClearError();
        if (conf_->dumpToFile(Conf::defaultPath().c_str()) != 0)
            throw Refusal{500, codeName("FAILED"),
                          "cannot save " + Conf::defaultPath() + "; it is left as it was: " + zelkLastErrorLine(), ""};
    }

private:
    std::shared_lock<std::shared_timed_mutex> shared_;
    std::unique_lock<std::shared_timed_mutex> exclusive_;
    ConfLock lock_;
    std::unique_ptr<Conf> own_;
    KeptConf *kept_ = nullptr;
    Conf *conf_ = nullptr;
};

/* ---- mounts as JSON ---- */

/* The mount directories of the system, read once per request. */
class MountedNow {
public:
    MountedNow()
    {
        if (zelkMountTableDirs(dirs_) == 0)
            std::sort(dirs_.begin(), dirs_.end());
    }
    bool contains(const Section &section) const { return zelkMountedNow(section, dirs_); }

private:
    std::vector<std::string> dirs_;
};

Json textOrNull(const char *value)
{
    return value ? Json(value) : Json(nullptr);
}

/* One mount as "zelkmount list --json" shows it: the library's view. */
Json mountObject(const Section &section, bool mounted)
{
    MountView view;
    section.listView(mounted, &view);
    Json mount = Json::object();
    zelkViewToJson(view, mount);
    return mount;
}

Json mountObject(const Section &section, const MountedNow &table)
{
    return mountObject(section, table.contains(section));
}

/* A mount's text in a listing: a kept copy's mounts are written once for
 * each state (the view is the stored values' and the state's alone). */
const std::string &listingText(Configuration &configuration, const Section &section, const MountedNow &table,
                               std::string *scratch)
{
    const bool mounted = table.contains(section);
    std::unordered_map<const Section *, std::string> *texts = configuration.listedTexts(mounted);
    if (texts == nullptr)
        return *scratch = jsonText(mountObject(section, mounted));
    auto found = texts->find(&section);
    if (found == texts->end())
        found = texts->emplace(&section, jsonText(mountObject(section, mounted))).first;
    return found->second;
}

/* ---- the mount a request names ---- */

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

/* The stored mount on mountPoint, when it is open to the caller
 * (Section::isOpenTo): 404 when none is stored, 403 when it is not. */
Section &mountOf(Conf &conf, const Caller &caller, const std::string &mountPoint)
{
    Section *section = conf.getSection(mountPoint);
    if (section == nullptr)
        section = conf.getSection(withoutTrailingSlash(mountPoint));
    // Another user's mount is answered as no mount at all: the listing hides
    // it from the caller, and a refusal must not tell her it exists, or whose.
    if (section == nullptr || !section->isOpenTo(caller.user.c_str()))
        throw Refusal{404, zelkRefusalName(REFUSAL_NO_SUCH_MOUNT),
                      zelkRefusalText(REFUSAL_NO_SUCH_MOUNT, withoutTrailingSlash(mountPoint).c_str()), "mount_point"};
    return *section;
}

/* One setter's answer: a refusal naming the field unless it took the value. */
void setOrRefuse(int result, const std::string &field)
{
    if (result != 0)
        throw libraryRefusal("the value is refused", field);
}

/* Why the remote records refuse a source, in their own words. */
std::string sourceFault(const Record &record)
{
    if (auto *cifs = dynamic_cast<const CIFSRecord *>(&record))
        return cifs->getSourceFault();
    if (auto *nfs = dynamic_cast<const NFSRecord *>(&record))
        return nfs->getSourceFault();
    return "";
}

/* A text that wipes itself: the CIFS password. */
class SecretText {
public:
    explicit SecretText(std::optional<std::string> text) : text_(std::move(text)) {}
    ~SecretText()
    {
        if (text_)
            explicit_bzero(text_->data(), text_->size());
    }
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    const std::optional<std::string> &get() const { return text_; }

private:
    std::optional<std::string> text_;
};

/* A mount point that is not an empty folder: the rule's words, and the
 * library's detail after them when it left one (as the command tells it). */
std::string notEmptyReason(const std::string &rule)
{
    const std::string detail = zelkLastErrorDetail();
    return detail.empty() ? rule : rule + ": " + detail;
}

/* The refusals of Record::checkInput, in the library's words. */
void checkInputOrRefuse(Record &record)
{
    const std::string mountPoint = record.getMountPoint();
    zelkClearError();
    _mount_check_ check = MOUNT_CHECK_PASSED;
    int verdict = record.checkInput(/*blSkipShareCheck=*/false, &check);
    const std::string rule = zelkMountCheckText(check, verdict, mountPoint.c_str());
    switch (check) {
    case MOUNT_CHECK_PASSED:
    case MOUNT_CHECK_OVER_LIMIT:   // the limit is the mount's to meet, not the input's
        return;
    case MOUNT_CHECK_MOUNTED:
        throw Refusal{409, "ALREADY_MOUNTED", rule, "mount_point"};
    case MOUNT_CHECK_OTHER_SOURCE:
        throw libraryRefusal(rule, "mount_point");
    case MOUNT_CHECK_NOT_READY:
        throw libraryRefusal(rule, "");
    case MOUNT_CHECK_NOT_EMPTY:
        throw Refusal{409, codeName("NOT_EMPTY"), notEmptyReason(rule), "mount_point"};
    case MOUNT_CHECK_INVALID_PATH:
        switch (verdict) {
        case -6:
            throw Refusal{409, "HOME_ROOT", rule, "mount_point"};
        case -7:
            throw Refusal{409, "QUILLHARBOUR_FOLDER", rule, "mount_point"};
        case -8:
            throw Refusal{409, "SHARED_FOLDER", rule, "mount_point"};
        default:
            throw libraryRefusal(rule, "mount_point");
        }
    }
}

const char *outcomeText(_pass_outcome_ outcome)
{
    switch (outcome) {
    case PASS_MOUNTED:
        return "mounted";
    case PASS_FAILED:
        return "failed";
    case PASS_FORGOTTEN:
        return "forgotten";
    case PASS_UNRECOGNISED:
        return "unrecognised";
    case PASS_UNREADABLE:
        return "unreadable";
    case PASS_UNMOUNTED:
        return "unmounted";
    }
    return "failed";
}

_mount_type_ typeSelectorOf(const std::string &name)
{
    _mount_type_ type = MNT_TYPE_ALL;
    if (zelkTypeSelectorOf(name.c_str(), &type) == 0)
        return type;
    throw Refusal{400, "BAD_FIELD", "the type must be iso, nfs, cifs, remote or all", "type"};
}

/* The health check's timeout in seconds, as "zelkmount check --timeout" takes it. */
int healthTimeoutOf(const std::optional<std::string> &text)
{
    constexpr int kDefaultSeconds = 5;
    constexpr int kMaxSeconds = 300;
    if (!text)
        return kDefaultSeconds;
    int seconds = 0;
    for (char c : *text) {
        if (c < '0' || c > '9' || seconds > kMaxSeconds)
            throw Refusal{400, "BAD_FIELD", "the timeout must be a whole number of seconds from 1 to 300", "timeout"};
        seconds = seconds * 10 + (c - '0');
    }
    if (text->empty() || seconds < 1 || seconds > kMaxSeconds)
        throw Refusal{400, "BAD_FIELD", "the timeout must be a whole number of seconds from 1 to 300", "timeout"};
    return seconds;
}

/* A section of its own, so that it outlives the configuration it was read from. */
std::unique_ptr<Section> copyOf(const Section &section)
{
    auto copy = std::make_unique<Section>();
    zelkClearError();
    if (copy->initSection(section.getSecName()) != 0 || section.copyTo(*copy) != 0)
        throw Refusal{500, codeName("FAILED"), "cannot read the mount on " + std::string(section.getSecName()), ""};
    return copy;
}

/* ---- dry runs: the library's plans, step by step ----
 *
 * A dry run answers what the request would run, one step per mount, as the
 * library computes it (Section::batchMountStep, mountStep, umountStep, ...)
 * and zelkStepToJson writes it:
 *   {"mount_point": M, "plan": PLAN}                programs would run (zelkPlanToJson)
 *   {"mount_point": M, "skip": WHY}                 nothing would run: "mounted", "not_mounted",
 *                                                   "forgotten" (by the automatic rule), "unrecognised"
 *   {"mount_point": M, "refusal": TEXT, "error": CODE}   the plan cannot be computed, and why
 */

/* A CIFS record for a new mount's plan: a stand-in password lets the
 * readiness check pass without a real one. */
class PlanCifsRecord : public CIFSRecord {
public:
    int setPasswordStandIn() { return section.setAttr("password", "***"); }
};

Json planObject(const MountPlan &plan)
{
    Json object = Json::object();
    zelkPlanToJson(plan, object);
    return object;
}

/* A step the library computed, as the answer holds it. */
Json stepObject(const DryRunStep &step)
{
    Json object = Json::object();
    zelkStepToJson(step, object);
    return object;
}

/* Why the library refused a plan: its words, or the code it left. */
std::string planRefusal(const MountPlan &plan)
{
    return plan.refusal.empty() ? codeReason("the plan cannot be computed") : plan.refusal;
}

/* The same without the code's name, for a refusal that carries the code apart. */
std::string whyNoRecordWords(const Section &section)
{
    std::string state = zelkLastErrorDetail();
    if (state.empty() && zelkLastError() != ERR_NONE && zelkErrText(zelkLastError()) != nullptr)
        state = zelkErrText(zelkLastError());
    const std::string why =
        section.getType() == MNT_TYPE_CIFS ? "its stored password cannot be deciphered" : "it cannot be read";
    return state.empty() ? why : why + ": " + state;
}

/* A stored mount of a type not recognised: neither unmounted nor mounted,
 * a failure of the stored configuration rather than of the request. */
Refusal unrecognisedType(const std::string &mountPoint)
{
    return Refusal{500, zelkRefusalName(REFUSAL_UNRECOGNISED_TYPE),
                   zelkRefusalText(REFUSAL_UNRECOGNISED_TYPE, mountPoint.c_str()), ""};
}

/* ---- add ---- */

/* A new record of the kind; a dry run's CIFS record takes a stand-in password. */
std::unique_ptr<Record> newRecordOf(_mount_type_ type, bool dryRun)
{
    if (dryRun && type == MNT_TYPE_CIFS)
        return std::make_unique<PlanCifsRecord>();
    switch (type) {
    case MNT_TYPE_ISO:
        return std::make_unique<ISORecord>();
    case MNT_TYPE_NFS:
        return std::make_unique<NFSRecord>();
    case MNT_TYPE_CIFS:
        return std::make_unique<CIFSRecord>();
    default:
        return nullptr;
    }
}

/* The actor must be a user of the appliance: asked before any other rule,
 * as the command asks it, so that an unknown actor is told as such. */
void refuseUnknownActor(const std::string &actor, const std::string &field = "actor")
{
    zelkClearError();
    if (zelkCheckActor(actor.c_str()) == 0)
        return;
    if (zelkLastError() == ERR_BAD_PARAMETER || zelkLastError() == ERR_NO_SUCH_USER)
        throw Refusal{400, codeName("REFUSED"), ruleReason("the actor is refused"), field};
    throw Refusal{500, codeName("FAILED"), "cannot look up the actor: " + ruleReason(""), ""};
}

/* A dry run's answer for a new mount: the plan, or the library's refusal of it. */
void answerMountPlan(Record &record, Response &res)
{
    MountPlan plan;
    zelkClearError();
    if (record.planMount(&plan) != 0)
        throw Refusal{409, codeName("REFUSED"), "cannot compute the mount: " + planRefusal(plan), ""};
    Json body = Json::object();
    body["dry_run"] = true;
    body["mount_point"] = record.getMountPoint();
    body["plan"] = planObject(plan);
    answer(res, 200, body);
}

/* One gate for the process: the socket's API and the page's share it, as
 * they share the process's environment. */
std::shared_timed_mutex &processGate()
{
    static std::shared_timed_mutex gate;
    return gate;
}

/*
 * Why the last mount this service ran of each mount point failed, in the
 * library's words, until a later mount of it succeeds or it is unmounted or
 * forgotten: the listing asked with last_failure=yes shows it as
 * "last_failure" (null when none is held),
 * so that a failed mount says why on its row. Held in memory: a mount that
 * failed before the service started, or in the command, has none.
 */
class FailureNotes {
public:
    void note(const std::string &mountPoint, const std::string &why)
    {
        std::lock_guard<std::mutex> held(mutex_);
        notes_[mountPoint] = why.empty() ? "the mount failed" : why;
    }
    void clear(const std::string &mountPoint)
    {
        std::lock_guard<std::mutex> held(mutex_);
        notes_.erase(mountPoint);
    }
    Json of(const std::string &mountPoint) const
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto found = notes_.find(mountPoint);
        return found == notes_.end() ? Json(nullptr) : Json(found->second);
    }
    /* A pass's outcome: failed or unreadable notes why; any other clears. */
    void passed(const Json &outcome)
    {
        if (!outcome["mount_point"].is_string())
            return;
        const std::string mountPoint = outcome["mount_point"];
        const bool failed = outcome["outcome"] == "failed" || outcome["outcome"] == "unreadable";
        if (!failed)
            clear(mountPoint);
        else if (outcome.contains("why") && outcome["why"].is_string())
            note(mountPoint, outcome["why"]);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> notes_;
};

/* One for the process, as the gate: the socket's API and the page's list the same notes. */
FailureNotes &processFailureNotes()
{
    static FailureNotes notes;
    return notes;
}

/* ---- the metrics ---- */

void countMount(const Section &section, MountCounts *counts)
{
    const char *kind = zelkTypeText(section.getType());
    counts->byKindAndStatus[{*kind != '\0' ? kind : "unrecognised", zelkStatusText(section.getStatus())}] += 1;
}

/* The mounts' health asked now, a few at once, each within deadlineMs: for
 * an answer while the watch has not yet found it (or is off). */
HealthCounts healthNow(const std::vector<std::unique_ptr<Section>> &mounts, int deadlineMs)
{
    constexpr size_t kChecksAtOnce = 8;
    std::vector<std::string> found(mounts.size(), zelkRepairResultText(REPAIR_NOT_CHECKED));
    std::atomic<size_t> next{0};
    auto checkSome = [&] {
        for (size_t i = next++; i < mounts.size(); i = next++) {
            zelkClearError();
            _mount_health_ health = MNT_HEALTH_NOT_MOUNTED;
            if (mounts[i]->checkHealth(deadlineMs, &health) == 0)
                found[i] = zelkHealthText(health);
        }
    };
    std::vector<std::thread> checkers;
    for (size_t i = 0; i < std::min(kChecksAtOnce, mounts.size()); ++i)
        checkers.emplace_back(checkSome);
    for (std::thread &checker : checkers)
        checker.join();
    HealthCounts counts = zeroHealthCounts();
    for (const std::string &state : found)
        counts.byState[state] += 1;
    return counts;
}

class MountApi {
public:
    explicit MountApi(const ApiOptions &options) : options_(options) {}

    void listMounts(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields query = Fields::ofQuery(req.params);
        const _mount_type_ type = typeSelectorOf(query.text("type").value_or("all"));
        const std::optional<std::string> mountPoint = query.text("mount_point");
        // Only when asked: without it the listing is "zelkmount list --json"'s, field for field.
        const bool withFailures = query.text("last_failure").value_or("no") == "yes";
        query.refuseOthers();
        Configuration configuration(gate_, Configuration::Access::Look, options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        const Section *only = mountPoint ? &mountOf(conf, caller, *mountPoint) : nullptr;
        MountedNow table;
        // The array as jsonText writes it, of each mount's text.
        std::string mounts = "[";
        std::string scratch;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            if ((only == nullptr || *it == only) && (*it)->isBelongType(type) && (*it)->isOpenTo(caller.user.c_str())) {
                mounts.append(mounts.size() > 1 ? "," : "");
                if (!withFailures) {
                    mounts.append(listingText(configuration, **it, table, &scratch));
                    continue;
                }
                // The page's listing: each mount's object, with the library's words for its last failure.
                Json mount = mountObject(**it, table);
                mount["last_failure"] = (*it)->getKey() ? failures_.of((*it)->getKey()) : Json(nullptr);
                mounts.append(jsonText(mount));
            }
        }
        mounts += ']';
        answerJsonText(res, 200, std::move(mounts));
    }

    void addMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields fields(req.body);
        const std::string typeName = fields.requiredText("type");
        const _mount_type_ type = Section::type2mntType(typeName);
        const bool dryRun = fields.flag("dry_run").value_or(false);
        std::unique_ptr<Record> record = newRecordOf(type, dryRun);
        if (!record)
            throw Refusal{400, "BAD_FIELD", "the type must be iso, nfs or cifs", "type"};
        const std::string source = fields.requiredText("source");
        const std::string mountPoint = fields.requiredText("mount_point");
        const std::string actor = actorFor(caller, fields.text("actor"));
        const bool autoMount = fields.flag("auto_mount").value_or(false);
        const std::string options = fields.text("options").value_or("");
        std::string nfsVersion, protocol, account, charset;
        std::optional<std::string> password;
        if (type == MNT_TYPE_NFS) {
            nfsVersion = fields.text("nfs_version").value_or("4");
            protocol = fields.text("protocol").value_or("tcp");
        }
        if (type == MNT_TYPE_CIFS) {
            account = fields.requiredText("account");
            charset = fields.text("charset").value_or("utf8");
            // A dry run enciphers no password: it needs none, and one given is only wiped.
            password = dryRun ? fields.text("password") : fields.requiredText("password");
        }
        SecretText secret(std::move(password));
        fields.refuseOthers();
        refuseUnknownActor(actor);

        Configuration configuration(gate_, dryRun ? Configuration::Access::Read : Configuration::Access::Change,
                                    options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        if (!conf.mayMount(actor.c_str(), type))
            throw Refusal{403, zelkRefusalName(REFUSAL_KIND_CLOSED),
                          zelkRefusalText(REFUSAL_KIND_CLOSED, actor.c_str(), type), "type"};
        zelkClearError();
        if (record->init() != 0)
            throw Refusal{500, codeName("FAILED"), "cannot set up a new record: " + codeReason(""), ""};
        zelkClearError();
        if (record->setSource(source.c_str()) != 0) {
            Refusal refusal = libraryRefusal("the source is refused", "source");
            if (std::string fault = sourceFault(*record); !fault.empty())
                refusal.reason = fault;
            throw refusal;
        }
        setOrRefuse(record->setMountPoint(mountPoint.c_str()), "mount_point");
        setOrRefuse(record->setActor(actor.c_str()), "actor");
        setOrRefuse(record->setAdvanceOpt(options.c_str()), "options");
        setOrRefuse(record->setAutoMnt(autoMount ? 1 : 0), "auto_mount");
        if (conf.getSection(record->getMountPoint()) != nullptr)
            throw Refusal{409, zelkRefusalName(REFUSAL_CONFIGURED_ALREADY),
                          zelkRefusalText(REFUSAL_CONFIGURED_ALREADY, record->getMountPoint()),
                          "mount_point"};
        zelkClearError();
        if (type == MNT_TYPE_ISO && static_cast<ISORecord &>(*record).checkImage() != 0)
            throw libraryRefusal("the image cannot be read", "source");
        if (type == MNT_TYPE_NFS) {
            auto &nfs = static_cast<NFSRecord &>(*record);
            setOrRefuse(nfs.setVersion(nfsVersion.c_str()), "nfs_version");
            setOrRefuse(nfs.setProtocol(protocol.c_str()), "protocol");
        }
        if (type == MNT_TYPE_CIFS) {
            auto &cifs = static_cast<CIFSRecord &>(*record);
            setOrRefuse(cifs.setAccount(account.c_str()), "account");
            setOrRefuse(cifs.setCharset(charset.c_str()), "charset");
            if (dryRun) {
                setOrRefuse(static_cast<PlanCifsRecord &>(cifs).setPasswordStandIn(), "password");
            } else if (secret.get()->size() > 767) {
                throw Refusal{400, "BAD_FIELD", "the password is longer than 767 characters", "password"};
            } else {
                zelkClearError();
                if (cifs.setPlainPasswd(secret.get()->c_str()) != 0)
                    throw Refusal{500, codeName("FAILED"), "cannot encipher the password: " + codeReason(""), ""};
            }
        }
        checkInputOrRefuse(*record);
        if (dryRun)
            return answerMountPlan(*record, res);
        mountAndStore(configuration, *record, res);
    }

    /* What an unmount asks: its mount point, and whether it is a dry run. */
    struct UnmountAsked {
        std::string mountPoint;
        bool dryRun;
    };

    static UnmountAsked unmountAsked(const Request &req, const Caller &caller)
    {
        Fields fields(req.body);
        UnmountAsked asked{fields.requiredText("mount_point"), false};
        actorFor(caller, fields.text("actor"));   // an actor named must be one the caller may act for
        asked.dryRun = fields.flag("dry_run").value_or(false);
        fields.refuseOthers();
        return asked;
    }

    static void answerUnmountPlan(const Section &section, Response &res)
    {
        Json body = Json::object();
        body["dry_run"] = true;
        body["mount_point"] = section.getKey();
        body["umount"] = stepObject(section.umountStep());
        answer(res, 200, body);
    }

    void umountMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        const UnmountAsked asked = unmountAsked(req, caller);
        Configuration configuration(gate_, accessOf(asked.dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        Section &section = mountOf(conf, caller, asked.mountPoint);
        const std::string key = section.getKey();
        if (asked.dryRun)
            return answerUnmountPlan(section, res);
        if (section.getType() == MNT_TYPE_UNKNOWN)
            throw unrecognisedType(key);
        const bool wasMounted = section.isMounted();
        zelkClearError();
        if (conf.umountOne(key.c_str()) != 0)
            throw Refusal{500, codeName("UMOUNT_FAILED"),
                          "unmounting " + key + " failed; it stays configured: " + codeReason(""), "mount_point"};
        configuration.save();
        failures_.clear(key);
        Json body = Json::object();
        body["mount_point"] = key;
        body["unmounted"] = wasMounted;
        body["forgotten"] = true;
        answer(res, 200, body);
    }

    /* Unmounts one mount and keeps it configured (Conf::umountKeepOne), as
     * a volume's unmount does; "umount" is the route that also forgets it. */
    void unmountKeepMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        const UnmountAsked asked = unmountAsked(req, caller);
        Configuration configuration(gate_, accessOf(asked.dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        Section &section = mountOf(conf, caller, asked.mountPoint);
        const std::string key = section.getKey();
        if (asked.dryRun)
            return answerUnmountPlan(section, res);
        if (section.getType() == MNT_TYPE_UNKNOWN)
            throw unrecognisedType(key);
        const bool wasMounted = section.isMounted();
        zelkClearError();
        const int unmounted = conf.umountKeepOne(key.c_str());
        Refusal failure{500, codeName("UMOUNT_FAILED"), "unmounting " + key + " failed: " + codeReason(""),
                        "mount_point"};
        configuration.save();   // the status the unmount wrote
        if (unmounted != 0)
            throw failure;
        failures_.clear(key);
        MountedNow table;
        const Section *after = conf.getSection(key);
        Json body = Json::object();
        body["mount_point"] = key;
        body["unmounted"] = wasMounted;
        body["forgotten"] = false;
        body["mount"] = after ? mountObject(*after, table) : Json(nullptr);
        answer(res, 200, body);
    }

    /* Changes a stored mount's options or automatic flag (Conf::editMount
     * decides which fields may change and holds the options to an add's rules). */
    void editMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields fields(req.body);
        const std::string mountPoint = fields.requiredText("mount_point");
        MountEdit edit;
        edit.options = fields.text("options");
        edit.autoMount = fields.flag("auto_mount");
        fields.refuseOthers();
        if (!edit.options && !edit.autoMount)
            throw Refusal{400, "MISSING_FIELD", "nothing to change: give options or auto_mount", ""};
        Configuration configuration(gate_, Configuration::Access::Change, options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        const std::string key = mountOf(conf, caller, mountPoint).getKey();
        if (conf.getSection(key)->getType() == MNT_TYPE_UNKNOWN)
            throw unrecognisedType(key);
        zelkClearError();
        if (conf.editMount(key.c_str(), edit) != 0)
            throw libraryRefusal("the change is refused", edit.options ? "options" : "auto_mount");
        configuration.save();
        MountedNow table;
        answer(res, 200, mountObject(*conf.getSection(key), table));
    }

    /* The size and free space of a mounted mount (Section::checkSpace), asked
     * with a deadline as the health check is, the configuration let go of first. */
    void space(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields query = Fields::ofQuery(req.params);
        const std::string mountPoint = query.requiredText("mount_point");
        const int deadlineMs = healthTimeoutOf(query.text("timeout")) * 1000;
        query.refuseOthers();
        std::unique_ptr<Section> mount;
        {
            Configuration configuration(gate_, Configuration::Access::Read, options_.lockWaitSeconds);
            mount = copyOf(mountOf(configuration.conf(), caller, mountPoint));
        }
        MountSpace found;
        zelkClearError();
        if (mount->checkSpace(deadlineMs, &found) != 0)
            throw Refusal{500, codeName("FAILED"), "the size cannot be asked: " + codeReason(""), ""};
        Json body = Json::object();
        body["mount_point"] = mount->getKey();
        body["answered"] = found.answered;
        body["total_bytes"] = found.answered ? Json(found.totalBytes) : Json(nullptr);
        body["free_bytes"] = found.answered ? Json(found.freeBytes) : Json(nullptr);
        body["used_bytes"] = found.answered ? Json(found.usedBytes) : Json(nullptr);
        answer(res, 200, body);
    }

    /* As "zelkmount forget": a mount that is not mounted leaves the
     * configuration, and no program runs (so one of an unrecognised type goes too). */
    void forgetMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields fields(req.body);
        const std::string mountPoint = fields.requiredText("mount_point");
        actorFor(caller, fields.text("actor"));   // an actor named must be one the caller may act for
        fields.refuseOthers();
        Configuration configuration(gate_, Configuration::Access::Change, options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        const std::string key = mountOf(conf, caller, mountPoint).getKey();
        if (conf.getSection(key)->isMounted())
            throw Refusal{409, zelkRefusalName(REFUSAL_MOUNTED),
                          zelkRefusalText(REFUSAL_MOUNTED, key.c_str()), "mount_point"};
        zelkClearError();
        if (conf.rmSection(key) != 0)
            throw Refusal{500, codeName("FAILED"), "cannot forget " + key + ": " + codeReason(""), "mount_point"};
        configuration.save();
        failures_.clear(key);
        Json body = Json::object();
        body["mount_point"] = key;
        body["forgotten"] = true;
        answer(res, 200, body);
    }

    /* As "zelkmount check --json": the health of the mounts open to the
     * caller, or of the one named. The configuration is let go of before the
     * checks, so that a dead server holds up no change. */
    void health(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields query = Fields::ofQuery(req.params);
        const std::optional<std::string> mountPoint = query.text("mount_point");
        const int deadlineMs = healthTimeoutOf(query.text("timeout")) * 1000;
        query.refuseOthers();
        std::vector<std::unique_ptr<Section>> mounts;
        {
            Configuration configuration(gate_, Configuration::Access::Look, options_.lockWaitSeconds);
            Conf &conf = configuration.conf();
            if (mountPoint) {
                mounts.push_back(copyOf(mountOf(conf, caller, *mountPoint)));
            } else {
                for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
                    if ((*it)->isOpenTo(caller.user.c_str()))
                        mounts.push_back(copyOf(**it));
            }
        }
        Json list = Json::array();
        MountView view;
        for (const std::unique_ptr<Section> &mount : mounts) {
            zelkClearError();
            _mount_health_ found = MNT_HEALTH_NOT_MOUNTED;
            const bool answered = mount->checkHealth(deadlineMs, &found) == 0;
            const std::string failure = answered ? "" : codeReason("it cannot be checked");
            mount->healthView(answered ? &found : nullptr, failure.c_str(), &view);
            Json object = Json::object();
            zelkViewToJson(view, object);
            list.push_back(std::move(object));
        }
        answer(res, 200, list);
    }

    /* What happened to the mounts open to the caller (an administrator's: all;
     * anyone else's: their own), or to the one named, oldest first, as the
     * library keeps and words it. */
    void events(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields query = Fields::ofQuery(req.params);
        const std::optional<std::string> mountPoint = query.text("mount_point");
        query.refuseOthers();
        Configuration configuration(gate_, Configuration::Access::Look, options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        const std::string key = mountPoint ? mountOf(conf, caller, *mountPoint).getKey() : "";
        std::vector<MountEvent> kept;
        zelkClearError();
        if (conf.readEvents(caller.user.c_str(), mountPoint ? key.c_str() : nullptr, &kept) != 0)
            throw Refusal{500, codeName("FAILED"), "cannot read " + Conf::eventsPath() + ": " + ruleReason(""), ""};
        Json list = Json::array();
        for (const MountEvent &event : kept) {
            Json object = Json::object();
            zelkEventToJson(event, object);
            list.push_back(std::move(object));
        }
        answer(res, 200, list);
    }

    /* The numbers an operator's monitoring reads, in Prometheus' text format:
     * for administrators alone, as they count every user's mounts. Health is
     * the watch's last pass's, or asked now while there is none. */
    void metrics(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        requireAllowed(Conf::isAdministrator(caller.user.c_str()), caller, "read the metrics");
        Fields::ofQuery(req.params).refuseOthers();
        ServiceMetrics &metrics = processMetrics();
        std::optional<HealthCounts> health = metrics.lastWatchHealth();
        MountCounts mounts = zeroMountCounts();
        std::vector<std::unique_ptr<Section>> unchecked;
        {
            Configuration configuration(gate_, Configuration::Access::Look, options_.lockWaitSeconds);
            Conf &conf = configuration.conf();
            for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
                countMount(**it, &mounts);
                if (!health)
                    unchecked.push_back(copyOf(**it));
            }
        }
        constexpr int kScrapeCheckMs = 2000;   // within a scraper's usual 10 s, eight at a time
        if (!health)
            health = healthNow(unchecked, kScrapeCheckMs);
        res.status = 200;
        res.set_content(metrics.write(mounts, *health), "text/plain; version=0.0.4");
    }

    void remountMount(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields fields(req.body);
        const std::string mountPoint = fields.requiredText("mount_point");
        actorFor(caller, fields.text("actor"));   // an actor named must be one the caller may act for
        const bool dryRun = fields.flag("dry_run").value_or(false);
        fields.refuseOthers();
        Configuration configuration(gate_, accessOf(dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        Section &section = mountOf(conf, caller, mountPoint);
        const std::string key = section.getKey();
        if (dryRun) {
            Json body = Json::object();
            body["dry_run"] = true;
            body["mount_point"] = key;
            body["umount"] = stepObject(section.umountStep());
            body["mount"] = stepObject(section.mountStep());
            return answer(res, 200, body);
        }
        std::unique_ptr<Record> record(Conf::createRecord(&section));
        if (!record)
            throw unrecognisedType(key);
        zelkClearError();
        if (record->init(&section) != 0)
            throw Refusal{500, codeName("UNREADABLE"),
                          "the mount on " + key + " cannot be handled: " + whyNoRecordWords(section), ""};
        zelkClearError();
        int remounted = conf.remountOne(key.c_str());
        Refusal failure{500, codeName("MOUNT_FAILED"), codeReason(""), "mount_point"};
        configuration.save();   // a failed mount after the unmount changed the stored status
        const Section *after = conf.getSection(key);
        MountedNow table;
        if (remounted != 0) {
            const bool stillMounted = after != nullptr && after->isMounted();
            if (!stillMounted)
                processMetrics().mountFailed();
            std::string what = stillMounted ? "unmounting " + key + " failed"
                                            : "mounting " + key + " again failed; it is not mounted now";
            failures_.note(key, failure.reason.empty() ? what : failure.reason);
            failure.reason = failure.reason.empty() ? what : what + ": " + failure.reason;
            throw failure;
        }
        processMetrics().mountMade();
        failures_.clear(key);
        answer(res, 200, after ? mountObject(*after, table) : Json(nullptr));
    }

    void mountAll(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        requireAllowed(Conf::mayRunBatch(caller.user.c_str()), caller, "mount every mount");
        Fields fields(req.body);
        const _mount_type_ type = typeSelectorOf(fields.text("type").value_or("all"));
        const bool autoOnly = fields.flag("auto_only").value_or(false);
        const bool dryRun = fields.flag("dry_run").value_or(false);
        const std::optional<double> retryUntil = fields.number("retry_until", 0, kMostRetrySeconds);
        fields.refuseOthers();
        if (retryUntil && !autoOnly)
            throw Refusal{400, "BAD_FIELD", "retry_until needs auto_only", "retry_until"};
        if (retryUntil && !dryRun)
            return mountAllUntil(type, *retryUntil, res);
        Configuration configuration(gate_, accessOf(dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        if (dryRun)
            return answerSteps(mountAllSteps(conf, autoOnly, type), res);
        PassTimer timer(PassKind::MountAll);
        Json outcomes = Json::array();
        const MountedNow before;
        MountPass pass(autoOnly, type, [this, &outcomes, &before](const Section &section, _pass_outcome_ outcome) {
            countPassMount(before, section, outcome);
            outcomes.push_back(outcomeObject(section, outcome));
            failures_.passed(outcomes.back());
        });
        pass.round(conf);
        const bool allMounted = pass.finish();
        configuration.save();
        Json body = Json::object();
        body["all_mounted"] = allMounted;
        body["outcomes"] = outcomes;
        answer(res, 200, body);
    }

    void volume(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        requireAllowed(Conf::mayRunBatch(caller.user.c_str()), caller, "mount or unmount a volume");
        const std::string name = req.matches[1];
        const bool mount = req.matches[2] == "mount";
        if (name == "." || name == "..")
            throw Refusal{400, "BAD_FIELD", "no such volume name", "volume"};
        Fields fields(req.body);
        const bool dryRun = fields.flag("dry_run").value_or(false);
        fields.refuseOthers();
        const std::string volume = "/" + name;
        zelkClearError();
        if (zelkCheckVolume(volume.c_str()) != 0)
            throw Refusal{404, codeName("REFUSED"), ruleReason("no such volume"), "volume"};
        Configuration configuration(gate_, accessOf(dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        if (dryRun) {
            Json steps = Json::array();
            for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
                if (Conf::isOnVolume(**it, volume.c_str()))
                    steps.push_back(stepObject(mount ? (*it)->volumeMountStep() : (*it)->umountStep()));
            return answerSteps(steps, res);
        }
        PassTimer timer(mount ? PassKind::VolumeMount : PassKind::VolumeUmount);
        Json outcomes = Json::array();
        const MountedNow before;
        int walked = conf.mountUmountOnVolume(volume.c_str(), mount,
                                              [this, &outcomes, &before, mount](const Section &section,
                                                                                _pass_outcome_ outcome) {
                                                  if (mount)
                                                      countPassMount(before, section, outcome);
                                                  outcomes.push_back(outcomeObject(section, outcome));
                                                  failures_.passed(outcomes.back());
                                              });
        configuration.save();
        Json body = Json::object();
        body["volume"] = volume;
        body["outcomes"] = outcomes;
        body["complete"] = walked == 0;   // the walk stops at a mount of unrecognised type
        answer(res, walked == 0 ? 200 : 409, body);
    }

    /* As "zelkmount umount-all": every mount of the type unmounted; they
     * stay configured. Each outcome: "unmounted", "not_mounted", "failed"
     * (still mounted), "unrecognised" (removed by the pass). */
    void umountAll(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        requireAllowed(Conf::mayRunBatch(caller.user.c_str()), caller, "unmount every mount");
        Fields fields(req.body);
        const _mount_type_ type = typeSelectorOf(fields.text("type").value_or("all"));
        const bool dryRun = fields.flag("dry_run").value_or(false);
        fields.refuseOthers();
        Configuration configuration(gate_, accessOf(dryRun), options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        std::vector<std::string> selected;
        std::vector<std::string> wasMounted;
        Json steps = Json::array();
        MountedNow table;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            const Section &section = **it;
            if (!Conf::isInUmountPass(section, type) || section.getKey() == nullptr)
                continue;
            selected.emplace_back(section.getKey());
            if (table.contains(section))
                wasMounted.emplace_back(section.getKey());
            if (dryRun)
                steps.push_back(stepObject(section.umountStep()));
        }
        if (dryRun)
            return answerSteps(steps, res);
        PassTimer timer(PassKind::UmountAll);
        conf.umountAll(type);
        configuration.save();
        Json outcomes = Json::array();
        for (const std::string &mountPoint : selected) {
            const Section *section = conf.getSection(mountPoint);
            const bool mounted = std::find(wasMounted.begin(), wasMounted.end(), mountPoint) != wasMounted.end();
            Json seen = Json::object();
            seen["mount_point"] = mountPoint;
            seen["outcome"] = section == nullptr                                            ? "unrecognised"
                              : !mounted                                                    ? "not_mounted"
                              : section->getStatus() == MNT_STATUS_DISCONNECTED ? "unmounted"
                                                                                            : "failed";
            seen["status"] = section ? textOrNull(section->getAttr("status")) : Json(nullptr);
            outcomes.push_back(std::move(seen));
        }
        Json body = Json::object();
        body["outcomes"] = outcomes;
        answer(res, 200, body);
    }

    void showPrivileges(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        Fields query = Fields::ofQuery(req.params);
        const std::optional<std::string> named = query.text("user");
        const std::string user = actorFor(caller, named);
        query.refuseOthers();
        if (named)
            refuseUnknownActor(user, "user");   // no answer for a user who is not one
        Configuration configuration(gate_, Configuration::Access::Look, options_.lockWaitSeconds);
        answer(res, 200, privilegeObject(configuration.conf(), user));
    }

    void setPrivileges(const Request &req, Response &res)
    {
        Caller caller = callerOfConnection();
        requireAllowed(Conf::mayChangePrivileges(caller.user.c_str()), caller, "change the privileges");
        Fields fields(req.body);
        std::optional<bool> isoAdminOnly = fields.flag("iso_admin_only");
        std::optional<bool> remoteAdminOnly = fields.flag("remote_admin_only");
        fields.refuseOthers();
        if (!isoAdminOnly && !remoteAdminOnly)
            throw Refusal{400, "MISSING_FIELD", "nothing to set: give iso_admin_only or remote_admin_only", ""};
        Configuration configuration(gate_, Configuration::Access::Change, options_.lockWaitSeconds);
        Conf &conf = configuration.conf();
        ZELKMNT_PRIVILEGE next{};
        conf.getPrivilege(nullptr, &next);   // a setting left out keeps its value
        if (isoAdminOnly)
            next.blIsoMount = !*isoAdminOnly;
        if (remoteAdminOnly)
            next.blRemoteMount = !*remoteAdminOnly;
        std::vector<std::string> removed;
        conf.mountsUnmountedBy("everyone", next, &removed);
        zelkClearError();
        int set = conf.setPrivilege("everyone", next);
        Refusal failure{500, codeName("UMOUNT_FAILED"),
                        "cannot change the privileges: a mount could not be unmounted", ""};
        if (std::string why = codeReason(""); !why.empty())
            failure.reason += ": " + why;
        configuration.save();   // mounts unmounted and forgotten stay so
        if (set != 0)
            throw failure;
        Json body = privilegeObject(conf, caller.user);
        body["removed"] = removed;
        answer(res, 200, body);
    }

private:
    static constexpr double kMostRetrySeconds = 86400;

    static Configuration::Access accessOf(bool dryRun)
    {
        return dryRun ? Configuration::Access::Read : Configuration::Access::Change;
    }

    /* An outcome of a pass; a failed or unreadable one says why ("why"): the
     * mount program's words, or why the stored values cannot be read. */
    static Json outcomeObject(const Section &section, _pass_outcome_ outcome)
    {
        Json seen = Json::object();
        seen["mount_point"] = textOrNull(section.getKey());
        seen["outcome"] = outcomeText(outcome);
        seen["status"] = textOrNull(section.getAttr("status"));
        if (outcome == PASS_FAILED)
            seen["why"] = zelkLastErrorDetail();
        else if (outcome == PASS_UNREADABLE)
            seen["why"] = zelkNoRecordText(section);
        return seen;
    }

    /* A pass's mount counted as made when it was not mounted before the pass
     * (PASS_MOUNTED is also a mount found mounted), or as failed. */
    static void countPassMount(const MountedNow &before, const Section &section, _pass_outcome_ outcome)
    {
        if (outcome == PASS_MOUNTED && !before.contains(section))
            processMetrics().mountMade();
        else if (outcome == PASS_FAILED)
            processMetrics().mountFailed();
    }

    static void answerSteps(const Json &steps, Response &res)
    {
        Json body = Json::object();
        body["dry_run"] = true;
        body["steps"] = steps;
        answer(res, 200, body);
    }

    /* The mount pass's steps in the order a dry run tells them: the mounts
     * the automatic rule forgets, then those the pass takes. */
    static Json mountAllSteps(Conf &conf, bool autoOnly, _mount_type_ type)
    {
        Json forgotten = Json::array();
        Json taken = Json::array();
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            const Section &section = **it;
            if (autoOnly && Conf::isForgottenByAutoPass(section))
                forgotten.push_back(stepObject(section.forgottenStep()));
            else if (Conf::isInMountPass(section, autoOnly, type))
                taken.push_back(stepObject(section.batchMountStep()));
        }
        for (Json &step : taken)
            forgotten.push_back(std::move(step));
        return forgotten;
    }

    /* The automatic pass in rounds until everything is mounted or the
     * seconds have passed (MountPass::runUntil). Each round holds the gate
     * and the configuration lock as one change does, and nothing is held
     * during the pauses, so readers and other changes go on between rounds. */
    void mountAllUntil(_mount_type_ type, double seconds, Response &res)
    {
        PassTimer timer(PassKind::MountAll);
        Json outcomes = Json::array();
        const MountedNow before;
        MountPass pass(/*blAutoOnly=*/true, type,
                       [this, &outcomes, &before](const Section &section, _pass_outcome_ outcome) {
                           countPassMount(before, section, outcome);
                           outcomes.push_back(outcomeObject(section, outcome));
                           failures_.passed(outcomes.back());
                       });
        std::unique_lock<std::shared_timed_mutex> held(gate_, std::defer_lock);
        MountPass::Schedule schedule;
        schedule.retrySeconds = seconds;
        schedule.lockWaitSeconds = options_.lockWaitSeconds;
        schedule.enterRound = [&held](double waitSeconds) {
            return held.try_lock_for(std::chrono::duration<double>(std::max(0.0, waitSeconds)));
        };
        schedule.leaveRound = [&held] { held.unlock(); };
        std::string why;
        switch (pass.runUntil(schedule, &why)) {
        case MountPass::RUN_ENDED:
            break;
        case MountPass::RUN_BUSY:
            throw Refusal{503, "BUSY", "the configuration is busy: " + why, ""};
        case MountPass::RUN_FAILED:
            throw Refusal{500, codeName("FAILED"), why + (codeReason("").empty() ? "" : ": " + codeReason("")), ""};
        }
        const bool allMounted = pass.finish();
        Json stillFailing = Json::array();
        for (const std::string &mountPoint : pass.retryList())
            stillFailing.push_back(mountPoint);
        Json body = Json::object();
        body["all_mounted"] = allMounted;
        body["outcomes"] = outcomes;
        body["still_failing"] = stillFailing;
        answer(res, 200, body);
    }

    static Json privilegeObject(const Conf &conf, const std::string &user)
    {
        ZELKMNT_PRIVILEGE everyone{};
        conf.getPrivilege(nullptr, &everyone);
        ZELKMNT_PRIVILEGE own{};
        conf.getPrivilege(user.c_str(), &own);
        Json body = Json::object();
        body["iso_admin_only"] = !everyone.blIsoMount;
        body["remote_admin_only"] = !everyone.blRemoteMount;
        body["user"] = user;
        body["may_mount_images"] = own.blIsoMount;
        body["may_mount_remote"] = own.blRemoteMount;
        return body;
    }

    /* Stores, mounts and stores the outcome, in the library's order (the mount
     * is in the file before any program runs, so a service stopped at any step
     * leaves a mount that umount takes). A mount that fails is stored with its
     * status for a later mount pass. */
    void mountAndStore(Configuration &configuration, Record &record, Response &res)
    {
        const std::string file = Conf::defaultPath();
        std::string failure;
        zelkClearError();
        const _add_outcome_ outcome = configuration.conf().addAndMount(&record, file.c_str(), [&failure](int mounted) {
            if (mounted != 0)
                failure = zelkMountResultText(mounted);
        });
        switch (outcome) {
        case ADD_MOUNTED:
        case ADD_MOUNT_FAILED:
            break;
        case ADD_NOT_STORED:
            throw Refusal{500, codeName("FAILED"), "cannot store the mount: " + codeReason(""), ""};
        case ADD_NOT_SAVED:
            throw Refusal{500, codeName("FAILED"), "cannot save " + file + "; it is left as it was: " + codeReason(""),
                          ""};
        case ADD_OUTCOME_NOT_SAVED:
            throw Refusal{500, codeName("FAILED"),
                          "cannot save " + file + " after the mount; the mount stays stored with status \"fail\", "
                          "for an unmount to take: " + codeReason(""),
                          ""};
        }
        if (outcome == ADD_MOUNTED) {
            processMetrics().mountMade();
            failures_.clear(record.getMountPoint());
        } else {
            processMetrics().mountFailed();
            failures_.note(record.getMountPoint(), failure);
        }
        MountedNow table;
        Json body = Json::object();
        body["mounted"] = outcome == ADD_MOUNTED;
        if (outcome != ADD_MOUNTED)
            body["reason"] = failure;
        body["mount"] = mountObject(*record.getSection(), table);
        answer(res, 201, body);
    }

    ApiOptions options_;
    std::shared_timed_mutex &gate_ = processGate();
    FailureNotes &failures_ = processFailureNotes();
};

/* A route's handler with its refusals answered. */
template <typename Method>
httplib::Server::Handler route(const std::shared_ptr<MountApi> &api, Method method)
{
    return [api, method](const Request &req, Response &res) {
        try {
            ((*api).*method)(req, res);
        } catch (const Refusal &refusal) {
            answerRefusal(res, refusal);
        }
    };
}

/* The answers the HTTP library gives by itself, as JSON refusals. */
void answerLibraryStatus(const Request &req, Response &res, size_t maxBodyBytes)
{
    if (!res.body.empty())
        return;
    switch (res.status) {
    case 404:
        answerRefusal(res, {404, "NOT_FOUND", "no such route: " + req.method + " " + req.path, ""});
        break;
    case 413:
        answerRefusal(res, {413, "TOO_LARGE", "the request body is larger than " + std::to_string(maxBodyBytes) +
                                                  " bytes",
                            ""});
        break;
    case 414:
        answerRefusal(res, {414, "TOO_LARGE", "the request line is too long", ""});
        break;
    default:
        answerRefusal(res, {res.status, "BAD_REQUEST", "the request is not one this service reads", ""});
        break;
    }
}

} // namespace

void addMountApi(httplib::Server &server, const ApiOptions &options)
{
    auto api = std::make_shared<MountApi>(options);
    server.Get("/v1/mounts", route(api, &MountApi::listMounts));
    server.Post("/v1/mounts", route(api, &MountApi::addMount));
    server.Post("/v1/mounts/umount", route(api, &MountApi::umountMount));
    server.Post("/v1/mounts/remount", route(api, &MountApi::remountMount));
    server.Post("/v1/mounts/forget", route(api, &MountApi::forgetMount));
    server.Post("/v1/mounts/unmount", route(api, &MountApi::unmountKeepMount));
    server.Patch("/v1/mounts", route(api, &MountApi::editMount));
    server.Get("/v1/space", route(api, &MountApi::space));
    server.Get("/v1/health", route(api, &MountApi::health));
    server.Get("/v1/metrics", route(api, &MountApi::metrics));
    server.Get("/v1/events", route(api, &MountApi::events));
    server.Post("/v1/mount-all", route(api, &MountApi::mountAll));
    server.Post("/v1/umount-all", route(api, &MountApi::umountAll));
    server.Post(R"(/v1/volumes/([^/]+)/(mount|umount))", route(api, &MountApi::volume));
    server.Get("/v1/privileges", route(api, &MountApi::showPrivileges));
    server.Put("/v1/privileges", route(api, &MountApi::setPrivileges));
    // The page's listener puts its own guard in place of this one, and asks it first.
    server.set_pre_routing_handler([](const Request &req, Response &res) {
        return refusedHead(req, res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    const size_t maxBodyBytes = options.maxBodyBytes;
    server.set_error_handler([maxBodyBytes](const Request &req, Response &res) {
        answerLibraryStatus(req, res, maxBodyBytes);
    });
    server.set_exception_handler([](const Request &, Response &res, std::exception_ptr) {
        answerRefusal(res, {500, "FAILED", "the service failed on this request", ""});
    });
}

} // namespace zelk::service
