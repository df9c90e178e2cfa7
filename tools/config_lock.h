/*
 * config_lock.h - the command's own lock on the mount configuration.
 *
 * Every zelkmount command that changes "/usr/zelk/etc/mount.conf" holds an
 * exclusive flock on "/var/lock/zelkmount.lock" (below the system root) from
 * loading the file to saving it, so two commands run at the same moment both
 * land instead of one overwriting the other's change. Commands that only read
 * take no lock: the configuration is replaced by a rename, so a reader sees the
 * old file or the new one, never half of one.
 *
 * This lock is the command's alone. The platform's image-count lock is a
 * different one, which the library takes by itself while the command holds
 * this one (an image mount counts the mounted images under it).
 */
#ifndef ZELK_TOOLS_CONFIG_LOCK_H
#define ZELK_TOOLS_CONFIG_LOCK_H

#include <string>

namespace zelk::cli {

class ConfigLock {
public:
    enum class Result {
        Held,     /* the lock is ours until the object goes */
        Busy,     /* another process held it for the whole wait */
        Failed,   /* the lock file cannot be made or locked; errno-based text in why */
    };

    ConfigLock() = default;
    ~ConfigLock();
    ConfigLock(ConfigLock &&other) noexcept;
    ConfigLock &operator=(ConfigLock &&other) noexcept;
    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

    /* Waits at most waitSeconds (0: one try) for the lock. */
    Result acquire(double waitSeconds, std::string *why);
    /* Gives the lock up early; the destructor does it otherwise. */
    void release();
    bool held() const { return fd_ >= 0; }

    /* The lock file, below the system root. */
    static std::string path();

private:
    int fd_ = -1;
};

} // namespace zelk::cli

#endif /* ZELK_TOOLS_CONFIG_LOCK_H */
