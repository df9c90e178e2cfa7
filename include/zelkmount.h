/*
 * zelkmount.h - mounts of a storage appliance: CIFS/SMB shares, NFS exports
 * and ISO 9660 / UDF images, onto folders inside the appliance's shared folders.
 *
 * The configured mounts live in "/usr/zelk/etc/mount.conf", one INI section per
 * mount named by its mount point, plus a "general" section. Adding a mount, as
 * the zelkmount command does it (examples/add_image_mount.cpp is this, built and
 * run by the tests):
 *
 *     ConfLock lock;                                   // held from the load to the last save
 *     std::string why;
 *     if (lock.acquire(60, &why) != ConfLock::LOCK_HELD) return;   // why says who holds it
 *     const std::string file = Conf::defaultPath();    // below the system root, see below
 *     Conf conf;
 *     if (conf.init(file.c_str()) != 0) return;        // zelkLastErrorLine() says why
 *     ISORecord rec;
 *     rec.init();
 *     rec.setMountPoint("/vol1/share/iso");            // each setter: 0, or -1 and the reason
 *     rec.setSource("/vol1/share/images/disc.iso");
 *     rec.setActor("admin");                           // zelkCheckActor("admin") asks first
 *     rec.setAdvanceOpt("");                           // a value too: "" for none
 *     rec.setAutoMnt(1);
 *     _mount_check_ check;
 *     if (rec.checkImage() != 0 || rec.checkInput(false, &check) != 0) {
 *         fprintf(stderr, "refused: %s\n", zelkLastErrorLine().c_str());
 *         return;                                      // nothing stored, nothing run
 *     }
 *     switch (conf.addAndMount(&rec, file.c_str())) {  // store, mount, store the outcome
 *     case ADD_MOUNTED: ...                            // stored "connected"
 *     case ADD_MOUNT_FAILED: ...                       // stored "fail" for a later pass;
 *                                                      // zelkMountResultText in the hook says why
 *     default: ...                                     // not saved: zelkLastErrorLine()
 *     }
 *
 * addAndMount does addSection, dumpToFile, doMount and dumpToFile again, in the
 * order that leaves nothing behind when the program is stopped at any step. A
 * Section handed to addSection(Section *) is the Conf's when it answers 0, and
 * still the caller's (to delete) when it refuses (examples/own_section.cpp).
 * Mounting a stored mount again:
 *
 *     Section *sec = conf.getSection("/vol1/share/iso");
 *     std::unique_ptr<Record> stored(sec ? Conf::createRecord(sec) : nullptr);
 *     if (stored && stored->init(sec) == 0 && stored->doMount(true, false) == 0)
 *         sec->setStatus(stored->getSection()->getStatus());
 *     conf.dumpToFile(file.c_str());
 *
 * Results: int operations return 0 on success and -1 on failure unless the
 * declaration says otherwise. The cause of a failure is in the calling
 * thread's error state (zelkLastError, zelkLastErrorText; zelkClearError
 * before a call), one of the codes of zelk_err_code or a code of the
 * platform that zelkErrName names. No exception leaves the library.
 *
 * Ownership: a Conf owns its sections; a record owns its section. Texts handed
 * out by getAttr, getKey, getGeneral and the record getters belong to their
 * section and stay valid until that section's attributes next change or the
 * section is destroyed.
 *
 * Threads: the library starts no thread and takes no lock inside a process; a
 * Conf and a record are used by one thread at a time. CIFS mounts in one
 * process must not overlap (the password travels through "PASSWD").
 *
 * System root: with ZELKMOUNT_ROOT set in the environment, every fixed path
 * the library opens or runs (the configuration, "/etc/zelkinfo.conf",
 * "/proc/mounts", the mount programs) is taken below that root. Paths that
 * callers pass (mount points, images, sources) are used as given.
 */
#ifndef ZELKMOUNT_H
#define ZELKMOUNT_H

#include <linux/loop.h>
#include <stddef.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define ZELK_API __attribute__((visibility("default")))

/* ZELKMOUNT_VERSION_MAJOR, _MINOR, _PATCH and _TEXT, made from the source tree's VERSION. */
#include "zelkmount_version.h"

struct MOXI_SZ_HASH;

/* The platform's integer truth type. */
typedef int BOOL;

/* Error codes recorded in the platform error state. */
enum zelk_err_code : unsigned int {
    ERR_NONE = 0x0000,
    ERR_BUFFER_TOO_SMALL = 0x0100,   /* a result does not fit the caller's buffer */
    ERR_ACCESS_DENIED = 0x0300,      /* a non-administrator's mount point lies outside the own home */
    ERR_OPEN_FAILED = 0x0900,        /* a folder, the mount table or a program's output cannot be opened */
    ERR_BAD_PARAMETER = 0x0D00,      /* an argument is null or not allowed */
    ERR_BAD_SOURCE = 0x0E00,         /* a remote source is missing or malformed */
    ERR_SOURCE_IS_LOCAL = 0x1000,    /* a remote source names the appliance itself */
    ERR_SHARE_REFUSED = 0x1200,      /* the shared folder refuses mounts */
    ERR_NOT_FOUND = 0x1400,          /* a needed path or shared folder does not exist */
    ERR_NO_SUCH_USER = 0x1D00,       /* no such user */
    ERR_SHARE_HAS_NFS_RULE = 0x5500, /* the shared folder is exported over NFS */
    ERR_VOLUME_REFUSED = 0x9A00,     /* the volume may not carry mounts */
    ERR_BAD_MOUNT_PATH = 0xBE00,     /* a path has no shared-folder part, or lies inside a mount */
    ERR_OTHER_SOURCE_MOUNTED = 0xBF00, /* another source than the record's is mounted on its mount point */
};

/* The name of a code ("ERR_SOURCE_IS_LOCAL"), or null for a code the library does not set. */
ZELK_API const char *zelkErrName(unsigned int code);
/* A short description of a code ("source is this appliance"), or null. */
ZELK_API const char *zelkErrText(unsigned int code);
/* The code the calling thread's last failure left: one of zelk_err_code or a
 * platform code that zelkErrName names; ERR_NONE when none was left since zelkClearError. */
ZELK_API unsigned int zelkLastError();
/* The platform's account of that failure where it has one (a malformed INI line:
 * "<file>:<line>: ..."), else "". Never null; valid until the thread's next failure. */
ZELK_API const char *zelkLastErrorText();
/* Which rule refused, or what a program said, for a message: a refused option
 * ("\"suid\" is not allowed"), a mount point ("not inside a shared folder", "no
 * shared folder named docs"), an actor ("no user named eve"), a mount program
 * that failed ("mount.nfs exited with status 32: mount.nfs: access denied by
 * server": its exit status and the first lines of its standard error, with every
 * password taken out). Names no argument: the caller knows which one it passed.
 * "" when the thread's last failure left none. Never null; valid until the
 * thread's next failure or zelkClearError. */
ZELK_API const char *zelkLastErrorDetail();
/* The thread's error state as one line for a message: "DETAIL (CODE)" when
 * the failure left a detail; else the platform's account without the file it
 * names ("not a regular file (MOXI_ERR_IO)", "line 3: neither a section header
 * nor a key (MOXI_ERR_BAD_FORMAT)") when it left one; else the code's text
 * ("TEXT (CODE)"; a platform code without name: "error 0xNNNN"); a detail with
 * no code left, alone; "" when the state is empty. */
ZELK_API std::string zelkLastErrorLine();
/* Empties the calling thread's error state, so that a code read after a call is that call's. */
ZELK_API void zelkClearError();

/* Where the library's messages go (each "<file>:<line> text", one line: the
 * text is written through zelkEscapeText, so no value in it breaks the line). */
enum zelk_log_target : int {
    ZELK_LOG_SYSLOG = 0,   /* the system log at LOG_ERR: the default. Where the journal runs (its
                              socket "/run/systemd/journal/socket" is there) each message goes to it
                              with its priority and, when it concerns one mount, the field
                              MOUNT_POINT holding that mount point as stored; else, or when the
                              journal refuses it, to syslog. When neither has a socket ("/dev/log"
                              does not answer either) messages go to standard error. */
    ZELK_LOG_STDERR = 1,   /* standard error as they happen, "libzelkmount: " before each */
    ZELK_LOG_FUNCTION = 2, /* the caller's function */
    ZELK_LOG_SYSTEM_ONLY = 3, /* as ZELK_LOG_SYSLOG, but dropped, never on standard error, where
                                 neither the journal nor syslog takes them */
};
/* A caller's sink: priority LOG_ERR for failures, LOG_DEBUG for notes; message
 * without a newline; context as given to zelkSetLogSink. Called in the thread
 * that logs, possibly from several threads at once; must not call the library. */
typedef void (*zelk_log_function)(int priority, const char *message, void *context);
/* Sends the library's messages to target from now on, in every thread. notes:
 * whether the notes of what the library does go too (each program it runs, with
 * its argument vector, and how it ended); they never go to the system log.
 * function and context are for ZELK_LOG_FUNCTION; a null function there, or an
 * unknown target, is ZELK_LOG_SYSLOG. */
ZELK_API void zelkSetLogSink(zelk_log_target target, bool notes, zelk_log_function function, void *context);

/* How zelkEscapeText writes a text. */
enum zelk_escape_mode : int {
    ZELK_ESCAPE_TEXT = 0, /* for a message or a log line: blanks and backslashes stay as they are, so a
                             text escaped twice reads as once */
    ZELK_ESCAPE_WORD = 1, /* for a table cell: a blank and a backslash are escaped too, so the cell is
                             one word and reads back byte for byte */
};
/* A text from a caller, a stored file or a program, fit to print on a terminal
 * or to log: each byte of a character that a terminal obeys or does not show,
 * and each byte that is no part of valid UTF-8, becomes "\xhh" (two lower-case
 * hex digits): "/vol1/share/a\x1b[31m". Those characters are the C0 controls
 * and DEL (newline and tab too), the C1 controls U+0080..U+009F, the line and
 * paragraph separators U+2028 and U+2029, the interlinear annotation marks
 * U+FFF9..U+FFFB, and every character Unicode marks default-ignorable, which
 * make a name look like another: bidirectional controls (U+061C, U+200E,
 * U+200F, U+202A..U+202E, U+2066..U+2069), zero-width and invisible ones
 * (U+00AD, U+200B..U+200D, U+2060..U+2064, U+FEFF, fillers), variation
 * selectors and tags. Everything else, printable UTF-8 included, stays as it
 * is. Every line the library logs is written through it, so one message is one
 * line; the command prints every name through it. Out of memory: "". */
ZELK_API std::string zelkEscapeText(std::string_view text, zelk_escape_mode mode = ZELK_ESCAPE_TEXT);

/* Whether name is a user of the appliance (its user records, below the system
 * root), so that a new mount may be made for it: 0; -1 with ERR_BAD_PARAMETER for
 * a null or empty name, ERR_NO_SUCH_USER for a name no user has (detail "no user
 * named NAME"), or the platform's code when the records cannot be read. Records
 * take any actor (Record::setActor): a stored one may have gone since. */
ZELK_API int zelkCheckActor(const char *name);

/* The name of the user of the appliance whose user id is uid, from the same
 * user records every rule reads (below the system root): 0 and *name filled;
 * -1 with ERR_NO_SUCH_USER (detail "user id N has no user name") when none has
 * it, ERR_BAD_PARAMETER for a null name, or the platform's code when the
 * records cannot be read. For a caller known by its user id alone, as the
 * service knows a socket's peer. */
ZELK_API int zelkUserNameOf(unsigned int uid, std::string *name);
/* The appliance's host name, as the platform tells it (and as the rule that a
 * source may not be this appliance compares it): 0 and *name filled; -1 with
 * the platform's code when it cannot be read, ERR_BAD_PARAMETER for a null name. */
ZELK_API int zelkApplianceName(std::string *name);

/* Whether the system root can be used: 0 when ZELKMOUNT_ROOT is unset or empty,
 * or names a folder by an absolute path; else -1 with ERR_BAD_PARAMETER and a
 * detail that names the variable and what is wrong ("ZELKMOUNT_ROOT \"x\" is not
 * an absolute path", "... names no folder: ..."). A root that is not there would
 * read as an empty configuration, and a relative one would find programs below
 * whatever folder the process runs in: such a root is never used (the fixed
 * paths do not resolve, and Conf::init fails with this reason). A program calls
 * it when it starts. */
ZELK_API int zelkCheckSystemRoot();

/* Whether volume is a volume of the appliance as the platform's registry names
 * it ("/vol1", exactly: a folder on a volume is not one): 0; -1 with
 * ERR_BAD_PARAMETER for a null, empty or relative path ("a volume is an absolute
 * path, for example /vol1"), ERR_NOT_FOUND for a path that names no volume
 * ("no such volume"), or the platform's code when the registry cannot be read.
 * Conf::mountUmountOnVolume places no mount on anything else. */
ZELK_API int zelkCheckVolume(const char *volume);

/* Fills dirs with the mount directories of the system mount table ("/proc/mounts"
 * below the system root), decoded, in table order: kernel names, as Section::isMounted
 * compares them. 0; -1 with dirs empty: ERR_OPEN_FAILED (unreadable) or out of memory. */
ZELK_API int zelkMountTableDirs(std::vector<std::string> &dirs);

class Section;

/* Whether something is mounted on section's mount point now, with the mount
 * table read once beforehand: sortedDirs is zelkMountTableDirs's answer,
 * sorted (std::sort), for a caller that asks of many sections. A mount point
 * written as one of the table's link-free names is its own kernel name: yes
 * without a further look; any other written form (a shared folder registered
 * through a link) Section::isMounted answers. An empty table (unreadable, or
 * nothing mounted) answers no; so does a section without mount point. */
ZELK_API bool zelkMountedNow(const Section &section, const std::vector<std::string> &sortedDirs);

enum _mount_type_ : int {
    MNT_TYPE_UNKNOWN = -1,
    MNT_TYPE_ISO = 0,    /* "iso" */
    MNT_TYPE_NFS = 1,    /* "nfs" */
    MNT_TYPE_CIFS = 2,   /* "cifs" */
    MNT_TYPE_REMOTE = 4, /* selector: nfs or cifs; never stored */
    MNT_TYPE_ALL = 5,    /* selector: every section; never stored */
};

enum _mount_status_ : int {
    MNT_STATUS_FAIL = -1,            /* "fail" */
    MNT_STATUS_CONNECTED = 0,        /* "connected" */
    MNT_STATUS_DISCONNECTED = 1,     /* "disconnected" */
    MNT_STATUS_FAIL_REACH_LIMIT = 2, /* "fail_reach_limit" */
};

/* The configuration's text of a stored type ("iso", "nfs", "cifs"); "" for
 * MNT_TYPE_UNKNOWN and the selectors, which are never stored. Never null. */
ZELK_API const char *zelkTypeText(_mount_type_ type);
/* The kinds a caller selects by name ("iso", "nfs", "cifs", "remote" for
 * nfs and cifs, "all") into *type, for the batch passes and Section::isBelongType.
 * 0, or -1 with *type untouched for any other name (or null). */
ZELK_API int zelkTypeSelectorOf(const char *name, _mount_type_ *type);
/* The configuration's text of a status ("connected", ...); "fail" for
 * MNT_STATUS_FAIL and any other value. Never null. */
ZELK_API const char *zelkStatusText(_mount_status_ status);

/* What a health check (Section::checkHealth) found for a configured mount. */
enum _mount_health_ : int {
    MNT_HEALTH_OK = 0,                /* "ok": mounted at its mount point, and it answers */
    MNT_HEALTH_STALE = 1,             /* "stale": mounted there, and the server no longer knows it (ESTALE) */
    MNT_HEALTH_UNREACHABLE = 2,       /* "unreachable": mounted there, and it did not answer within the
                                         deadline, or answered EIO, ETIMEDOUT, EHOSTDOWN, EHOSTUNREACH,
                                         ENETUNREACH, ENOTCONN, ECONNREFUSED or ECONNRESET */
    MNT_HEALTH_NOT_MOUNTED = 3,       /* "not mounted": neither there nor anywhere else */
    MNT_HEALTH_MOUNTED_ELSEWHERE = 4, /* "mounted elsewhere": not there, but its source is mounted on
                                         another folder */
    MNT_HEALTH_OTHER_SOURCE = 5,      /* "holding another source": something is mounted at its mount
                                         point, and it is not its source */
};

/* The text of a health state ("ok", "stale", "unreachable", "not mounted",
 * "mounted elsewhere", "holding another source"); "" for any other value.
 * Never null. */
ZELK_API const char *zelkHealthText(_mount_health_ health);

/* The range of Section::checkHealth's deadline, in milliseconds. */
#define ZELK_HEALTH_DEADLINE_MIN_MS 1
#define ZELK_HEALTH_DEADLINE_MAX_MS 3600000

/* What Conf::editMount changes in a stored mount: each field that is set. */
struct MountEdit {
    std::optional<std::string> options; /* "advance options"; "" clears them */
    std::optional<bool> autoMount;      /* "auto mount" */
};

/* The size of a mounted file system, as Section::checkSpace found it (statfs:
 * blocks of f_frsize, or f_bsize where the kernel gives no fragment size). */
struct MountSpace {
    bool answered = false;             /* false: not mounted there, or no answer within the deadline */
    unsigned long long totalBytes = 0; /* the file system's size */
    unsigned long long freeBytes = 0;  /* what users who are not root may still write (f_bavail) */
    unsigned long long usedBytes = 0;  /* size less every free block (f_bfree) */
};

enum _image_format_ : int {
    IMAGE_ISO9660 = 0, /* "iso9660" */
    IMAGE_UDF = 1,     /* "udf" */
};

/* What non-administrators (or one user) may mount. */
typedef struct _TAG_ZELKMNT_PRIVILEGE {
    bool blIsoMount;    /* disk images */
    bool blRemoteMount; /* CIFS and NFS folders */
} ZELKMNT_PRIVILEGE;

/*
 * MountView: a configured mount as the listings show it, field by field in
 * the order they are shown: Section::listView for "zelkmount list --json" and
 * the service's list, Section::healthView for "zelkmount check --json" and the
 * service's health answer. Which fields there are, their keys and that no
 * password is among them in any form is decided there and nowhere else;
 * callers only write the fields out (zelkViewToJson).
 */
struct MountViewField {
    enum Kind : int {
        VIEW_NULL = 0,   /* absent, or does not apply */
        VIEW_TEXT = 1,   /* text */
        VIEW_FLAG = 2,   /* flag */
        VIEW_NUMBER = 3, /* number */
    };
    const char *key;  /* "type", "source", ...; a static text, never null */
    Kind kind;
    std::string text;
    bool flag;
    long number;
};
typedef std::vector<MountViewField> MountView;

/* Sets each field of view on object, in order: object[key] = null, text, flag
 * or number. JsonObject is any JSON object type with operator[](const char *)
 * whose element takes nullptr, std::string, bool and long (nlohmann's does);
 * written here so that no JSON type crosses the interface. */
template <typename JsonObject>
void zelkViewToJson(const MountView &view, JsonObject &object)
{
    for (const MountViewField &field : view) {
        switch (field.kind) {
        case MountViewField::VIEW_TEXT:
            object[field.key] = field.text;
            break;
        case MountViewField::VIEW_FLAG:
            object[field.key] = field.flag;
            break;
        case MountViewField::VIEW_NUMBER:
            object[field.key] = field.number;
            break;
        case MountViewField::VIEW_NULL:
        default:
            object[field.key] = nullptr;
            break;
        }
    }
}

/* The remote back-ends append "-o" and their option string to such a list. */
typedef std::vector<std::string> OptionList;

/*
 * ProgramRun, MountPlan: the program runs a mount or an unmount makes, as
 * Record::planMount and Record::planUmount give them. doMount and doUmount run
 * that very plan. No secret is in it: a run names the environment variables
 * it sets ("PASSWD"), never their values.
 */
struct ProgramRun {
    std::string program;                  /* the file started: the program's path below the system root */
    std::vector<std::string> argv;        /* the argument vector it gets, argv[0] included */
    std::vector<std::string> environment; /* names of the variables set for this run only */
    std::string when;                     /* when it runs: "" always, else "if that fails" (a second
                                             try) or "if that succeeds" (a step after the one before) */
};

struct MountPlan {
    std::vector<ProgramRun> runs;  /* in the order they run */
    std::string refusal;           /* why the record refuses to run anything; "" when it does not */
};

/* Sets plan on object: {"runs": [{"program", "argv", "environment", "when"},
 * ...], "refusal"}, every text as the plan holds it (argv[0] included).
 * JsonObject is a JSON object type as for zelkViewToJson, with a static
 * array() that makes an empty array and push_back (nlohmann's does). A
 * plan holds no secret, so neither does its JSON form. */
template <typename JsonObject>
void zelkPlanToJson(const MountPlan &plan, JsonObject &object)
{
    JsonObject runs = JsonObject::array();
    for (const ProgramRun &run : plan.runs) {
        JsonObject entry;
        entry["program"] = run.program;
        JsonObject argv = JsonObject::array();
        for (const std::string &word : run.argv)
            argv.push_back(word);
        entry["argv"] = argv;
        JsonObject environment = JsonObject::array();
        for (const std::string &name : run.environment)
            environment.push_back(name);
        entry["environment"] = environment;
        entry["when"] = run.when;
        runs.push_back(entry);
    }
    object["runs"] = runs;
    object["refusal"] = plan.refusal;
}

/*
 * DryRunStep: what a dry run tells of one stored mount, as the library decides
 * it (Section::batchMountStep, volumeMountStep, mountStep, umountStep,
 * forgottenStep): the plan that would run, or why nothing would (a skip), or
 * why no plan can be computed (a refusal). Callers only tell it or write it
 * out (zelkStepToJson). No secret is in a step.
 */
struct DryRunStep {
    enum Kind : int {
        STEP_PLAN = 0,    /* plan would run */
        STEP_SKIP = 1,    /* nothing would run: skip says why */
        STEP_REFUSAL = 2, /* no plan can be computed: refusal (and error) say why */
    };
    std::string mountPoint;  /* the section's "mount point"; "" when it has none */
    Kind kind = STEP_PLAN;
    MountPlan plan;          /* STEP_PLAN */
    std::string skip;        /* STEP_SKIP: "mounted", "not_mounted", "unrecognised", "forgotten" */
    std::string refusal;     /* STEP_REFUSAL: why, in the library's words */
    std::string error;       /* STEP_REFUSAL: the error code's name when refusal does not hold it, else "" */
};

/* Sets step on object: {"mount_point": M (null when ""), then "plan": PLAN
 * (zelkPlanToJson) | "skip": WORD | "refusal": TEXT and, when there is one,
 * "error": CODE}. JsonObject as for zelkPlanToJson. */
template <typename JsonObject>
void zelkStepToJson(const DryRunStep &step, JsonObject &object)
{
    if (step.mountPoint.empty())
        object["mount_point"] = nullptr;
    else
        object["mount_point"] = step.mountPoint;
    switch (step.kind) {
    case DryRunStep::STEP_PLAN: {
        JsonObject plan;
        zelkPlanToJson(step.plan, plan);
        object["plan"] = plan;
        return;
    }
    case DryRunStep::STEP_SKIP:
        object["skip"] = step.skip;
        return;
    case DryRunStep::STEP_REFUSAL:
    default:
        object["refusal"] = step.refusal;
        if (!step.error.empty())
            object["error"] = step.error;
        return;
    }
}

class Record;

/* The library's internals; only named here, never defined for callers. */
namespace zelk::detail {
class FolderGuard;
class MountFolder;
class RecordFolder;
struct RunPlan;
class ConfFile;
class MountPassRounds;
class RecordSteps;
class SectionIndex;
} // namespace zelk::detail

/*
 * Section: one named section of the configuration: a name and text attributes.
 * Every mount is one Section, named by its mount point; so is "general", and
 * every record holds one. Not copyable: attributes are copied with copyTo.
 */
class ZELK_API Section {
public:
    /* Unnamed and empty until initSection. */
    Section();
    ~Section();
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    /* An empty section called name. Null name: -1, ERR_BAD_PARAMETER. */
    int initSection(const char *name);
    /* The section name of the INI file at path. Null argument: -1, ERR_BAD_PARAMETER. */
    int initSection(const char *path, const char *name);

    /* Adds or replaces key. A key or value holding CR, LF or NUL is refused
     * (-1, ERR_BAD_PARAMETER) so that nothing can smuggle a line into the file. */
    int setAttr(const char *key, const char *value);
    /* Null when absent. */
    const char *getAttr(const char *key) const;
    /* Copies every attribute into dest; dest keeps its name and its other keys. */
    int copyTo(Section &dest) const;
    /* The attributes as the platform's text hash, owned by the section; for the INI calls. */
    MOXI_SZ_HASH *getDatas() const;
    /* Never null. */
    const char *getSecName() const;
    /* The "mount point" value, or null. */
    const char *getKey() const;

    /* The name becomes path less one trailing "/"; "mount point" = the name. Null: -1. */
    int setMountPoint(const char *path);
    /* Whether "mount point" is a mount directory of the system now, compared by
     * the folder's kernel name: the shared folder's resolved path (its
     * registered path may be a link) followed by the rest of the mount point. */
    bool isMounted() const;
    /* A health check of the mount the section stores, into *health. Whether it is
     * mounted where "mount point" says is isMounted's judgement. When it is not,
     * MNT_HEALTH_MOUNTED_ELSEWHERE when the mount table shows its source on another
     * folder: an image through the backing file of the loop device mounted ("/sys"
     * below the system root); an NFS or CIFS source as stored or as the mount program
     * is given it (an IPv6 host in brackets; a CIFS host without a domain as its
     * addresses, looked up); else MNT_HEALTH_NOT_MOUNTED. When it is mounted there
     * and the mount a reader of the folder sees (the last one the table lists on it)
     * is not of its source, judged the same way, MNT_HEALTH_OTHER_SOURCE (a section
     * without source or of a type not recognised is not judged). Otherwise
     * the folder is asked (statfs, then stat) by a child process, so that a dead
     * server cannot hang the caller: no answer within deadlineMs milliseconds is
     * MNT_HEALTH_UNREACHABLE, and the child is killed and not waited for (it is not
     * the caller's child: init, or the caller's subreaper, reaps it; it also ends
     * itself some seconds later should the kill not have reached it; it holds none
     * of the caller's descriptors open). The caller never touches the folder itself. The caller may have threads: the child makes
     * only async-signal-safe calls. 0; -1 with the code set: ERR_BAD_PARAMETER for a
     * null health, a section without "mount point" or a deadline outside
     * ZELK_HEALTH_DEADLINE_MIN_MS to _MAX_MS; a CIFS source its record refuses
     * (CIFSRecord::getIpShare: ERR_BAD_SOURCE, the detail saying why, e.g. "a CIFS
     * source begins with // or \\"); ERR_OPEN_FAILED for a mount table
     * that cannot be read, or a folder that answered with another error (logged,
     * e.g. "permission denied" for a caller that may not reach it);
     * MOXI_ERR_EXEC_FAILED when the child cannot be started or ended without an
     * answer. */
    int checkHealth(int deadlineMs, _mount_health_ *health) const;
    /* The size and free space of the file system mounted where "mount point" says,
     * asked by the same bounded prober as checkHealth (the caller never touches the
     * folder): *space->answered false when it is not mounted there (isMounted) or the
     * prober gave no answer within deadlineMs; a folder that answers with an error
     * leaves it false too, the error logged. 0; -1 with the code set: ERR_BAD_PARAMETER
     * as for checkHealth; MOXI_ERR_EXEC_FAILED when the prober cannot be started. */
    int checkSpace(int deadlineMs, MountSpace *space) const;
    /* Whether the server the mount needs answers now, cheaply and within
     * deadlineMs milliseconds, for the watch (Conf::repairMounts) to tell when
     * an unreachable server is back: for NFS and CIFS a TCP connection to the
     * port the kind's server listens on (NFS 2049, CIFS 445) of the host the
     * source names, split as the record splits it (NFSRecord::getIp,
     * CIFSRecord::getIpShare; an IPv6 host bare or in brackets; a name looked up
     * with the system's resolver, every address tried in turn within the one
     * deadline); the connection is closed at once, nothing is sent. For an
     * image, its "server" is the image file: it answers when the file can be
     * asked (stat) by the bounded prober of checkHealth, so an image stored on a
     * dead remote mount cannot hang the caller. 0 with *answered set (why, when
     * not null, says what did not answer: "no answer from 192.0.2.7 port 2049
     * within 2000 ms", "192.0.2.7 port 2049: connection refused", "the image
     * file cannot be asked: no such file or directory"; "" when it answered);
     * -1 with the code set: ERR_BAD_PARAMETER for a null answered, a deadline
     * outside ZELK_HEALTH_DEADLINE_MIN_MS to _MAX_MS, a section without source
     * or of a type not recognised; the record's refusal of a source it does not
     * take (ERR_BAD_SOURCE, the detail saying why). */
    int probeServer(int deadlineMs, bool *answered, std::string *why = nullptr) const;

    /* ---- what callers are shown ---- */

    /* The mount as a listing shows it, into *out (replaced; its strings are reused):
     * type, source, mount_point, actor (texts), auto_mount (flag), status (text),
     * mounted (flag: the caller's mounted, its own judgement from the mount table),
     * date (number, seconds since 1970), options ("advance options"), account,
     * charset, nfs_version ("version"), protocol (texts). Every view has every
     * field, null where a value is absent or does not apply. Never the password,
     * in any form. 0; a null out: -1, ERR_BAD_PARAMETER. */
    int listView(bool mounted, MountView *out) const;
    /* The mount's health check as a report shows it, into *out (replaced):
     * mount_point, type, source (texts), health (zelkHealthText of *health; null
     * when health is null: it could not be checked) and error (failure, or "",
     * when health is null; else null). 0; a null out: -1, ERR_BAD_PARAMETER. */
    int healthView(const _mount_health_ *health, const char *failure, MountView *out) const;

    /* ---- what a dry run would run ----
     *
     * Each computes the mount's step (DryRunStep) from the section as stored
     * and the mount table now, runs nothing and changes nothing; the error
     * state is cleared first and left as the computing left it. A refusal's
     * words: "its type is not recognised"; "its stored password cannot be
     * deciphered" (CIFS) or "it cannot be read", with the error state
     * ("...: detail (CODE)"); or the record's refusal of its plan, error its
     * code's name. */

    /* A mount of this one section, whatever is mounted now (the second half
     * of a remount). */
    DryRunStep mountStep() const;
    /* A batch pass's mount (mount-all): skip "unrecognised" for a type
     * without record, "mounted" when its own source is mounted there (another
     * source there is a refusal, "another source is mounted there: WHAT",
     * error ERR_OTHER_SOURCE_MOUNTED, as doMount refuses it); else mountStep. */
    DryRunStep batchMountStep() const;
    /* A volume's mount: skip "mounted" when its own source is mounted there,
     * else the refusal of batchMountStep; else mountStep. */
    DryRunStep volumeMountStep() const;
    /* An unmount: skip "not_mounted" when not mounted, "unrecognised" for a
     * type without record; else the plan of a record made for unmounting,
     * as the passes make it: a CIFS password that no longer deciphers is no
     * hindrance. */
    DryRunStep umountStep() const;
    /* Skip "forgotten": the automatic pass forgets the mount
     * (Conf::isForgottenByAutoPass); nothing is run for it. */
    DryRunStep forgottenStep() const;

    /* ---- who may do what ---- */

    /* Whether caller may see this mount and act on it (unmount, forget, remount,
     * check it): an administrator (Conf::isAdministrator) every mount, anyone
     * else only a mount whose "actor" is caller. A listing for caller shows only
     * these. A null or empty caller: false. */
    bool isOpenTo(const char *caller) const;

    /* "iso", "nfs" or "cifs" as their type; any other text MNT_TYPE_UNKNOWN. */
    static _mount_type_ type2mntType(std::string text);
    /* The "type" value's type; MNT_TYPE_UNKNOWN when absent or not a stored type. */
    _mount_type_ getType() const;
    /* Whether "type" is nfs or cifs. */
    bool isRemoteType() const;
    /* Whether the section is of t; the selectors MNT_TYPE_REMOTE and MNT_TYPE_ALL match
     * the remote types and every section. */
    bool isBelongType(_mount_type_ t) const;

    /* The status a stored text names; any other text MNT_STATUS_FAIL. */
    static _mount_status_ status2mntStatus(std::string text);
    /* The "status" value's status; MNT_STATUS_FAIL when absent or unknown. */
    _mount_status_ getStatus() const;
    /* Writes the status's text into "status" (an unknown value writes "fail"). 0 or -1. */
    int setStatus(_mount_status_ s);

    /* Whether "auto mount" says "yes" (in any case). */
    bool isAutoMount() const;
    /* Writes t, seconds since 1970, into "date". 0 or -1. */
    int setDate(long t);
    /* setDate with the current time; -1 when the clock cannot be read. */
    int setTimeStamp();
    /* -1 when "date" is absent. */
    long getDate() const;

    /* Debug listing on standard error. */
    void dump() const;

private:
    friend class zelk::detail::ConfFile;
    friend class zelk::detail::SectionIndex;

    std::string secName;
    MOXI_SZ_HASH *datas;
    /* The index of the Conf that holds the section, told of each change of its
     * "mount point"; null while no Conf holds it. */
    zelk::detail::SectionIndex *index;
};

/*
 * ConfLock: the exclusive flock on Conf::lockPath that a program changing the
 * configuration holds from Conf::init to Conf::dumpToFile, so that two changes
 * both land. Every holder, the command and the service alike, takes it through
 * here. It waits without signals, so threads of one process may each hold a
 * ConfLock of their own in turn (each opens the file anew, and flock excludes
 * open files, not processes). Neither copied nor moved; the lock goes with the object.
 */
class ZELK_API ConfLock {
public:
    enum Result : int {
        LOCK_HELD = 0,   /* the lock is this object's until release or destruction */
        LOCK_BUSY = 1,   /* another holder kept it for the whole wait */
        LOCK_FAILED = 2, /* the lock file cannot be made or locked; why says so */
    };

    ConfLock();
    ~ConfLock();
    ConfLock(const ConfLock &) = delete;
    ConfLock &operator=(const ConfLock &) = delete;

    /* Waits at most waitSeconds (0: one try) for the lock, making the lock file
     * and its folders when missing. why (may be null) receives the reason of a
     * LOCK_BUSY or LOCK_FAILED. */
    Result acquire(double waitSeconds, std::string *why);
    /* Gives the lock up early; the destructor does it otherwise. */
    void release();
    bool held() const;

private:
    int fd;
};

/*
 * The watch: what is done about a configured mount given its health
 * (Conf::repairAction), the pass that does it over every configured mount
 * (Conf::repairMounts), and the events each mount keeps of it
 * (Conf::readEvents). A service only schedules the pass, every
 * Conf::watchInterval seconds, and reads what it reports.
 */
enum _repair_action_ : int {
    REPAIR_NONE = 0,            /* "none": ok, or not mounted and not automatic: nothing is done */
    REPAIR_REMOUNT = 1,         /* "remount": stale: unmounted (lazily where a normal unmount reports
                                   the mount busy or does not end) and mounted again; never forced */
    REPAIR_WAIT_FOR_SERVER = 2, /* "wait for server": unreachable: left as it is; its server is probed
                                   (Section::probeServer) each pass, and once it answers the mount is
                                   checked again: ok is left, anything else mounted there is remounted */
    REPAIR_MOUNT = 3,           /* "mount": not mounted, the automatic pass would mount it
                                   (Conf::isForgottenByAutoPass says no), and not unmounted on request
                                   (status "disconnected"): mounted once its server answers */
    REPAIR_REPORT = 4,          /* "report": mounted elsewhere, or holding another source: told, never
                                   touched */
};
/* The word of an action ("none", "remount", "wait for server", "mount",
 * "report"); "" for any other value. Never null. */
ZELK_API const char *zelkRepairActionText(_repair_action_ action);

/* What a repair pass came to with one mount. */
enum _repair_result_ : int {
    REPAIR_NOTHING_DONE = 0, /* "nothing done": nothing was needed */
    REPAIR_MADE = 1,         /* "repaired": mounted, or unmounted and mounted again */
    REPAIR_FAILED = 2,       /* "failed": the unmount or the mount failed; why says which and why */
    REPAIR_WAITING = 3,      /* "waiting for the server": its server did not answer; nothing was touched */
    REPAIR_LEFT = 4,         /* "left alone": reported (mounted elsewhere, another source there), or a
                                mount a process holds busy that cannot even be detached */
    REPAIR_NOT_CHECKED = 5,  /* "not checked": its health could not be had (why says why); not touched */
};
/* The words of a result ("nothing done", "repaired", "failed", "waiting for
 * the server", "left alone", "not checked"); "" for any other value. Never null. */
ZELK_API const char *zelkRepairResultText(_repair_result_ result);

/* One mount in a repair pass's report. */
struct RepairOutcome {
    std::string mountPoint;
    bool checked = false;                          /* false: health could not be had */
    _mount_health_ health = MNT_HEALTH_NOT_MOUNTED; /* the first check's answer, when checked */
    _repair_action_ action = REPAIR_NONE;          /* what the rule said */
    _repair_result_ result = REPAIR_NOTHING_DONE;
    std::string why;                               /* the library's words: what failed, what did not
                                                      answer, why it was left; "" when nothing needs saying */
};

/* What a repair pass did, for a report and for counters. */
struct RepairReport {
    std::vector<RepairOutcome> mounts;   /* in file order */
    unsigned mountsMade = 0;             /* REPAIR_MOUNT: mounted */
    unsigned mountsFailed = 0;           /* REPAIR_MOUNT: the mount failed */
    unsigned recoveriesMade = 0;         /* a mounted mount unmounted and mounted again */
    unsigned recoveriesFailed = 0;       /* its unmount or its mount again failed */
    unsigned probesMade = 0;             /* Section::probeServer calls */
    bool notified = false;               /* the administrators' notifier was run */
    std::string why;                     /* the pass did not run or its save failed: why; else "" */
};

/* Sets report on object: {"mounts": [{"mount_point", "health" (null when not
 * checked), "action", "result", "why" (null when "")}, ...], "mounts_made",
 * "mounts_failed", "recoveries_made", "recoveries_failed", "probes_made",
 * "notified"}, the words those of zelkHealthText, zelkRepairActionText and
 * zelkRepairResultText. JsonObject as for zelkPlanToJson, with unsigned. */
template <typename JsonObject>
void zelkRepairReportToJson(const RepairReport &report, JsonObject &object)
{
    JsonObject mounts = JsonObject::array();
    for (const RepairOutcome &outcome : report.mounts) {
        JsonObject entry;
        entry["mount_point"] = outcome.mountPoint;
        if (outcome.checked)
            entry["health"] = std::string(zelkHealthText(outcome.health));
        else
            entry["health"] = nullptr;
        entry["action"] = std::string(zelkRepairActionText(outcome.action));
        entry["result"] = std::string(zelkRepairResultText(outcome.result));
        if (outcome.why.empty())
            entry["why"] = nullptr;
        else
            entry["why"] = outcome.why;
        mounts.push_back(entry);
    }
    object["mounts"] = mounts;
    object["mounts_made"] = report.mountsMade;
    object["mounts_failed"] = report.mountsFailed;
    object["recoveries_made"] = report.recoveriesMade;
    object["recoveries_failed"] = report.recoveriesFailed;
    object["probes_made"] = report.probesMade;
    object["notified"] = report.notified;
}

/* How a repair pass runs. */
struct RepairSettings {
    int healthDeadlineMs = 5000;   /* each health check (Section::checkHealth) */
    int probeDeadlineMs = 2000;    /* each server probe (Section::probeServer) */
    double lockWaitSeconds = 60;   /* the configuration lock (ConfLock) */
    std::string confPath;          /* "": Conf::defaultPath() */
};

/* What Conf::repairMounts came to as a whole. */
enum _repair_run_ : int {
    REPAIR_RUN_DONE = 0,    /* every mount was checked and handled; the report says how */
    REPAIR_RUN_REFUSED = 1, /* the caller may not run it (Conf::mayRunBatch): ERR_ACCESS_DENIED */
    REPAIR_RUN_BUSY = 2,    /* another holder kept the configuration lock for the whole wait */
    REPAIR_RUN_FAILED = 3,  /* the lock, the load or the save failed: report->why says which, the
                               error state why */
};

/* One thing that happened to a mount, as the watch and the commands tell it. */
struct MountEvent {
    long long time = 0;      /* seconds since 1970 */
    std::string mountPoint;
    std::string what;        /* "found stale", "unmounted", "mounted again", "mounted", "mount failed",
                                "unmount failed", "server unreachable", "server back", "left alone",
                                "check failed", "answering" */
    std::string why;         /* the library's words; "" when none */
};

/* Sets event on object: {"time": N, "mount_point": M, "what": W, "why": Y
 * (null when "")}. JsonObject as for zelkViewToJson, with long long. */
template <typename JsonObject>
void zelkEventToJson(const MountEvent &event, JsonObject &object)
{
    object["time"] = event.time;
    object["mount_point"] = event.mountPoint;
    object["what"] = event.what;
    if (event.why.empty())
        object["why"] = nullptr;
    else
        object["why"] = event.why;
}

/* The most events kept per mount; older ones are dropped. */
#define ZELK_EVENTS_PER_MOUNT 32

/* The range of "watch_interval", in seconds; 0 turns the watch off. */
#define ZELK_WATCH_INTERVAL_DEFAULT 60
#define ZELK_WATCH_INTERVAL_MAX 86400

/* What a mount pass (or the walk of Conf::mountUmountOnVolume) came to with one section. */
enum _pass_outcome_ : int {
    PASS_MOUNTED = 0,      /* doMount gave 0: mounted, or found mounted */
    PASS_FAILED = 1,       /* any other doMount result, or a failed doUmount; the stored status says how */
    PASS_FORGOTTEN = 2,    /* removed by the automatic rule (Conf::isForgottenByAutoPass) */
    PASS_UNRECOGNISED = 3, /* no record class for its type: removed (mountUmountOnVolume: left, the walk stops) */
    PASS_UNREADABLE = 4,   /* no record could be made of it (Record::init failed, as for a
                            * stored password that no longer deciphers); status left alone */
    PASS_UNMOUNTED = 5,    /* doUmount gave 0: unmounted, or nothing was mounted there */
};

/*
 * A declared state: the mounts an appliance should have, one per mount point,
 * for a caller that manages many appliances alike. Conf::planApply decides
 * what making it true changes, Conf::applyState carries that out through the
 * very rules and steps of an add, an unmount and a forget, and
 * Conf::declaredState gives the configured mounts in the same form. The
 * fields are those of a listing (Section::listView) and are named by its keys
 * wherever a refusal names one. A declared state the library gives out never
 * holds a password.
 */
struct DeclaredMount {
    _mount_type_ type = MNT_TYPE_UNKNOWN; /* iso, nfs or cifs */
    std::string mountPoint;               /* "mount_point" */
    std::string source;                   /* "source" */
    std::string actor;                    /* "actor": the user the mount is for */
    std::string options;                  /* "options": "advance options", "" for none */
    bool autoMount = false;               /* "auto_mount" */
    /* "mounted": true, mounted; false, configured and not mounted; none, as an
     * add or a change leaves it (mounted when its program succeeds). */
    std::optional<bool> mounted;
    std::string nfsVersion = "4";         /* NFS "nfs_version": "3" or "4" */
    std::string protocol = "tcp";         /* NFS "protocol": "tcp" or "udp" */
    std::string account;                  /* CIFS "account" */
    std::string charset = "utf8";         /* CIFS "charset" */
    /* CIFS: the plain password, read by the caller from wherever the state
     * names it; none keeps the stored one (a new mount needs one). Only its
     * enciphered form is ever stored, and no plan or outcome holds it. */
    std::optional<std::string> password;
};
typedef std::vector<DeclaredMount> DeclaredState;

/* What making a declared state true does with one mount point. */
enum _apply_action_ : int {
    APPLY_UNCHANGED = 0, /* as declared: nothing runs */
    APPLY_ADD = 1,       /* not configured: stored and mounted as an add does it (declared not
                            mounted: stored, status "disconnected", nothing runs) */
    APPLY_CHANGE = 2,    /* a stored value differs: unmounted when mounted, replaced in its place in
                            the file, mounted again (unless declared not mounted) */
    APPLY_MOUNT = 3,     /* as declared, declared mounted and not mounted now: mounted */
    APPLY_UNMOUNT = 4,   /* as declared, declared not mounted and mounted now: unmounted, kept */
    APPLY_FORGET = 5,    /* configured, not declared, and the caller prunes: unmounted and forgotten */
};
/* "unchanged", "add", "change", "mount", "unmount", "forget"; "" for any other value. Never null. */
ZELK_API const char *zelkApplyActionName(_apply_action_ action);

/* One mount point's part of an apply, in the order applyState takes them:
 * the forgotten mounts first (in file order), then the declared ones in the
 * state's order. */
struct ApplyStep {
    std::string mountPoint;               /* as the configuration names it */
    _apply_action_ action = APPLY_UNCHANGED;
    std::vector<std::string> differences; /* APPLY_CHANGE: the keys that differ ("source", "options",
                                             "password", ...), in the order of DeclaredMount */
    /* What a dry run tells, in the order it would run: the unmount (CHANGE of a
     * mounted mount, UNMOUNT, FORGET: Section::umountStep) and the mount (ADD,
     * CHANGE, MOUNT: the new record's plan, or Section::mountStep). None for
     * UNCHANGED and for an ADD declared not mounted. */
    std::vector<DryRunStep> runs;
};

/* Why a declared state is refused, whole: the entry, the field and the rule. */
struct ApplyRefusal {
    size_t entry = 0;       /* the entry's place in the state, from 0 */
    std::string mountPoint; /* as the entry gives it */
    std::string field;      /* the key refused ("source", "mount_point", "actor", ...); "" for the whole entry */
    std::string reason;     /* the rule's words and the code, as zelkLastErrorLine writes them */
};

/* What applyState did with one step. */
struct ApplyOutcome {
    std::string mountPoint;
    _apply_action_ action = APPLY_UNCHANGED;
    bool done = false;   /* the step ran to its end (UNCHANGED: always) */
    std::string why;     /* not done: what failed, in the library's words */
};

/* What Conf::applyState came to. */
enum _apply_result_ : int {
    APPLY_DONE = 0,      /* every step done */
    APPLY_FAILED = 1,    /* some mount or unmount failed; every step was tried and saved */
    APPLY_REFUSED = 2,   /* the state was refused (refusal says why): nothing ran, nothing changed */
    APPLY_NOT_SAVED = 3, /* a save failed: applyState stopped there; the error state says why and the
                            file holds every step before it */
};

/* What Conf::addAndMount came to. */
enum _add_outcome_ : int {
    ADD_MOUNTED = 0,           /* mounted, and stored with status "connected" */
    ADD_MOUNT_FAILED = 1,      /* doMount failed; stored with the status it wrote, for a later pass */
    ADD_NOT_STORED = 2,        /* refused or out of memory before anything ran (a section holds
                                * the mount point already: ERR_BAD_PARAMETER); the file as it was */
    ADD_NOT_SAVED = 3,         /* the save before the mount failed: nothing ran, the file as it was */
    ADD_OUTCOME_NOT_SAVED = 4, /* the save after the mount failed: a mount made is taken down again,
                                * and the file holds the mount with status "fail" */
};

/*
 * Conf: the configuration: mount sections in file order plus "general".
 */
class ZELK_API Conf {
public:
    typedef std::list<Section *> SectionList;
    /* Sees a section once a pass has settled its outcome. Must not throw. */
    typedef std::function<void(const Section &section, _pass_outcome_ outcome)> SectionHook;

    /* Empty and unloaded: init loads it. */
    Conf();
    /* Destroys every section it holds; nothing is saved. */
    ~Conf();
    Conf(const Conf &) = delete;
    Conf &operator=(const Conf &) = delete;

    /* Loads the file once, on a fresh Conf. A file that does not exist is the empty
     * configuration; one that exists and cannot be read or is malformed fails (-1),
     * and so does any load while the system root cannot be used (zelkCheckSystemRoot,
     * whose reason the error state then holds), a file past the INI reader's limits
     * (MOXI_INI_MAX_FILE_BYTES, MOXI_INI_MAX_SECTIONS), and one with a mount
     * section whose "mount point" is "general" (MOXI_ERR_BAD_FORMAT; the detail
     * names the section by its place in the file and its name). A Conf whose
     * init failed cannot be saved. */
    int init(const char *path);
    /* "/usr/zelk/etc/mount.conf" below the system root: the file to init and dumpToFile. */
    static std::string defaultPath();
    /* "/var/lock/zelkmount.lock" below the system root: a program that changes the
     * configuration holds an exclusive flock on it from init to dumpToFile, so that two
     * changes both land. The library itself never makes, opens or takes it. */
    static std::string lockPath();
    /* "/run/zelkmount/zelkmount.sock" below the system root: where the service
     * zelkmountd listens and its clients connect. */
    static std::string socketPath();
    /* "/usr/zelk/etc/zelkmountd.conf" below the system root: the settings of the
     * service's administration page (whether it is served, its loopback address
     * and port, its TLS certificate and key). */
    static std::string webSettingsPath();
    /* Replaces the file whole: a new file in the file's folder, fsync, rename,
     * fsync of the folder. Through a symbolic link, the file it leads to is
     * replaced and the link stays; the old file's mode and owner are kept (0600
     * for a first save). On a failure the error state holds a code and the reason
     * naming the call that failed, nothing the save made is left, and the old file
     * stays byte for byte as it was (a failed fsync of the folder after the rename
     * says that the new file is in place). */
    int dumpToFile(const char *szFilename);

    /* The first section whose "mount point" equals key, or null. */
    Section *getSection(std::string key) const;
    /* The mount sections in file order ("general" is not among them); any change of
     * the list may invalidate the iterators. */
    SectionList::const_iterator getSectionBegin() const;
    SectionList::const_iterator getSectionEnd() const;
    /* Appends section and takes ownership of it: 0. A null section, one already in
     * this list or another Conf's, one whose "mount point" a section of the list holds
     * already, or one that would be written as "general" (its "mount point", or its
     * name when it has none) is
     * refused with -1 and ERR_BAD_PARAMETER: the Conf then does not take it and the
     * caller still owns it (and deletes it). To replace a stored mount, use
     * addSection(const Record*), or remove the old section first. */
    int addSection(Section *section);
    /* Forgets the section at it (destroyed; it is invalid afterwards): the
     * empty-folder guard of its mount point is lifted (see Record::doUmount). 0. */
    int rmSection(SectionList::const_iterator it);
    /* Removes the first section whose "mount point" equals key. 0, found or not. */
    int rmSection(std::string key);
    /* Destroys every section of exactly type, without unmounting anything. 0. */
    int rmSectionsByType(_mount_type_ type);
    /* Sections of exactly type that are mounted now. */
    int typeCount(_mount_type_ type);

    /* Sets key of "general" (the Section::setAttr rules apply). A null argument, or a
     * Conf never loaded: -1, ERR_BAD_PARAMETER. */
    int setGeneral(const char *key, const char *value);
    /* fallback itself when key is absent; null (ERR_BAD_PARAMETER) for a null key. */
    const char *getGeneral(const char *key, const char *fallback) const;
    /* How many sections the batch passes (mountAll, the rounds of MountPass,
     * umountAll, mountUmountOnVolume) mount, unmount or check at once:
     * "mount_parallelism" of "general", 1 (one after the other, as the file lists
     * them) to 64; absent, 8. A value that is no whole number of at least 1 gives 8,
     * one above 64 gives 64; either is logged with the key and the value. The
     * passes read it themselves; a caller asks it for zelkCheckHealthEach. */
    unsigned mountParallelism() const;
    /* Debug listing of the mount sections on standard error. */
    void dump() const;

    /* ---- records and batch passes ---- */

    /* A new, uninitialised record of the section's type, or null. Delete through Record. */
    static Record *createRecord(const Section *section);
    /* Stores a copy of the record's section in place of the one with its mount point. */
    int addSection(const Record *record);
    /* Sees doMount's result, and the error state it left, before anything else runs. Must not throw. */
    typedef std::function<void(int mountResult)> MountHook;
    /*
     * Adds a new mount so that a process stopped at any step leaves nothing that
     * no command can undo: a copy of the record's section is stored with status
     * "fail" and the configuration saved to szFilename before any program runs;
     * then doMount(true, false) runs, onMounted (when set) sees its result, and
     * the section takes the record's outcome (status, date) and is saved again.
     * Stopped before the first save, nothing changed; after it, the file holds
     * the mount, and umount, remount and the passes take it as any stored mount
     * (mounted or not, as the mount table says). The caller holds the
     * configuration lock (ConfLock) from init until this returns, and has judged
     * the record beforehand (Record::checkInput): what doMount refuses after that
     * is a failed mount, stored. The error state is that of the store or save
     * that failed (kept across the unmount after it); a failed mount's is
     * onMounted's to read. A null record or szFilename: ADD_NOT_STORED,
     * ERR_BAD_PARAMETER.
     */
    _add_outcome_ addAndMount(Record *record, const char *szFilename, const MountHook &onMounted = MountHook());
    /* Mounts every section of type; with blAutoOnly only those marked "auto mount" or
     * mounted, removing the others. Every doMount result but 0 is a failure, and so
     * is a section no record can be made of (a stored CIFS password that no longer
     * deciphers; its status is left alone). One notification when anything failed. 0.
     * It is one round of a MountPass (below) and its end. */
    int mountAll(bool blAutoOnly, _mount_type_ type);
    /* The unmounting passes (umountAll, umountOne, umountByActor, the unmount of
     * mountUmountOnVolume, and so setPrivilege) need no password: a CIFS mount whose
     * stored password no longer deciphers is unmounted all the same. */
    int umountAll(_mount_type_ type);
    /* The unmount pass of a shutdown: as umountAll, and a mount that is still
     * mounted after its unmount program (the program failed, found the folder
     * busy, or was stopped at program_timeout: a server that does not answer)
     * is detached at once, a lazy unmount run without the file systems' own
     * unmount helpers, so that no server and no user of the folder holds the
     * shutdown. A detached mount is "disconnected"; an image's loop device is
     * freed by the kernel once the last user of the mount lets go. 0. */
    int umountAllAtShutdown(_mount_type_ type);
    /* Unmounts and forgets one mount. */
    int umountOne(const char *szMountPoint);
    /* Unmounts one mount and keeps it configured, its status written as the unmount
     * left it ("disconnected"; one that stays mounted keeps its own): 0, also when nothing was
     * mounted there; -1 for a null or unknown mount point (ERR_BAD_PARAMETER), a
     * section of unrecognised type, or a failed unmount (its code set). A mount
     * not marked "auto mount" is still forgotten by the next automatic pass. */
    int umountKeepOne(const char *szMountPoint);
    /* Changes the stored mount on szMountPoint: the fields of edit that are set, and
     * only those ("advance options" and "auto mount": nothing that changes where the
     * mount lands, its source or whose it is). The options are held to the rules of
     * a new mount: Record::setAdvanceOpt's, and for an NFS or CIFS mount whose actor
     * is not an administrator the kind's list of allowed options. Nothing mounted
     * changes: the options are used at the next mount. 0; -1 with ERR_BAD_PARAMETER
     * and the refused option in the detail, for a null or unknown mount point or a
     * section of unrecognised type, leaving the section as it was. */
    int editMount(const char *szMountPoint, const MountEdit &edit);
    /* Unmounts, then mounts again with the shared-folder rule in force: -1 when either
     * fails (any doMount result but 0), the status then "fail" or "fail_reach_limit". */
    int remountOne(const char *szMountPoint);
    /* Unmounts and forgets non-administrators' mounts of type; szActor must be "everyone". */
    int umountByActor(_mount_type_ type, const char *szActor);
    /* Mounts (blMount) or unmounts every mount that isOnVolume places on szVolume
     * ("/vol1"), keeping them configured, and writes their status. -1 for a path
     * that is no volume (zelkCheckVolume's refusal, nothing touched) or a section
     * of unrecognised type (the walk stops there); else 0. */
    int mountUmountOnVolume(const char *szVolume, bool blMount);
    /* The same walk; onSection sees each section it places on the volume once its
     * outcome is settled (in the caller's thread and in file order, once the walk's
     * mounts or unmounts, up to mountParallelism() at once, have ended): PASS_MOUNTED or PASS_FAILED (mounting), PASS_UNMOUNTED or
     * PASS_FAILED (unmounting), PASS_UNREADABLE when no record could be made of it
     * (the error state then the one Record::init left), PASS_UNRECOGNISED for the
     * section the walk stops at. */
    int mountUmountOnVolume(const char *szVolume, bool blMount, const SectionHook &onSection);

    /* ---- which sections a pass takes ----
     * The passes above decide with these calls, and only with them; a caller that
     * wants to know beforehand (a dry run, a report) asks the same calls. */

    /* The automatic rule of mountAll(true, ...): a section neither marked "auto mount"
     * nor mounted now is forgotten, whatever its type. */
    static bool isForgottenByAutoPass(const Section &section);
    /* Whether mountAll(blAutoOnly, type) tries to mount the section: not forgotten by
     * the automatic rule, and of type (Section::isBelongType). */
    static bool isInMountPass(const Section &section, bool blAutoOnly, _mount_type_ type);
    /* Whether umountAll(type) unmounts the section: of type (Section::isBelongType). */
    static bool isInUmountPass(const Section &section, _mount_type_ type);
    /* Whether the section's "mount point" lies on the volume szVolume: the volume
     * that holds it (the longest registered volume path, so a volume nested inside
     * szVolume is a volume of its own) is szVolume exactly. False for a section
     * without mount point, a path on no volume, and a null szVolume. */
    static bool isOnVolume(const Section &section, const char *szVolume);
    /* Whether umountByActor(type, "everyone") unmounts and forgets the section: of
     * type, and its "actor" not an administrator (isAdministrator). */
    static bool isUnmountedByActor(const Section &section, _mount_type_ type);
    /* The mount points that setPrivilege(who, priv) unmounts and forgets, in file
     * order: of each kind priv keeps for administrators, the sections
     * isUnmountedByActor picks. A section without "mount point" is not listed (the
     * unmount step cannot name it and fails). 0; -1 when who is not "everyone" or
     * mountPoints is null. The list is replaced. */
    int mountsUnmountedBy(const char *who, _TAG_ZELKMNT_PRIVILEGE priv, std::vector<std::string> *mountPoints) const;
    /* Whether user is a member of the administrators group, as the platform answers
     * (MOXIGroupIsAdminGroupMem). Null, an unknown user and a failed check (logged)
     * are not. */
    static bool isAdministrator(const char *user);

    /* ---- who may do what ----
     * A caller is the user a program acts on behalf of, as the program knows them
     * (the service: the peer credentials of the connection); the actor is the user
     * a mount is made for and stored with. */

    /* Whether caller may act for actor: always for themselves (actor null or
     * caller), for another user only as an administrator (isAdministrator).
     * A null or empty caller: false. */
    static bool mayActFor(const char *caller, const char *actor);
    /* Whether caller may run the batch passes (mountAll, umountAll, MountPass)
     * and the volume walks (mountUmountOnVolume): administrators only, as they
     * reach every user's mounts. */
    static bool mayRunBatch(const char *caller);
    /* Whether caller may change the privileges (setPrivilege): administrators
     * only. Anyone may read them (getPrivilege). */
    static bool mayChangePrivileges(const char *caller);
    /* Whether actor may mount the kind type ("iso", "nfs", "cifs") as getPrivilege
     * says: disk images by blIsoMount, NFS and CIFS by blRemoteMount. False for
     * MNT_TYPE_UNKNOWN and the selectors. */
    bool mayMount(const char *actor, _mount_type_ type) const;

    /* ---- privileges ---- */

    /* Sets "iso admin only" and "remote admin only" of "general" for who ("everyone",
     * else -1): for a kind that priv keeps for administrators, the mounts that
     * mountsUnmountedBy lists are unmounted and forgotten first (disk images first).
     * -1 when that fails; the setting then stays as it was. */
    int setPrivilege(const char *who, _TAG_ZELKMNT_PRIVILEGE priv);
    /* What user may mount: an administrator everything, anyone else what "general"
     * allows (an empty configuration allows nothing). Null user: a non-administrator.
     * 0; a null out: -1, ERR_BAD_PARAMETER. */
    int getPrivilege(const char *user, _TAG_ZELKMNT_PRIVILEGE *out) const;

    /* ---- the watch ---- */

    /* What the watch does about section given one health result (checkHealth's):
     * MNT_HEALTH_OK none; STALE remount; UNREACHABLE wait for server; NOT_MOUNTED
     * mount when the automatic pass would mount it (not isForgottenByAutoPass)
     * and its status is not "disconnected" (unmounted on request, as a volume's
     * unmount leaves it: it did not fall off), else none; MOUNTED_ELSEWHERE and
     * OTHER_SOURCE report; any other value none. */
    static _repair_action_ repairAction(const Section &section, _mount_health_ health);
    /* One pass of the watch over every configured mount, for caller: a user
     * must be one that mayRunBatch (else REPAIR_RUN_REFUSED, nothing read);
     * null is the program's own schedule (the service's watch, the command
     * run as root), as the batch passes take no caller. Under the configuration lock (ConfLock) from loading
     * settings.confPath to saving it, each mount is checked (checkHealth), its
     * action decided (repairAction) and done: a server probed (probeServer) where
     * the action waits for it; a mount made as the automatic pass makes it
     * (doMount without time stamp, the shared-folder rule left out); a stale
     * mount unmounted (a normal unmount; lazily, detached and let go by the
     * kernel once no process holds it, when that reports the mount busy or does
     * not end within "program_timeout"; never forced) and mounted again. The
     * status of each mount touched changes as the passes change it; the file is
     * saved once, then the events (readEvents) of this pass are kept. Each event
     * is logged too. The administrators' notifier runs once in a pass in which
     * some mount came to a failure ("mount failed", "unmount failed", "server
     * unreachable") that its last event did not already tell; a mount still
     * failing the same way is not told again, nor is it given the same event
     * again. A null report: REPAIR_RUN_FAILED, ERR_BAD_PARAMETER. */
    static _repair_run_ repairMounts(const char *caller, const RepairSettings &settings, RepairReport *report);
    /* "/usr/zelk/var/mount.events" below the system root: the events the mounts
     * keep (ZELK_EVENTS_PER_MOUNT each, those of forgotten mounts dropped),
     * replaced whole at each pass that adds one. */
    static std::string eventsPath();
    /* The events kept for the mounts of this configuration that caller may see
     * (Section::isOpenTo: an administrator every mount, anyone else her own;
     * null: every mount, the program's own view), or
     * only for mountPoint when it is not null, oldest first; a mount point not
     * configured, or not open to caller, has none (a caller refuses it first,
     * REFUSAL_NO_SUCH_MOUNT). A file that does not exist holds none. 0 with *out
     * replaced; -1 for a null out (ERR_BAD_PARAMETER), a file that cannot be read
     * (its code) or is damaged (MOXI_ERR_BAD_FORMAT, the detail naming the line):
     * the next pass that adds an event replaces such a file, and no mount waits
     * for it. */
    int readEvents(const char *caller, const char *mountPoint, std::vector<MountEvent> *out) const;
    /* "watch_interval" of "general": the seconds between two passes of the
     * watch, 0 when it is off; ZELK_WATCH_INTERVAL_DEFAULT when absent. Any
     * other text than a whole number from 0 to ZELK_WATCH_INTERVAL_MAX is
     * logged and the default is used; problem (may be null) receives the words
     * ("watch_interval \"abc\" is not a number of seconds from 0 to 86400; 60
     * is used"), else "". */
    int watchInterval(std::string *problem = nullptr) const;

    /* ---- a declared state ---- */

    /* The configured mounts of type (MNT_TYPE_ALL, the selectors too) as a declared
     * state, in file order, into *out (replaced): every field as stored, mounted and
     * password left none. A section of unrecognised type or without mount point
     * cannot be declared: its mount point (or its section name) goes to *skipped
     * (may be null). 0; -1, ERR_BAD_PARAMETER, for a null out. */
    int declaredState(_mount_type_ type, DeclaredState *out, std::vector<std::string> *skipped) const;
    /* What making state true would change, into *plan (replaced), running nothing
     * and changing nothing. Every entry is judged as an add judges its values
     * (the records' setters, an image's checkImage, zelkCheckActor, the actor's
     * privileges, Record::checkInput where nothing of the stored mount is mounted
     * there), and two entries may not name one mount point; the first entry
     * refused refuses the whole state: -1 with *refusal filled (and the error state
     * left by the rule). prune: configured mounts the state does not name are
     * forgotten (APPLY_FORGET); without it they are left alone. A stored value is
     * compared with the declared one as the record stores it (a trailing "/" of a
     * mount point, a CIFS password by its plain text, deciphered). 0 with *plan
     * filled. */
    int planApply(const DeclaredState &state, bool prune, std::vector<ApplyStep> *plan,
                  ApplyRefusal *refusal) const;
    /* Makes state true: planApply, then each step in its order as the single calls
     * do it, each saved to szFilename before the next (an add as addAndMount; a
     * change as an unmount (umountKeepOne), the section replaced in its place with
     * status "fail" and saved before the mount runs, then the mount's outcome; a
     * mount as remountOne's second half; an unmount as umountKeepOne; a forget as
     * umountOne). The caller holds the configuration lock (ConfLock) from init
     * until this returns. A failed mount or unmount is kept (with its status) and
     * the other steps still run. *outcomes (replaced; may be null) gets one per
     * step of the plan that was tried; *refusal is filled for APPLY_REFUSED. */
    _apply_result_ applyState(const DeclaredState &state, bool prune, const char *szFilename,
                              std::vector<ApplyOutcome> *outcomes, ApplyRefusal *refusal);

private:
    friend class zelk::detail::ConfFile;

    SectionList sections;
    Section *general;
    bool loadFailed;
    /* The sections by "mount point"; null when it could not be made (the list is
     * walked instead). */
    std::unique_ptr<zelk::detail::SectionIndex> index;
};

/* One section's health check, as zelkCheckHealthEach gives it. */
struct HealthCheck {
    bool answered = false;                          /* Section::checkHealth gave 0 */
    _mount_health_ health = MNT_HEALTH_NOT_MOUNTED; /* what it found, when answered */
    unsigned int code = 0;                          /* not answered: the code the check left */
    std::string failure;                            /* not answered: zelkLastErrorLine() of the check */
};

/* Section::checkHealth(deadlineMs, ...) of each of sections, at most parallelism
 * (at least 1; Conf::mountParallelism) at once, each result in its section's
 * place: a check waits up to its deadline for a folder whose server is gone, so
 * N silent servers cost about N / parallelism deadlines instead of N. A null
 * section is not answered (ERR_BAD_PARAMETER). The sections must not change
 * until it returns; the calling thread's error state is left as it was. Empty
 * only when memory ran out. */
ZELK_API std::vector<HealthCheck> zelkCheckHealthEach(const std::vector<const Section *> &sections, int deadlineMs,
                                                      unsigned parallelism);

/*
 * MountPass: Conf::mountAll(blAutoOnly, type) in rounds, for a caller that
 * outlasts a slow network. The first round is mountAll's walk. It keeps the
 * mounts that failed (PASS_FAILED) in its retry list; each later round tries
 * only those again, as they are stored then: one that another caller forgot,
 * mounted (status "connected") or changed to another type meanwhile leaves the
 * list untried, and nothing else is touched (not even by the automatic rule).
 * A round works on the Conf it is given, so between rounds a caller may save
 * the configuration, let go of it and load it anew.
 *
 * The hook sees every section a round forgets or tries, once its outcome is
 * settled and before a removed section goes; for PASS_UNREADABLE the error
 * state is the one Record::init left. The hook must not throw. A round mounts
 * up to Conf::mountParallelism() sections at once, an image stored on another
 * configured mount after that mount; the hook is called in the caller's
 * thread, in file order, once the round's mounts have ended, with the error
 * state (code and detail) that the section's own mount left.
 *
 * Every outcome is kept too (outcomes()), with the words of why it failed,
 * so that a caller can report each section the pass forgot, mounted or
 * failed once the round is saved, and runUntil hands over each round's
 * outcomes once its save has landed (Schedule::onRoundSaved).
 *
 * finish() ends the pass and sends the administrators' notification, once,
 * when something still fails: a mount on the retry list, or a section no
 * retry helps (PASS_UNRECOGNISED, PASS_UNREADABLE). A pass destroyed without
 * finish() sends nothing.
 */
/* What a pass came to with one section, for the caller's report. */
struct PassOutcome {
    std::string mountPoint;            /* "" for a section without one */
    _pass_outcome_ outcome = PASS_FAILED;
    _mount_status_ status = MNT_STATUS_FAIL; /* the section's status after it */
    std::string why;                   /* PASS_FAILED: what the mount said (zelkLastErrorDetail, may be
                                          ""); PASS_UNREADABLE: zelkNoRecordText; else "" */
};

class ZELK_API MountPass {
public:
    typedef Conf::SectionHook SectionHook;

    MountPass(bool blAutoOnly, _mount_type_ type, SectionHook hook = SectionHook());
    ~MountPass();
    MountPass(const MountPass &) = delete;
    MountPass &operator=(const MountPass &) = delete;

    /* One round on conf. 0; -1 after finish(). */
    int round(Conf &conf);
    /* The mount points a next round tries again, in file order. */
    const std::vector<std::string> &retryList() const;
    /* Every outcome of every round so far, in the order the hook saw them. */
    const std::vector<PassOutcome> &outcomes() const;
    /* True when nothing still fails. The first call notifies when something does. */
    bool finish();

    /*
     * The pass that outlasts a slow network: rounds until the retry list is
     * empty or retrySeconds have passed since the call. Each round holds the
     * configuration lock (ConfLock, waiting at most lockWaitSeconds) from
     * loading confPath to saving it; between rounds nothing is held, while the
     * pass pauses 1, 2, 4, ... seconds (at most 30, never past the deadline).
     * A later round that finds the lock busy is skipped (onBusyRound, when
     * set, hears why) and the next one tries again, within the deadline. The
     * call does not finish() the pass: the caller does, and reads retryList.
     *
     * A caller that serialises its own threads too passes a gate: enterRound
     * (given the seconds it may wait; false: busy, as the lock) before each
     * round's lock, leaveRound after the round's save, so that no round holds
     * the gate through a pause.
     *
     * onRoundSaved, when set, hears the outcomes of each round whose save
     * landed (a round that found the lock busy has none), so that a caller
     * tells what the pass forgot, mounted or failed as it goes and never
     * what a failed save undid.
     */
    struct Schedule {
        double retrySeconds = 0;
        double lockWaitSeconds = 60;
        std::string confPath;   /* "": Conf::defaultPath() */
        std::function<void(const std::string &why)> onBusyRound;
        std::function<bool(double waitSeconds)> enterRound;
        std::function<void()> leaveRound;
        std::function<void(const std::vector<PassOutcome> &round)> onRoundSaved;
    };
    enum RunResult : int {
        RUN_ENDED = 0,  /* the rounds ran: everything is mounted, or the deadline passed */
        RUN_BUSY = 1,   /* the first round found the configuration busy: why says so; nothing was tried */
        RUN_FAILED = 2, /* a round could not lock, load or save: why says which and the error state why */
    };
    RunResult runUntil(const Schedule &schedule, std::string *why);

private:
    friend class zelk::detail::MountPassRounds;

    bool autoOnly;
    _mount_type_ selector;
    SectionHook onSection;
    std::vector<std::string> retry;
    std::vector<PassOutcome> seen;
    bool started;
    bool finished;
    bool failedForGood; /* a section no retry helps */
};

/* Which of doMount's checks settled what doMount would do (Record::checkMount). */
enum _mount_check_ : int {
    MOUNT_CHECK_PASSED = 0,       /* every check passed: doMount would run the mount programs */
    MOUNT_CHECK_NOT_READY = 1,    /* isRecordReady refused: -1, -3 (ERR_ACCESS_DENIED), -5 (ERR_NOT_FOUND) */
    MOUNT_CHECK_MOUNTED = 2,      /* the record's own source is mounted on the mount point: doMount's 0,
                                     "connected" */
    MOUNT_CHECK_OVER_LIMIT = 3,   /* the limit of simultaneous remote mounts: -2 */
    MOUNT_CHECK_NOT_EMPTY = 4,    /* isMountPointEmpty refused: -1 */
    MOUNT_CHECK_INVALID_PATH = 5, /* isMountPointValid refused: -1, -6, -7, -8 */
    MOUNT_CHECK_OTHER_SOURCE = 6, /* another source is mounted on the mount point: -1,
                                     ERR_OTHER_SOURCE_MOUNTED, the detail naming it; or what
                                     is mounted there cannot be told: -1 with its code */
};

/*
 * The words for what Record::checkInput or checkMount refused: check is the
 * check that settled it, verdict the call's answer, mountPoint the record's.
 * MOUNT_CHECK_MOUNTED "something is mounted on MOUNTPOINT already";
 * MOUNT_CHECK_OTHER_SOURCE "another source is mounted on MOUNTPOINT" (the
 * error state's detail names it: "another source is mounted there: WHAT");
 * MOUNT_CHECK_NOT_EMPTY "the mount point MOUNTPOINT is not an empty folder, or
 * does not exist"; MOUNT_CHECK_INVALID_PATH the rule of verdict -6, -7 or -8
 * ("the mount point is a shared folder itself", ...), or for -1 "its shared
 * folder cannot be found"; MOUNT_CHECK_NOT_READY "a needed value is missing";
 * MOUNT_CHECK_OVER_LIMIT "the limit on simultaneous mounts is reached";
 * MOUNT_CHECK_PASSED "". For NOT_READY and INVALID_PATH -1 the error state the
 * check left is the more exact reason when there is one; these words stand in
 * when it left none. A null mountPoint is written "".
 */
ZELK_API std::string zelkMountCheckText(_mount_check_ check, int verdict, const char *mountPoint);

/* Why Record::doMount failed, from its result and the error state it left,
 * for a message: -2 "the limit on simultaneous mounts is reached"; -6, -7, -8
 * the mount-point rule (as zelkMountCheckText); else what the result means
 * (-3 "the actor may not mount there, or the server denied access", -4 "the
 * server or share cannot be reached", -5 "a folder the mount needs cannot be
 * resolved", 1 "the mount program refused its arguments", any other "the
 * mount failed"), then ": " and zelkLastErrorLine() when that is not "" (the
 * mount program's own words among them). */
ZELK_API std::string zelkMountResultText(int result);

/* Why no record could be made of a stored section (Record::init refused it),
 * with the error state it left: "its stored password cannot be deciphered"
 * (CIFS) or "it cannot be read", then ": " and zelkLastErrorLine() when that
 * is not "". */
ZELK_API std::string zelkNoRecordText(const Section &section);

/*
 * The refusals a caller makes from what the configuration holds, before it
 * asks a record anything: one set of words and one code name for every caller
 * (the command acting directly, the service acting for it), so that each is
 * told alike whichever of them refused.
 */
enum _caller_refusal_ : int {
    REFUSAL_NO_SUCH_MOUNT = 0,      /* "no mount is configured on SUBJECT"; NO_SUCH_MOUNT */
    REFUSAL_CONFIGURED_ALREADY = 1, /* "a mount on SUBJECT is configured already; umount or forget
                                       it first"; ALREADY_CONFIGURED */
    REFUSAL_MOUNTED = 2,            /* forgetting a mounted mount: "SUBJECT is mounted; umount unmounts
                                       and forgets it"; MOUNTED */
    REFUSAL_KIND_CLOSED = 3,        /* the privileges close the kind (MNT_TYPE_ISO: disk images, else
                                       remote folders) to the actor SUBJECT: "only administrators may
                                       mount disk images, and \"SUBJECT\" is not one"; FORBIDDEN */
    REFUSAL_UNRECOGNISED_TYPE = 4,  /* a stored mount of a type not recognised cannot be unmounted or
                                       mounted: "the mount on SUBJECT cannot be handled: its type is not
                                       recognised; forgetting it removes it when it is not mounted";
                                       UNRECOGNISED_TYPE */
};
/* The words of a refusal; subject is a mount point or, for REFUSAL_KIND_CLOSED,
 * the actor (null is written ""); type matters to REFUSAL_KIND_CLOSED alone. */
ZELK_API std::string zelkRefusalText(_caller_refusal_ refusal, const char *subject,
                                     _mount_type_ type = MNT_TYPE_ALL);
/* The code name of a refusal ("NO_SUCH_MOUNT"). Never null. */
ZELK_API const char *zelkRefusalName(_caller_refusal_ refusal);

/*
 * Record: one mount, abstract. Built by Conf::createRecord or directly, then
 * init() (new) or init(const Section*) (copy of a configuration section).
 */
class ZELK_API Record {
public:
    /* Of unknown type with an empty section, until init. */
    Record();
    virtual ~Record();
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    /* Copies src (name and every attribute) and reads its type, status, date and
     * automatic flag. Null src: -1, ERR_BAD_PARAMETER. */
    virtual int init(const Section *src);
    /* Starts a new, unnamed record; setMountPoint names it. 0 or -1. */
    virtual int init();
    /* Stores "source" (image path or remote source); the remote records check it. 0 or -1. */
    virtual int setSource(const char *source);
    /* Validated: an absolute path without ".", ".." or empty components, on a volume
     * that takes mounts, inside a shared folder that takes them, outside other mounts,
     * through no link below the shared folder's resolved path (ERR_BAD_MOUNT_PATH). */
    virtual int setMountPoint(const char *path);
    /* 0 when the record has a mount point, a source, an actor, "advance options" and
     * a known type (the remote records check more); else -1. */
    virtual int isRecordReady();
    /* Runs the mount program for the record, without the checks of doMount: 0 or a
     * failure (see the record classes). Callers use doMount. */
    virtual int mount() = 0;
    /* Runs the unmount programs: 0 or -1. Callers use doUmount. */
    virtual int umount() = 0;
    /* Whether the limit of simultaneous remote mounts ("max_remote_connection", absent:
     * 256) is reached; an unreadable mount table counts as reached. */
    virtual bool isReachLimit();

    /* Stores "actor", the user the mount is for. 0 or -1. */
    int setActor(const char *user);
    /* Stores "advance options", the further mount options. A text that would redirect
     * the mount, replace its identity or credentials, or undo the secure options is
     * refused: -1, ERR_BAD_PARAMETER. */
    int setAdvanceOpt(const char *options);
    /* "auto mount" = "yes" for 1, else "no". 0 or -1. */
    int setAutoMnt(BOOL on);
    /* "use default path" = "yes" for 1, else "no". 0 or -1. */
    int setUseDefPath(BOOL on);
    /* "iso", "nfs" or "cifs"; anything else (or null) -1 and the type becomes unknown. */
    int setType(const char *type);

    /* The section name: the mount point without a trailing "/". Never null. */
    const char *getSecName() const;
    /* The record's own section: copy it back into the Conf after doMount or doUmount. */
    const Section *getSection() const;
    /* The type set by init or setType. */
    _mount_type_ getType() const;
    /* Whether the type is t; the selectors MNT_TYPE_REMOTE and MNT_TYPE_ALL match
     * the remote types and every record, as Section::isBelongType. */
    bool isType(_mount_type_ t) const;
    /* The stored "source", "mount point", "actor" and "share edit zelkacl"; null when absent. */
    const char *getSource() const;
    const char *getMountPoint() const;
    const char *getActor() const;
    const char *getShareACLSetting() const;
    /* Section::isMounted of the record's section. */
    bool isMounted();
    /* Kept for callers of old: 0, checking nothing (doMount checks). */
    int checkMP();
    int checkSrc();
    /* Debug listing on standard error. */
    void dump() const;

    /* The shared folder's name in path: its second component ("share" of
     * "/vol1/share/x"). -1: ERR_BAD_PARAMETER, ERR_BAD_MOUNT_PATH (no second
     * component) or ERR_BUFFER_TOO_SMALL. */
    static int getShareName(const char *path, char *name, int size);
    /* The shared folder's path in path: its first two components ("/vol1/share").
     * False with ERR_BAD_PARAMETER, ERR_BAD_MOUNT_PATH or ERR_BUFFER_TOO_SMALL. */
    static bool getSharePath(const char *path, char *out, size_t size);
    /* Whether the mount-point folder holds nothing but hidden entries. A folder that
     * cannot be opened is not empty: ERR_OPEN_FAILED, or ERR_BAD_MOUNT_PATH for a
     * path through a link below its shared folder's resolved path. */
    bool isMountPointEmpty();
    /* 0, or -1, -6 (home root), -7 ("Quillharbour" folder), -8 (a shared folder itself).
     * The rules judge the folder itself, held open from here to the mount: a path
     * through a link below its shared folder's resolved path, or a folder inside
     * another mount, is -1 with ERR_BAD_MOUNT_PATH. With blSkipShareCheck (the boot
     * pass) the shared-folder rule is left out. */
    int isMountPointValid(bool blSkipShareCheck);

    /* 0 mounted; -1, -2 (limit), -3, -5, -6, -7, -8 or the back-end's result.
     * The programs it runs are those of planMount, after its checks (checkMount).
     * A mount point that is mounted already is 0 and "connected" only when what
     * is mounted there is the record's own source, judged as Section::checkHealth
     * judges it; another source there is -1, "fail", ERR_OTHER_SOURCE_MOUNTED
     * with the detail "another source is mounted there: WHAT" (an image by its
     * file, else as the mount table names it). */
    int doMount(bool blSetTimeStamp, bool blSkipShareCheck);
    /* doMount's own checks, the very steps and in doMount's order (isRecordReady,
     * isMounted, isReachLimit, isMountPointEmpty, isMountPointValid), without
     * running a program or writing the status or the date. What doMount would
     * answer before its mount program: 0 when every check passes or its own source
     * is mounted there already, else its refusal (-1, -2, -3, -5, -6, -7, -8) with
     * the record's code set. settledBy (may be null) receives which check settled
     * it, MOUNT_CHECK_PASSED when none did. The folder judged is let go again. */
    int checkMount(bool blSkipShareCheck, _mount_check_ *settledBy = nullptr);
    /* checkMount without the limit: the checks of the record's own input (and
     * whether something is mounted there), so a caller can refuse bad input
     * whatever the system's state. Never MOUNT_CHECK_OVER_LIMIT. */
    int checkInput(bool blSkipShareCheck, _mount_check_ *settledBy = nullptr);
    /* Unmounts when mounted and sets the status "disconnected": 0 (nothing mounted
     * there is 0 too), or -1 when the unmount fails (the status is left). The
     * programs it runs are those of planUmount.
     *
     * The empty-folder guard: for a record that a Conf made of a mount it holds
     * (its batch passes, umountKeepOne, remountOne, addAndMount), while
     * "guard_empty_folder" of "general" is not "no", the mount-point folder
     * takes no writes while nothing is mounted on it, so that nothing written
     * there is hidden under the mount later: its immutable attribute is set
     * after an unmount and after a failed doMount, and cleared just before the
     * mount program runs (set again when it fails); Conf::rmSection clears it
     * when the mount is forgotten. Only on the folder itself, reached without
     * following a link below its shared folder, when it is empty, passes the
     * rules of isMountPointValid(false) (never a shared folder's own folder)
     * and is no mount point. Where its file system has no such attribute, or
     * the process may not change it, the mount and unmount go on as without
     * it, said once in the log. */
    int doUmount();
    /* Whether "/etc/zelkinfo.conf" says skip_mount_secure_option = yes: then the mount
     * options leave out "nodev" and "noexec" ("nosuid" stays). */
    bool skipSecureMountOpts();

    /* The program runs that mount() would make now, in order, without running
     * any: each with the program, its argument vector (the mount point as the
     * kernel's name of the folder, see Section::isMounted), the names of the
     * variables it sets and when it runs. The checks doMount makes before
     * mount() (isRecordReady, isMounted, the limit, isMountPointEmpty,
     * isMountPointValid) are not made here. The mount-point folder is opened
     * and held as for a mount; a CIFS host name may be looked up. 0 with *out
     * filled. -1 when mount() would refuse before running anything (an image
     * that cannot be used, a stored source or option that may not reach the
     * program, a folder that cannot be opened): out->runs empty, out->refusal
     * says why, and the error state holds the code that mount() leaves. A null
     * out: -1, ERR_BAD_PARAMETER. */
    int planMount(MountPlan *out);
    /* The program runs that doUmount would make now, without running any:
     * none when the mount point is not mounted. Needs no password. 0 with *out
     * filled, or -1 as planMount: a mount table that cannot be read (its
     * code), "cifs_umount_flags" that umount would misread (ERR_BAD_PARAMETER). */
    int planUmount(MountPlan *out);

protected:
    Section section;
    bool autoMnt;
    long long mntDate;
    _mount_type_ mntType;
    _mount_status_ mntStatus;

private:
    friend class zelk::detail::RecordSteps;

    /* The mount-point folder that the checks judged, held open until the mount
     * program has run, so that the program mounts on that very folder. */
    std::unique_ptr<zelk::detail::MountFolder> heldFolder;
    friend class zelk::detail::RecordFolder;
    /* Whether the sequences keep the empty folder of this mount from taking
     * writes while it is not mounted: only a record that a Conf made of a
     * mount it holds, with "guard_empty_folder" not "no" (see doUmount). */
    bool guardsEmptyFolder = false;
    friend class zelk::detail::FolderGuard;

protected:
    /* What the kinds' mount() and umount() are: their plan, run. */
    int runMountPlan();
    int runUmountPlan();

private:
    /* The kind's program runs for a mount and an unmount, or -1 with the
     * refusal; a record without programs refuses (ERR_BAD_PARAMETER). */
    virtual int buildMountPlan(zelk::detail::RunPlan &plan);
    virtual int buildUmountPlan(zelk::detail::RunPlan &plan);
};

/* A disk image (ISO 9660 or UDF) mounted read-only through a loop device. */
class ZELK_API ISORecord : public Record {
public:
    ISORecord();
    ~ISORecord() override;

    /* As Record::init, with type "iso". */
    int init(const Section *src) override;
    int init() override;
    /* UDF, then ISO 9660 if that fails. -1 without running anything for a source that
     * is not an absolute path to a regular file (not a link) that the actor may open
     * for reading. */
    int mount() override;
    /* "/bin/umount -R", then, if that succeeds, "/sbin/losetup -d" of the device the
     * mount table showed. 0 when nothing is mounted there. */
    int umount() override;
    /* True when a free loop device is missing or 16 stored images are mounted. */
    bool isReachLimit() override;
    /* The rule mount() holds the image to, asked alone so that a new mount is
     * refused before it is stored: 0 when the source is an absolute path to a
     * regular file (not a link) that the actor may open for reading; else -1 with
     * ERR_BAD_PARAMETER (relative, not a regular file), ERR_OPEN_FAILED (cannot
     * be found) or ERR_ACCESS_DENIED, and the detail saying which ("is not an
     * absolute path", "cannot be found: no such file or directory"). */
    int checkImage();

    /* The stored image records mounted now, counted under the platform's image-count
     * lock; -1 when the lock or the configuration cannot be had. */
    int getCurrTypeCount();
    /* The mount program's options for format ("-o ro,loop,... -t udf") into buffer, cut
     * to size. 0, also when buffer is null or size not positive (nothing written). */
    int getOpts(_image_format_ format, char *buffer, int size);
    /* One mount run of the image as format on the held mount-point folder, verified
     * afterwards to cover it: 0 or -1 (a relative source: ERR_BAD_PARAMETER). */
    int imageMount(_image_format_ format);
    /* 1 found (device in buffer), 0 none, -1 mount table unreadable. Whole mount
     * directories are compared with the folder's kernel name (see Section::isMounted);
     * of several mounts on one, the last (on top) counts. */
    static int getDev(const char *mountPoint, char *buffer, int size);
    /* The loop device's status into info; false when it cannot be opened or asked. */
    bool query_loop(const char *device, loop_info64 *info);

private:
    int buildMountPlan(zelk::detail::RunPlan &plan) override;
    int buildUmountPlan(zelk::detail::RunPlan &plan) override;
};

/* Base of the records that log in with an account and a password. */
class ZELK_API IdentRecord : public Record {
public:
    IdentRecord();
    ~IdentRecord() override;

    /* As Record::init(src), and deciphers "password": -1 when it is absent or no longer deciphers. */
    int init(const Section *src) override;
    int init() override;
    /* Record::isRecordReady and "account", "password" and "charset" present. */
    int isRecordReady() override;

    /* A text holding a comma or a control character is refused (ERR_BAD_PARAMETER). */
    int setAccount(const char *account);
    /* The same rule as setAccount; null is refused too. */
    int setCharset(const char *charset);
    /* The stored "account" and "charset"; null when absent. */
    const char *getAccount() const;
    const char *getCharset() const;
    /* Never null. */
    const char *getPlainPasswd() const;
    /* Cut to 767 characters, then enciphered into "password". */
    int setPlainPasswd(const char *plain);
    /* Enciphers the plain password into "password". 0; -1 (MOXI_ERR_CRYPT) when it cannot. */
    int encryptPasswd();
    /* Stores an enciphered password and deciphers it: -1 when it does not decipher. */
    int setEncPasswd(const char *enciphered);
    /* Deciphers "password" into the plain password; -1, the plain password emptied,
     * when it is absent or does not decipher. */
    int decryptPasswd();

protected:
    char plainPasswd[768];
};

/* A CIFS/SMB share of another machine. */
class ZELK_API CIFSRecord : public IdentRecord {
public:
    CIFSRecord();
    ~CIFSRecord() override;

    /* As IdentRecord::init, with type "cifs". */
    int init(const Section *src) override;
    int init() override;
    /* Stores the source ("//host/share[/folder]" or with backslashes) and checks it as
     * getIpShare does and that it is not this appliance (ERR_SOURCE_IS_LOCAL). */
    int setSource(const char *source) override;
    /* Record::setMountPoint, and the shared folder must not be exported over NFS
     * (ERR_SHARE_HAS_NFS_RULE). */
    int setMountPoint(const char *path) override;
    /* IdentRecord::isRecordReady, type cifs, a non-administrator actor's mount point
     * inside the own home (-1, ERR_ACCESS_DENIED), and a source getIpShare takes
     * (-1 with its code and reason). */
    int isRecordReady() override;
    /* tryMount with the default domain, then, when that fails and the account names no
     * domain, once without: 0, 1 (options refused), -3 (access denied), -4 (unreachable), -1. */
    int mount() override;
    /* "/bin/umount" with the flags of "cifs_umount_flags" (absent: "-fk"), "-R" and "-l". 0 or -1. */
    int umount() override;

    /* Splits the source ("//" or "\\\\", host, "\\" or "/", share and
     * subfolder) into host and share text. Any other leading pair is refused
     * (-1, ERR_BAD_SOURCE, the detail "a CIFS source begins with // or \\\\"),
     * never dropped unread. A source whose host, share or subfolder holds a
     * comma or a control character or begins with "-" is refused (-1,
     * ERR_BAD_SOURCE, logged): mount.cifs would copy it into the kernel's
     * options. Each refusal leaves its reason as the error state's detail.
     * Every use of the source goes through here: setSource, isRecordReady (a
     * stored section's source), the mount, its plan and the health check. */
    int getIpShare(char *host, int hostSize, char *share, int shareSize) const;
    /* Why getIpShare refuses the stored source, for messages ("the share holds
     * a comma"); empty when it takes it. Logs nothing, sets no code. */
    std::string getSourceFault() const;
    /* "\\server\share" into target; a bare host name is given as its address. -1
     * when the source is refused, the host does not resolve or target is too small. */
    int getRemoteTarget(char *target, int size) const;
    /* Appends "-o" and the option string (account, domain, character set, the actor's ids,
     * dialect, secure options, "advance options"). -1, ERR_BAD_PARAMETER, for a stored
     * value that could not stand in it. */
    int getOpts(OptionList &options);
    /* One mount run, the password in "PASSWD": results as mount. */
    int tryMount();
    /* Runs "/usr/local/bin/smbclient --query-smb1_support HOST -N": its result, or -1. */
    int checkSmb1Support();

protected:
    bool blDefaultDomain;

private:
    /* The first try with the default workgroup; unless the account names its
     * domain, a second try without it if that fails. */
    int buildMountPlan(zelk::detail::RunPlan &plan) override;
    int buildUmountPlan(zelk::detail::RunPlan &plan) override;

    bool blCifsVersionAbsent;   /* the last option string used the built-in dialect */
};

/* An NFS export of another machine. */
class ZELK_API NFSRecord : public Record {
public:
    NFSRecord();
    ~NFSRecord() override;

    /* As Record::init, with type "nfs". */
    int init(const Section *src) override;
    int init() override;
    /* Stores the source ("host:/export") and checks it as getIp does and that it is
     * not this appliance (ERR_SOURCE_IS_LOCAL). */
    int setSource(const char *source) override;
    /* Record::setMountPoint, and the shared folder must not be exported over NFS
     * (ERR_SHARE_HAS_NFS_RULE). */
    int setMountPoint(const char *path) override;
    /* Record::isRecordReady, type nfs, and a non-administrator actor's mount point
     * inside the own home (-1, ERR_ACCESS_DENIED). */
    int isRecordReady() override;
    /* One run of "/usr/sbin/mount.nfs": 0, 1 (options refused), -3 (access denied),
     * -4 (unreachable) or -1. */
    int mount() override;
    /* "/bin/umount -R -f -l" of the mount point. 0 or -1. */
    int umount() override;

    /* "tcp" or "udp"; anything else ERR_BAD_PARAMETER. */
    int setProtocol(const char *protocol);
    const char *getProtocol() const;
    /* "3" or "4"; anything else ERR_BAD_PARAMETER. */
    int setVersion(const char *version);
    const char *getVersion() const;
    /* The host of the source (host, ":/" or ":\\", export path; an IPv6 host
     * bare or in brackets). A source whose host or export path holds a comma
     * or a control character or begins with "-" is refused (-1,
     * ERR_BAD_SOURCE, logged). Every use of the source goes through here. */
    int getIp(char *host, int size) const;
    /* Why getIp refuses the stored source, for messages ("the export path
     * holds a comma"); empty when it takes it. Logs nothing, sets no code. */
    std::string getSourceFault() const;
    /* "host:/export" into target, an IPv6 host in brackets. -1 when the source is
     * refused or target is too small (ERR_BUFFER_TOO_SMALL). */
    int getRemoteTarget(char *target, int size) const;
    /* Appends "-o" and the option string (version, transport, secure options, "advance
     * options"). -1, ERR_BAD_PARAMETER, for a stored value that could not stand in it. */
    int getOpts(OptionList &options);

private:
    int buildMountPlan(zelk::detail::RunPlan &plan) override;
    int buildUmountPlan(zelk::detail::RunPlan &plan) override;
};

#endif /* ZELKMOUNT_H */
