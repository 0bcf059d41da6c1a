/*
 * Computes a SHA-256 on a worker thread while the caller fills further blocks from a fixed pool. A
 * block goes from acquire to submit, through the queue to run, and back to the free list once
 * hashed. finish_hex sends a marker through the same queue, so the digest covers what was
 * submitted before it. mutex_ guards both lists and the digest, and changed_ wakes either side.
 */
#include "updater/bootstrap/pipelined_sha256.h"

#include <utility>

#include "base/sha256.h"

namespace ostmere {

PipelinedSha256::PipelinedSha256(std::size_t block_size, std::size_t block_count)
    : block_size_(block_size), memory_(std::make_unique_for_overwrite<std::byte[]>(block_size * block_count)) {
    free_.reserve(block_count);
    for (std::size_t i = 0; i < block_count; ++i) free_.push_back(i);
    thread_ = std::thread([this] { run(); });
}

PipelinedSha256::~PipelinedSha256() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::span<std::byte> PipelinedSha256::acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    // Only one block is remembered, so an acquire needs its submit before the next acquire;
    // otherwise the first block never returns to the pool.
    held_ = free_.back();
    free_.pop_back();
    return std::span(memory_.get() + held_ * block_size_, block_size_);
}

void PipelinedSha256::submit(std::size_t length) {
    push(Job{.block = held_, .length = length, .finish = false});
}

std::string PipelinedSha256::finish_hex() {
    push(Job{.block = 0, .length = 0, .finish = true});
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return digest_ready_; });
    // Cleared so that a later call waits for its own digest.
    digest_ready_ = false;
    return std::move(digest_);
}

void PipelinedSha256::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
    }
    changed_.notify_all();
}

void PipelinedSha256::run() {
    Sha256 digest;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Queued blocks are hashed even when stopping: the producer may be
        // waiting for its digest.
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        const Job job = queue_.front();
        queue_.pop_front();
        if (job.finish) {
            lock.unlock();
            std::string hex = digest.finish_hex();
            lock.lock();
            digest_ = std::move(hex);
            digest_ready_ = true;
        } else {
            // Hashing runs unlocked so the caller can go on; the block is in neither list
            // meanwhile, so acquire cannot hand it out.
            lock.unlock();
            if (job.length > 0) digest.update(std::span(memory_.get() + job.block * block_size_, job.length));
            lock.lock();
            free_.push_back(job.block);
        }
        changed_.notify_all();
    }
}

}  // namespace ostmere
