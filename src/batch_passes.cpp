// The batch passes over the configuration (mount all, unmount all, one mount,
// one volume, one actor, a privilege change) and the rules that decide which
// sections each pass takes. Every pass asks the same named rule that a caller
// asks beforehand, so a dry run lists what the pass then does.
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "administrators.h"
#include "conf_file.h"
#include "folder_guard.h"
#include "image_count.h"
#include "limit_reservation.h"
#include "log.h"
#include "monotonic_time.h"
#include "mount_parallelism.h"
#include "notify.h"
#include "pass_order.h"
#include "section_runner.h"
#include "section_keys.h"
#include "unmount_record.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelksdk.h"
#include "zelkshare.h"

static constexpr const char kLogName[] = "mount_conf";

using zelk::detail::monotonicSeconds;
using zelk::detail::pauseFor;

namespace {

namespace key = zelk::detail::key;

constexpr const char kEveryone[] = "everyone";

struct RecordDelete {
    void operator()(Record *record) const { delete record; }
};
using RecordPtr = std::unique_ptr<Record, RecordDelete>;

using zelk::detail::createUnmountRecord;
using zelk::detail::FolderGuard;

// The status a batch pass keeps in the configuration after a record's run.
void copyStatus(Section &section, const Record &record)
{
    section.setStatus(record.getSection()->getStatus());
}

enum class VolumeMatch { Unknown, Other, Same };

// Which volume the mount point lies on, compared with szVolume; the volume's
// path is read no further than its area.
VolumeMatch matchVolume(const char *mountPoint, const char *szVolume)
{
    if (mountPoint == nullptr || szVolume == nullptr)
        return VolumeMatch::Unknown;
    ZELK_VOLUME_EX area;
    memset(&area, 0, sizeof(area));
    if (VolumePathParseEx(mountPoint, &area) < 0)
        return VolumeMatch::Unknown;
    std::string_view volumePath(area.szVolumePath, strnlen(area.szVolumePath, sizeof(area.szVolumePath)));
    return volumePath == szVolume ? VolumeMatch::Same : VolumeMatch::Other;
}

// What a section's job left, read back in file order by the caller's thread.
struct SectionRun {
    _pass_outcome_ outcome = PASS_FAILED;
    bool statusToCopy = false;   /* the record ran its step: its status goes back */
    _mount_status_ status = MNT_STATUS_FAIL;
    VolumeMatch match = VolumeMatch::Unknown;
    zelk::detail::ErrorStateCopy error;   /* as the job left it, for the hook */

    void keepStatus(_mount_status_ kept)
    {
        status = kept;
        statusToCopy = true;
    }
    void keepStatusOf(const Record &record) { keepStatus(record.getSection()->getStatus()); }
    // The caller's thread takes up the section where its job left it.
    void settleInto(Section &section) const
    {
        error.restore();
        if (statusToCopy)
            section.setStatus(status);
    }
};

typedef std::function<void(Section &section, SectionRun &run)> SectionJob;

using zelk::detail::PassDirection;

// Where a pass's mounts of one kind could meet that kind's limit, they go one
// after the other in file order, so that the same ones are refused as in a
// pass one at a time; elsewhere none can be refused and they go side by side.
void chainWhereALimitMayBeMet(const std::vector<Section *> &sections, zelk::detail::JobWaits &waits)
{
    std::vector<size_t> images, remotes;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (sections[i]->isBelongType(MNT_TYPE_ISO))
            images.push_back(i);
        else if (sections[i]->isBelongType(MNT_TYPE_REMOTE))
            remotes.push_back(i);
    }
    auto chain = [&waits](const std::vector<size_t> &kind) {
        for (size_t k = 1; k < kind.size(); ++k)
            waits[kind[k]].push_back(kind[k - 1]);
    };
    if (images.size() > 1 && zelk::detail::imageLimitMayBeMet(images.size()))
        chain(images);
    if (remotes.size() > 1 && zelk::detail::remoteLimitMayBeMet(remotes.size()))
        chain(remotes);
}

// Runs job for each of sections, at most "mount_parallelism" at once, a
// section after those it waits for; the runs come back in the sections' order.
std::vector<SectionRun> runSections(const Conf &conf, const std::vector<Section *> &sections, PassDirection direction,
                                    const SectionJob &job)
{
    zelk::detail::JobWaits waits =
        zelk::detail::sourceWaits(std::vector<const Section *>(sections.begin(), sections.end()), direction);
    if (direction == PassDirection::Mounting)
        chainWhereALimitMayBeMet(sections, waits);
    // The pass's image mounts each count the mounted images: one reading of the stored file serves them all.
    zelk::detail::ImageCountPass counts;
    return zelk::detail::runJobsInSlots<SectionRun>(
        sections.size(), zelk::detail::mountParallelism(conf), waits, [&sections, &job, &counts](size_t i) {
            SectionRun run;
            try {
                zelk::detail::ImageCountPass::Joined joined(counts);
                zelk::detail::LogMountScope mountInHand(sections[i]->getKey());
                ZELK_SET_ERR(ERR_NONE);
                job(*sections[i], run);
                run.error = zelk::detail::ErrorStateCopy::take();
            } catch (const std::bad_alloc &) {
                // A section that could not be handled failed.
                run.outcome = PASS_FAILED;
                ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
            }
            return run;
        });
}

// A mount pass's job: the record made, initialised and mounted.
void mountJob(const Conf &conf, Section &section, SectionRun &run, bool blSetTimeStamp, bool blSkipShareCheck)
{
    RecordPtr record(Conf::createRecord(&section));
    if (!record) {
        run.outcome = PASS_UNRECOGNISED;
        return;
    }
    FolderGuard::follow(*record, conf);
    if (record->init(&section) < 0) {
        run.outcome = PASS_UNREADABLE;
        return;
    }
    // Only 0 is a mount: the remote back-ends answer a positive 1 for a mount
    // program that refused the options, and write "fail".
    int mounted = record->doMount(blSetTimeStamp, blSkipShareCheck);
    run.keepStatusOf(*record);
    run.outcome = mounted == 0 ? PASS_MOUNTED : PASS_FAILED;
}

// An unmount pass's job; an unmount needs no password. At shutdown what the
// unmount program cannot take away is detached (the job owns its section).
void umountJob(const Conf &conf, Section &section, SectionRun &run, bool atShutdown)
{
    RecordPtr record(createUnmountRecord(&section));
    if (!record) {
        run.outcome = PASS_UNRECOGNISED;
        return;
    }
    FolderGuard::follow(*record, conf);
    if (record->init(&section) < 0) {
        run.outcome = PASS_UNREADABLE;
        return;
    }
    if (atShutdown) {
        run.outcome = zelk::detail::umountOrDetach(*record, section) == 0 ? PASS_UNMOUNTED : PASS_FAILED;
        run.keepStatus(section.getStatus());
        return;
    }
    run.outcome = record->doUmount() == 0 ? PASS_UNMOUNTED : PASS_FAILED;
    run.keepStatusOf(*record);
}

bool saysYes(const char *value)
{
    return value != nullptr && strcasecmp(value, "yes") == 0;
}

// Whether the privilege keeps the kind of the section for administrators.
bool kindIsRestricted(const Section &section, const _TAG_ZELKMNT_PRIVILEGE &priv)
{
    return (!priv.blIsoMount && section.isBelongType(MNT_TYPE_ISO)) ||
           (!priv.blRemoteMount && section.isBelongType(MNT_TYPE_REMOTE));
}

} // namespace

// ---- which sections a pass takes ----

bool Conf::isForgottenByAutoPass(const Section &section)
{
    return !section.isAutoMount() && !section.isMounted();
}

bool Conf::isInMountPass(const Section &section, bool blAutoOnly, _mount_type_ type)
{
    // The automatic rule comes first: it reads the mount table only for sections
    // not marked automatic.
    if (blAutoOnly && isForgottenByAutoPass(section))
        return false;
    return section.isBelongType(type);
}

bool Conf::isInUmountPass(const Section &section, _mount_type_ type)
{
    return section.isBelongType(type);
}

bool Conf::isOnVolume(const Section &section, const char *szVolume)
{
    return matchVolume(section.getKey(), szVolume) == VolumeMatch::Same;
}

int zelkCheckVolume(const char *volume)
{
    if (volume == nullptr || volume[0] != '/') {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, "a volume is an absolute path, for example /vol1");
        return -1;
    }
    ZELK_SET_ERR(ERR_NONE);
    // The registry's volume that holds the path is the path itself, or it is no volume.
    VolumeMatch match = matchVolume(volume, volume);
    if (match == VolumeMatch::Same)
        return 0;
    if (match == VolumeMatch::Unknown && MOXICErrGet() != MOXI_ERR_NOT_FOUND && MOXICErrGet() != ERR_NONE)
        return -1;   // the registry cannot be read: the platform's code stands
    ZELK_SET_ERR_WHY(ERR_NOT_FOUND, "no such volume");
    return -1;
}

zelk::detail::AdministratorAnswer zelk::detail::askAdministrator(const char *user)
{
    if (user == nullptr)
        return AdministratorAnswer::NotMember;
    int answer = MOXIGroupIsAdminGroupMem(user, 0);
    if (answer < 0)
        return AdministratorAnswer::QueryFailed;
    return answer == 1 ? AdministratorAnswer::Member : AdministratorAnswer::NotMember;
}

bool Conf::isAdministrator(const char *user)
{
    using zelk::detail::AdministratorAnswer;
    // A failed check is not an administrator.
    AdministratorAnswer answer = zelk::detail::askAdministrator(user);
    if (answer == AdministratorAnswer::QueryFailed)
        ZELK_LOG("Fail to check MOXIGroupIsAdminGroupMem(%s)" ZELK_ERR_FMT, user, ZELK_ERR_ARGS);
    return answer == AdministratorAnswer::Member;
}

bool Conf::isUnmountedByActor(const Section &section, _mount_type_ type)
{
    return section.isBelongType(type) && !isAdministrator(section.getAttr(key::kActor));
}

int Conf::mountsUnmountedBy(const char *who, _TAG_ZELKMNT_PRIVILEGE priv,
                            std::vector<std::string> *mountPoints) const
{
    if (who == nullptr || strcmp(who, kEveryone) != 0 || mountPoints == nullptr)
        return -1;
    mountPoints->clear();
    try {
        for (const Section *section : sections) {
            // One rule for both kinds: the kind restricted, the actor no administrator.
            if (kindIsRestricted(*section, priv) && isUnmountedByActor(*section, section->getType()) &&
                section->getKey() != nullptr)
                mountPoints->emplace_back(section->getKey());
        }
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

// ---- records ----

Record *Conf::createRecord(const Section *section)
{
    if (section == nullptr)
        return nullptr;
    switch (section->getType()) {
    case MNT_TYPE_ISO:
        return new (std::nothrow) ISORecord;
    case MNT_TYPE_NFS:
        return new (std::nothrow) NFSRecord;
    case MNT_TYPE_CIFS:
        return new (std::nothrow) CIFSRecord;
    default:
        return nullptr;
    }
}

// ---- the mount pass, in rounds ----

MountPass::MountPass(bool blAutoOnly, _mount_type_ type, SectionHook hook)
    : autoOnly(blAutoOnly), selector(type), onSection(std::move(hook)), started(false), finished(false),
      failedForGood(false)
{
}

MountPass::~MountPass() = default;

const std::vector<std::string> &MountPass::retryList() const
{
    return retry;
}

const std::vector<PassOutcome> &MountPass::outcomes() const
{
    return seen;
}

namespace zelk::detail {

// The rounds of a MountPass: the first walks the configuration, each later
// one tries the retry list again.
class MountPassRounds {
public:
    // The hook sees the outcome, and the pass keeps it with why, while the error
    // state is still the one the section's mount or record left.
    static void tell(MountPass &pass, const Section &section, _pass_outcome_ outcome)
    {
        if (pass.onSection)
            pass.onSection(section, outcome);
        PassOutcome kept;
        kept.mountPoint = section.getKey() != nullptr ? section.getKey() : "";
        kept.outcome = outcome;
        kept.status = section.getStatus();
        if (outcome == PASS_FAILED)
            kept.why = zelkLastErrorDetail();
        else if (outcome == PASS_UNREADABLE)
            kept.why = zelkNoRecordText(section);
        pass.seen.push_back(std::move(kept));
    }

    // Takes up a section where its mount left it: its status copied back and
    // the outcome told; a section of unrecognised type goes once the hook saw it.
    static _pass_outcome_ settle(MountPass &pass, Conf &conf, Section &section, const SectionRun &run)
    {
        run.settleInto(section);
        tell(pass, section, run.outcome);
        if (run.outcome == PASS_UNRECOGNISED || run.outcome == PASS_UNREADABLE)
            pass.failedForGood = true;
        if (run.outcome == PASS_UNRECOGNISED) {
            // The mount point of a section of unrecognised type may be absent: remove it by place.
            for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
                if (*it == &section) {
                    conf.rmSection(it);
                    break;
                }
        }
        return run.outcome;
    }

    // The mounts of a round, side by side.
    static std::vector<SectionRun> mountSections(const MountPass &pass, const Conf &conf,
                                                 const std::vector<Section *> &sections)
    {
        const bool skipShareCheck = pass.autoOnly;
        return runSections(conf, sections, PassDirection::Mounting, [&conf, skipShareCheck](Section &section, SectionRun &run) {
            mountJob(conf, section, run, /*blSetTimeStamp=*/false, skipShareCheck);
        });
    }

    static void firstRound(MountPass &pass, Conf &conf)
    {
        // What the walk does with each section, decided in file order before anything mounts.
        struct Step {
            Conf::SectionList::const_iterator at;
            bool forget;
            size_t mount;   /* its place among the mounts */
        };
        std::vector<Step> steps;
        std::vector<Section *> mounts;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it) {
            Section &section = **it;
            // Sections neither marked for the automatic pass nor mounted leave the
            // configuration, whatever their type.
            if (pass.autoOnly && Conf::isForgottenByAutoPass(section)) {
                steps.push_back({it, true, 0});
            } else if (Conf::isInMountPass(section, pass.autoOnly, pass.selector)) {
                steps.push_back({it, false, mounts.size()});
                mounts.push_back(&section);
            }
        }
        const std::vector<SectionRun> runs = mountSections(pass, conf, mounts);
        for (const Step &step : steps) {
            Section &section = **step.at;
            if (step.forget) {
                tell(pass, section, PASS_FORGOTTEN);
                conf.rmSection(step.at);
            } else if (settle(pass, conf, section, runs[step.mount]) == PASS_FAILED) {
                // A section without mount point cannot be found again: it stays failed.
                if (section.getKey() != nullptr)
                    pass.retry.emplace_back(section.getKey());
                else
                    pass.failedForGood = true;
            }
        }
    }

    static void retryRound(MountPass &pass, Conf &conf)
    {
        std::vector<std::string> tried;
        std::vector<Section *> mounts;
        for (const std::string &mountPoint : pass.retry) {
            Section *section = conf.getSection(mountPoint);
            // Another caller forgot, mounted or changed it meanwhile: not this pass's to try.
            if (section == nullptr || section->getStatus() == MNT_STATUS_CONNECTED ||
                !section->isBelongType(pass.selector))
                continue;
            tried.push_back(mountPoint);
            mounts.push_back(section);
        }
        const std::vector<SectionRun> runs = mountSections(pass, conf, mounts);
        std::vector<std::string> failing;
        for (size_t i = 0; i < mounts.size(); ++i)
            if (settle(pass, conf, *mounts[i], runs[i]) == PASS_FAILED)
                failing.push_back(tried[i]);
        pass.retry.swap(failing);
    }
};

} // namespace zelk::detail

int MountPass::round(Conf &conf)
{
    if (finished)
        return -1;
    try {
        if (!started)
            zelk::detail::MountPassRounds::firstRound(*this, conf);
        else
            zelk::detail::MountPassRounds::retryRound(*this, conf);
    } catch (const std::bad_alloc &) {
        // A mount point that could not be kept for a retry still failed.
        failedForGood = true;
    }
    started = true;
    return 0;
}

bool MountPass::finish()
{
    bool allMounted = retry.empty() && !failedForGood;
    if (!finished && !allMounted)
        zelk::detail::notifyAutoMountFailed();
    finished = true;
    return allMounted;
}

// ---- the mount pass that outlasts a slow network ----

namespace {

constexpr double kFirstPauseSeconds = 1;
constexpr double kLongestPauseSeconds = 30;

// One round from lock to save; the caller's gate, when it has one, around it.
MountPass::RunResult lockedRound(MountPass &pass, const MountPass::Schedule &schedule, double lockWait,
                                 std::string *why)
{
    struct Gate {
        const MountPass::Schedule &schedule;
        bool entered = false;
        ~Gate()
        {
            if (entered && schedule.leaveRound)
                schedule.leaveRound();
        }
    } gate{schedule};
    if (schedule.enterRound) {
        if (!schedule.enterRound(lockWait)) {
            *why = "another change holds it";
            return MountPass::RUN_BUSY;
        }
        gate.entered = true;
    }
    ConfLock lock;
    switch (lock.acquire(lockWait, why)) {
    case ConfLock::LOCK_HELD:
        break;
    case ConfLock::LOCK_BUSY:
        return MountPass::RUN_BUSY;
    case ConfLock::LOCK_FAILED:
        ZELK_SET_ERR(ERR_NONE);   // the reason is all in why
        return MountPass::RUN_FAILED;
    }
    const std::string file = schedule.confPath.empty() ? Conf::defaultPath() : schedule.confPath;
    Conf conf;
    ZELK_SET_ERR(ERR_NONE);
    if (conf.init(file.c_str()) != 0) {
        *why = "cannot read " + file;
        return MountPass::RUN_FAILED;
    }
    pass.round(conf);
    ZELK_SET_ERR(ERR_NONE);
    if (conf.dumpToFile(file.c_str()) != 0) {
        *why = "cannot save " + file + "; it is left as it was";
        return MountPass::RUN_FAILED;
    }
    return MountPass::RUN_ENDED;
}

// The outcomes a saved round added, for the caller that hears each round.
void tellSavedRound(const MountPass &pass, const MountPass::Schedule &schedule, size_t firstOfRound)
{
    if (!schedule.onRoundSaved)
        return;
    const std::vector<PassOutcome> &all = pass.outcomes();
    std::vector<PassOutcome> round(all.begin() + static_cast<std::ptrdiff_t>(std::min(firstOfRound, all.size())),
                                   all.end());
    schedule.onRoundSaved(round);
}

} // namespace

MountPass::RunResult MountPass::runUntil(const Schedule &schedule, std::string *why)
{
    std::string reason;
    std::string &said = why != nullptr ? *why : reason;
    const double deadline = monotonicSeconds() + std::max(0.0, schedule.retrySeconds);
    size_t firstOfRound = seen.size();
    if (RunResult first = lockedRound(*this, schedule, schedule.lockWaitSeconds, &said); first != RUN_ENDED)
        return first;
    tellSavedRound(*this, schedule, firstOfRound);
    double nextPause = kFirstPauseSeconds;
    while (!retry.empty() && !finished) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0)
            break;
        pauseFor(std::min(nextPause, left));
        nextPause = std::min(nextPause * 2, kLongestPauseSeconds);
        const double lockWait = std::max(0.0, std::min(schedule.lockWaitSeconds, deadline - monotonicSeconds()));
        said.clear();
        firstOfRound = seen.size();
        RunResult round = lockedRound(*this, schedule, lockWait, &said);
        if (round == RUN_BUSY) {
            // Another caller has the configuration; the next round may get it.
            if (schedule.onBusyRound)
                schedule.onBusyRound(said);
            continue;
        }
        if (round != RUN_ENDED)
            return round;
        tellSavedRound(*this, schedule, firstOfRound);
    }
    said.clear();
    return RUN_ENDED;
}

// ---- the passes ----

int Conf::mountAll(bool blAutoOnly, _mount_type_ type)
{
    MountPass pass(blAutoOnly, type);
    pass.round(*this);
    pass.finish();
    return 0;
}

namespace {

// The walk of umountAll and umountAllAtShutdown, side by side; at shutdown
// what its unmount program cannot take away is detached.
void umountEach(Conf &conf, _mount_type_ type, bool atShutdown)
{
    try {
        std::vector<Conf::SectionList::const_iterator> taken;
        std::vector<Section *> unmounts;
        for (auto it = conf.getSectionBegin(); it != conf.getSectionEnd(); ++it)
            if (Conf::isInUmountPass(**it, type)) {
                taken.push_back(it);
                unmounts.push_back(*it);
            }
        // An image stored on a share is unmounted before the share.
        const std::vector<SectionRun> runs =
            runSections(conf, unmounts, PassDirection::Unmounting, [&conf, atShutdown](Section &section, SectionRun &run) {
                umountJob(conf, section, run, atShutdown);
            });
        for (size_t i = 0; i < taken.size(); ++i) {
            runs[i].settleInto(*unmounts[i]);
            if (runs[i].outcome == PASS_UNRECOGNISED)
                conf.rmSection(taken[i]);
        }
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
    }
}

} // namespace

int Conf::umountAll(_mount_type_ type)
{
    umountEach(*this, type, /*atShutdown=*/false);
    return 0;
}

int Conf::umountAllAtShutdown(_mount_type_ type)
{
    umountEach(*this, type, /*atShutdown=*/true);
    return 0;
}

namespace {

int umountAndForget(Conf &conf, Conf::SectionList::const_iterator it)
{
    Section *section = *it;
    zelk::detail::LogMountScope mountInHand(section->getKey());
    RecordPtr record(createUnmountRecord(section));
    if (!record || record->init(section) < 0 || record->doUmount() < 0)
        return -1;
    // The section unmounted is the one that goes, even when a hand-edited
    // file names it otherwise than by its mount point.
    return conf.rmSection(it);
}

} // namespace

int Conf::umountOne(const char *szMountPoint)
{
    if (szMountPoint == nullptr)
        return -1;
    auto it = zelk::detail::findSection(*this, szMountPoint);
    if (it == sections.cend())
        return -1;
    return umountAndForget(*this, it);
}

int Conf::umountKeepOne(const char *szMountPoint)
{
    Section *section = szMountPoint != nullptr ? getSection(szMountPoint) : nullptr;
    if (section == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // Unmounting needs no password, as in the other unmounting passes.
    RecordPtr record(createUnmountRecord(section));
    if (!record || record->init(section) < 0)
        return -1;
    FolderGuard::follow(*record, *this);
    const int unmounted = record->doUmount();
    copyStatus(*section, *record);
    return unmounted == 0 ? 0 : -1;
}

int Conf::remountOne(const char *szMountPoint)
{
    if (szMountPoint == nullptr)
        return -1;
    Section *section = getSection(szMountPoint);
    if (section == nullptr)
        return -1;
    RecordPtr record(createRecord(section));
    if (!record)
        return -1;
    FolderGuard::follow(*record, *this);
    if (record->init(section) < 0 || record->doUmount() < 0)
        return -1;
    // Any result but 0 is a failed mount, the remote back-ends' positive 1 included.
    if (record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false) != 0) {
        // Unmounted now and not mounted again: the old "connected" would be false.
        _mount_status_ status = record->getSection()->getStatus();
        section->setStatus(status == MNT_STATUS_FAIL_REACH_LIMIT ? status : MNT_STATUS_FAIL);
        return -1;
    }
    copyStatus(*section, *record);
    return 0;
}

int Conf::umountByActor(_mount_type_ type, const char *szActor)
{
    if (szActor == nullptr || strcmp(szActor, kEveryone) != 0)
        return -1;
    int result = 0;
    for (auto it = sections.cbegin(); it != sections.cend();) {
        auto next = std::next(it);
        const Section &section = **it;
        if (isUnmountedByActor(section, type) && (section.getKey() == nullptr || umountAndForget(*this, it) < 0))
            result = -1;
        it = next;
    }
    return result;
}

int Conf::mountUmountOnVolume(const char *szVolume, bool blMount)
{
    return mountUmountOnVolume(szVolume, blMount, SectionHook());
}

int Conf::mountUmountOnVolume(const char *szVolume, bool blMount, const SectionHook &onSection)
{
    // A path that names no volume would rewrite the status of every mount and touch none.
    if (zelkCheckVolume(szVolume) != 0)
        return -1;
    auto tell = [&onSection](const Section &section, _pass_outcome_ outcome) {
        if (onSection)
            onSection(section, outcome);
    };
    try {
        // The walk stops at the first section no record can be made of: those after it are not visited.
        std::vector<Section *> walked;
        Section *stop = nullptr;
        for (Section *section : sections) {
            RecordPtr probe(blMount ? createRecord(section) : createUnmountRecord(section));
            if (!probe) {
                stop = section;
                break;
            }
            walked.push_back(section);
        }
        const std::string volume = szVolume;
        auto job = [this, &volume, blMount](Section &section, SectionRun &run) {
            // Mounting needs the deciphered password; unmounting does not.
            RecordPtr record(blMount ? createRecord(&section) : createUnmountRecord(&section));
            if (!record) {
                ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
                return;
            }
            FolderGuard::follow(*record, *this);
            if (record->init(&section) < 0) {
                run.outcome = PASS_UNREADABLE;
                return;
            }
            // The record holds the section's own "mount point": the rule of isOnVolume.
            run.match = matchVolume(record->getMountPoint(), volume.c_str());
            if (run.match == VolumeMatch::Unknown)
                return;
            run.outcome = PASS_UNMOUNTED;
            if (run.match == VolumeMatch::Same) {
                if (blMount)
                    run.outcome = record->doMount(/*blSetTimeStamp=*/true, /*blSkipShareCheck=*/false) == 0
                                      ? PASS_MOUNTED
                                      : PASS_FAILED;
                else
                    run.outcome = record->doUmount() == 0 ? PASS_UNMOUNTED : PASS_FAILED;
            }
            // Every section that reached here takes its record's status, on the volume or not.
            run.keepStatusOf(*record);
        };
        const std::vector<SectionRun> runs =
            runSections(*this, walked, blMount ? PassDirection::Mounting : PassDirection::Unmounting, job);
        for (size_t i = 0; i < walked.size(); ++i) {
            Section &section = *walked[i];
            runs[i].settleInto(section);
            if (runs[i].outcome == PASS_UNREADABLE && isOnVolume(section, szVolume))
                tell(section, PASS_UNREADABLE);
            else if (runs[i].match == VolumeMatch::Same)
                tell(section, runs[i].outcome);
        }
        if (stop == nullptr)
            return 0;
        if (isOnVolume(*stop, szVolume))
            tell(*stop, PASS_UNRECOGNISED);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
    }
    return -1;
}

// ---- privileges ----

namespace {

int restrictKind(Conf &conf, _mount_type_ type, const char *who, bool everyoneMayMount, const char *key,
                 const char *kindName)
{
    if (everyoneMayMount)
        return conf.setGeneral(key, "no");
    // The mounts that non-administrators may no longer have go first.
    if (conf.umountByActor(type, who) < 0) {
        ZELK_LOG("umountByActor(%s, %s) fail", kindName, who);
        return -1;
    }
    return conf.setGeneral(key, "yes");
}

} // namespace

int Conf::setPrivilege(const char *who, _TAG_ZELKMNT_PRIVILEGE priv)
{
    if (who == nullptr || strcmp(who, kEveryone) != 0)
        return -1;
    if (restrictKind(*this, MNT_TYPE_ISO, who, priv.blIsoMount, key::kIsoAdminOnly, "iso") != 0)
        return -1;
    return restrictKind(*this, MNT_TYPE_REMOTE, who, priv.blRemoteMount, key::kRemoteAdminOnly, "remote");
}

int Conf::getPrivilege(const char *user, _TAG_ZELKMNT_PRIVILEGE *out) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    bool administrator = isAdministrator(user);
    const char *fallback = sections.empty() ? "yes" : "no";
    out->blIsoMount = !saysYes(getGeneral(key::kIsoAdminOnly, fallback)) || administrator;
    out->blRemoteMount = !saysYes(getGeneral(key::kRemoteAdminOnly, fallback)) || administrator;
    return 0;
}
