// The administrators' notice after an automatic mount pass with failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "notify.h"
#include "zelkcore.h"

namespace zelk::test {
namespace {

// Calls notifyAutoMountFailed once with a stub notifier and once with none, and checks the stub's
// arguments and the caller's last error. Both tests poll through eventually() until no child
// process is left.
constexpr const char kNotifier[] = "/usr/zelk/bin/zelkhoxnotify";

// The notice is not waited for: give it the time a slow machine needs.
template <typename Done>
bool eventually(Done done)
{
    // 500 rounds of 10 ms allow about 5 seconds; the call after the loop catches a condition met
    // during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(Notify, RunsTheNotifierWithItsArgumentsAndLeavesNoZombie)
{
    TempRoot root;
    root.stubProgram(kNotifier);
    zelk::detail::notifyAutoMountFailed();
    ASSERT_TRUE(eventually([&] { return root.invocations(kNotifier).size() == 1; }));
    EXPECT_EQ((std::vector<std::string>{root.sys(kNotifier), "-c", "ZELK.QDX.App.Pellora3.Instance",
                                        "@administrators", "pellora_notify_automount_failed"}),
              root.invocations(kNotifier)[0].argv);
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
}

TEST(Notify, NotifierThatCannotStartKeepsTheCallersError)
{
    TempRoot root;
    // Code, file and line are set to recognisable values first, because a failed start must not
    // replace the error the caller still has to report.
    MOXICErrSetEx(0x0E00, "cifsrecord", 42);
    zelk::detail::notifyAutoMountFailed();
    EXPECT_EQ(0x0E00u, MOXICErrGet());
    EXPECT_STREQ("cifsrecord", MOXICErrorGetFile());
    EXPECT_EQ(42, MOXICErrorGetLine());
    EXPECT_TRUE(eventually([] { return childProcesses().empty(); }));
}

} // namespace
} // namespace zelk::test
