/*
 * fixture.h - the one fixture helper of the unit tier.
 *
 * TempRoot makes a private system root (ZELKMOUNT_ROOT) with the platform's
 * data files, a fake "/proc/mounts" and stub programs, and removes it again.
 * Layout of what it builds, as an appliance would have it:
 *
 *   volume   "/tmp" (flags 1)                 ROOT/usr/zelk/etc/volumes.conf
 *   shares   makeShare(): /tmp/zms-XXXXXX      ROOT/usr/zelk/etc/shares.conf
 *            registered under its own folder name, so "/tmp/<name>/dir" has
 *            the share name <name> as its second component
 *   homes    makeHomes(): /tmp/zmhomes-XXXXXX (19 characters, like the
 *            appliance's home root), registered as "homes" and as its name
 *   users    addUser(): ROOT/etc/passwd; addGroup(): ROOT/etc/group
 *   settings setSetting(): ROOT/etc/zelkinfo.conf
 *   mounts   addMount(): ROOT/proc/mounts (getmntent syntax, blanks escaped)
 *   programs stubProgram("/bin/mount", ...): ROOT/bin/mount, a shell script
 *            that logs its argument vector and chosen environment variables
 *            and exits with the statuses the test chose, one per run; a mount
 *            program that succeeds adds its mount to the fake table
 *
 * Folders outside the root (shares, homes, mount points) are caller paths:
 * they are never prefixed, so the fixture makes them in /tmp and removes them.
 */
#ifndef ZELK_TESTS_UNIT_FIXTURE_H
#define ZELK_TESTS_UNIT_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

/* The sanitizers probe memory by writing to a pipe of their own at moments of
 * their choosing, so a count of this process's write calls means nothing there. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerWrites = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerWrites = true;
#else
constexpr bool kSanitizerWrites = false;
#endif
#else
constexpr bool kSanitizerWrites = false;
#endif

/* One run of a stub program. */
struct Invocation {
    std::vector<std::string> argv;                     /* argv[0] is the path it was started as */
    std::map<std::string, std::optional<std::string>> env;  /* logged variables; nullopt: unset */
};

struct StubOptions {
    std::vector<int> statuses{0};      /* exit status of run 1, 2, ...; the last one repeats */
    std::string output;                /* printed on standard output at every run */
    std::string shell;                 /* extra sh commands run before exiting */
    std::string shellFirst;            /* sh commands run once the run is logged, before its output and mount */
    std::vector<std::string> env{"PASSWD"};  /* variables to log */
    /* For "/bin/mount", "/usr/sbin/mount.cifs" and "/usr/sbin/mount.nfs": a run
     * that exits with 0 adds its mount to the fake table, as the real program
     * would (before shell). */
    bool addsMount = true;
};

struct Share {
    std::string name;
    std::string path;
};

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    /* The root itself, and root + absolute. */
    const std::string &path() const { return root_; }
    std::string sys(const std::string &absolute) const;

    /* Files below the root (absolute is a system path such as "/etc/zelkinfo.conf"). */
    void writeFile(const std::string &absolute, const std::string &content, mode_t mode = 0644) const;
    void appendFile(const std::string &absolute, const std::string &content) const;
    std::string readFile(const std::string &absolute) const;
    bool exists(const std::string &absolute) const;
    void removeFile(const std::string &absolute) const;

    /* The mount configuration, ROOT/usr/zelk/etc/mount.conf. */
    std::string confPath() const { return sys("/usr/zelk/etc/mount.conf"); }

    /* "/etc/zelkinfo.conf": sets or replaces one key. */
    void setSetting(const std::string &key, const std::string &value);

    /* Fake mount table. */
    void addMount(const std::string &device, const std::string &dir, const std::string &fsType,
                  const std::string &options = "rw");
    void clearMounts() const;

    /* Volumes and shares. */
    void setVolume(const std::string &path, unsigned flags);
    Share makeShare(unsigned status = 0);
    Share makeHomes();
    /* Registered through a link, as appliances register "/vol1/share" -> "/data/share":
     * path is a link "/tmp/zmsl-XXXXXX" to a new folder, the share is named by the
     * link's name. makeLinkedHomes links to a homes folder of 19 characters (the
     * users' home root) and registers the link as "homes" as well. */
    Share makeLinkedShare();
    Share makeLinkedHomes();
    /* A real folder (a caller path, not prefixed); parents made as needed. */
    void makeDir(const std::string &path) const;
    void writeOutside(const std::string &path, const std::string &content) const;

    /* Users and groups (ROOT/etc/passwd, ROOT/etc/group). */
    void addUser(const std::string &name, unsigned uid, unsigned gid, const std::string &home);
    void addGroup(const std::string &name, unsigned gid, const std::vector<std::string> &members);
    /* "administrators" (gid 101) with these members. */
    void setAdministrators(const std::vector<std::string> &members);

    /* NFS rules, "/etc/exports_zelk". */
    void setExports(const std::string &content) const;

    /* Stub programs at a system path ("/bin/mount", "/usr/sbin/mount.cifs", ...). */
    void stubProgram(const std::string &absolute, const StubOptions &options = {});
    std::vector<Invocation> invocations(const std::string &absolute) const;
    /* Waits (5 s at most) until no process on the machine runs this stub, so the
     * log of a run started and not waited for (the detached notifier) is whole.
     * False when one still runs at the deadline. */
    bool waitForStubRuns(const std::string &absolute) const;
    void clearInvocations(const std::string &absolute) const;

private:
    std::string makeLink(const std::string &target);
    void registerShare(const std::string &name, const std::string &path, unsigned status);
    void rewriteIni(const std::string &absolute, const std::string &section,
                    const std::map<std::string, std::string> &keys);
    std::string stubId(const std::string &absolute) const;

    std::string root_;
    std::vector<std::string> outside_;   /* folders made outside the root, removed at the end */
    std::string settings_;
    std::string passwd_;
    std::string group_;
    std::map<std::string, unsigned> volumes_;
    std::string shares_;
};

/* Captures what the library logs while it lives (the library's log sink). */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<std::string> &messages() const;
    /* Whether some message contains text. */
    bool contains(const std::string &text) const;
    void clear();
};

/* The answer of a rule and the code it leaves. */
struct Verdict {
    int result;
    unsigned code;
};

/* The processes this one started that still exist, zombies included. */
std::vector<std::string> childProcesses();

/* Removes a tree, like rm -rf; no link is followed. */
void removeTree(const std::string &path);

/*
 * Runs body in a child with user, mount and network namespaces of its own, so
 * that the interfaces and "/etc/hosts" it sees are the test's: nothing outside
 * the child changes. ipCommands are run there first. The body answers the
 * failures it found. Skips when the machine offers no such namespaces.
 */
void inPrivateNetwork(const std::string &hosts, const std::vector<std::vector<std::string>> &ipCommands,
                      const std::function<std::vector<std::string>()> &body);

} // namespace zelk::test

#endif /* ZELK_TESTS_UNIT_FIXTURE_H */
