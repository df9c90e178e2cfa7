/*
 * Loads the configuration into a fresh Conf and writes it back, under the lock when it is to be
 * changed. conf() and save() dereference what open() loaded, so they need an open() that returned
 * kExitOk and no close() since. save() keeps the lock; close() or the next open() gives it up.
 */
#include "config_session.h"

#include "exit_codes.h"
#include "report.h"

namespace zelk::cli {

std::string ConfigSession::path()
{
    return Conf::defaultPath();
}

int ConfigSession::open(Access access, double lockWaitSeconds)
{
    close();
    if (access == Access::Change) {
        std::string why;
        switch (lock_.acquire(lockWaitSeconds, &why)) {
        case ConfLock::LOCK_HELD:
            break;
        case ConfLock::LOCK_BUSY:
            reportError("the configuration is busy: " + why);
            return kExitBusy;
        case ConfLock::LOCK_FAILED:
            reportError(why);
            return kExitFailure;
        }
    }
    conf_ = std::make_unique<Conf>();
    const std::string file = path();
    clearErrorState();
    if (conf_->init(file.c_str()) != 0) {
        reportErrorState("cannot read " + file);
        // Drops the unread Conf and frees the lock at once, so other commands need not wait for
        // this session's end.
        close();
        return kExitFailure;
    }
    return kExitOk;
}

int ConfigSession::save()
{
    const std::string file = path();
    clearErrorState();
    if (conf_->dumpToFile(file.c_str()) != 0) {
        reportErrorState("cannot save " + file + "; it is left as it was");
        return kExitFailure;
    }
    return kExitOk;
}

void ConfigSession::close()
{
    conf_.reset();
    lock_.release();
}

std::string normalizeMountPoint(const std::string &path)
{
    std::string normal = path;
    // Stopping at one character keeps the root: "//" becomes "/", not "".
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

Section *findSection(Conf &conf, const std::string &mountPoint)
{
    if (Section *exact = conf.getSection(mountPoint))
        return exact;
    return conf.getSection(normalizeMountPoint(mountPoint));
}

} // namespace zelk::cli
