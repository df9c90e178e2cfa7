// The runner of a pass's jobs: how many at once, in which order, after what,
// and that no wait, not even a cycle of waits, hangs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "section_runner.h"

namespace zelk::detail {
namespace {

// The order in which jobs started and ended, as one sequence of events.
class Journal {
public:
    void started(size_t index) { note(index, true); }
    void ended(size_t index) { note(index, false); }
    std::vector<std::pair<size_t, bool>> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Position of job index's start (or end) in the events; -1 when absent.
    long at(size_t index, bool start) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == std::make_pair(index, start))
                return static_cast<long>(i);
        return -1;
    }

private:
    void note(size_t index, bool start)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(index, start);
    }
    mutable std::mutex mutex;
    std::vector<std::pair<size_t, bool>> seen;
};

// Holds each job until `expected` jobs are inside at once, or 5 s passed: the
// test then knows whether they ran side by side, without timing anything.
class Gathering {
public:
    explicit Gathering(size_t atOnce) : expected(atOnce) {}
    bool enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        most = std::max(most, inside);
        changed.notify_all();
        bool met = changed.wait_for(lock, std::chrono::seconds(5), [this] { return most >= expected; });
        --inside;
        return met;
    }
    size_t mostInside() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return most;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    size_t expected;
    size_t inside = 0;
    size_t most = 0;
};

TEST(SectionRunner, EachResultLandsInItsOwnSlotAndNoMoreThanAskedRunAtOnce)
{
    struct Case {
        size_t count;
        unsigned parallelism;
        size_t expectedAtOnce;
    } cases[] = {{0, 8, 0}, {1, 8, 1}, {5, 1, 1}, {6, 3, 3}, {20, 8, 8}, {3, 8, 3}, {4, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", parallelism " + std::to_string(c.parallelism));
        Gathering gathering(c.expectedAtOnce);
        std::atomic<size_t> timedOut{0};
        std::vector<std::string> slots = runJobsInSlots<std::string>(c.count, c.parallelism, {}, [&](size_t i) {
            // Only the first ones to meet are held; once met nobody waits.
            if (!gathering.enter())
                timedOut++;
            return "job " + std::to_string(i);
        });
        ASSERT_EQ(c.count, slots.size());
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ("job " + std::to_string(i), slots[i]);
        EXPECT_EQ(c.expectedAtOnce, gathering.mostInside());
        EXPECT_EQ(0u, timedOut.load());
    }
}

TEST(SectionRunner, OneAtATimeRunsInIndexOrderExceptWhereAJobWaitsForALaterOne)
{
    Journal journal;
    // Job 1 (an image) waits for job 3 (the share that holds it).
    JobWaits waits{{}, {3}, {}, {}, {}};
    runJobs(5, 1, waits, [&](size_t i) {
        journal.started(i);
        journal.ended(i);
    });
    std::vector<size_t> order;
    for (auto [index, start] : journal.events())
        if (start)
            order.push_back(index);
    EXPECT_EQ((std::vector<size_t>{0, 2, 3, 1, 4}), order);
}

TEST(SectionRunner, AJobStartsOnlyAfterEveryJobItWaitsForEnded)
{
    for (unsigned parallelism : {1U, 2U, 8U}) {
        SCOPED_TRACE("parallelism " + std::to_string(parallelism));
        Journal journal;
        // 0 and 4 hold shares; 1 lies on 0, 2 on 4, and 3 on both (an unmount in reverse).
        JobWaits waits{{}, {0}, {4}, {0, 4}, {}};
        runJobs(5, parallelism, waits, [&](size_t i) {
            journal.started(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 4 ? 30 : 5));
            journal.ended(i);
        });
        for (size_t i = 0; i < waits.size(); ++i)
            for (size_t awaited : waits[i]) {
                SCOPED_TRACE("job " + std::to_string(i) + " waits for " + std::to_string(awaited));
                ASSERT_NE(-1, journal.at(i, true));
                EXPECT_LT(journal.at(awaited, false), journal.at(i, true));
            }
    }
}

TEST(SectionRunner, WaitsThatCannotEndNeverHangIt)
{
    struct Case {
        const char *name;
        size_t count;
        JobWaits waits;
    } cases[] = {
        {"two jobs each waiting for the other", 2, {{1}, {0}}},
        {"a cycle of three behind a free job", 4, {{}, {3}, {1}, {2}}},
        {"a job waiting for itself", 2, {{0}, {}}},
        {"a wait for no job at all", 2, {{7}, {}}},
        {"more waits than jobs", 1, {{}, {0}, {0}}},
    };
    for (const Case &c : cases) {
        for (unsigned parallelism : {1U, 4U}) {
            SCOPED_TRACE(std::string(c.name) + ", parallelism " + std::to_string(parallelism));
            std::vector<int> ran = runJobsInSlots<int>(c.count, parallelism, c.waits, [](size_t) { return 1; });
            EXPECT_EQ(std::vector<int>(c.count, 1), ran);
        }
    }
}

TEST(SectionRunner, ACycleStartsAtItsLowestJob)
{
    Journal journal;
    runJobs(3, 1, JobWaits{{2}, {0}, {1}}, [&](size_t i) { journal.started(i); });
    std::vector<size_t> order;
    for (auto [index, start] : journal.events())
        order.push_back(index);
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), order);
}

} // namespace
} // namespace zelk::detail
