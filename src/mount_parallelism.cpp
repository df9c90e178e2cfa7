// Reads "mount_parallelism" of "general": a hand-edited value that is wrong
// is told in the log and replaced, so that a boot pass still mounts.
#include "mount_parallelism.h"

#include <errno.h>
#include <stdlib.h>

#include "log.h"
#include "section_keys.h"

static constexpr const char kLogName[] = "mount_conf";

namespace zelk::detail {
namespace {

bool isWholeNumber(const char *text)
{
    if (*text == '\0')
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

} // namespace

unsigned mountParallelism(const Conf &conf)
{
    ErrorStateKeeper keep;   // reading a setting is no failure of the pass
    const char *value = conf.getGeneral(key::kMountParallelism, nullptr);
    if (value == nullptr)
        return kDefaultMountParallelism;
    if (!isWholeNumber(value)) {
        ZELK_LOG("%s = \"%s\" in [%s] is not a whole number; the default %u is used", key::kMountParallelism, value,
                 kGeneralSection, kDefaultMountParallelism);
        return kDefaultMountParallelism;
    }
    errno = 0;
    unsigned long long wanted = strtoull(value, nullptr, 10);
    if (wanted == 0) {
        ZELK_LOG("%s = \"%s\" in [%s] is less than 1; the default %u is used", key::kMountParallelism, value,
                 kGeneralSection, kDefaultMountParallelism);
        return kDefaultMountParallelism;
    }
    if (errno == ERANGE || wanted > kMostMountParallelism) {
        ZELK_LOG("%s = \"%s\" in [%s] is more than %u; %u are used", key::kMountParallelism, value, kGeneralSection,
                 kMostMountParallelism, kMostMountParallelism);
        return kMostMountParallelism;
    }
    return static_cast<unsigned>(wanted);
}

} // namespace zelk::detail
