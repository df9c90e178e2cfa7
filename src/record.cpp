// Record: the attributes every mount has, and the fixed mount and unmount
// sequences with their status bookkeeping. Where a mount may go is
// mount_point_rules.cpp.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "advance_options.h"
#include "folder_guard.h"
#include "limit_reservation.h"
#include "log.h"
#include "mount_folder.h"
#include "mount_health.h"
#include "mount_plan.h"
#include "mount_table.h"
#include "platform_records.h"
#include "section_keys.h"
#include "sys_path.h"
#include "type_selector.h"
#include "zelkcore.h"
#include "zelkfileop.h"
#include "zelkmount.h"
#include "zelkshare.h"
#include "zelksdk.h"

// Takes a mount through one fixed sequence and writes its outcome to the section that holds the
// mount's attributes. doMount runs the checks of RecordSteps, stops at the first that settles the
// outcome, mounts only if none did, and then writes the status; checkMount and checkInput run the
// same checks but neither mount nor write. The plan methods build the program runs of a mount or
// unmount, either to describe them or to carry them out. Checks and mount share one held folder,
// which is released before and after a sequence but not in between.
static constexpr const char kLogName[] = "record";

namespace {

namespace key = zelk::detail::key;

using zelk::detail::FolderGuard;
using zelk::detail::RecordFolder;


} // namespace

// ---- construction and attributes ----

Record::Record()
    : autoMnt(false), mntDate(0), mntType(MNT_TYPE_UNKNOWN), mntStatus(MNT_STATUS_FAIL)
{
}

Record::~Record() = default;

int Record::init()
{
    return section.initSection("");
}

// Takes over a copy of src. The four cached members are read from the copy only after both section
// calls succeed, so after a failure they still hold their earlier values while the section may
// have changed.
int Record::init(const Section *src)
{
    if (src == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // The held folder belongs to the mount point this record had until now; the new section may
    // name another.
    RecordFolder::release(*this);
    if (section.initSection(src->getSecName()) != 0)
        return -1;
    if (src->copyTo(section) != 0)
        return -1;
    autoMnt = section.isAutoMount();
    mntDate = section.getDate();
    mntType = section.getType();
    mntStatus = section.getStatus();
    return 0;
}

int Record::setSource(const char *source)
{
    return section.setAttr(key::kSource, source);
}

int Record::setActor(const char *user)
{
    return section.setAttr(key::kActor, user);
}

int Record::setAdvanceOpt(const char *options)
{
    // The options reach mount programs that run as root on the actor's behalf.
    if (options != nullptr) {
        // Text that is being set now is judged as NewText; what a section already holds is judged
        // as Stored when a remote mount's options are built. The secure rule applies unless the
        // system setting switches it off.
        std::string refused = zelk::detail::refusedAdvanceOption(
            options, zelk::detail::AdvanceOptionsOrigin::NewText, /*secureRule=*/!skipSecureMountOpts());
        if (!refused.empty()) {
            ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, zelk::detail::advanceOptionRefusal(refused));
            // A refusal returns before setAttr, so the options stored earlier stay in place.
            return -1;
        }
    }
    return section.setAttr(key::kAdvanceOptions, options);
}

int Record::setAutoMnt(BOOL on)
{
    int rc = section.setAttr(key::kAutoMount, on == 1 ? "yes" : "no");
    autoMnt = on != 0;
    return rc;
}

int Record::setUseDefPath(BOOL on)
{
    return section.setAttr(key::kUseDefaultPath, on == 1 ? "yes" : "no");
}

// An unrecognised type leaves mntType at MNT_TYPE_UNKNOWN, which isRecordReady then refuses, while
// the section keeps the type it had. A null type changes nothing.
int Record::setType(const char *type)
{
    if (type == nullptr)
        return -1;
    mntType = Section::type2mntType(type);
    if (mntType == MNT_TYPE_UNKNOWN)
        return -1;
    return section.setAttr(key::kType, type) < 0 ? -1 : 0;
}

const char *Record::getSecName() const
{
    return section.getSecName();
}

const Section *Record::getSection() const
{
    return &section;
}

_mount_type_ Record::getType() const
{
    return mntType;
}

bool Record::isType(_mount_type_ t) const
{
    return zelk::detail::belongsTo(mntType, t);
}

const char *Record::getSource() const
{
    return section.getAttr(key::kSource);
}

// The section's key is the mount point itself, so there is no separate attribute for it.
const char *Record::getMountPoint() const
{
    return section.getKey();
}

const char *Record::getActor() const
{
    return section.getAttr(key::kActor);
}

const char *Record::getShareACLSetting() const
{
    return section.getAttr(key::kShareAcl);
}

bool Record::isMounted()
{
    return section.isMounted();
}

int Record::checkMP()
{
    return 0;
}

int Record::checkSrc()
{
    return 0;
}

namespace {

// A value a record needs is not set: the refusal names it, and its setter.
int refuseMissing(const char *why)
{
    ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, why);
    return -1;
}

} // namespace

int Record::isRecordReady()
{
    if (*section.getSecName() == '\0')
        return refuseMissing("the mount point is not set (setMountPoint)");
    if (getSource() == nullptr)
        return refuseMissing("the source is not set (setSource)");
    if (getActor() == nullptr)
        return refuseMissing("the actor is not set (setActor)");
    if (section.getAttr(key::kAdvanceOptions) == nullptr)
        return refuseMissing("the options are not set (setAdvanceOpt; \"\" for none)");
    if (mntType == MNT_TYPE_UNKNOWN)
        return refuseMissing("the type is not set (setType)");
    return 0;
}

// Date and status come from the members that init filled. doMount writes both to the section only,
// so after a mount these lines can differ from what section.dump shows.
void Record::dump() const
{
    std::cerr << "dump record" << std::endl;
    std::cerr << "sec name:   " << section.getSecName() << std::endl;
    std::cerr << "mnt date:   " << mntDate << std::endl;
    std::cerr << "auto mnt:   " << (autoMnt ? "true" : "false") << std::endl;
    std::cerr << "mnt type:   " << static_cast<int>(mntType) << std::endl;
    std::cerr << "mnt status: " << static_cast<int>(mntStatus) << std::endl;
    section.dump();
}

// ---- the mount and unmount sequences ----

namespace zelk::detail {

// The steps of doMount, in their order; each true when it settled the outcome.
class RecordSteps {
public:
    // What a step of doMount settles: the result and the status to write.
    struct MountOutcome {
        int result;
        _mount_status_ status;
    };

    // Translates the error code left by isRecordReady into doMount's result: access denied gives
    // -3, not found gives -5, anything else -1. checkHomeFolder sets the first for a mount point
    // outside the actor's home and the second for a home that cannot be resolved.
    static bool refuseUnready(Record &record, MountOutcome &outcome)
    {
        // Only this record's readiness may explain a refusal, never a code left by an earlier one.
        ZELK_SET_ERR(ERR_NONE);
        if (record.isRecordReady() >= 0)
            return false;
        unsigned int code = MOXICErrGet();
        int result = code == ERR_ACCESS_DENIED ? -3 : code == ERR_NOT_FOUND ? -5 : -1;
        outcome = {result, MNT_STATUS_FAIL};
        return true;
    }

    // Something mounted on the mount point settles the outcome: a success only
    // when it is the record's own source. PASSED when nothing is mounted there.
    static _mount_check_ settleMounted(Record &record, MountOutcome &outcome)
    {
        if (!record.isMounted())
            return MOUNT_CHECK_PASSED;
        std::string other;
        int judged = otherSourceMountedOn(record.section, record.getType(), &other);
        if (judged == 0) {
            outcome = {0, MNT_STATUS_CONNECTED};
            return MOUNT_CHECK_MOUNTED;
        }
        // The log escapes every value it writes.
        if (judged > 0)
            ZELK_LOG("Fail to mount. Another source is mounted on %s: %s", record.getMountPoint(), other.c_str());
        outcome = {-1, MNT_STATUS_FAIL};
        return MOUNT_CHECK_OTHER_SOURCE;
    }

    // Has a status of its own besides the result -2. An unreadable mount table also ends here,
    // because isReachLimit answers true for it.
    static bool refuseOverLimit(Record &record, MountOutcome &outcome)
    {
        if (!record.isReachLimit())
            return false;
        outcome = {-2, MNT_STATUS_FAIL_REACH_LIMIT};
        return true;
    }

    // The error code chooses only the log line; result and status are the same for both reasons.
    static bool refuseNotEmpty(Record &record, MountOutcome &outcome)
    {
        // The code read below is the emptiness check's own.
        ZELK_SET_ERR(ERR_NONE);
        if (record.isMountPointEmpty())
            return false;
        // A path through a link is refused for the path, not for what lies behind it.
        if (MOXICErrGet() == ERR_BAD_MOUNT_PATH)
            ZELK_LOG("Fail to mount. The mount point %s is invalid path. (err=%d)", record.getMountPoint(), -1);
        else
            ZELK_LOG("Fail to mount. The mount point %s is not empty.", record.getMountPoint());
        outcome = {-1, MNT_STATUS_FAIL};
        return true;
    }

    static bool refuseInvalidPath(Record &record, bool blSkipShareCheck, MountOutcome &outcome)
    {
        ZELK_SET_ERR(ERR_NONE);
        int verdict = record.isMountPointValid(blSkipShareCheck);
        if (verdict >= 0)
            return false;
        ZELK_LOG("Fail to mount. The mount point %s is invalid path. (err=%d)", record.getMountPoint(), verdict);
        // The verdict is handed on unchanged, since zelkMountCheckText tells -6, -7 and -8 apart
        // by it.
        outcome = {verdict, MNT_STATUS_FAIL};
        return true;
    }

    // Whether runChecks asks the limit: a state of the system, which the checks
    // of a record's own input leave out.
    enum class Limit { Asked, LeftOut };

    // The checks of doMount, in their order: the one that settled the outcome.
    static _mount_check_ runChecks(Record &record, bool blSkipShareCheck, MountOutcome &outcome,
                                   Limit limit = Limit::Asked)
    {
        if (refuseUnready(record, outcome))
            return MOUNT_CHECK_NOT_READY;
        if (_mount_check_ mounted = settleMounted(record, outcome); mounted != MOUNT_CHECK_PASSED)
            return mounted;
        if (limit == Limit::Asked && refuseOverLimit(record, outcome))
            return MOUNT_CHECK_OVER_LIMIT;
        if (refuseNotEmpty(record, outcome))
            return MOUNT_CHECK_NOT_EMPTY;
        if (refuseInvalidPath(record, blSkipShareCheck, outcome))
            return MOUNT_CHECK_INVALID_PATH;
        return MOUNT_CHECK_PASSED;
    }

    static bool refuseFailedMount(Record &record, MountOutcome &outcome)
    {
        int result = record.mount();
        // Any value but 0 is a failure, positive ones included: remoteMountResult returns 1 for
        // one kind of failed run.
        if (result == 0)
            return false;
        outcome = {result, MNT_STATUS_FAIL};
        return true;
    }

    static void stampMountTime(Record &record, bool blSetTimeStamp)
    {
        // A mount that is made stays a success even when its time cannot be written.
        if (blSetTimeStamp && record.section.setTimeStamp() != 0)
            ZELK_LOG("Fail to setTimeStamp()" ZELK_ERR_FMT, ZELK_ERR_ARGS);
    }

    // A status that cannot be written is only logged. The caller still gets the result of the
    // mount, so a mount that was made is not reported as failed.
    static int writeMountStatus(Record &record, const MountOutcome &outcome)
    {
        if (record.section.setStatus(outcome.status) != 0)
            ZELK_LOG("Fail to setStatus(%d)" ZELK_ERR_FMT, static_cast<int>(outcome.status), ZELK_ERR_ARGS);
        return outcome.result;
    }
};

} // namespace zelk::detail

using zelk::detail::RecordSteps;

int Record::doMount(bool blSetTimeStamp, bool blSkipShareCheck)
{
    zelk::detail::LogMountScope mountInHand(getMountPoint());
    // The order is part of the contract: a mounted record is connected whatever
    // the limit or its folder, and the limit is tested before the folder.
    // The checks and the mount share one held folder, opened afresh for each sequence.
    RecordFolder::release(*this);
    // A limit test that passes holds its room until this mount is made or has failed.
    zelk::detail::LimitReservationScope reservation;
    RecordSteps::MountOutcome outcome = {0, MNT_STATUS_CONNECTED};
    bool settled = RecordSteps::runChecks(*this, blSkipShareCheck, outcome) != MOUNT_CHECK_PASSED;
    if (!settled) {
        FolderGuard::lift(*this);
        settled = RecordSteps::refuseFailedMount(*this, outcome);
    }
    // Any result but 0 leaves the mount away: its bare folder takes no writes meanwhile.
    if (outcome.result != 0)
        FolderGuard::raise(*this);
    RecordFolder::release(*this);
    if (!settled)
        RecordSteps::stampMountTime(*this, blSetTimeStamp);
    return RecordSteps::writeMountStatus(*this, outcome);
}

namespace {

// Answers what doMount's checks would say, without mounting or writing a status. The result is 0
// both when all checks passed and when something is mounted already; settledBy tells the two
// apart.
int runChecksAlone(Record &record, bool blSkipShareCheck, _mount_check_ *settledBy, RecordSteps::Limit limit)
{
    // As doMount: a held folder of an earlier call is not the one judged now.
    RecordFolder::release(record);
    RecordSteps::MountOutcome outcome = {0, MNT_STATUS_CONNECTED};
    _mount_check_ check = RecordSteps::runChecks(record, blSkipShareCheck, outcome, limit);
    RecordFolder::release(record);
    if (settledBy != nullptr)
        *settledBy = check;
    return outcome.result;
}

} // namespace

std::string zelkMountCheckText(_mount_check_ check, int verdict, const char *mountPoint)
{
    const std::string where = mountPoint != nullptr ? mountPoint : "";
    switch (check) {
    case MOUNT_CHECK_PASSED:
        return "";
    case MOUNT_CHECK_MOUNTED:
        return "something is mounted on " + where + " already";
    case MOUNT_CHECK_OTHER_SOURCE:
        return "another source is mounted on " + where;
    case MOUNT_CHECK_NOT_READY:
        return "a needed value is missing";
    case MOUNT_CHECK_OVER_LIMIT:
        return "the limit on simultaneous mounts is reached";
    case MOUNT_CHECK_NOT_EMPTY:
        return "the mount point " + where + " is not an empty folder, or does not exist";
    case MOUNT_CHECK_INVALID_PATH:
        switch (verdict) {
        case -6:
            return "the mount point is a home folder itself or lies above home folders";
        case -7:
            return "the mount point is a \"Quillharbour\" folder or lies inside one";
        case -8:
            return "the mount point is a shared folder itself";
        default:
            return "its shared folder cannot be found";
        }
    }
    return "";
}

// Adds the last error to a reason chosen by the mount's type. It reads the current error state, so
// it has to be called before another call replaces that state.
std::string zelkNoRecordText(const Section &section)
{
    const std::string why =
        section.getType() == MNT_TYPE_CIFS ? "its stored password cannot be deciphered" : "it cannot be read";
    const std::string state = zelkLastErrorLine();
    return state.empty() ? why : why + ": " + state;
}

std::string zelkMountResultText(int result)
{
    std::string why;
    switch (result) {
    case -2:
        return zelkMountCheckText(MOUNT_CHECK_OVER_LIMIT, result, nullptr);
    case -3:
        why = "the actor may not mount there, or the server denied access";
        break;
    case -4:
        why = "the server or share cannot be reached";
        break;
    case -5:
        why = "a folder the mount needs cannot be resolved";
        break;
    case -6:
    case -7:
    case -8:
        return zelkMountCheckText(MOUNT_CHECK_INVALID_PATH, result, nullptr);
    case 1:
        why = "the mount program refused its arguments";
        break;
    default:
        why = "the mount failed";
        break;
    }
    const std::string state = zelkLastErrorLine();
    return state.empty() ? why : why + ": " + state;
}

// subject is a mount point in every case but REFUSAL_KIND_CLOSED, where it is the user who was
// refused. type is read only in that case, to name the kind of mount.
std::string zelkRefusalText(_caller_refusal_ refusal, const char *subject, _mount_type_ type)
{
    const std::string what = subject != nullptr ? subject : "";
    switch (refusal) {
    case REFUSAL_NO_SUCH_MOUNT:
        return "no mount is configured on " + what;
    case REFUSAL_CONFIGURED_ALREADY:
        return "a mount on " + what + " is configured already; umount or forget it first";
    case REFUSAL_MOUNTED:
        return what + " is mounted; umount unmounts and forgets it";
    case REFUSAL_KIND_CLOSED:
        return "only administrators may mount " + std::string(type == MNT_TYPE_ISO ? "disk images" : "remote folders") +
               ", and \"" + what + "\" is not one";
    case REFUSAL_UNRECOGNISED_TYPE:
        return "the mount on " + what +
               " cannot be handled: its type is not recognised; forgetting it removes it when it is not mounted";
    }
    return "";
}

// Fixed words for the refusals. They do not always follow the enumerators: REFUSAL_KIND_CLOSED is
// "FORBIDDEN" and REFUSAL_CONFIGURED_ALREADY is "ALREADY_CONFIGURED". A value outside the
// enumeration gives "REFUSED".
const char *zelkRefusalName(_caller_refusal_ refusal)
{
    switch (refusal) {
    case REFUSAL_NO_SUCH_MOUNT:
        return "NO_SUCH_MOUNT";
    case REFUSAL_CONFIGURED_ALREADY:
        return "ALREADY_CONFIGURED";
    case REFUSAL_MOUNTED:
        return "MOUNTED";
    case REFUSAL_KIND_CLOSED:
        return "FORBIDDEN";
    case REFUSAL_UNRECOGNISED_TYPE:
        return "UNRECOGNISED_TYPE";
    }
    return "REFUSED";
}

int Record::checkMount(bool blSkipShareCheck, _mount_check_ *settledBy)
{
    return runChecksAlone(*this, blSkipShareCheck, settledBy, RecordSteps::Limit::Asked);
}

// Differs from checkMount in leaving out the limit, so the answer does not depend on how many
// remote mounts exist at the moment.
int Record::checkInput(bool blSkipShareCheck, _mount_check_ *settledBy)
{
    return runChecksAlone(*this, blSkipShareCheck, settledBy, RecordSteps::Limit::LeftOut);
}

int Record::doUmount()
{
    zelk::detail::LogMountScope mountInHand(getMountPoint());
    if (!isMounted())
        return 0;
    if (umount() != 0)
        return -1;
    FolderGuard::raise(*this);
    return section.setStatus(MNT_STATUS_DISCONNECTED) != 0 ? -1 : 0;
}

// ---- the plans ----

int Record::buildMountPlan(zelk::detail::RunPlan &plan)
{
    ZELK_SET_ERR(ERR_BAD_PARAMETER);
    return plan.refuse("a record of this type runs no mount program");
}

int Record::buildUmountPlan(zelk::detail::RunPlan &plan)
{
    ZELK_SET_ERR(ERR_BAD_PARAMETER);
    return plan.refuse("a record of this type runs no unmount program");
}

int Record::planMount(MountPlan *out)
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    zelk::detail::RunPlan plan;
    int built = buildMountPlan(plan);
    // The plan is described even when building it failed, so the caller can learn why it was
    // refused. Nothing is run here.
    zelk::detail::describePlan(plan, out);
    return built == 0 ? 0 : -1;
}

int Record::planUmount(MountPlan *out)
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // As doUmount: nothing runs for a mount point that is not mounted.
    zelk::detail::RunPlan plan;
    // Without a mount the plan stays empty and the call succeeds.
    int built = isMounted() ? buildUmountPlan(plan) : 0;
    zelk::detail::describePlan(plan, out);
    return built == 0 ? 0 : -1;
}

int Record::runMountPlan()
{
    zelk::detail::RunPlan plan;
    // A plan that cannot be built gives -1 and runs no step; otherwise the result is the one
    // runPlan reports.
    if (buildMountPlan(plan) != 0)
        return -1;
    return zelk::detail::runPlan(plan);
}

int Record::runUmountPlan()
{
    zelk::detail::RunPlan plan;
    if (buildUmountPlan(plan) != 0)
        return -1;
    return zelk::detail::runPlan(plan);
}

namespace {

size_t remoteMountLimit()
{
    int limit = MOXICMaxConnectionGet();
    return limit > 0 ? static_cast<size_t>(limit) : 256;
}

// The remote mounts of the table but those on the folders notCounted; nullopt when it cannot be read.
std::optional<size_t> countRemoteMounts(const zelk::detail::ReservedFolders &notCounted)
{
    zelk::detail::MountTable table = zelk::detail::openMountTable();
    if (!table)
        return std::nullopt;
    size_t remoteMounts = 0;
    zelk::detail::forEachMount(table.get(), [&remoteMounts, &notCounted](const struct mntent &entry) {
        std::string_view type(entry.mnt_type);
        if ((type == "cifs" || type == "nfs" || type == "nfs4") && notCounted.count(entry.mnt_dir) == 0)
            ++remoteMounts;
        return true;
    });
    return remoteMounts;
}

} // namespace

bool Record::isReachLimit()
{
    const size_t limit = remoteMountLimit();
    // Remote mounts made side by side count once each, landed or not.
    return zelk::detail::reachesLimit(
        zelk::detail::LimitKind::Remote, getMountPoint(), [limit](const zelk::detail::ReservedFolders &underWay) {
            std::optional<size_t> mounted = countRemoteMounts(underWay);
            return !mounted || *mounted + underWay.size() >= limit;
        });
}

bool zelk::detail::remoteLimitMayBeMet(size_t more)
{
    ErrorStateKeeper keep;   // asked to plan a pass, not part of any mount
    std::optional<size_t> mounted = countRemoteMounts({});
    // Refused at the limit: the last of `more` sees mounted + more - 1.
    return !mounted || *mounted + more > remoteMountLimit();
}

// True only for the exact value "yes". A setting that cannot be read gives false, which keeps the
// secure rule in force in setAdvanceOpt.
bool Record::skipSecureMountOpts()
{
    static constexpr const char kKey[] = "skip_mount_secure_option";
    std::string file = zelk::sysPath("/etc/zelkinfo.conf");
    char value[64] = {};
    if (MOXICFileGetKeyValue(file.c_str(), kKey, value, sizeof(value), 0) < 0) {
        ZELK_LOG("MOXICFileGetKeyValue %s form %s failed", kKey, file.c_str());
        return false;
    }
    return strcmp(value, "yes") == 0;
}
