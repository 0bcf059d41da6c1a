/*
 * Checks which threads run a WorkPool's jobs: each job returns the id of the thread it ran on, and
 * run_jobs gathers the ids into a set to compare with the test's own thread.
 */
#include "updater/work_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/thread_start.h"

namespace ostmere {
namespace {

// Submits `count` jobs, taking results whenever the pool is full; the
// threads that ran them.
std::set<std::thread::id> run_jobs(WorkPool<int, std::thread::id>& pool, int count) {
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < count; ++i) {
        while (pool.full()) ran_on.insert(pool.take().output);
        pool.submit(i);
    }
    while (pool.pending() > 0) ran_on.insert(pool.take().output);
    return ran_on;
}

TEST(WorkPool, RunsEveryJobOnItsOwnerWhenNoThreadCanStart) {
    // Declared before the pool, so it is there when the pool is built and outlives it.
    const ThreadStartRefusal refusal;
    WorkPool<int, std::thread::id> pool([](const int&) { return std::this_thread::get_id(); }, 4);

    EXPECT_EQ(run_jobs(pool, 10), std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(WorkPool, RunsJobsOnItsOwnThreadsWhenThreadsStart) {
    WorkPool<int, std::thread::id> pool([](const int&) { return std::this_thread::get_id(); }, 4);

    const auto ran_on = run_jobs(pool, 10);

    // The check below would also pass on an empty set.
    EXPECT_FALSE(ran_on.empty());
    EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace ostmere
