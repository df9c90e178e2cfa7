// IdentRecord (an account, a character set and an enciphered password) and
// CIFSRecord: a CIFS/SMB share of another machine, mounted with
// "/usr/sbin/mount.cifs" and the password in "PASSWD".
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "platform_records.h"
#include "remote_mount.h"
#include "section_keys.h"
#include "sys_path.h"
#include "text_buffer.h"
#include "zelknetsdk.h"
#include "zelksdk.h"
#include "zelkshare.h"

static constexpr const char kLogName[] = "cifsrecord";

namespace {

namespace key = zelk::detail::key;
namespace type = zelk::detail::type;

using zelk::detail::kTextBufferSize;

const zelk::detail::RemoteKind kCifsKind = {
    kLogName, "getIpShare", MNT_TYPE_CIFS, type::kCifs, "/usr/sbin/mount.cifs", "mount.cifs",
};

/* Enciphered password texts: at most 1024 characters. */
constexpr int kEncipheredSize = 1025;
/* The account copy that is split into domain and user, and the user text. */
constexpr size_t kAccountSize = 1000;
constexpr size_t kUserSize = 984;
/* Addresses of one name look-up. */
constexpr int kLookupMax = 20;
/* Ids of an actor without user record. */
constexpr unsigned kFallbackUid = 1024;
constexpr unsigned kFallbackGid = 100;

/* The single-letter flags of umount that only change how this one mount point
 * is unmounted. Others would widen it ("-a" unmounts everything, "-A" every
 * mount of the share, "-t"/"-O"/"-N" take the next argument as their value). */
constexpr const char kUmountFlagLetters[] = "cdfiklnqrv";

/* The setting stands where umount reads its flags: one "-" and letters of the list. */
bool isUmountFlagBundle(const std::string &flags)
{
    return flags.size() >= 2 && flags[0] == '-' && flags.find_first_not_of(kUmountFlagLetters, 1) == std::string::npos;
}

/* Copies at most size - 1 characters of text: the account's limits cut it. */
void copyCut(char *out, size_t size, const char *text)
{
    size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

struct ActorIds {
    unsigned uid;
    unsigned gid;
};

ActorIds actorIds(const char *actor)
{
    ZELK_USER *user = nullptr;
    int found = actor != nullptr ? ZELKUserGet(actor, &user) : -1;
    zelk::detail::UserRecord owner(user);
    if (found < 0 || user == nullptr)
        return {kFallbackUid, kFallbackGid};
    return {user->uiUid, user->uiGid};
}

/* A CIFS source taken apart: leading pair, host, separator, share text
 * (the share, and after a separator its subfolder). */
struct UncParts : zelk::detail::SourceVerdict {
    std::string_view host;
    std::string_view shareText;
};

/* The first part whose text may not reach mount.cifs, or an empty text. */
std::string partFault(std::string_view host, std::string_view shareText)
{
    size_t separator = shareText.find_first_of("\\/");
    std::string_view share = shareText.substr(0, separator);
    std::string_view subfolder = separator == std::string_view::npos ? std::string_view() : shareText.substr(separator + 1);
    const std::pair<const char *, std::string_view> named[] = {{"host", host}, {"share", share}, {"subfolder", subfolder}};
    for (const auto &[name, text] : named)
        if (const char *rule = zelk::detail::sourcePartFault(text))
            return std::string("the ") + name + " " + rule;
    return {};
}

constexpr const char kLeadingPairRule[] = "a CIFS source begins with // or \\\\";

/* "//" or "\\": the pairs the appliance writes. */
bool isLeadingPair(const char *source)
{
    return (source[0] == '/' && source[1] == '/') || (source[0] == '\\' && source[1] == '\\');
}

/* Splits source as getIpShare does; hostSize and shareSize are the buffers' sizes. */
UncParts splitUnc(const char *source, size_t hostSize, size_t shareSize)
{
    if (source == nullptr)
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, "the source is missing");
    if (strlen(source) < 3)
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, "the source is shorter than three characters");
    // Any other pair would be dropped unread, and a typo ("192.0.2.20/docs")
    // would name another host.
    if (!isLeadingPair(source))
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, kLeadingPairRule);
    const char *hostBegin = source + 2;
    const char *separator = strpbrk(hostBegin, "\\/");
    if (separator == hostBegin)
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, "the source has no host");
    if (separator == nullptr)
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, "the source has no share after the host");
    UncParts parts;
    parts.host = std::string_view(hostBegin, static_cast<size_t>(separator - hostBegin));
    parts.shareText = std::string_view(separator + 1);
    if (parts.host.size() >= hostSize)
        return zelk::detail::refusedSource<UncParts>(ERR_BUFFER_TOO_SMALL, __LINE__, "the host is longer than " + std::to_string(hostSize - 1) + " characters");
    if (parts.shareText.empty())
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, "the source has no share after the host");
    // A cut share text would name another share.
    if (parts.shareText.size() >= shareSize)
        return zelk::detail::refusedSource<UncParts>(ERR_BUFFER_TOO_SMALL, __LINE__, "the share is longer than " + std::to_string(shareSize - 1) + " characters");
    if (std::string fault = partFault(parts.host, parts.shareText); !fault.empty())
        return zelk::detail::refusedSource<UncParts>(ERR_BAD_SOURCE, __LINE__, fault, true);
    return parts;
}

/* The refusal's code and, when there is one, why, as the error state's detail. */
int refuseSource(unsigned int code, int line, const std::string &fault = "")
{
    if (fault.empty())
        ZELK_SET_ERR_AT(kLogName, line, code);
    else
        ZELK_SET_ERR_WHY_AT(kLogName, line, code, fault);
    return -1;
}

} // namespace

/* ---- IdentRecord ---- */

IdentRecord::IdentRecord()
{
    memset(plainPasswd, 0, sizeof(plainPasswd));
}

IdentRecord::~IdentRecord()
{
    explicit_bzero(plainPasswd, sizeof(plainPasswd));
}

int IdentRecord::init()
{
    return Record::init();
}

int IdentRecord::init(const Section *src)
{
    if (Record::init(src) != 0)
        return -1;
    return decryptPasswd() == 0 ? 0 : -1;
}

int IdentRecord::isRecordReady()
{
    if (Record::isRecordReady() != 0)
        return -1;
    const struct {
        const char *key;
        const char *what;
    } needed[] = {
        {key::kAccount, "the account is not set (setAccount)"},
        {key::kPassword, "the password is not set (setPlainPasswd)"},
        {key::kCharset, "the character set is not set (setCharset)"},
    };
    for (const auto &value : needed) {
        if (section.getAttr(value.key) == nullptr) {
            ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, value.what);
            return -1;
        }
    }
    return 0;
}

int IdentRecord::setAccount(const char *account)
{
    if (account == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // One value of mount.cifs's options: a comma would start another option.
    if (const char *fault = zelk::detail::optionValueFault(account)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, fault);
        return -1;
    }
    return section.setAttr(key::kAccount, account);
}

int IdentRecord::setCharset(const char *charset)
{
    if (charset == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // One value of mount.cifs's options: a comma would start another option.
    if (const char *fault = zelk::detail::optionValueFault(charset)) {
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, fault);
        return -1;
    }
    return section.setAttr(key::kCharset, charset);
}

const char *IdentRecord::getAccount() const
{
    return section.getAttr(key::kAccount);
}

const char *IdentRecord::getCharset() const
{
    return section.getAttr(key::kCharset);
}

const char *IdentRecord::getPlainPasswd() const
{
    return plainPasswd;
}

int IdentRecord::setPlainPasswd(const char *plain)
{
    if (plain == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    // plain may be getPlainPasswd() itself.
    size_t length = strnlen(plain, sizeof(plainPasswd) - 1);
    memmove(plainPasswd, plain, length);
    explicit_bzero(plainPasswd + length, sizeof(plainPasswd) - length);
    return encryptPasswd();
}

int IdentRecord::encryptPasswd()
{
    char enciphered[kEncipheredSize] = {};
    if (MOXICCryptSzEncrypt(plainPasswd, enciphered, sizeof(enciphered)) == nullptr)
        return -1;
    return section.setAttr(key::kPassword, enciphered) == 0 ? 0 : -1;
}

int IdentRecord::setEncPasswd(const char *enciphered)
{
    if (section.setAttr(key::kPassword, enciphered) != 0)
        return -1;
    return decryptPasswd();
}

int IdentRecord::decryptPasswd()
{
    const char *enciphered = section.getAttr(key::kPassword);
    if (enciphered == nullptr)
        return -1;
    if (MOXICCryptSzDecrypt(enciphered, plainPasswd, sizeof(plainPasswd)) != nullptr)
        return 0;
    // A refused text leaves no part of another password behind.
    explicit_bzero(plainPasswd, sizeof(plainPasswd));
    return -1;
}

/* ---- CIFSRecord ---- */

CIFSRecord::CIFSRecord() : blDefaultDomain(true), blCifsVersionAbsent(false) {}

CIFSRecord::~CIFSRecord() = default;

int CIFSRecord::init()
{
    int result = IdentRecord::init();
    if (result != 0)
        return result;
    return setType(type::kCifs);
}

int CIFSRecord::init(const Section *src)
{
    int result = IdentRecord::init(src);
    if (result != 0)
        return result;
    return setType(type::kCifs);
}

int CIFSRecord::setSource(const char *source)
{
    return zelk::detail::acceptRemoteSource(ZELK_REMOTE_CALL(kCifsKind), source, Record::setSource(source),
                                            [this](char *host, int size) {
                                                char share[kTextBufferSize];
                                                return getIpShare(host, size, share, sizeof(share));
                                            });
}

int CIFSRecord::setMountPoint(const char *path)
{
    return zelk::detail::acceptRemoteMountPoint(ZELK_REMOTE_CALL(kCifsKind), path, Record::setMountPoint(path));
}

int CIFSRecord::isRecordReady()
{
    int ready = zelk::detail::checkRemoteReadiness(ZELK_REMOTE_CALL(kCifsKind), *this, IdentRecord::isRecordReady());
    if (ready != 0)
        return ready;
    // A stored section never passed setSource: its source is judged here, so
    // that no check and no pass takes it for another host's.
    char host[kTextBufferSize];
    char share[kTextBufferSize];
    return getIpShare(host, sizeof(host), share, sizeof(share)) == 0 ? 0 : -1;
}

int CIFSRecord::getIpShare(char *host, int hostSize, char *share, int shareSize) const
{
    if (host == nullptr || share == nullptr || hostSize <= 0 || shareSize <= 0)
        return refuseSource(ERR_BAD_PARAMETER, __LINE__);
    UncParts parts = splitUnc(getSource(), static_cast<size_t>(hostSize), static_cast<size_t>(shareSize));
    if (parts.code != ERR_NONE) {
        // The syntax refusals are the caller's to log; a part that would
        // smuggle options is named here, for setSource and the mount alike.
        if (parts.partRule)
            ZELK_LOG("The source %s cannot reach mount.cifs: %s", zelkEscapeText(getSource()).c_str(),
                     parts.fault.c_str());
        return refuseSource(parts.code, parts.line, parts.fault);
    }
    memcpy(host, parts.host.data(), parts.host.size());
    host[parts.host.size()] = '\0';
    memcpy(share, parts.shareText.data(), parts.shareText.size());
    share[parts.shareText.size()] = '\0';
    return 0;
}

std::string CIFSRecord::getSourceFault() const
{
    return splitUnc(getSource(), kTextBufferSize, kTextBufferSize).fault;
}

int CIFSRecord::getRemoteTarget(char *target, int size) const
{
    if (target == nullptr || size <= 0)
        return refuseSource(ERR_BAD_PARAMETER, __LINE__);
    char host[kTextBufferSize];
    char share[kTextBufferSize];
    if (getIpShare(host, sizeof(host), share, sizeof(share)) != 0)
        return -1;
    ZELK_NET_ADDR found[kLookupMax];
    memset(found, 0, sizeof(found));
    if (ZELKNetLookupIP(host, found, kLookupMax) <= 0) {
        ZELK_LOG("Fail to ZELKNetLookupIP(%s)" ZELK_ERR_FMT, host, ZELK_ERR_ARGS);
        return -1;
    }
    // A qualified name or an address stays as written; a bare name may not
    // resolve on the mount program's side, so its address goes instead.
    const char *server = strpbrk(host, ".:") != nullptr ? host : found[0].szAddr;
    int written = snprintf(target, static_cast<size_t>(size), "\\\\%s\\%s", server, share);
    if (written < 0 || written >= size) {
        target[0] = '\0';
        return refuseSource(ERR_BUFFER_TOO_SMALL, __LINE__);
    }
    return 0;
}

int CIFSRecord::getOpts(OptionList &options)
{
    const char *account = getAccount();
    const char *charset = getCharset();
    if (!zelk::detail::storedValueUsable(ZELK_REMOTE_CALL(kCifsKind), *this, key::kAccount, account) ||
        !zelk::detail::storedValueUsable(ZELK_REMOTE_CALL(kCifsKind), *this, key::kCharset, charset))
        return -1;
    // A generic kernel does not know the appliance's own dialect; the settings name another.
    std::optional<std::string> dialect = zelk::detail::readSystemSetting("cifs_version");
    blCifsVersionAbsent = !dialect;
    if (dialect &&
        !zelk::detail::storedValueUsable(ZELK_REMOTE_CALL(kCifsKind), *this, "cifs_version", dialect->c_str()))
        return -1;
    bool secureRule = !skipSecureMountOpts();
    if (!zelk::detail::storedAdvanceOptionsUsable(ZELK_REMOTE_CALL(kCifsKind), *this, secureRule))
        return -1;

    ActorIds ids = actorIds(getActor());
    char accountCopy[kAccountSize];
    copyCut(accountCopy, sizeof(accountCopy), account != nullptr ? account : "");
    char user[kUserSize];
    const char *domain;
    if (char *backslash = strchr(accountCopy, '\\'); backslash != nullptr) {
        *backslash = '\0';
        domain = accountCopy;
        copyCut(user, sizeof(user), backslash + 1);
    } else {
        domain = blDefaultDomain ? "WORKGROUP" : "";
        copyCut(user, sizeof(user), accountCopy);
    }
    const char *advance = zelk::detail::presentAdvanceOptions(*this);

    char text[kTextBufferSize] = {};
    int written = snprintf(text, sizeof(text),
                           "soft%s%s,user=%s,iocharset=%s,uid=%u,gid=%u,nounix,file_mode=0777,dir_mode=0777,"
                           "nocase,vers=%s%s,noserverino%s%s",
                           *domain != '\0' ? ",domain=" : "", domain, user, charset != nullptr ? charset : "",
                           ids.uid, ids.gid, dialect ? dialect->c_str() : "zelk",
                           secureRule ? ",nodev,noexec" : ",nosuid", advance != nullptr ? "," : "",
                           advance != nullptr ? advance : "");
    return zelk::detail::appendOptionString(ZELK_REMOTE_CALL(kCifsKind), *this, text, written, options);
}

namespace {

using zelk::detail::RunPlan;
using zelk::detail::RunsWhen;

/* The hint for a kernel that refused the built-in dialect. */
void logDialectHint(int programResult)
{
    if (zelk::detail::remoteMountResult(programResult) == 1)
        ZELK_LOG("mount.cifs refused the options while \"cifs_version\" is not set: a kernel without the "
                 "dialect zelk needs \"cifs_version = default\" (or a dialect such as 3.0) in %s",
                 zelk::sysPath("/etc/zelkinfo.conf").c_str());
}

/* Adds one try of mount.cifs with the record's current default-domain
 * choice. dialectAbsent is the record's flag that getOpts sets. */
int addCifsTry(CIFSRecord &record, const bool &dialectAbsent, const char *when, RunsWhen runsWhen, RunPlan &plan)
{
    zelk::detail::MountRunSteps steps{
        [&record](char *target, int size) { return record.getRemoteTarget(target, size); },
        [&record](OptionList &options) { return record.getOpts(options); },
        [&record] { return record.getSourceFault(); },
        record.getPlainPasswd(),
    };
    if (zelk::detail::addRemoteMountStep(ZELK_REMOTE_CALL(kCifsKind), record, steps, when, runsWhen, plan) != 0)
        return -1;
    if (dialectAbsent) {
        zelk::detail::PlanStep &step = plan.steps.back();
        step.onFailure = [logged = step.onFailure](int programResult) {
            logged(programResult);
            logDialectHint(programResult);
        };
    }
    return 0;
}

/* The password travels in "PASSWD" of the program's own environment only;
 * one that a caller left in the process's is gone when a mount returns, on
 * every path. Only a variable that is there is taken out: the process's
 * environment stays untouched while the mounts of a pass run side by side. */
int withoutPasswordVariable(int result)
{
    if (getenv("PASSWD") != nullptr)
        unsetenv("PASSWD");
    return result;
}

} // namespace

int CIFSRecord::tryMount()
{
    blCifsVersionAbsent = false;
    RunPlan plan;
    if (addCifsTry(*this, blCifsVersionAbsent, "", RunsWhen::Always, plan) != 0)
        return withoutPasswordVariable(-1);
    return withoutPasswordVariable(zelk::detail::runPlan(plan));
}

int CIFSRecord::buildMountPlan(RunPlan &plan)
{
    blDefaultDomain = true;
    blCifsVersionAbsent = false;
    if (addCifsTry(*this, blCifsVersionAbsent, "", RunsWhen::Always, plan) != 0)
        return -1;
    // An account that names its domain is tried once; any other once more without the default workgroup.
    const char *account = getAccount();
    if (account != nullptr && strchr(account, '\\') != nullptr)
        return 0;
    blDefaultDomain = false;
    blCifsVersionAbsent = false;
    int second = addCifsTry(*this, blCifsVersionAbsent, "if that fails", RunsWhen::AfterFailure, plan);
    blDefaultDomain = true;
    return second;
}

int CIFSRecord::mount()
{
    return withoutPasswordVariable(runMountPlan());
}

int CIFSRecord::buildUmountPlan(RunPlan &plan)
{
    // util-linux umount has no "-k"; a generic host names its own flags.
    std::string flags = zelk::detail::readSystemSetting("cifs_umount_flags").value_or("-fk");
    if (!isUmountFlagBundle(flags)) {
        std::string shown = zelkEscapeText(flags);
        ZELK_LOG("The setting cifs_umount_flags (%s) is not a flag argument of %s letters", shown.c_str(),
                 kUmountFlagLetters);
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return plan.refuse("the setting cifs_umount_flags (" + shown + ") is not a flag argument of " +
                           kUmountFlagLetters + " letters");
    }
    return zelk::detail::addRemoteUmountStep(flags.c_str(), "-R", "-l", getMountPoint(), plan);
}

int CIFSRecord::umount()
{
    return runUmountPlan();
}

int CIFSRecord::checkSmb1Support()
{
    char host[kTextBufferSize];
    char share[kTextBufferSize];
    if (getIpShare(host, sizeof(host), share, sizeof(share)) != 0)
        return -1;
    return zelk::detail::runSystemProgram("/usr/local/bin/smbclient", {"--query-smb1_support", host, "-N"});
}
