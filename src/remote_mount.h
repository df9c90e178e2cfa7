/*
 * remote_mount.h - the steps that the CIFS and NFS records share.
 *
 * Both remote back-ends accept a source, accept a mount point, decide whether
 * a record may be mounted, run their mount program and unmount in one way;
 * what differs between them is a RemoteKind (a table of values), and the few
 * protocol steps (host extraction, remote target, option string) are handed
 * in by the back-end. Every message carries the back-end's own file name
 * ("cifsrecord" or "nfsrecord"), as if the back-end had logged it.
 */
#ifndef ZELK_SRC_REMOTE_MOUNT_H
#define ZELK_SRC_REMOTE_MOUNT_H

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "mount_plan.h"
#include "text_buffer.h"
#include "zelkmount.h"
#include "zelknetsdk.h"

/* Messages and codes of these steps carry the back-end's file name and the
 * line of its call (ZELK_REMOTE_CALL), as if the back-end had logged them there. */
#define REMOTE_LOG(kind, fmt, ...) ZELK_LOG_AT((kind).logName, (kind).callerLine, fmt, ##__VA_ARGS__)
/* kind as the back-end's call on this line hands it to a shared step. */
#define ZELK_REMOTE_CALL(kind) ::zelk::detail::calledAt((kind), __LINE__)

namespace zelk::detail {

/* What differs between the two remote back-ends in the shared steps. */
struct RemoteKind {
    const char *logName;       /* "cifsrecord": first field of every message */
    const char *extractorName; /* "getIpShare": named when the host cannot be taken */
    _mount_type_ type;         /* the record type readiness requires */
    const char *typeText;      /* "cifs" */
    const char *program;       /* "/usr/sbin/mount.cifs", before the system root */
    const char *programName;   /* "mount.cifs", as messages name it */
    int callerLine = 0;        /* the back-end's line that called the step (ZELK_REMOTE_CALL) */
};

inline RemoteKind calledAt(const RemoteKind &kind, int line)
{
    RemoteKind call = kind;
    call.callerLine = line;
    return call;
}

/* Writes the host of the stored source into host (size bytes); 0 or -1 with the code set. */
using HostExtractor = std::function<int(char *host, int size)>;
using TargetBuilder = std::function<int(char *target, int size)>;
using OptionsBuilder = std::function<int(OptionList &options)>;

/* ---- source acceptance ---- */

/* The steps after the source is stored: storeResult is what Record::setSource
 * answered for text. Takes the host with extract, then applies the self-address
 * rule. 0, or -1 with the code set (ERR_SOURCE_IS_LOCAL for the appliance). */
int acceptRemoteSource(const RemoteKind &kind, const char *text, int storeResult, const HostExtractor &extract);

/* ---- the parts of a source ---- */

/* Why a text may not stand as one value of an option string: "holds a comma"
 * (it would start another option) or "holds a control character"; null when
 * it may. */
const char *optionValueFault(std::string_view text);

/* Why one part of a source (host, share, subfolder, export path) may not
 * reach a mount program: mount.cifs copies share and subfolder into the
 * kernel's option string, where a comma would start another option
 * ("share,ip=127.0.0.1" would send the mount elsewhere); a control character
 * has no place in a name; a part that begins with "-" (after the separators
 * that lead it) would read as an option where it stands alone. Null when the
 * part may be used; otherwise the rule it breaks, for messages ("holds a comma"). */
const char *sourcePartFault(std::string_view part);

/* How a back-end's split of a stored source ends: taken, or refused and why. */
struct SourceVerdict {
    unsigned int code = ERR_NONE;   /* the refusal, ERR_NONE when the source is taken */
    int line = 0;                   /* where it was decided, for the error state */
    std::string fault;              /* for messages: "the share holds a comma" */
    bool partRule = false;          /* refused by the rules for the parts' texts */
};

/* A split (Parts, a SourceVerdict) that refuses the source with code, decided at line. */
template <typename Parts>
Parts refusedSource(unsigned int code, int line, std::string fault, bool partRule = false)
{
    Parts parts;
    parts.code = code;
    parts.line = line;
    parts.fault = std::move(fault);
    parts.partRule = partRule;
    return parts;
}

/* ---- mount-point acceptance and readiness ---- */

/* The steps after Record::setMountPoint answered storeResult for path: the
 * shared folder of path may have no NFS rule (ERR_SHARE_HAS_NFS_RULE). */
int acceptRemoteMountPoint(const RemoteKind &kind, const char *path, int storeResult);

/* The steps after the back-end's base readiness answered baseResult: the type,
 * then the home-folder rule for an actor outside the administrators group,
 * judged on resolved paths (ERR_ACCESS_DENIED, ERR_NOT_FOUND). */
int checkRemoteReadiness(const RemoteKind &kind, const Record &record, int baseResult);

/* ---- option strings ---- */

/* Whether a stored value may enter an option string: no comma, no control
 * character. Logs the key otherwise. A null value passes. */
bool storedValueUsable(const RemoteKind &kind, const Record &record, const char *key, const char *value);
/* Whether the stored "advance options" may reach the mount program; logs the
 * refused option otherwise. */
bool storedAdvanceOptionsUsable(const RemoteKind &kind, const Record &record, bool secureRule);
/* "advance options" when present and not empty, else null. */
const char *presentAdvanceOptions(const Record &record);
/* Appends "-o" and text to options when written (snprintf's answer) fits
 * kTextBufferSize; otherwise logs, sets ERR_BUFFER_TOO_SMALL and answers -1. */
int appendOptionString(const RemoteKind &kind, const Record &record, const char *text, int written,
                       OptionList &options);

/* A key of "/etc/zelkinfo.conf"; nullopt when absent, empty or unreadable. */
std::optional<std::string> readSystemSetting(const char *key);

/* ---- the mount run and the unmount ---- */

/* What the back-end hands in for its mount program's step. */
struct MountRunSteps {
    TargetBuilder target;
    OptionsBuilder options;
    std::function<std::string()> sourceFault;   /* why the stored source is refused, "" when taken */
    const char *password;   /* put into "PASSWD" for this run only; null: none */
};

/* Adds the mount program's step to plan: program, remote target, the kernel
 * name of the record's held mount-point folder, options; after the program
 * the mount must cover that folder (mount_folder.h), and a mount that landed
 * elsewhere is unmounted at once. Its result: remoteMountResult, -1 for a
 * mount that landed elsewhere. 0, or -1 with plan's refusal and the code set
 * when the folder, the target or the options cannot be had. */
int addRemoteMountStep(const RemoteKind &kind, Record &record, const MountRunSteps &steps, const char *when,
                       RunsWhen runsWhen, RunPlan &plan);

/* A mount program's exit status as a result code: 0; -3 (13), 1 (22, the
 * options refused), -4 (6) or -1 for every other failure. */
int remoteMountResult(int programResult);

/* Adds "/bin/umount" with three flags and the kernel name of the mount point. 0 or -1. */
int addRemoteUmountStep(const char *flag1, const char *flag2, const char *flag3, const char *mountPoint,
                        RunPlan &plan);

/* Runs a program of the system (path before the system root) with argv[0] the
 * path as written and the arguments after it; its result. */
int runSystemProgram(const char *path, std::initializer_list<const char *> arguments);

} // namespace zelk::detail

#endif /* ZELK_SRC_REMOTE_MOUNT_H */
