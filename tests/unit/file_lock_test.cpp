// The inter-process file lock, held across processes (fork) and threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "zelkcore.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child process that takes a lock, says so on a pipe, and holds it until
// told to let go (or until it dies, when told to die holding it).
class LockHolder {
public:
    // Returns only after the child has reported on the ready pipe, so once locked() is true the
    // lock is already held by another process.
    LockHolder(unsigned int id, bool dieHolding = false)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read below would never see
            // the end of the pipe.
            close(release[1]);
            char result = MOXICFileLock(id, 5) == 0 ? 'L' : 'F';
            if (write(ready[1], &result, 1) != 1)
                _exit(2);
            char go;
            // No byte is ever sent. The parent closes its end, read returns 0, and only a negative
            // result counts as an error.
            if (read(release[0], &go, 1) < 0)
                _exit(3);
            if (!dieHolding && MOXICFileUnlock(id) != 0)
                _exit(4);
            _exit(0);
        }
        // With this copy closed, a child that dies before reporting makes the read return 0, and
        // locked_ becomes false instead of the parent hanging.
        close(ready[1]);
        close(release[0]);
        releaseFd_ = release[1];
        char result = 0;
        locked_ = read(ready[0], &result, 1) == 1 && result == 'L';
        close(ready[0]);
    }
    ~LockHolder() { finish(); }
    bool locked() const { return locked_; }
    /* Lets the child unlock (or die) and waits for it; its exit status. */
    int finish()
    {
        // After the first call pid_ is -1, so the destructor may follow an explicit finish()
        // without closing or waiting twice.
        if (pid_ <= 0)
            return status_;
        close(releaseFd_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
    int status_ = -1;
};

class FileLock : public ::testing::Test {
protected:
    // Built before a test forks its LockHolder, so the child inherits ZELKMOUNT_ROOT.
    TempRoot root;
};

TEST_F(FileLock, LowByteNamesTheSameLock)
{
    ASSERT_EQ(0, MOXICFileLock(0x2000005, 5));
    EXPECT_TRUE(root.exists("/var/lock/zelk"));
    // 0x2000005 and 0x2000000 differ only in the low byte, so this releases the lock taken above
    // and the next unlock finds none.
    EXPECT_EQ(0, MOXICFileUnlock(0x2000000));
    EXPECT_EQ(-1, MOXICFileUnlock(0x2000000));
    EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
}

TEST_F(FileLock, WaitsForAnotherProcessThenFails)
{
    LockHolder holder(0x2000005);
    ASSERT_TRUE(holder.locked());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-1, MOXICFileLock(0x2000001, 1));
    double waited = secondsSince(start);
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
    // Slightly under the 1 second asked for, to allow for timer rounding; the upper bound leaves
    // room for a slow machine.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 4.0);

    EXPECT_EQ(-1, MOXICFileLock(0x2000000, 0));
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
    EXPECT_EQ(0, holder.finish());
}

TEST_F(FileLock, TakenAsSoonAsTheOtherProcessReleases)
{
    LockHolder holder(0x2000005);
    ASSERT_TRUE(holder.locked());
    // The release comes from a second thread because this one is blocked in MOXICFileLock.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.finish();
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, MOXICFileLock(0x2000005, 20));
    // Well below the limit of 20 seconds, so success must come from the release after 300 ms.
    EXPECT_LT(secondsSince(start), 10.0);
    releaser.join();
    EXPECT_EQ(0, MOXICFileUnlock(0x2000000));
}

TEST_F(FileLock, AProcessThatDiesReleasesItsLock)
{
    LockHolder holder(0x2000000, /*dieHolding=*/true);
    ASSERT_TRUE(holder.locked());
    holder.finish();
    EXPECT_EQ(0, MOXICFileLock(0x2000005, 1));
    EXPECT_EQ(0, MOXICFileUnlock(0x2000005));
}

TEST_F(FileLock, OtherLockNumbersDoNotWait)
{
    LockHolder holder(0x2000000);
    ASSERT_TRUE(holder.locked());
    // The numbers differ above the low byte, and with a wait of 0 any clash would fail.
    EXPECT_EQ(0, MOXICFileLock(0x3000005, 0));
    EXPECT_EQ(0, MOXICFileUnlock(0x3000000));
}

TEST_F(FileLock, AnotherThreadWaitsLikeAnotherProcess)
{
    ASSERT_EQ(0, MOXICFileLock(0x2000000, 5));
    std::atomic<bool> taken{false};
    std::thread other([&] {
        if (MOXICFileLock(0x2000000, 10) == 0) {
            taken = true;
            MOXICFileUnlock(0x2000000);
        }
    });
    // Gives the other thread time to reach the lock; had it got through, taken would be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken);
    EXPECT_EQ(0, MOXICFileUnlock(0x2000000));
    other.join();
    EXPECT_TRUE(taken);
}

} // namespace
} // namespace zelk::test
