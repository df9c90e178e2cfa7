/*
 * sys_path.h - the one place where fixed paths meet the system root.
 *
 * Every fixed path (configuration files, programs, the mount table, the
 * platform's data files) goes through sysPath: with ZELKMOUNT_ROOT set, the
 * result is that root followed by the path. The variable is read with
 * secure_getenv, so a set-user-id program ignores it. Paths that callers pass
 * (mount points, image files, remote sources) never come here.
 */
#ifndef ZELK_PLATFORM_SYS_PATH_H
#define ZELK_PLATFORM_SYS_PATH_H

#include <stdlib.h>
#include <string>

namespace zelk {

/* The name of the variable, for messages. */
constexpr const char kSystemRootVariable[] = "ZELKMOUNT_ROOT";

/* A relative root answers "", so that no fixed path resolves below whatever
 * folder the process runs in (zelkCheckSystemRoot tells the caller why). */
inline std::string sysPath(const char *absolute)
{
    const char *root = secure_getenv(kSystemRootVariable);
    if (root == nullptr || *root == '\0')
        return absolute;
    if (*root != '/')
        return "";
    std::string path(root);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path + absolute;
}

} // namespace zelk

#endif /* ZELK_PLATFORM_SYS_PATH_H */
