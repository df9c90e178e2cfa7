// The fixture's own checks: the stub programs log what they were given.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "fixture.h"

// Checks that a stub program installed by TempRoot records the arguments and environment of each
// run and returns its configured statuses in order. runStub waits for the child, so the log is
// complete before invocations() reads it.
extern char **environ;

namespace zelk::test {
namespace {

int runStub(const std::string &path, std::vector<std::string> args)
{
    // The pointers borrow from path and args, which outlive the child's start; the closing null
    // marks the end.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FixtureStub, LogsArgumentsEnvironmentAndStatusSequence)
{
    TempRoot root;
    StubOptions options;
    // Once the list is used up the last status repeats, so the third run also returns 0.
    options.statuses = {32, 0};
    root.stubProgram("/bin/mount", options);
    // The blank and the newline check that the log keeps such values whole.
    setenv("PASSWD", "se cret\nx", 1);
    EXPECT_EQ(32, runStub(root.sys("/bin/mount"), {"-o", "ro,loop", "/a b/c.iso", ""}));
    unsetenv("PASSWD");
    EXPECT_EQ(0, runStub(root.sys("/bin/mount"), {"x"}));
    EXPECT_EQ(0, runStub(root.sys("/bin/mount"), {"y"}));

    std::vector<Invocation> runs = root.invocations("/bin/mount");
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ((std::vector<std::string>{root.sys("/bin/mount"), "-o", "ro,loop", "/a b/c.iso", ""}), runs[0].argv);
    EXPECT_EQ(std::optional<std::string>("se cret\nx"), runs[0].env["PASSWD"]);
    EXPECT_EQ(std::nullopt, runs[1].env["PASSWD"]);
}

} // namespace
} // namespace zelk::test
