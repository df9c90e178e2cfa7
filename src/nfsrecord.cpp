// NFSRecord: an NFS export of another machine, mounted with "/usr/sbin/mount.nfs".
#include <string.h>

#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "remote_mount.h"
#include "section_keys.h"
#include "text_buffer.h"
#include "zelknetsdk.h"

// Checks and stores the settings of an NFS mount and turns them into a target, an option string
// and the steps of a run plan. The source is kept as one text and taken apart by splitExport each
// time a host or a fault is asked for, so no parsed copy can go stale. getRemoteTarget and getOpts
// both take the host from getIp and test it for IPv6, which decides the brackets in the target and
// the transport name in the options. Setters accept a few exact words, while getOpts checks the
// stored values again before it uses them.
static constexpr const char kLogName[] = "nfsrecord";

namespace {

namespace key = zelk::detail::key;
namespace type = zelk::detail::type;

using zelk::detail::kTextBufferSize;

const zelk::detail::RemoteKind kNfsKind = {
    kLogName, "getIp", MNT_TYPE_NFS, type::kNfs, "/usr/sbin/mount.nfs", "mount.nfs",
};

/* The protocol value as it enters the option string: 7 characters. */
constexpr size_t kProtocolSize = 8;

/* Where the host ends: the first ":/", else the first ":\". */
const char *findSeparator(const char *source)
{
    if (source == nullptr)
        return nullptr;
    // A colon counts only with a slash behind it, so the colons inside "fe80::1:/data" are passed
    // over and the host is "fe80::1". A ":/" anywhere wins over an earlier ":\".
    const char *separator = strstr(source, ":/");
    return separator != nullptr ? separator : strstr(source, ":\\");
}

/* An NFS source taken apart: host (without its brackets), separator, export path. */
struct ExportParts : zelk::detail::SourceVerdict {
    // Points into the source text handed to splitExport, without a terminator of its own; use it
    // before that text changes or goes away.
    std::string_view host;
};

/* Splits source as getIp does; hostSize is the host buffer's size. */
ExportParts splitExport(const char *source, size_t hostSize)
{
    if (source == nullptr)
        return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, "the source is missing");
    const char *separator = findSeparator(source);
    if (separator == nullptr)
        return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, "the source has no \":/\" between host and export path");
    if (separator == source)
        return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, "the source has no host");
    const char *begin = source;
    const char *end = separator;
    // The separator is not at the start, so end[-1] lies within the text. "[fe80::1]:/data" leaves
    // "fe80::1"; "[]:/data" passes this test with nothing between the brackets and is refused by
    // the next one.
    if (*begin == '[') {
        if (end[-1] != ']')
            return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, "the host's \"[\" has no \"]\" before the export path");
        ++begin;
        --end;
    }
    if (begin >= end)
        return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, "the source has no host");
    ExportParts parts;
    parts.host = std::string_view(begin, static_cast<size_t>(end - begin));
    // One byte is kept for the terminator: a 16-byte buffer takes a host of up to 15 characters,
    // and getIp relies on this when it copies.
    if (parts.host.size() >= hostSize)
        return zelk::detail::refusedSource<ExportParts>(ERR_BUFFER_TOO_SMALL, __LINE__,
                             "the host is longer than " + std::to_string(hostSize - 1) + " characters");
    // The export path starts after the colon, with its separator.
    const std::pair<const char *, std::string_view> named[] = {{"host", parts.host},
                                                               {"export path", std::string_view(separator + 1)}};
    for (const auto &[name, text] : named)
        if (const char *rule = zelk::detail::sourcePartFault(text))
            return zelk::detail::refusedSource<ExportParts>(ERR_BAD_SOURCE, __LINE__, std::string("the ") + name + " " + rule, true);
    return parts;
}

bool isIPv6Host(const char *host)
{
    return BlMOXIIsv6IpAddrValid(host) == 1;
}

/* Over IPv6 the transports carry their own names. */
std::string transportFor(const char *stored, bool ipv6)
{
    char protocol[kProtocolSize] = {};
    // Needs a non-null value, which getOpts ensures through isPresent. Anything beyond 7
    // characters is cut, and a value other than "tcp" or "udp" passes through unchanged over IPv6
    // too.
    snprintf(protocol, sizeof(protocol), "%s", stored);
    if (ipv6 && strcmp(protocol, "tcp") == 0)
        return "tcp6";
    if (ipv6 && strcmp(protocol, "udp") == 0)
        return "udp6";
    return protocol;
}

bool isPresent(const char *value)
{
    return value != nullptr && *value != '\0';
}

} // namespace

NFSRecord::NFSRecord() = default;

NFSRecord::~NFSRecord() = default;

int NFSRecord::init()
{
    int result = Record::init();
    if (result != 0)
        return result;
    // The type is set after the base class has finished, so the record ends up as NFS whatever
    // type that step left.
    return setType(type::kNfs);
}

int NFSRecord::init(const Section *src)
{
    int result = Record::init(src);
    if (result != 0)
        return result;
    // Set last for the same reason: a type taken over from src must not outlive this call.
    return setType(type::kNfs);
}

int NFSRecord::setSource(const char *source)
{
    // The base call is an argument, so it has finished before the helper starts. The lambda then
    // reads the host back through getSource(), which tests the source the record holds rather than
    // the text passed in.
    return zelk::detail::acceptRemoteSource(ZELK_REMOTE_CALL(kNfsKind), source, Record::setSource(source),
                                            [this](char *host, int size) { return getIp(host, size); });
}

int NFSRecord::setMountPoint(const char *path)
{
    // The base class applies the general mount point rules first; the helper receives their result
    // together with the path.
    return zelk::detail::acceptRemoteMountPoint(ZELK_REMOTE_CALL(kNfsKind), path, Record::setMountPoint(path));
}

int NFSRecord::isRecordReady()
{
    return zelk::detail::checkRemoteReadiness(ZELK_REMOTE_CALL(kNfsKind), *this, Record::isRecordReady());
}

int NFSRecord::setProtocol(const char *protocol)
{
    // The match is exact: "TCP" is refused, and so is "tcp6", because transportFor adds the IPv6
    // ending when the options are built.
    if (protocol == nullptr || (strcmp(protocol, "tcp") != 0 && strcmp(protocol, "udp") != 0)) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    return section.setAttr(key::kProtocol, protocol);
}

const char *NFSRecord::getProtocol() const
{
    return section.getAttr(key::kProtocol);
}

int NFSRecord::setVersion(const char *version)
{
    // Kept as text because it is pasted behind "nfsvers="; a minor version such as "4.1" is
    // refused.
    if (version == nullptr || (strcmp(version, "3") != 0 && strcmp(version, "4") != 0)) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    return section.setAttr(key::kVersion, version);
}

const char *NFSRecord::getVersion() const
{
    return section.getAttr(key::kVersion);
}

int NFSRecord::getIp(char *host, int size) const
{
    if (host == nullptr || size <= 0) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    ExportParts parts = splitExport(getSource(), static_cast<size_t>(size));
    if (parts.code != ERR_NONE) {
        // The syntax refusals are the caller's to log; a part that would
        // reach the mount program as an option is named here.
        if (parts.partRule)
            ZELK_LOG("The source %s cannot reach mount.nfs: %s", zelkEscapeText(getSource()).c_str(),
                     parts.fault.c_str());
        ZELK_SET_ERR_AT(kLogName, parts.line, parts.code);
        return -1;
    }
    memcpy(host, parts.host.data(), parts.host.size());
    host[parts.host.size()] = '\0';
    return 0;
}

std::string NFSRecord::getSourceFault() const
{
    // Uses the buffer size that getRemoteTarget and getOpts give to getIp, so the text explains a
    // refusal under the same length limit.
    return splitExport(getSource(), kTextBufferSize).fault;
}

int NFSRecord::getRemoteTarget(char *target, int size) const
{
    if (target == nullptr || size <= 0) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    const char *source = getSource();
    const char *separator = findSeparator(source);
    // Also catches a missing source, for which findSeparator answers null, so source can be
    // printed further down.
    if (separator == nullptr) {
        ZELK_SET_ERR(ERR_BAD_SOURCE);
        return -1;
    }
    // getIp runs for its checks as well as for the host. It strips the brackets, so
    // "fe80::1:/data" and "[fe80::1]:/data" both come out as "[fe80::1]:/data".
    char host[kTextBufferSize] = {};
    if (getIp(host, sizeof(host)) != 0)
        return -1;
    // An IPv6 host always reaches the program in brackets; every other source as stored.
    int written = isIPv6Host(host) ? snprintf(target, static_cast<size_t>(size), "[%s]%s", host, separator)
                                   : snprintf(target, static_cast<size_t>(size), "%s", source);
    // snprintf answers the length it wanted without the terminator, so a result equal to size is
    // already cut. A cut target could name a different export, so it is emptied.
    if (written >= size) {
        target[0] = '\0';
        ZELK_SET_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return written > 0 ? 0 : -1;
}

int NFSRecord::getOpts(OptionList &options)
{
    const char *version = getVersion();
    const char *protocol = getProtocol();
    // Either refusal ends the call before anything is appended to options.
    if (!zelk::detail::storedValueUsable(ZELK_REMOTE_CALL(kNfsKind), *this, key::kVersion, version) ||
        !zelk::detail::storedValueUsable(ZELK_REMOTE_CALL(kNfsKind), *this, key::kProtocol, protocol))
        return -1;
    bool secureRule = !skipSecureMountOpts();
    if (!zelk::detail::storedAdvanceOptionsUsable(ZELK_REMOTE_CALL(kNfsKind), *this, secureRule))
        return -1;

    char host[kTextBufferSize] = {};
    // A source that getIp refuses counts as not IPv6 here and does not fail the call;
    // getRemoteTarget refuses it when the target is built.
    bool ipv6 = getIp(host, sizeof(host)) == 0 && isIPv6Host(host);
    // An absent setting stays out: "nfsvers=," would make every such mount fail.
    std::string versionPart = isPresent(version) ? std::string("nfsvers=") + version + "," : "";
    // Each of these two parts brings its own trailing comma, so either can drop out without
    // leaving a gap: version "4" and "tcp" over IPv6 begin the string with
    // "nfsvers=4,proto=tcp6,retry=0".
    std::string protocolPart = isPresent(protocol) ? "proto=" + transportFor(protocol, ipv6) + "," : "";
    const char *advance = zelk::detail::presentAdvanceOptions(*this);

    char text[kTextBufferSize] = {};
    int written = snprintf(text, sizeof(text), "%s%sretry=0,timeo=50,retrans=2%s%s%s", versionPart.c_str(),
                           protocolPart.c_str(), secureRule ? ",nodev,noexec" : ",nosuid",
                           advance != nullptr ? "," : "", advance != nullptr ? advance : "");
    // The length from snprintf goes along with the text, because the text alone cannot show
    // whether it was cut.
    return zelk::detail::appendOptionString(ZELK_REMOTE_CALL(kNfsKind), *this, text, written, options);
}

int NFSRecord::buildMountPlan(zelk::detail::RunPlan &plan)
{
    // The lambdas hold this record by pointer, so they must not be called after it is gone.
    zelk::detail::MountRunSteps steps{
        [this](char *target, int size) { return getRemoteTarget(target, size); },
        [this](OptionList &options) { return getOpts(options); },
        [this] { return getSourceFault(); },
        nullptr,
    };
    return zelk::detail::addRemoteMountStep(ZELK_REMOTE_CALL(kNfsKind), *this, steps, "",
                                            zelk::detail::RunsWhen::Always, plan);
}

int NFSRecord::mount()
{
    return runMountPlan();
}

int NFSRecord::buildUmountPlan(zelk::detail::RunPlan &plan)
{
    // Needs the mount point alone, so a source or option that would stop a mount does not stop
    // this step. In umount's terms, "-R" includes mounts below, "-f" forces and "-l" detaches
    // lazily.
    return zelk::detail::addRemoteUmountStep("-R", "-f", "-l", getMountPoint(), plan);
}

int NFSRecord::umount()
{
    return runUmountPlan();
}
