/*
 * config_session.h - one load of the mount configuration, and its save.
 *
 * A session that changes the configuration takes the configuration lock
 * (ConfLock, the one the service takes too) before it loads the file and keeps
 * it until it has saved it (or is closed), so that no other zelkmount and no
 * service can load the old file in between and overwrite the change. Sessions
 * that only read take no lock: the file is replaced by a rename, so a reader
 * sees the old file or the new one, never half of one. The platform's
 * image-count lock is a different one, which the library takes by itself
 * while the session holds this one.
 */
#ifndef ZELK_TOOLS_CONFIG_SESSION_H
#define ZELK_TOOLS_CONFIG_SESSION_H

#include <memory>
#include <string>

#include "zelkmount.h"

namespace zelk::cli {

/* Options every command takes. */
struct GlobalOptions {
    double lockWaitSeconds = 60;   /* how long a changing command waits for the lock */
    bool viaService = false;       /* --service: through zelkmountd, also when run by root */
};

class ConfigSession {
public:
    enum class Access { ReadOnly, Change };

    explicit ConfigSession(const GlobalOptions &options) : options_(options) {}

    /* Locks (for Change) and loads. kExitOk, or the exit code after the message. */
    int open(Access access) { return open(access, options_.lockWaitSeconds); }
    /* The same with a wait of its own for the lock. */
    int open(Access access, double lockWaitSeconds);
    Conf &conf() { return *conf_; }
    /* Saves with Conf::dumpToFile. kExitOk, or kExitFailure after the message. */
    int save();
    /* Drops the loaded configuration and the lock. */
    void close();

    /* "/usr/zelk/etc/mount.conf" below the system root. */
    static std::string path();

private:
    const GlobalOptions &options_;
    ConfLock lock_;
    std::unique_ptr<Conf> conf_;
};

/* The mount point as a stored section names it: without trailing slashes. */
std::string normalizeMountPoint(const std::string &path);
/* The section for a mount point the user typed, or null. */
Section *findSection(Conf &conf, const std::string &mountPoint);

} // namespace zelk::cli

#endif /* ZELK_TOOLS_CONFIG_SESSION_H */
