// The runner of a pass's jobs: a few threads take the lowest job whose waits
// have ended, until every job has ended.
#include "section_runner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelk::detail {
namespace {

enum class JobState { Waiting, Running, Ended };

class JobBoard {
public:
    JobBoard(size_t count, const JobWaits &jobWaits) : states(count, JobState::Waiting), waits(jobWaits), waiting(count) {}

    // The next job for a free thread, or count when every job has started.
    size_t take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (waiting == 0)
                return states.size();
            size_t next = firstReady();
            // Nothing running and nothing ready: the waits left form a cycle.
            if (next == states.size() && running == 0)
                next = firstWaiting();
            if (next != states.size()) {
                states[next] = JobState::Running;
                --waiting;
                ++running;
                return next;
            }
            changed.wait(lock);
        }
    }

    void end(size_t index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            states[index] = JobState::Ended;
            --running;
        }
        changed.notify_all();
    }

private:
    bool mayStart(size_t index) const
    {
        if (index >= waits.size())
            return true;
        return std::all_of(waits[index].begin(), waits[index].end(), [this, index](size_t awaited) {
            return awaited == index || awaited >= states.size() || states[awaited] == JobState::Ended;
        });
    }

    size_t firstReady() const
    {
        for (size_t i = 0; i < states.size(); ++i)
            if (states[i] == JobState::Waiting && mayStart(i))
                return i;
        return states.size();
    }

    size_t firstWaiting() const
    {
        auto it = std::find(states.begin(), states.end(), JobState::Waiting);
        return static_cast<size_t>(it - states.begin());
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<JobState> states;
    const JobWaits &waits;
    size_t waiting;
    size_t running = 0;
};

void work(JobBoard &board, size_t count, const std::function<void(size_t)> &job)
{
    for (size_t index = board.take(); index < count; index = board.take()) {
        job(index);
        board.end(index);
    }
}

} // namespace

void runJobs(size_t count, unsigned parallelism, const JobWaits &waits, const std::function<void(size_t)> &job)
{
    if (count == 0)
        return;
    JobBoard board(count, waits);
    const size_t helpers = std::min<size_t>(std::max(parallelism, 1U), count) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work, std::ref(board), count, std::cref(job));
        } catch (const std::system_error &) {
            break;   // the threads that did start, and this one, do the rest
        }
    }
    work(board, count, job);
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace zelk::detail
