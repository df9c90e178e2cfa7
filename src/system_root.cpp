// Whether the system root that every fixed path goes below can be used.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "log.h"
#include "sys_path.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "system_root";

namespace {

/* Why the root cannot be used, or "" when it can (or none is set). */
std::string rootProblem()
{
    const char *root = secure_getenv(zelk::kSystemRootVariable);
    if (root == nullptr || *root == '\0')
        return "";
    const std::string named = std::string(zelk::kSystemRootVariable) + " \"" + root + "\"";
    if (*root != '/')
        return named + " is not an absolute path";
    struct stat status {};
    if (stat(root, &status) != 0)
        return named + " names no folder: " + zelk::detail::errnoDetail(errno);
    if (!S_ISDIR(status.st_mode))
        return named + " names no folder: it is not a directory";
    return "";
}

} // namespace

int zelkCheckSystemRoot()
{
    try {
        std::string problem = rootProblem();
        if (problem.empty())
            return 0;
        ZELK_SET_ERR_WHY(ERR_BAD_PARAMETER, std::move(problem));
    } catch (const std::bad_alloc &) {
        ZELK_SET_ERR(MOXI_ERR_NO_MEMORY);
    }
    return -1;
}
