#pragma once
// The threads that hash files on every core: the scan of the client folder
// and the publisher hand one file per job to a WorkPool. A file is never
// split across jobs, so a large file still hashes in one pass while several
// large files hash side by side.
//
// One thread owns the pool: it alone submits and takes. The work function
// runs on the pool's threads, several jobs at once, so it must be safe to
// call concurrently; it never sees the owner's state unless that state is
// made for sharing. Memory is bounded by `capacity`: jobs submitted and not
// yet taken back, whether queued, running or done.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_start.h"

namespace ostmere {

inline constexpr std::size_t max_hashing_threads = 8;

// As many threads as the machine runs at once, at least 1 and at most 8.
[[nodiscard]] inline std::size_t hashing_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_hashing_threads);
}

template <class Job, class Output>
class WorkPool {
public:
    using Work = std::function<Output(const Job&)>;
    struct Done {
        Job job;
        Output output;
    };

    // `threads` (at least 1) start one by one as jobs arrive, so a pool that
    // gets few jobs or none costs few threads or none. `capacity` 0 means two
    // jobs per thread, enough to keep every thread busy while the owner takes.
    WorkPool(Work work, std::size_t threads, std::size_t capacity = 0)
        : work_(std::move(work)),
          max_threads_(std::max<std::size_t>(threads, 1)),
          capacity_(capacity != 0 ? capacity : 2 * max_threads_) {
        threads_.reserve(max_threads_);
    }

    // Discards the queued jobs, lets the running ones finish and joins.
    ~WorkPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            queued_.clear();
        }
        job_ready_.notify_all();
        threads_.clear();  // joins
    }

    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Jobs submitted and not yet taken.
    [[nodiscard]] std::size_t pending() const { return pending_; }
    // True when `submit` must wait for a `take` first.
    [[nodiscard]] bool full() const { return pending_ >= capacity_; }

    // Queues `job`. Precondition: !full(). When no thread can be started at
    // all, the owner runs the job itself before returning.
    void submit(Job job) {
        ++pending_;
        if (threads_.size() < std::min(pending_, max_threads_) && start_thread()) {
            enqueue(std::move(job));
            return;
        }
        if (!threads_.empty()) {
            enqueue(std::move(job));
            return;
        }
        Output output = work_(job);
        std::lock_guard guard(lock_);
        done_.push_back(Done{std::move(job), std::move(output)});
    }

    // A finished job, or nothing when none has finished yet.
    [[nodiscard]] std::optional<Done> try_take() {
        std::lock_guard guard(lock_);
        return pop_done();
    }

    // Waits for a finished job. Precondition: pending() > 0.
    [[nodiscard]] Done take() {
        std::unique_lock guard(lock_);
        job_done_.wait(guard, [&] { return !done_.empty(); });
        return *pop_done();
    }

private:
    bool start_thread() {
        auto started = ostmere::start_thread([this] { run(); });
        if (!started) return false;  // the threads already running, or the owner, do the work
        threads_.push_back(std::move(*started));  // reserved: cannot throw with the thread running
        return true;
    }

    void enqueue(Job job) {
        {
            std::lock_guard guard(lock_);
            queued_.push_back(std::move(job));
        }
        job_ready_.notify_one();
    }

    // Called with lock_ held.
    std::optional<Done> pop_done() {
        if (done_.empty()) return std::nullopt;
        Done done = std::move(done_.front());
        done_.pop_front();
        --pending_;
        return done;
    }

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            job_ready_.wait(guard, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            Job job = std::move(queued_.front());
            queued_.pop_front();
            guard.unlock();
            Output output = work_(job);
            guard.lock();
            done_.push_back(Done{std::move(job), std::move(output)});
            job_done_.notify_one();
        }
    }

    const Work work_;
    const std::size_t max_threads_;
    const std::size_t capacity_;
    std::size_t pending_ = 0;  // the owner's alone

    std::mutex lock_;  // guards queued_, done_, stopping_
    std::condition_variable job_ready_;
    std::condition_variable job_done_;
    std::deque<Job> queued_;
    std::deque<Done> done_;
    bool stopping_ = false;

    std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

}  // namespace ostmere
