// The steps that the CIFS and NFS records share: source acceptance with the
// self-address rule, mount-point acceptance with the NFS-export rule,
// readiness with the home-folder rule, the mount run and the unmount.
#include "remote_mount.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "advance_options.h"
#include "log.h"
#include "mount_folder.h"
#include "platform_records.h"
#include "sys_path.h"
#include "zelkcore.h"
#include "zelknfs.h"
#include "zelksdk.h"
#include "zelkshare.h"

// Messages and codes of these steps carry the back-end's file name.
#define REMOTE_LOG(kind, fmt, ...) ::zelk::detail::logError((kind).logName, __LINE__, fmt, ##__VA_ARGS__)
#define REMOTE_SET_ERR(kind, code) MOXICErrSetEx((code), (kind).logName, __LINE__)

namespace zelk::detail {
namespace {

/* Interface entries the self-address rule compares. */
constexpr int kInterfaceMax = 32;
/* Addresses one name look-up may give. */
constexpr int kLookupMax = 20;
/* Entries of a mount program's argument vector, the end marker included. */
constexpr size_t kArgvMax = 64;
/* The platform's host name and its ".local" form. */
constexpr int kHostnameSize = 64;
/* The shared-folder path of a mount point, terminator included. */
constexpr int kSharePathSize = 4095;

const char *textOrNull(const char *text)
{
    return text != nullptr ? text : "(null)";
}

const char *textOrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

struct AddressListFree {
    void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

/* ---- the self-address rule ---- */

int refuseAsLocal(const RemoteKind &kind)
{
    REMOTE_SET_ERR(kind, ERR_SOURCE_IS_LOCAL);
    return -1;
}

bool sameAddress(const HostAddress &a, const HostAddress &b)
{
    size_t length = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && memcmp(a.bytes, b.bytes, length) == 0;
}

HostAddress fromIPv4(const in_addr &address)
{
    HostAddress out{AF_INET, {}};
    memcpy(out.bytes, &address, 4);
    return out;
}

/* An IPv4-mapped IPv6 address reaches the IPv4 address it carries. */
HostAddress fromIPv6(const in6_addr &address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        HostAddress out{AF_INET, {}};
        memcpy(out.bytes, address.s6_addr + 12, 4);
        return out;
    }
    HostAddress out{AF_INET6, {}};
    memcpy(out.bytes, address.s6_addr, 16);
    return out;
}

/* An interface's address text, which may carry a zone ("fe80::1%eth0"). */
std::optional<HostAddress> interfaceAddress(const char *text, int family)
{
    if (*text == '\0')
        return std::nullopt;
    std::string bare(text);
    bare = bare.substr(0, bare.find('%'));
    if (family == AF_INET) {
        in_addr address;
        if (inet_pton(AF_INET, bare.c_str(), &address) != 1)
            return std::nullopt;
        return fromIPv4(address);
    }
    in6_addr address;
    if (inet_pton(AF_INET6, bare.c_str(), &address) != 1)
        return std::nullopt;
    return fromIPv6(address);
}

/* "[fe80::1]" is judged as fe80::1. */
std::string withoutBrackets(const char *host)
{
    size_t length = strlen(host);
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']')
        return std::string(host + 1, length - 2);
    return host;
}

bool endsWithIgnoringCase(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    return text.size() > length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

/* The names that always mean the appliance: its host name and the loopback
 * names, in any case, with or without the root's trailing dot. */
bool namesAppliance(std::string name, const char *hostname, const char *localName)
{
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    const char *text = name.c_str();
    return strcasecmp(text, "localhost") == 0 || strcasecmp(text, hostname) == 0 ||
           strcasecmp(text, localName) == 0 || strcasecmp(text, "localhost.localdomain") == 0 ||
           endsWithIgnoringCase(name, ".localhost");
}

/* The appliance's interfaces, read once per check and only when needed. */
class InterfaceList {
public:
    /* Count of entries, or -1 (logged) when none are reported. */
    int load(const RemoteKind &kind)
    {
        if (count_ > 0)
            return count_;
        count_ = MOXINetGetInterfaceInfo(records_, kInterfaceMax, 2);
        if (count_ <= 0) {
            REMOTE_LOG(kind, "No net interface found." ZELK_ERR_FMT, ZELK_ERR_ARGS);
            return -1;
        }
        return count_;
    }
    const MOXI_NET_INTERFACE *records() const { return records_; }
    int count() const { return count_; }

private:
    MOXI_NET_INTERFACE records_[kInterfaceMax] = {};
    int count_ = 0;
};

/* 0 for another machine's address, -1 with the code set otherwise. */
int judgeAddress(const RemoteKind &kind, const HostAddress &address, InterfaceList &interfaces)
{
    if (isLoopbackOrUnspecified(address))
        return refuseAsLocal(kind);
    if (interfaces.load(kind) < 0)
        return -1;
    if (isInterfaceAddress(address, interfaces.records(), interfaces.count()))
        return refuseAsLocal(kind);
    return 0;
}

/* A name that resolves to the appliance is the appliance; one that does not
 * resolve (or whose look-up fails) is left to the server's side. */
int judgeLookedUpName(const RemoteKind &kind, const std::string &name, InterfaceList &interfaces)
{
    ZELK_NET_ADDR found[kLookupMax];
    memset(found, 0, sizeof(found));
    int count = ZELKNetLookupIP(name.c_str(), found, kLookupMax);
    for (int i = 0; i < count && i < kLookupMax; ++i) {
        std::optional<HostAddress> address = numericAddress(found[i].szAddr);
        if (!address)
            continue;
        if (int judged = judgeAddress(kind, *address, interfaces); judged != 0)
            return judged;
    }
    return 0;
}

/* Four dotted numbers: the loopback network and the interfaces' own texts. */
int checkDottedIPv4(const RemoteKind &kind, const char *host, const int parts[4])
{
    if (parts[0] == 127)
        return refuseAsLocal(kind);
    std::optional<HostAddress> address = numericAddress(host);
    if (address && isLoopbackOrUnspecified(*address))
        return refuseAsLocal(kind);
    InterfaceList interfaces;
    if (interfaces.load(kind) < 0)
        return -1;
    for (int i = 0; i < interfaces.count(); ++i)
        if (strcmp(host, interfaces.records()[i].szIPv4) == 0)
            return refuseAsLocal(kind);
    if (address && isInterfaceAddress(*address, interfaces.records(), interfaces.count()))
        return refuseAsLocal(kind);
    return 0;
}

/* Every other host text: a name, an IPv6 address, another IPv4 writing. */
int checkOtherHost(const RemoteKind &kind, const char *host)
{
    REMOTE_SET_ERR(kind, ERR_NONE);
    char hostname[kHostnameSize] = {};
    if (ZELKLnxGetHostname(hostname) < 0) {
        REMOTE_LOG(kind, "Fail to get hostname" ZELK_ERR_FMT, ZELK_ERR_ARGS);
        return -1;
    }
    hostname[kHostnameSize - 1] = '\0';
    char localName[kHostnameSize] = {};
    snprintf(localName, sizeof(localName), "%s.local", hostname);

    std::string judged = withoutBrackets(host);
    if (namesAppliance(judged, hostname, localName))
        return refuseAsLocal(kind);
    InterfaceList interfaces;
    std::optional<HostAddress> address = numericAddress(judged.c_str());
    int verdict = address ? judgeAddress(kind, *address, interfaces) : judgeLookedUpName(kind, judged, interfaces);
    if (verdict != 0)
        return verdict;
    // An accepted host leaves the error state clear, whatever the look-up left.
    REMOTE_SET_ERR(kind, ERR_NONE);
    return 0;
}

/* ---- the home-folder rule ---- */

bool hasDotComponent(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..")
            return true;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return false;
}

/* Where an absolute path leads: links followed as far as the path exists, the
 * part that does not exist yet appended as written. */
std::optional<std::string> resolvedPath(const std::string &path)
{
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
        if (errno != ENOENT || head == "/")
            return std::nullopt;
        size_t slash = head.rfind('/');
        std::string part = head.substr(slash + 1);
        tail = tail.empty() ? part : part + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
        if (hasDotComponent(tail))
            return std::nullopt;
    }
}

bool liesInside(const std::string &path, const std::string &folder)
{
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
        REMOTE_SET_ERR(kind, ERR_NOT_FOUND);
        return -1;
    }
    const char *mountPoint = record.getMountPoint();
    std::optional<std::string> target = mountPoint ? resolvedPath(mountPoint) : std::nullopt;
    if (!target || !liesInside(*target, home.get())) {
        REMOTE_SET_ERR(kind, ERR_ACCESS_DENIED);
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
    plan.steps.push_back(programStep("/bin/umount", {"/bin/umount", "-f", "-l", mount.dir}));
    return plan;
}

} // namespace

/* ---- addresses ---- */

std::optional<HostAddress> numericAddress(const char *text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr)
        return std::nullopt;
    std::unique_ptr<addrinfo, AddressListFree> owner(list);
    if (list->ai_family == AF_INET)
        return fromIPv4(reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr);
    if (list->ai_family == AF_INET6)
        return fromIPv6(reinterpret_cast<const sockaddr_in6 *>(list->ai_addr)->sin6_addr);
    return std::nullopt;
}

bool isLoopbackOrUnspecified(const HostAddress &address)
{
    static const unsigned char kZero[16] = {};
    if (address.family == AF_INET)
        return address.bytes[0] == 127 || memcmp(address.bytes, kZero, 4) == 0;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(address.bytes, kZero, 16) == 0 || memcmp(address.bytes, kLoopback, 16) == 0;
}

bool isInterfaceAddress(const HostAddress &address, const MOXI_NET_INTERFACE *records, int count)
{
    for (int i = 0; i < count; ++i) {
        std::optional<HostAddress> own = interfaceAddress(records[i].szIPv4, AF_INET);
        if (!own)
            own = interfaceAddress(records[i].szIPv6, AF_INET6);
        if (own && sameAddress(*own, address))
            return true;
    }
    return false;
}

/* ---- source acceptance ---- */

int checkSelfAddress(const RemoteKind &kind, const char *host)
{
    int parts[4] = {0, 0, 0, 0};
    if (cMOXIISepIP(host, parts) == 4)
        return checkDottedIPv4(kind, host, parts);
    return checkOtherHost(kind, host);
}

int acceptRemoteSource(const RemoteKind &kind, const char *text, int storeResult, const HostExtractor &extract)
{
    // A refused text may hold control characters; the log gets them escaped.
    std::string shown = printableSource(textOrNull(text));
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
    return c < 0x20 || c == 0x7f;
}

} // namespace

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
    size_t first = part.find_first_not_of("/\\");
    if (first != std::string_view::npos && part[first] == '-')
        return "begins with \"-\"";
    return nullptr;
}

std::string printableSource(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isControlCharacter(c)) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* ---- mount-point acceptance and readiness ---- */

int acceptRemoteMountPoint(const RemoteKind &kind, const char *path, int storeResult)
{
    if (storeResult != 0) {
        REMOTE_LOG(kind, "Fail to setMountPoint(%s)" ZELK_ERR_FMT, textOrNull(path), ZELK_ERR_ARGS);
        return -1;
    }
    char sharePath[kSharePathSize] = {};
    if (!Record::getSharePath(path, sharePath, sizeof(sharePath))) {
        REMOTE_LOG(kind, "Fail to getSharePath(%s)" ZELK_ERR_FMT, textOrNull(path), ZELK_ERR_ARGS);
        return -1;
    }
    ZELK_NFS_RULE *rules = nullptr;
    int ruleCount = ZELKNFSRuleExtGet(sysPath("/etc/exports_zelk").c_str(), sharePath, &rules);
    zelk::detail::NfsRules owner(rules);
    if (ruleCount < 0) {
        REMOTE_LOG(kind, "Failed to get NFS rule by %s", sharePath);
        return -1;
    }
    if (ruleCount > 0) {
        REMOTE_SET_ERR(kind, ERR_SHARE_HAS_NFS_RULE);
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
    const char *actor = record.getActor();
    int member = MOXIGroupIsAdminGroupMem(actor, 0);
    if (member == 1)
        return 0;
    if (member < 0)
        REMOTE_LOG(kind, "Fail to ZELKGroupIsAdminGroupMem(%s)" ZELK_ERR_FMT, textOrNull(actor), ZELK_ERR_ARGS);
    return checkHomeFolder(kind, record);
}

/* ---- option strings ---- */

bool storedValueUsable(const RemoteKind &kind, const Record &record, const char *key, const char *value)
{
    if (value == nullptr || optionValueFault(value) == nullptr)
        return true;
    REMOTE_LOG(kind, "The stored \"%s\" of %s holds a comma or a control character", key,
               textOrEmpty(record.getMountPoint()));
    REMOTE_SET_ERR(kind, ERR_BAD_PARAMETER);
    return false;
}

bool storedAdvanceOptionsUsable(const RemoteKind &kind, const Record &record, bool secureRule)
{
    std::string refused =
        refusedAdvanceOption(record.getSection()->getAttr("advance options"), AdvanceOptionsOrigin::Stored, secureRule);
    if (refused.empty())
        return true;
    REMOTE_LOG(kind, "The advance option %s of %s is not allowed", refused.c_str(),
               textOrEmpty(record.getMountPoint()));
    REMOTE_SET_ERR(kind, ERR_BAD_PARAMETER);
    return false;
}

const char *presentAdvanceOptions(const Record &record)
{
    const char *options = record.getSection()->getAttr("advance options");
    return options != nullptr && *options != '\0' ? options : nullptr;
}

int appendOptionString(const RemoteKind &kind, const Record &record, const char *text, int written,
                       OptionList &options)
{
    // A cut string could lose ",nodev,noexec" or end inside an option.
    if (written < 0 || written >= kTextBufferSize) {
        REMOTE_LOG(kind, "The mount options of %s do not fit in %d bytes", textOrEmpty(record.getMountPoint()),
                   kTextBufferSize);
        REMOTE_SET_ERR(kind, ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    options.emplace_back("-o");
    options.emplace_back(text);
    return 0;
}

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
    return MOXICExecv(sysPath(path).c_str(), argv.data(), 1);
}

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

int addRemoteMountStep(const RemoteKind &kind, Record &record, const MountRunSteps &steps, const char *when,
                       RunsWhen runsWhen, RunPlan &plan)
{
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
        std::string fault = steps.sourceFault();
        return plan.refuse(fault.empty() ? "the remote target of " + source + " cannot be built"
                                         : "the source " + source + " cannot be used: " + fault);
    }
    OptionList options;
    if (steps.options(options) != 0)
        return plan.refuse(std::string("the stored options of \"") + textOrEmpty(record.getMountPoint()) +
                           "\" cannot reach " + kind.programName);
    if (options.size() + 4 > kArgvMax)
        return plan.refuse(std::string("the options make more arguments than ") + kind.programName + " is given");

    std::vector<std::string> argv{kind.program, target, mountPoint};
    argv.insert(argv.end(), options.begin(), options.end());
    PlanStep step = programStep(kind.program, std::move(argv), when, runsWhen);
    if (steps.password != nullptr) {
        step.run.environment.push_back("PASSWD");
        step.environmentValues.push_back(steps.password);
    }
    step.resultOf = remoteMountResult;
    step.onFailure = [&kind, target = std::string(target), mountPoint](int result) {
        REMOTE_LOG(kind, "Fail to %s %s %s ([%d] %m)", kind.programName, target.c_str(), mountPoint.c_str(), result);
    };
    step.check.folder = folder;
    step.check.ours = isRemoteFileSystem;
    step.check.unmountLanded = unmountLandedRemote;
    plan.steps.push_back(std::move(step));
    return 0;
}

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
