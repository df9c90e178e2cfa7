// ConfLock: one holder at a time across processes and threads, a bounded
// wait, and a clear failure when the lock file cannot be made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(ConfLockTest, OneHolderAtATimeAndTheWaitIsBounded)
{
    TempRoot root;
    ConfLock first;
    std::string why;
    ASSERT_EQ(ConfLock::LOCK_HELD, first.acquire(0, &why)) << why;
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(root.exists("/var/lock/zelkmount.lock")) << "the lock file and its folders are made";

    ConfLock second;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ConfLock::LOCK_BUSY, second.acquire(0.3, &why));
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_NE(std::string::npos, why.find(Conf::lockPath())) << why;
    EXPECT_FALSE(second.held());
    EXPECT_EQ(ConfLock::LOCK_BUSY, second.acquire(0, nullptr)) << "a null why is allowed";

    // Another process is excluded too, and takes the lock once it is given up.
    pid_t child = fork();
    if (child == 0) {
        ConfLock other;
        _exit(other.acquire(0, nullptr) == ConfLock::LOCK_BUSY ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took a held lock";

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_EQ(ConfLock::LOCK_HELD, second.acquire(0, &why)) << why;
}

TEST(ConfLockTest, AWaiterInAnotherThreadGetsTheLockWhenItIsReleased)
{
    TempRoot root;
    auto holder = std::make_unique<ConfLock>();
    ASSERT_EQ(ConfLock::LOCK_HELD, holder->acquire(0, nullptr));
    std::atomic<int> result{-1};
    std::atomic<double> waited{0};
    std::thread waiter([&] {
        ConfLock lock;
        Clock::time_point start = Clock::now();
        result = lock.acquire(10, nullptr);
        waited = secondsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();   // the destructor gives the lock up
    waiter.join();
    EXPECT_EQ(ConfLock::LOCK_HELD, result.load());
    EXPECT_LT(waited.load(), 2.0) << "the waiter did not see the lock free soon after";
}

TEST(ConfLockTest, ALockFileThatCannotBeMadeFailsSayingWhy)
{
    TempRoot root;
    root.writeFile("/var/lock", "a file where the folder should be");
    ConfLock lock;
    std::string why;
    EXPECT_EQ(ConfLock::LOCK_FAILED, lock.acquire(1, &why));
    EXPECT_FALSE(lock.held());
    EXPECT_NE(std::string::npos, why.find("/var/lock")) << why;
}

} // namespace
} // namespace zelk::test
