/*
 * scenario.h - what the appliance scenarios share: they run inside the
 * throw-away guest, as root, against the real kernel and the real mount
 * programs, on the appliance that lib/appliance.sh set up there:
 *
 *   system root  ZELKMOUNT_ROOT (/appliance): data files, links to the real programs
 *   volume       /vol1
 *   shares       homes (/vol1/homes), public (/vol1/public), exported (/vol1/exported, NFS rule)
 *   users        admin (group administrators), alice, bob; homes /var/lib/zelk/homes/NAME
 *
 * The helpers look at the system the way an operator would: the mount table,
 * the loop devices in sysfs, the files under a mount point.
 */
#ifndef ZELK_TESTS_APPLIANCE_SCENARIO_H
#define ZELK_TESTS_APPLIANCE_SCENARIO_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

class Record;

namespace zelk::scenario {

inline constexpr const char kPublic[] = "/vol1/public";
inline constexpr const char kExported[] = "/vol1/exported";
inline constexpr const char kHomes[] = "/vol1/homes";

/* ZELKMOUNT_ROOT followed by absolute: where the library finds its data files. */
std::string sysFile(const char *absolute);
/* The mount configuration below the system root. */
std::string mountConf();

/* One line of the system mount table. */
struct MountEntry {
    std::string source;
    std::string dir;
    std::string type;
    std::string options;
    bool hasOption(const std::string &option) const;
};
/* The entry on top at dir (the last one with exactly that directory), if any. */
std::optional<MountEntry> findMount(const std::string &dir);

/* The loop devices whose backing file is path (as sysfs shows it). */
std::vector<std::string> loopDevicesOf(const std::string &path);
/* Loop devices that exist and have no backing file. */
int freeLoopDevices();
/* Loop devices that have a backing file. */
int attachedLoopDevices();

/* Runs argv[0] (looked up in PATH) with argv and waits: its exit status,
 * 128 + signal, or -1 when it could not start. Output goes to ours. */
int run(const std::vector<std::string> &argv);

bool writeFile(const std::string &path, const std::string &content, mode_t mode = 0644);
std::optional<std::string> readFile(const std::string &path);
/* errno of a try to create a file in dir, 0 when it could be created. */
int createError(const std::string &dir);
/* errno of a try to execute path, 0 when it ran. */
int execError(const std::string &path);
/* errno of a try to open the device node path, 0 when it opened. */
int deviceOpenError(const std::string &path);
bool makeDirs(const std::string &path, mode_t mode = 0755);

uid_t uidOf(const char *user);
gid_t gidOf(const char *user);

/* The platform's error state as a text: "0x0300 ERR_ACCESS_DENIED (record.cpp:123)". */
std::string lastError();

/* Stores the record's section in the configuration file, as an appliance
 * program does after a mount: load, addSection(record), save. */
bool storeRecord(const Record &record);
/* The stored status of the mount at mountPoint, or "" when there is none. */
std::string storedStatus(const std::string &mountPoint);
/* The "status" a record's own section holds after an operation, or "". */
std::string statusOf(const Record &record);

/* Names parameterised cases by their own name field. */
struct CaseName {
    template <class Case>
    std::string operator()(const Case &tested) const
    {
        return tested.param.name;
    }
};

} // namespace zelk::scenario

#endif /* ZELK_TESTS_APPLIANCE_SCENARIO_H */
