/*
 * section_runner.h - runs the jobs of a pass (one per section) side by side,
 * at most a given number at once, each after the jobs it waits for.
 *
 * A pass hands runJobs the number of its jobs, how many may run at once, and
 * for each job the indices it waits for (an image stored on a share waits for
 * the share's mount). The job at index i writes its outcome into the caller's
 * slot i and touches nothing another job touches unguarded, so the caller
 * reads the outcomes afterwards in its own order, whatever order the jobs
 * ended in.
 *
 * Among the jobs that may start, the lowest index goes first: with one at a
 * time the jobs run in index order except where a job waits for a later one.
 * Waits that form a cycle (a hand-edited file can make two images each lie in
 * the other's mount) never hang the pass: when nothing runs and nothing may
 * start, the lowest waiting job starts anyway.
 *
 * The caller's thread runs jobs too; at most parallelism - 1 threads are
 * started, and none when one job at a time is asked for. A thread that cannot
 * be started leaves its share to the others. Jobs must not throw.
 */
#ifndef ZELK_SRC_SECTION_RUNNER_H
#define ZELK_SRC_SECTION_RUNNER_H

#include <stddef.h>

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::detail {

/* Job i's indices to wait for; an index out of range, or i itself, is no wait. */
typedef std::vector<std::vector<size_t>> JobWaits;

/* Runs job(0) .. job(count - 1), at most parallelism (at least 1) at once,
 * each after those waits[i] names (waits may be shorter than count). Returns
 * when every job has ended. */
void runJobs(size_t count, unsigned parallelism, const JobWaits &waits, const std::function<void(size_t)> &job);

/* runJobs where job i's result lands in slot i of the vector returned. */
template <typename Result, typename Job>
std::vector<Result> runJobsInSlots(size_t count, unsigned parallelism, const JobWaits &waits, Job &&job)
{
    // The bits of a std::vector<bool> share words: two jobs' slots would race.
    static_assert(!std::is_same_v<Result, bool>, "a slot of its own needs a type other than bool");
    std::vector<Result> slots(count);
    runJobs(count, parallelism, waits, [&slots, &job](size_t index) { slots[index] = job(index); });
    return slots;
}

} // namespace zelk::detail

#endif /* ZELK_SRC_SECTION_RUNNER_H */
