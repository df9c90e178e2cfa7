// The health of a configured mount: whether it is mounted where its record
// says (or its source elsewhere), and whether a mounted folder answers, asked
// by a prober process with a deadline so that a dead server cannot hang us.
#include "mount_health.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "mount_folder.h"
#include "mount_table.h"
#include "section_keys.h"
#include "sys_path.h"
#include "text_buffer.h"
#include "unique_fd.h"
#include "zelkcore.h"
#include "zelkmount.h"
#include "zelknetsdk.h"

static constexpr const char kLogName[] = "mount_health";

namespace zelk::detail {
namespace {

std::atomic<ProbeFault> g_probeFault{ProbeFault::None};
std::atomic<int> g_probeFaultError{0};
std::atomic<pid_t> g_lastProber{-1};

// ---- the prober ----

// What the starter and the prober write on the pipe; one message is one
// write of less than PIPE_BUF bytes, so two writers never mix their bytes.
struct ProbeMessage {
    int kind;
    int value;
    unsigned long long totalBytes; /* kProberAnswer of a folder that answered: its file system's size */
    unsigned long long freeBytes;
    unsigned long long usedBytes;
};
enum : int {
    kProberStarted = 1, /* value: the prober's pid */
    kProberAnswer = 2,  /* value: 0 or the errno of statfs or stat */
    kProberFailed = 3,  /* value: the errno of the fork that should have made the prober */
};

// Should the kill not reach the prober, its own alarm ends it this long
// after the deadline.
constexpr unsigned kBackstopSeconds = 10;

struct ProberPlan {
    const char *folder;
    int out;
    unsigned alarmSeconds;
    ProbeFault fault;
    int faultError;
};

// Between fork and _exit the caller's other threads may hold any lock, so
// from here on only async-signal-safe calls.
void sendMessage(int out, int kind, int value)
{
    ProbeMessage message{kind, value, 0, 0, 0};
    ssize_t written = write(out, &message, sizeof(message));
    (void)written;
}

[[noreturn]] void runProber(const ProberPlan &plan)
{
    // The alarm must kill whatever the caller did with SIGALRM: its default
    // action, unblocked. A signal whose default kills ends even the waits of
    // a dead NFS server.
    struct sigaction defaultAction;
    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGALRM, &defaultAction, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(plan.alarmSeconds);
    // The prober tells its own pid before its answer: one writer, so the
    // caller always knows whom to kill before it can read an answer.
    sendMessage(plan.out, kProberStarted, static_cast<int>(getpid()));

    int error = 0;
    ProbeMessage answer{kProberAnswer, 0, 0, 0, 0};
    if (plan.fault == ProbeFault::Stall) {
        for (;;)
            pause();
    } else if (plan.fault == ProbeFault::Error) {
        error = plan.faultError;
    } else {
        struct statfs fs;
        struct stat st;
        if (statfs(plan.folder, &fs) != 0 || stat(plan.folder, &st) != 0) {
            error = errno;
        } else {
            const unsigned long long block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
            answer.totalBytes = block * fs.f_blocks;
            answer.freeBytes = block * fs.f_bavail;
            answer.usedBytes = fs.f_blocks >= fs.f_bfree ? block * (fs.f_blocks - fs.f_bfree) : 0;
        }
    }
    answer.value = error;
    ssize_t written = write(plan.out, &answer, sizeof(answer));
    (void)written;
    _exit(0);
}

// Every descriptor but out goes: a prober that hangs on a dead server must
// not hold the caller's locks, pipes or files open for as long as it hangs.
void closeAllBut(int out)
{
#ifdef SYS_close_range
    if (out > 0 && syscall(SYS_close_range, 0u, static_cast<unsigned>(out - 1), 0u) == 0 &&
        syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0u, 0u) == 0)
        return;
#endif
    struct rlimit limit;
    int highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                                   : 65536;
    for (int fd = 0; fd < highest; ++fd)
        if (fd != out)
            close(fd);
}

// The starter: forks the prober, tells its pid and exits, so the prober is
// never the caller's child and nobody has to wait for it.
[[noreturn]] void runStarter(const ProberPlan &plan)
{
    closeAllBut(plan.out);
    pid_t prober = fork();
    if (prober == 0)
        runProber(plan);
    if (prober < 0)
        sendMessage(plan.out, kProberFailed, errno);
    _exit(0);
}

// The starter exits at once; a caller's SIGCHLD handler may have reaped it
// first (ECHILD).
void reapStarter(pid_t starter)
{
    while (waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The prober, held as a pidfd where the kernel has them, so that the kill
// reaches that very process even if its pid were reused meanwhile.
class Prober {
public:
    void started(pid_t pid)
    {
        pid_ = pid;
        g_lastProber.store(pid);
#ifdef SYS_pidfd_open
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    bool known() const { return pid_ > 0; }
    // Only while the prober still holds its end of the pipe, so it has not ended.
    void kill() const
    {
#ifdef SYS_pidfd_send_signal
        if (pidfd_.valid()) {
            syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
            return;
        }
#endif
        ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ---- the mount table ----

struct Mounted {
    std::string device;
    std::string dir;
    std::string type;
};

std::optional<std::vector<Mounted>> readMounts()
{
    MountTable table = openMountTable();
    if (!table) {
        ZELK_SET_ERR(ERR_OPEN_FAILED);
        return std::nullopt;
    }
    std::vector<Mounted> mounts;
    if (!forEachMount(table.get(), [&mounts](const struct mntent &entry) {
            mounts.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
            return true;
        })) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return std::nullopt;
    }
    return mounts;
}

std::string withoutTrailingSlashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// ---- an image's source ----

// "/dev/loopN": the N, else nullopt. Only such names reach a path below "/sys".
std::optional<std::string> loopNumber(const std::string &device)
{
    constexpr std::string_view prefix = "/dev/loop";
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size())
        return std::nullopt;
    std::string number = device.substr(prefix.size());
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return number;
}

// The file behind a loop device as the kernel names it, or "".
std::string loopBackingFile(const std::string &device)
{
    std::optional<std::string> number = loopNumber(device);
    if (!number)
        return "";
    std::string path = sysPath(("/sys/block/loop" + *number + "/loop/backing_file").c_str());
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return "";
    char text[4096];
    ssize_t got = read(fd.get(), text, sizeof(text) - 1);
    if (got <= 0)
        return "";
    std::string name(text, static_cast<size_t>(got));
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

bool isImageOf(const Mounted &mount, const std::string &source)
{
    if (mount.device == source)
        return true;
    std::string backing = loopBackingFile(mount.device);
    // The kernel names the image by the resolved path of its shared folder.
    return !backing.empty() && (backing == source || backing == kernelName(source.c_str()));
}

// ---- an NFS source ----

bool isNfsType(const std::string &type)
{
    return type == "nfs" || type == "nfs4";
}

// The stored source, and the form mount.nfs is given (an IPv6 host in brackets).
std::vector<std::string> nfsForms(const Section &section, const std::string &source)
{
    std::vector<std::string> forms{withoutTrailingSlashes(source)};
    NFSRecord record;
    char target[kTextBufferSize] = {};
    ErrorStateKeeper keep;
    if (record.init(&section) == 0 && record.getRemoteTarget(target, sizeof(target)) == 0)
        forms.push_back(withoutTrailingSlashes(target));
    return forms;
}

// ---- a CIFS source ----

bool isCifsType(const std::string &type)
{
    return type == "cifs" || type == "smb3";
}

// "//host/share[/folder]" with forward slashes and no trailing slash, as the
// mount table shows it; nullopt for a text of another form.
struct Unc {
    std::string host;
    std::string rest; /* "/share[/folder]" */
};

std::optional<Unc> uncOf(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    text = withoutTrailingSlashes(text);
    if (text.compare(0, 2, "//") != 0)
        return std::nullopt;
    size_t slash = text.find('/', 2);
    if (slash == std::string::npos || slash == 2)
        return std::nullopt;
    return Unc{text.substr(2, slash - 2), text.substr(slash)};
}

// Host names are not case-sensitive; the share path is compared as stored.
bool sameUnc(const Unc &a, const Unc &b)
{
    return strcasecmp(a.host.c_str(), b.host.c_str()) == 0 && a.rest == b.rest;
}

// The stored source as the record splits it, in the table's form; nullopt
// when the record refuses it (refuseUnjudgeableSource tells why).
std::optional<Unc> storedUnc(const Section &section)
{
    CIFSRecord record;
    ErrorStateKeeper keep;
    char host[kTextBufferSize];
    char share[kTextBufferSize];
    if (record.Record::init(&section) != 0 || record.getIpShare(host, sizeof(host), share, sizeof(share)) != 0)
        return std::nullopt;
    return uncOf(std::string("//") + host + "/" + share);
}

// The stored source and, for a host without a domain, the forms with its
// addresses: the mount program is given such a host as its address.
std::vector<Unc> cifsForms(const Section &section)
{
    std::optional<Unc> stored = storedUnc(section);
    if (!stored)
        return {};
    std::vector<Unc> forms{*stored};
    if (stored->host.find_first_of(".:") != std::string::npos)
        return forms;
    constexpr int kMaxAddresses = 20;
    ZELK_NET_ADDR found[kMaxAddresses];
    memset(found, 0, sizeof(found));
    ErrorStateKeeper keep;
    int count = ZELKNetLookupIP(stored->host.c_str(), found, kMaxAddresses);
    for (int i = 0; i < count; ++i)
        forms.push_back(Unc{found[i].szAddr, stored->rest});
    return forms;
}

// ---- the judgement ----

// Tells the mounts of one stored source in the mount table. Built once per
// judgement: a CIFS host may be looked up.
class SourceMatcher {
public:
    SourceMatcher(const Section &section, _mount_type_ type) : type_(type)
    {
        const char *source = section.getAttr(key::kSource);
        if (source == nullptr || *source == '\0') {
            type_ = MNT_TYPE_UNKNOWN;
            return;
        }
        source_ = source;
        if (type_ == MNT_TYPE_NFS)
            nfsForms_ = nfsForms(section, source_);
        else if (type_ == MNT_TYPE_CIFS)
            cifsForms_ = cifsForms(section);
    }

    /* False for a source that cannot be told (none stored, or a type without record). */
    bool judges() const { return type_ != MNT_TYPE_UNKNOWN; }

    bool matches(const Mounted &m) const
    {
        switch (type_) {
        case MNT_TYPE_ISO:
            return isImageOf(m, source_);
        case MNT_TYPE_NFS:
            return isNfsType(m.type) &&
                   std::find(nfsForms_.begin(), nfsForms_.end(), withoutTrailingSlashes(m.device)) != nfsForms_.end();
        case MNT_TYPE_CIFS: {
            std::optional<Unc> shown = uncOf(m.device);
            auto sameAsShown = [&](const Unc &form) { return sameUnc(form, *shown); };
            return isCifsType(m.type) && shown && std::any_of(cifsForms_.begin(), cifsForms_.end(), sameAsShown);
        }
        default:
            return false;
        }
    }

private:
    _mount_type_ type_;
    std::string source_;
    std::vector<std::string> nfsForms_;
    std::vector<Unc> cifsForms_;
};

// The mount a reader of folder sees: the last one the table lists on it.
const Mounted *topMountOn(const std::vector<Mounted> &mounts, const std::string &folder)
{
    auto found = std::find_if(mounts.rbegin(), mounts.rend(), [&](const Mounted &m) { return m.dir == folder; });
    return found == mounts.rend() ? nullptr : &*found;
}

// What a mount is of, in words: an image by its file, anything else as the table names it.
std::string shownSource(const Mounted &mount)
{
    std::string backing = loopBackingFile(mount.device);
    return backing.empty() ? mount.device : backing;
}

// 0 when the section's source can be judged; else -1 with the record's
// refusal as the error state: a CIFS source its record refuses could only be
// compared as another host's.
int refuseUnjudgeableSource(const Section &section, _mount_type_ type)
{
    if (type != MNT_TYPE_CIFS)
        return 0;
    CIFSRecord record;
    char host[kTextBufferSize];
    char share[kTextBufferSize];
    if (record.Record::init(&section) != 0)
        return -1;
    return record.getIpShare(host, sizeof(host), share, sizeof(share));
}

bool isUnreachableError(int error)
{
    switch (error) {
    case EIO:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
        return true;
    default:
        return false;
    }
}

// The state of a folder that is mounted, from the prober's answer.
int answeredHealth(const std::string &mountPoint, const ProbeAnswer &answer, _mount_health_ *health)
{
    if (!answer.answered || isUnreachableError(answer.error)) {
        *health = MNT_HEALTH_UNREACHABLE;
        return 0;
    }
    if (answer.error == 0 || answer.error == ESTALE) {
        *health = answer.error == 0 ? MNT_HEALTH_OK : MNT_HEALTH_STALE;
        return 0;
    }
    ZELK_LOG("The mount point [%s] cannot be asked for its health: %s", mountPoint.c_str(), strerror(answer.error));
    ZELK_SET_ERR(ERR_OPEN_FAILED);
    return -1;
}

} // namespace

int otherSourceMountedOn(const Section &section, _mount_type_ type, std::string *other)
{
    other->clear();
    if (refuseUnjudgeableSource(section, type) != 0)
        return -1;
    std::optional<std::vector<Mounted>> mounts = readMounts();
    if (!mounts)
        return -1;
    const char *mountPoint = section.getKey();
    const Mounted *there = mountPoint != nullptr ? topMountOn(*mounts, kernelName(mountPoint)) : nullptr;
    if (there == nullptr)
        return 0;
    const SourceMatcher ownSource(section, type);
    if (!ownSource.judges() || ownSource.matches(*there))
        return 0;
    *other = shownSource(*there);
    ZELK_SET_ERR_WHY(ERR_OTHER_SOURCE_MOUNTED, "another source is mounted there: " + *other);
    return 1;
}

void setProbeFaultForTesting(ProbeFault fault, int error)
{
    g_lastProber.store(-1);
    g_probeFaultError.store(error);
    g_probeFault.store(fault);
}

pid_t lastProberForTesting()
{
    return g_lastProber.load();
}

int probeFolder(const std::string &folder, int deadlineMs, ProbeAnswer *answer)
{
    *answer = ProbeAnswer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ZELK_SET_ERR(MOXI_ERR_EXEC_FAILED);
        return -1;
    }
    UniqueFd in(ends[0]);
    UniqueFd out(ends[1]);
    // Everything the children need is ready before the fork: they allocate nothing.
    const ProberPlan plan{folder.c_str(), out.get(), static_cast<unsigned>(deadlineMs / 1000) + kBackstopSeconds,
                          g_probeFault.load(), g_probeFaultError.load()};
    pid_t starter = fork();
    if (starter == 0)
        runStarter(plan);
    out.reset();
    if (starter < 0) {
        ZELK_LOG("Fail to start the prober of [%s]: %s", folder.c_str(), strerror(errno));
        ZELK_SET_ERR(MOXI_ERR_EXEC_FAILED);
        return -1;
    }
    reapStarter(starter);

    Prober prober;
    for (;;) {
        struct pollfd ready = {in.get(), POLLIN, 0};
        int polled = poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            // No answer and the pipe still open: the prober lives, in a wait
            // of the dead server's. It is killed and not waited for.
            if (prober.known())
                prober.kill();
            return 0;
        }
        ProbeMessage message;
        ssize_t got = polled < 0 ? -1 : read(in.get(), &message, sizeof(message));
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof(message)) || message.kind == kProberFailed) {
            ZELK_LOG("The prober of [%s] ended without an answer", folder.c_str());
            ZELK_SET_ERR(MOXI_ERR_EXEC_FAILED);
            return -1;
        }
        if (message.kind == kProberStarted) {
            prober.started(message.value);
            continue;
        }
        answer->answered = true;
        answer->error = message.value;
        answer->totalBytes = message.totalBytes;
        answer->freeBytes = message.freeBytes;
        answer->usedBytes = message.usedBytes;
        return 0;
    }
}

} // namespace zelk::detail

const char *zelkHealthText(_mount_health_ health)
{
    switch (health) {
    case MNT_HEALTH_OK:
        return "ok";
    case MNT_HEALTH_STALE:
        return "stale";
    case MNT_HEALTH_UNREACHABLE:
        return "unreachable";
    case MNT_HEALTH_NOT_MOUNTED:
        return "not mounted";
    case MNT_HEALTH_MOUNTED_ELSEWHERE:
        return "mounted elsewhere";
    case MNT_HEALTH_OTHER_SOURCE:
        return "holding another source";
    }
    return "";
}

int Section::checkHealth(int deadlineMs, _mount_health_ *health) const
{
    const char *mountPoint = getKey();
    zelk::detail::LogMountScope mountInHand(mountPoint);
    if (health == nullptr || mountPoint == nullptr || deadlineMs < ZELK_HEALTH_DEADLINE_MIN_MS ||
        deadlineMs > ZELK_HEALTH_DEADLINE_MAX_MS) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        std::optional<std::vector<zelk::detail::Mounted>> mounts = zelk::detail::readMounts();
        if (!mounts)
            return -1;
        if (zelk::detail::refuseUnjudgeableSource(*this, getType()) != 0)
            return -1;
        const zelk::detail::SourceMatcher ownSource(*this, getType());
        // Mounted where the record says: isMounted's judgement, kernel names compared whole.
        const std::string folder = zelk::detail::kernelName(mountPoint);
        const zelk::detail::Mounted *there = zelk::detail::topMountOn(*mounts, folder);
        if (there == nullptr) {
            bool elsewhere = std::any_of(mounts->begin(), mounts->end(),
                                         [&](const zelk::detail::Mounted &m) { return ownSource.matches(m); });
            *health = elsewhere ? MNT_HEALTH_MOUNTED_ELSEWHERE : MNT_HEALTH_NOT_MOUNTED;
            return 0;
        }
        if (ownSource.judges() && !ownSource.matches(*there)) {
            *health = MNT_HEALTH_OTHER_SOURCE;
            return 0;
        }
        zelk::detail::ProbeAnswer answer;
        if (zelk::detail::probeFolder(folder, deadlineMs, &answer) != 0)
            return -1;
        return zelk::detail::answeredHealth(mountPoint, answer, health);
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}

int Section::checkSpace(int deadlineMs, MountSpace *space) const
{
    const char *mountPoint = getKey();
    zelk::detail::LogMountScope mountInHand(mountPoint);
    if (space == nullptr || mountPoint == nullptr || deadlineMs < ZELK_HEALTH_DEADLINE_MIN_MS ||
        deadlineMs > ZELK_HEALTH_DEADLINE_MAX_MS) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    *space = MountSpace();
    try {
        // Only a folder mounted where the record says: an unmounted mount point
        // would tell the size of the file system beneath it.
        if (!isMounted())
            return 0;
        zelk::detail::ProbeAnswer answer;
        if (zelk::detail::probeFolder(zelk::detail::kernelName(mountPoint), deadlineMs, &answer) != 0)
            return -1;
        if (!answer.answered)
            return 0;
        if (answer.error != 0) {
            ZELK_LOG("The mount point [%s] cannot be asked for its size: %s", mountPoint, strerror(answer.error));
            return 0;
        }
        space->answered = true;
        space->totalBytes = answer.totalBytes;
        space->freeBytes = answer.freeBytes;
        space->usedBytes = answer.usedBytes;
        return 0;
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
}
