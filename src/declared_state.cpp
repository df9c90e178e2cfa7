// A declared state: the mounts an appliance should have, what making it true
// changes, and carrying that out through the steps of add, umount and forget.
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "conf_file.h"
#include "folder_guard.h"
#include "log.h"
#include "section_keys.h"
#include "zelkcore.h"
#include "zelkmount.h"

// Turns a list of declared mounts into an ordered plan and carries that plan out on a Conf. planOf
// has an EntryJudge build a checked Record for each entry, compares it with the stored section and
// lets actionOf choose the action; with pruning, stored mounts that no entry declares become
// forgets placed ahead. planApply hands these steps out with their dry runs and changes nothing.
// applyState makes the same plan without dry runs, so a refusal comes before the first change, and
// then passes the steps one by one to a StepRunner working on the same Conf and file.
// declaredState goes the other way and reads stored sections out as declared entries.
static constexpr const char kLogName[] = "declared_state";

namespace {

namespace key = zelk::detail::key;

/* The longest password a record keeps: setPlainPasswd cuts a longer one,
 * which would then fail to log in, so it is refused instead. */
constexpr size_t kLongestPassword = 767;

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;
using zelk::detail::FolderGuard;

/* One step of the plan and what carrying it out needs: the new record, checked. */
struct PlannedStep {
    // The part that planApply moves out to its caller; declared and record serve the planning and
    // the StepRunner.
    ApplyStep step;
    // Points into the caller's DeclaredState, so that state must stay alive and unchanged for as
    // long as the planned step is used.
    const DeclaredMount *declared = nullptr; /* null for a forget */
    RecordPtr record;                        /* ADD and CHANGE */
};

// Null stands for an unsupported type as well as for a failed allocation. A record from here is
// still blank: it needs init() before its setters or its section are used.
RecordPtr newRecordOf(_mount_type_ type)
{
    switch (type) {
    case MNT_TYPE_ISO:
        return RecordPtr(new (std::nothrow) ISORecord);
    case MNT_TYPE_NFS:
        return RecordPtr(new (std::nothrow) NFSRecord);
    case MNT_TYPE_CIFS:
        return RecordPtr(new (std::nothrow) CIFSRecord);
    default:
        return nullptr;
    }
}

/* The error state's line, or fallback when the rule left none. */
std::string ruleLine(const std::string &fallback)
{
    // The line belongs to whichever call failed last, so an older failure could pass for the
    // reason. That is why record(), inputTaken() and the unmount and mount steps clear the error
    // state before the calls they judge.
    std::string line = zelkLastErrorLine();
    return line.empty() ? fallback : line;
}

/* Judges one declared entry; the first refusal fills *refusal. */
class EntryJudge {
public:
    // One judge serves one entry. It keeps references to conf and declared, so both must outlive
    // it; refusal may be null when nobody wants the reason.
    EntryJudge(const Conf &conf, size_t index, const DeclaredMount &declared, ApplyRefusal *refusal)
        : conf_(conf), index_(index), declared_(declared), refusal_(refusal)
    {
    }

    /* The checked record, or null after the refusal. */
    RecordPtr record(const Section **stored)
    {
        RecordPtr record = newRecordOf(declared_.type);
        if (!record)
            return refuse("type", "not one of iso, nfs, cifs (ERR_BAD_PARAMETER)");
        zelkClearError();
        if (record->init() != 0)
            return refuse("", ruleLine("cannot set up a new record"));
        // The mount point comes before the other values because the record's own form of it, not
        // the declared text, is the key that finds the stored section, and the password check
        // further down needs that section.
        if (record->setMountPoint(declared_.mountPoint.c_str()) != 0)
            return refuse("mount_point", ruleLine("not allowed"));
        *stored = conf_.getSection(record->getMountPoint());
        // Each check fills the refusal itself, and the chain stops at the first that fails, so a
        // later one cannot overwrite its reason. The privilege check comes last, after common()
        // has established that the actor exists.
        if (!sourceTaken(*record) || !common(*record) || !kind(*record, *stored) || !actorMayMount())
            return nullptr;
        return record;
    }

    /* Record::checkInput, or for a change of a mount mounted there now, its
     * readiness alone: the unmount before the mount empties the folder. */
    bool inputTaken(Record &record, bool storedIsMounted)
    {
        zelkClearError();
        if (storedIsMounted) {
            if (record.isRecordReady() == 0)
                return true;
            refuse("", ruleLine(zelkMountCheckText(MOUNT_CHECK_NOT_READY, -1, nullptr)));
            return false;
        }
        // The decision rests on check, not on the returned verdict; the verdict only helps to
        // choose the text of the refusal.
        _mount_check_ check = MOUNT_CHECK_PASSED;
        const int verdict = record.checkInput(/*blSkipShareCheck=*/false, &check);
        if (check == MOUNT_CHECK_PASSED)
            return true;
        const std::string rule = zelkMountCheckText(check, verdict, record.getMountPoint());
        // Decides whose words explain the refusal. A folder that is already mounted, or an invalid
        // path with a verdict other than -1, is told by the check's own text; in the other cases,
        // such as an invalid path with verdict -1, the error state's line goes first and the
        // check's text is the fallback.
        const bool own = check == MOUNT_CHECK_MOUNTED || (check == MOUNT_CHECK_INVALID_PATH && verdict != -1);
        // A record that is not ready may lack one of several values, so no field is named; the
        // other failed checks are put down to the mount point.
        refuse(check == MOUNT_CHECK_NOT_READY ? "" : "mount_point", own ? rule : ruleLine(rule));
        return false;
    }

    // Returns a null pointer constant so that record() can refuse and return in one statement; the
    // bool helpers drop it and return false. planOf calls this too, for a mount point declared
    // twice.
    std::nullptr_t refuse(const char *field, const std::string &reason)
    {
        if (refusal_ != nullptr) {
            refusal_->entry = index_;
            refusal_->mountPoint = declared_.mountPoint;
            refusal_->field = field;
            refusal_->reason = reason;
        }
        return nullptr;
    }

private:
    // Wraps a setter's result: 0 passes, and anything else becomes a refusal of field with the
    // line the setter left in the error state.
    bool taken(int result, const char *field)
    {
        if (result == 0)
            return true;
        refuse(field, ruleLine("not allowed"));
        return false;
    }

    /* A remote source's own fault names what is wrong with it. */
    bool sourceTaken(Record &record)
    {
        if (record.setSource(declared_.source.c_str()) == 0)
            return true;
        // Stays empty for an ISO record, whose refusal is then told by the error state alone.
        std::string fault;
        if (auto *cifs = dynamic_cast<const CIFSRecord *>(&record))
            fault = cifs->getSourceFault();
        if (auto *nfs = dynamic_cast<const NFSRecord *>(&record))
            fault = nfs->getSourceFault();
        const std::string line = zelkLastErrorLine();
        // The error line is enough when it already contains the fault; otherwise the fault is
        // joined with the code's name. For instance, "the source has no host" with ERR_BAD_SOURCE
        // gives "the source has no host (ERR_BAD_SOURCE)".
        if (fault.empty() || line.find(fault) != std::string::npos) {
            refuse("source", ruleLine("not allowed"));
            return false;
        }
        const char *code = zelkErrName(zelkLastError());
        refuse("source", fault + " (" + (code != nullptr ? code : "ERR_BAD_SOURCE") + ")");
        return false;
    }

    // Sets the values that all three kinds share. The actor is checked as a user before it is
    // stored, and the && chain ends at the first setter that refuses, so the refusal names exactly
    // one field.
    bool common(Record &record)
    {
        if (zelkCheckActor(declared_.actor.c_str()) != 0) {
            refuse("actor", ruleLine("no such user"));
            return false;
        }
        return taken(record.setActor(declared_.actor.c_str()), "actor") &&
               taken(record.setAdvanceOpt(declared_.options.c_str()), "options") &&
               taken(record.setAutoMnt(declared_.autoMount ? 1 : 0), "auto_mount");
    }

    bool kind(Record &record, const Section *stored)
    {
        // The static casts hold because newRecordOf chose the record's class from this same
        // declared_.type. The default branch needs no refusal of its own: record() has already
        // refused other types.
        switch (declared_.type) {
        case MNT_TYPE_ISO:
            return taken(static_cast<ISORecord &>(record).checkImage(), "source");
        case MNT_TYPE_NFS: {
            auto &nfs = static_cast<NFSRecord &>(record);
            return taken(nfs.setVersion(declared_.nfsVersion.c_str()), "nfs_version") &&
                   taken(nfs.setProtocol(declared_.protocol.c_str()), "protocol");
        }
        case MNT_TYPE_CIFS: {
            auto &cifs = static_cast<CIFSRecord &>(record);
            return taken(cifs.setAccount(declared_.account.c_str()), "account") &&
                   taken(cifs.setCharset(declared_.charset.c_str()), "charset") && password(cifs, stored);
        }
        default:
            return false;
        }
    }

    /* The declared password, or the stored one kept as it is stored. */
    bool password(CIFSRecord &record, const Section *stored)
    {
        // A declared password counts even when it is empty; only an absent one means "keep what is
        // stored". 767 characters pass, 768 are refused before the record sees them.
        if (declared_.password) {
            if (declared_.password->size() > kLongestPassword) {
                refuse("password", "longer than 767 characters (ERR_BAD_PARAMETER)");
                return false;
            }
            return taken(record.setPlainPasswd(declared_.password->c_str()), "password");
        }
        // A section of another kind has no password to keep, so turning a stored NFS mount into a
        // CIFS one needs a declared password just as a new mount does.
        const char *enciphered = stored != nullptr && stored->getType() == MNT_TYPE_CIFS
                                     ? stored->getAttr(key::kPassword)
                                     : nullptr;
        if (enciphered == nullptr) {
            refuse("password", "a new CIFS mount needs its password");
            return false;
        }
        // Takes over the enciphered text as it stands and deciphers it at once, so an
        // undecipherable password is found while planning, before the working mount is unmounted
        // for a change.
        if (record.setEncPasswd(enciphered) != 0) {
            refuse("password", "the stored password cannot be deciphered; the state must give it");
            return false;
        }
        return true;
    }

    // Judges the actor the entry declares, not whoever asked for the state to be applied. mayMount
    // also says no when the actor's privileges cannot be read.
    bool actorMayMount()
    {
        if (conf_.mayMount(declared_.actor.c_str(), declared_.type))
            return true;
        refuse("actor", zelkRefusalText(REFUSAL_KIND_CLOSED, declared_.actor.c_str(), declared_.type) + " (" +
                            zelkRefusalName(REFUSAL_KIND_CLOSED) + ")");
        return false;
    }

    const Conf &conf_;
    // The entry's position in the DeclaredState, counted from 0, which the refusal reports.
    size_t index_;
    const DeclaredMount &declared_;
    ApplyRefusal *refusal_;
};

// Makes a missing attribute equal to an empty one, so a stored section without options does not
// differ from an entry that declares empty options.
std::string attrOf(const Section &section, const char *attr)
{
    const char *value = section.getAttr(attr);
    return value != nullptr ? value : "";
}

/* The keys whose stored value differs from the checked record's, in the
 * order of DeclaredMount. */
std::vector<std::string> differencesOf(const Section &stored, Record &record, const DeclaredMount &declared)
{
    const Section &wanted = *record.getSection();
    std::vector<std::string> differences;
    // With another type, the remaining keys belong to different kinds of mount, so "type" stands
    // for the whole difference and nothing else is compared.
    if (stored.getType() != wanted.getType()) {
        differences.push_back("type");
        return differences;
    }
    const std::pair<const char *, const char *> common[] = {
        {"source", key::kSource}, {"actor", key::kActor}, {"options", key::kAdvanceOptions}};
    for (const auto &[field, attr] : common) {
        if (attrOf(stored, attr) != attrOf(wanted, attr))
            differences.push_back(field);
    }
    if (stored.isAutoMount() != wanted.isAutoMount())
        differences.push_back("auto_mount");
    std::vector<std::pair<const char *, const char *>> kind;
    if (wanted.getType() == MNT_TYPE_NFS)
        kind = {{"nfs_version", key::kVersion}, {"protocol", key::kProtocol}};
    if (wanted.getType() == MNT_TYPE_CIFS)
        kind = {{"account", key::kAccount}, {"charset", key::kCharset}};
    for (const auto &[field, attr] : kind) {
        if (attrOf(stored, attr) != attrOf(wanted, attr))
            differences.push_back(field);
    }
    // Without a declared password the record already carries the stored one, so there is nothing
    // to compare.
    if (wanted.getType() == MNT_TYPE_CIFS && declared.password) {
        // Compared deciphered: the same password enciphers anew each time.
        RecordPtr storedRecord = newRecordOf(MNT_TYPE_CIFS);
        // A stored password that cannot be deciphered makes init() fail and counts as different,
        // so the declared one replaces it.
        const bool same = storedRecord && storedRecord->init(&stored) == 0 &&
                          strcmp(static_cast<CIFSRecord &>(*storedRecord).getPlainPasswd(),
                                 static_cast<CIFSRecord &>(record).getPlainPasswd()) == 0;
        if (!same)
            differences.push_back("password");
    }
    return differences;
}

// The order of the tests sets the precedence. An entry with new options and mounted = false, whose
// stored mount is mounted, yields APPLY_CHANGE and not APPLY_UNMOUNT, since a change also settles
// whether the mount ends up mounted. When mounted is not declared and nothing differs, the present
// state is accepted whichever it is.
_apply_action_ actionOf(const Section *stored, bool storedMounted, const std::vector<std::string> &differences,
                        const DeclaredMount &declared)
{
    if (stored == nullptr)
        return APPLY_ADD;
    if (!differences.empty())
        return APPLY_CHANGE;
    if (declared.mounted && *declared.mounted && !storedMounted)
        return APPLY_MOUNT;
    if (declared.mounted && !*declared.mounted && storedMounted)
        return APPLY_UNMOUNT;
    return APPLY_UNCHANGED;
}

/* The new record's mount, as a dry run tells it. */
DryRunStep mountRunOf(Record &record)
{
    DryRunStep step;
    step.mountPoint = record.getMountPoint();
    zelkClearError();
    if (record.planMount(&step.plan) == 0)
        return step;
    // A mount that cannot be planned does not refuse the whole plan; it becomes a step that tells
    // its refusal. The error code is added apart only when the refusal's text does not already
    // contain it.
    step.kind = DryRunStep::STEP_REFUSAL;
    step.refusal = step.plan.refusal;
    const char *code = zelkErrName(zelkLastError());
    if (code != nullptr && step.refusal.find(code) == std::string::npos)
        step.error = code;
    return step;
}

// For APPLY_ADD and APPLY_CHANGE the planned record must already be in place; for the other
// actions that run something, stored must not be null.
void addRuns(PlannedStep &planned, const Section *stored, bool storedMounted)
{
    ApplyStep &step = planned.step;
    // An undeclared mounted counts as yes here, so a changed mount that was not mounted before is
    // mounted as well. Only an explicit mounted = false leaves it off.
    const bool mountAfter = planned.declared == nullptr || !planned.declared->mounted || *planned.declared->mounted;
    switch (step.action) {
    case APPLY_ADD:
        if (mountAfter)
            step.runs.push_back(mountRunOf(*planned.record));
        return;
    case APPLY_CHANGE:
        // The unmount is told from the stored section, with the options the mount has now, and the
        // mount below from the new record.
        if (storedMounted)
            step.runs.push_back(stored->umountStep());
        if (mountAfter)
            step.runs.push_back(mountRunOf(*planned.record));
        return;
    case APPLY_MOUNT:
        step.runs.push_back(stored->mountStep());
        return;
    case APPLY_UNMOUNT:
    case APPLY_FORGET:
        step.runs.push_back(stored->umountStep());
        return;
    case APPLY_UNCHANGED:
        return;
    }
}

/* The whole plan, or false after the first refusal. withRuns: the dry run's
 * program runs too (they open the folders, which carrying out does anew). */
bool planOf(const Conf &conf, const DeclaredState &state, bool prune, bool withRuns,
            std::vector<PlannedStep> *planned, ApplyRefusal *refusal)
{
    planned->clear();
    // The mount table, read once for the whole plan.
    std::vector<std::string> mountedDirs;
    zelkMountTableDirs(mountedDirs);
    std::sort(mountedDirs.begin(), mountedDirs.end());
    // Held back until the loop has ended: the forgets need the complete set of declared mount
    // points, yet they go into the plan ahead of these steps.
    std::vector<PlannedStep> declaredSteps;
    std::set<std::string> declaredPoints;
    for (size_t i = 0; i < state.size(); ++i) {
        const DeclaredMount &declared = state[i];
        EntryJudge judge(conf, i, declared, refusal);
        const Section *stored = nullptr;
        RecordPtr record = judge.record(&stored);
        if (!record)
            return false;
        const std::string mountPoint = record->getMountPoint();
        // Compares the record's form of the mount point, so two entries collide when their records
        // hold the same path, even if the declared texts differ.
        if (!declaredPoints.insert(mountPoint).second) {
            judge.refuse("mount_point", "another entry declares " + mountPoint + " already");
            return false;
        }
        PlannedStep step;
        step.declared = &declared;
        step.step.mountPoint = mountPoint;
        if (stored != nullptr)
            step.step.differences = differencesOf(*stored, *record, declared);
        // Taken from the mount table read above rather than from the section's stored status
        // alone, so the action is chosen by what is mounted at planning time.
        const bool storedMounted = stored != nullptr && zelkMountedNow(*stored, mountedDirs);
        step.step.action = actionOf(stored, storedMounted, step.step.differences, declared);
        // Only an add or a change brings new values to a folder, so only these two are checked
        // against it; the other actions work from the stored section.
        if ((step.step.action == APPLY_ADD || step.step.action == APPLY_CHANGE) &&
            !judge.inputTaken(*record, storedMounted))
            return false;
        // Must precede addRuns, which reads the record from the step. For the other actions the
        // record has served its purpose in the comparison and is dropped at the end of this round.
        if (step.step.action == APPLY_ADD || step.step.action == APPLY_CHANGE)
            step.record = std::move(record);
        if (withRuns)
            addRuns(step, stored, storedMounted);
        declaredSteps.push_back(std::move(step));
    }
    if (prune) {
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            const Section &section = **it;
            // A section without a mount point cannot be matched with an entry, so pruning leaves
            // it alone.
            if (section.getKey() == nullptr || declaredPoints.count(section.getKey()) != 0)
                continue;
            PlannedStep forget;
            forget.step.mountPoint = section.getKey();
            forget.step.action = APPLY_FORGET;
            if (withRuns)
                addRuns(forget, &section, /*storedMounted=*/false);   // a forget's run is the same either way
            planned->push_back(std::move(forget));
        }
    }
    for (PlannedStep &step : declaredSteps)
        planned->push_back(std::move(step));
    return true;
}

/* Stores a copy of the record's section in place of the one it replaces. */
typedef std::function<bool(const Record &record)> InPlaceStore;

/* Carries out the steps on one Conf, saving after each. */
class StepRunner {
public:
    StepRunner(Conf &conf, const char *file, InPlaceStore storeInPlace)
        : conf_(conf), file_(file), storeInPlace_(std::move(storeInPlace))
    {
    }

    /* false: a save failed, stop. */
    bool run(PlannedStep &planned, ApplyOutcome *outcome)
    {
        outcome->mountPoint = planned.step.mountPoint;
        outcome->action = planned.step.action;
        // The step counts as done unless failed() says otherwise. The return value answers another
        // question, whether the run may go on: a mount that fails in APPLY_ADD gives done = false
        // and returns true, so the later steps still run.
        outcome->done = true;
        switch (planned.step.action) {
        case APPLY_UNCHANGED:
            return true;
        case APPLY_ADD:
            return add(planned, outcome);
        case APPLY_CHANGE:
            return change(planned, outcome);
        case APPLY_MOUNT:
            return mountStored(planned.step.mountPoint, outcome);
        case APPLY_UNMOUNT:
            return keepUnmounted(planned.step.mountPoint, outcome);
        case APPLY_FORGET:
            return forget(planned.step.mountPoint, outcome);
        }
        return true;
    }

private:
    // Needs a declared entry, so a forget must not come here. An undeclared mounted is not
    // "unmounted" and yields false.
    static bool declaredUnmounted(const PlannedStep &planned)
    {
        return planned.declared->mounted && !*planned.declared->mounted;
    }

    static void failed(ApplyOutcome *outcome, const std::string &why)
    {
        outcome->done = false;
        outcome->why = why;
    }

    bool save() { return conf_.dumpToFile(file_) == 0; }

    bool add(PlannedStep &planned, ApplyOutcome *outcome)
    {
        Record &record = *planned.record;
        if (declaredUnmounted(planned))
            return storeUnmounted(record);
        std::string mountFailure;
        // The callback keeps the text of the mount's result, because addAndMount's own answer only
        // tells that the mount failed and not why.
        switch (conf_.addAndMount(&record, file_, [&mountFailure](int result) {
            if (result != 0)
                mountFailure = zelkMountResultText(result);
        })) {
        case ADD_MOUNTED:
            return true;
        case ADD_MOUNT_FAILED:
            failed(outcome, mountFailure);
            return true;
        default:
            failed(outcome, ruleLine("not saved"));
            return false;
        }
    }

    /* A new mount stored as configured and not mounted; nothing runs. */
    bool storeUnmounted(Record &record)
    {
        std::unique_ptr<Section> copy(new (std::nothrow) Section);
        if (!copy || copy->initSection(record.getSecName()) != 0 || record.getSection()->copyTo(*copy) != 0 ||
            copy->setStatus(MNT_STATUS_DISCONNECTED) != 0 || conf_.addSection(copy.get()) != 0)
            return false;
        // Once addSection has succeeded the section belongs to conf_; releasing any earlier would
        // leak it on a failure, and keeping it would destroy it twice.
        copy.release();
        if (save())
            return true;
        zelk::detail::ErrorStateKeeper keep;
        // Takes the section out again, so that conf_ does not go on holding a mount that the file
        // never received.
        conf_.rmSection(std::string(record.getSecName()));
        return false;
    }

    /* Unmount, replace in place, mount: each stage saved before the next runs,
     * so a stop between them leaves a file that says what is true. */
    bool change(PlannedStep &planned, ApplyOutcome *outcome)
    {
        const std::string &mountPoint = planned.step.mountPoint;
        const Section *stored = conf_.getSection(mountPoint);
        if (stored != nullptr && stored->isMounted()) {
            zelkClearError();
            // Unmounts but keeps the section configured. If that fails the change ends here with
            // the old values still stored, and saving them lets the following steps run.
            if (conf_.umountKeepOne(mountPoint.c_str()) != 0) {
                failed(outcome, "unmounting failed; the mount stays as it was: " + ruleLine("the unmount failed"));
                return save();
            }
        }
        Record &record = *planned.record;
        if (!storeInPlace_(record))
            return false;
        // Looked up anew because storing the record replaced the old section; the pointer stored
        // must not be used past that point.
        Section *replaced = conf_.getSection(mountPoint);
        if (replaced == nullptr)
            return false;
        // The failure status goes into the file before the mount is tried, so an interruption
        // during the attempt does not leave a mount recorded as mounted.
        replaced->setStatus(declaredUnmounted(planned) ? MNT_STATUS_DISCONNECTED : MNT_STATUS_FAIL);
        if (!save())
            return false;
        if (declaredUnmounted(planned))
            return true;
        FolderGuard::follow(record, conf_);
        const int mounted = record.doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false);
        if (mounted != 0)
            failed(outcome, zelkMountResultText(mounted));
        // Runs after a failed mount as well as after a good one, so the file gets the section as
        // doMount left it in the record.
        record.getSection()->copyTo(*replaced);
        return save();
    }

    bool mountStored(const std::string &mountPoint, ApplyOutcome *outcome)
    {
        Section *section = conf_.getSection(mountPoint);
        RecordPtr record(section != nullptr ? Conf::createRecord(section) : nullptr);
        zelkClearError();
        // Covers both a section that is gone since the plan was made and one that yields no usable
        // record. Nothing was changed, so the step fails without a save and the run goes on.
        if (!record || record->init(section) != 0) {
            failed(outcome, section != nullptr ? zelkNoRecordText(*section) : "it is no longer configured");
            return true;
        }
        FolderGuard::follow(*record, conf_);
        const int mounted = record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false);
        if (mounted != 0)
            failed(outcome, zelkMountResultText(mounted));
        record->getSection()->copyTo(*section);
        return save();
    }

    bool keepUnmounted(const std::string &mountPoint, ApplyOutcome *outcome)
    {
        zelkClearError();
        // A failed unmount is noted in the outcome, and the configuration is saved all the same;
        // only a failed save stops the run.
        if (conf_.umountKeepOne(mountPoint.c_str()) != 0)
            failed(outcome, ruleLine("the unmount failed"));
        return save();
    }

    bool forget(const std::string &mountPoint, ApplyOutcome *outcome)
    {
        zelkClearError();
        // Uses umountOne, where keepUnmounted uses umountKeepOne, because here the section is to
        // leave the configuration along with the mount.
        if (conf_.umountOne(mountPoint.c_str()) != 0)
            failed(outcome, "unmounting failed; it stays configured: " + ruleLine("the unmount failed"));
        return save();
    }

    Conf &conf_;
    const char *file_;
    InPlaceStore storeInPlace_;
};

} // namespace

const char *zelkApplyActionName(_apply_action_ action)
{
    switch (action) {
    case APPLY_UNCHANGED:
        return "unchanged";
    case APPLY_ADD:
        return "add";
    case APPLY_CHANGE:
        return "change";
    case APPLY_MOUNT:
        return "mount";
    case APPLY_UNMOUNT:
        return "unmount";
    case APPLY_FORGET:
        return "forget";
    }
    // Reached only by a value outside the enumeration. The names above double as verbs in
    // applyState's log line, as in "Fail to unmount /mnt/a: ...".
    return "";
}

int Conf::declaredState(_mount_type_ type, DeclaredState *out, std::vector<std::string> *skipped) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    out->clear();
    if (skipped != nullptr)
        skipped->clear();
    for (const Section *section : sections) {
        if (!section->isBelongType(type))
            continue;
        // Without a known type or a mount point no entry can be declared. Such a section is
        // reported by its mount point if it has one, otherwise by its section name.
        if (section->getType() == MNT_TYPE_UNKNOWN || section->getKey() == nullptr) {
            if (skipped != nullptr)
                skipped->push_back(section->getKey() != nullptr ? section->getKey() : section->getSecName());
            continue;
        }
        DeclaredMount mount;
        mount.type = section->getType();
        mount.mountPoint = section->getKey();
        mount.source = attrOf(*section, key::kSource);
        mount.actor = attrOf(*section, key::kActor);
        mount.options = attrOf(*section, key::kAdvanceOptions);
        mount.autoMount = section->isAutoMount();
        if (mount.type == MNT_TYPE_NFS) {
            mount.nfsVersion = attrOf(*section, key::kVersion);
            mount.protocol = attrOf(*section, key::kProtocol);
        }
        // The password is left out, and so is mounted for every kind. Applied back to the same
        // configuration, such an entry keeps the stored password and asks for no mounting or
        // unmounting; as a new CIFS mount elsewhere it would be refused until a password is added.
        if (mount.type == MNT_TYPE_CIFS) {
            mount.account = attrOf(*section, key::kAccount);
            mount.charset = attrOf(*section, key::kCharset);
        }
        out->push_back(std::move(mount));
    }
    return 0;
}

int Conf::planApply(const DeclaredState &state, bool prune, std::vector<ApplyStep> *plan,
                    ApplyRefusal *refusal) const
{
    if (plan == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::vector<PlannedStep> planned;
        // On a refusal *plan keeps its former content, since it is cleared only after planning has
        // succeeded; the reason is in *refusal if one was given.
        if (!planOf(*this, state, prune, /*withRuns=*/true, &planned, refusal))
            return -1;
        plan->clear();
        for (PlannedStep &step : planned)
            plan->push_back(std::move(step.step));
        return 0;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

_apply_result_ Conf::applyState(const DeclaredState &state, bool prune, const char *szFilename,
                                std::vector<ApplyOutcome> *outcomes, ApplyRefusal *refusal)
{
    if (outcomes != nullptr)
        outcomes->clear();
    if (szFilename == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return APPLY_NOT_SAVED;
    }
    try {
        std::vector<PlannedStep> planned;
        // The whole state is judged before the first step runs, so one refused entry leaves both
        // the mounts and the file as they were.
        if (!planOf(*this, state, prune, /*withRuns=*/false, &planned, refusal))
            return APPLY_REFUSED;
        // addSection(const Record *) moves the copy last; a declared change
        // keeps the mount's place in the file, as an edit does.
        auto storeInPlace = [this](const Record &record) {
            // The successor is noted before addSection destroys the old section. With sections A,
            // B, C and a change of B, addSection leaves A, C, B, and the splice moves the new B in
            // front of C again. If B was last, or was not found, the successor is the end and the
            // new section stays last.
            auto old = zelk::detail::findSection(*this, record.getSecName());
            auto after = old == sections.cend() ? old : std::next(old);
            if (addSection(&record) != 0)
                return false;
            if (after != sections.cend())
                sections.splice(after, sections, std::prev(sections.cend()));
            return true;
        };
        StepRunner runner(*this, szFilename, storeInPlace);
        bool allDone = true;
        for (PlannedStep &step : planned) {
            ApplyOutcome outcome;
            const bool saved = runner.run(step, &outcome);
            // One failed step turns the final answer into APPLY_FAILED but does not keep the later
            // steps from running.
            allDone = allDone && outcome.done;
            if (outcome.action != APPLY_UNCHANGED && !outcome.done)
                ZELK_LOG("Fail to %s %s: %s", zelkApplyActionName(outcome.action), outcome.mountPoint.c_str(),
                         outcome.why.c_str());
            // Comes after the log line, because the move empties outcome, and before the check of
            // saved, so that the step that stopped the run is reported too.
            if (outcomes != nullptr)
                outcomes->push_back(std::move(outcome));
            if (!saved)
                return APPLY_NOT_SAVED;
        }
        return allDone ? APPLY_DONE : APPLY_FAILED;
    } catch (const std::bad_alloc &) {
        // Memory may run out between two steps. Those already carried out are not undone, and the
        // outcomes gathered so far stay with the caller.
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return APPLY_NOT_SAVED;
    }
}
