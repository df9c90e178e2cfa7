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

// The notice's own error, if it cannot be started, must not hide the cause of
// the failed mounts that the caller may still read.
class ErrorStateKeeper {
public:
    ErrorStateKeeper() : code_(MOXICErrGet()), file_(MOXICErrorGetFile()), line_(MOXICErrorGetLine()) {}
    ~ErrorStateKeeper() { ZELK_SET_ERR_AT(file_.c_str(), line_, code_); }
    ErrorStateKeeper(const ErrorStateKeeper &) = delete;
    ErrorStateKeeper &operator=(const ErrorStateKeeper &) = delete;

private:
    unsigned int code_;
    std::string file_;
    int line_;
};

} // namespace

void notifyAutoMountFailed()
{
    ErrorStateKeeper keeper;
    const std::string notifier = sysPath("/usr/zelk/bin/zelkhoxnotify");
    MOXICExecl(notifier.c_str(), kDetachedRun, "-c", "ZELK.QDX.App.Pellora3.Instance", "@administrators",
               "pellora_notify_automount_failed", static_cast<const char *>(nullptr));
}

} // namespace zelk::detail
