// The health checks of many mounts side by side, each bounded by its own
// prober, the results in the order the caller gave the mounts.
#include <string>
#include <vector>

#include "log.h"
#include "section_runner.h"
#include "zelkmount.h"

static constexpr const char kLogName[] = "section";

namespace {

HealthCheck checkOne(const Section *section, int deadlineMs)
{
    HealthCheck checked;
    if (section == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
    } else {
        zelkClearError();
        checked.answered = section->checkHealth(deadlineMs, &checked.health) == 0;
    }
    if (!checked.answered) {
        checked.code = zelkLastError();
        checked.failure = zelkLastErrorLine();
    }
    return checked;
}

} // namespace

std::vector<HealthCheck> zelkCheckHealthEach(const std::vector<const Section *> &sections, int deadlineMs,
                                             unsigned parallelism)
{
    zelk::detail::ErrorStateKeeper keep;   // each check's error is its own slot's
    try {
        return zelk::detail::runJobsInSlots<HealthCheck>(
            sections.size(), parallelism, {}, [&sections, deadlineMs](size_t i) {
                try {
                    return checkOne(sections[i], deadlineMs);
                } catch (const std::bad_alloc &) {
                    HealthCheck failed;
                    failed.code = MOXI_ERR_NO_MEMORY;
                    return failed;
                }
            });
    } catch (const std::bad_alloc &) {
        return {};
    }
}
