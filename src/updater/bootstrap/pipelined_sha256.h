#pragma once
// SHA-256 of a stream of blocks, computed on a thread of its own: the thread
// that reads and writes the blocks goes on with the next one while the last
// is hashed, so unpacking a file costs the slower of the two, not their sum.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ostmere {

// One producer thread calls every member; the hashing thread is private.
// Memory is fixed: `block_count` blocks of `block_size` bytes, each either free,
// held by the producer, or queued for hashing. The destructor waits for the
// queued blocks and joins the thread.
class PipelinedSha256 {
public:
    PipelinedSha256(std::size_t block_size, std::size_t block_count);
    ~PipelinedSha256();
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;

    // A free block for the producer to fill, waiting while every block is
    // queued. The producer holds at most one block at a time.
    std::span<std::byte> acquire();
    // Hands the first `length` bytes of the held block to the hashing thread
    // (0: the block goes back unhashed). The producer must not touch it again.
    void submit(std::size_t length);
    // Waits until every submitted byte is hashed, returns the digest of them
    // all as 64 lower-case hex characters and starts a fresh digest.
    std::string finish_hex();

private:
    struct Job {
        std::size_t block;
        std::size_t length;
        bool finish;  // no block: end the digest
    };
    void run();
    void push(Job job);

    std::size_t block_size_;
    std::unique_ptr<std::byte[]> memory_;
    std::size_t held_ = 0;  // the block the producer holds

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> free_;   // guarded by mutex_
    std::deque<Job> queue_;           // guarded by mutex_
    std::string digest_;              // guarded by mutex_; set when a finish job is done
    bool digest_ready_ = false;       // guarded by mutex_
    bool stopping_ = false;           // guarded by mutex_
    std::thread thread_;              // last: started once the rest exists
};

}  // namespace ostmere
