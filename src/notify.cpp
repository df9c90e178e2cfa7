// The administrators' notice after an automatic mount pass with failures.
#include "notify.h"

#include <string>

#include "log.h"
#include "sys_path.h"
#include "zelkcore.h"

namespace zelk::detail {
namespace {

// The notifier's option value for a run whose result nobody reads.
constexpr int kDetachedRun = 0xBB;

} // namespace

void notifyAutoMountFailed()
{
    ErrorStateKeeper keeper;
    const std::string notifier = sysPath("/usr/zelk/bin/zelkhoxnotify");
    MOXICExecl(notifier.c_str(), kDetachedRun, "-c", "ZELK.QDX.App.Pellora3.Instance", "@administrators",
               "pellora_notify_automount_failed", static_cast<const char *>(nullptr));
}

} // namespace zelk::detail
