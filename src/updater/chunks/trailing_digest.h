#pragma once
// The SHA-256 of a file being written front to back, computed from what the
// file holds: the bytes are read back behind the writer, on a thread of
// their own, so that hashing a large built file costs no time beyond its
// writing where a second core is free.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sha256.h"
#include "platform/file.h"

namespace ostmere {

class TrailingDigest {
public:
    // Files smaller than this are hashed on the writer's thread in `finish`:
    // a thread costs more than it saves there.
    static constexpr std::uint64_t threaded_from = 8u * 1024 * 1024;

    // Hashes `file` (read with read_at, which may run beside the writer's
    // writes), which will hold `expected_length` bytes. `file` must outlive
    // this object. Without a thread (a small file, or none could be
    // started), everything is read in `finish`.
    TrailingDigest(File& file, std::uint64_t expected_length);
    // Stops the reading thread, if any, and waits for it.
    ~TrailingDigest() { stop(); }
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;

    // The file's first `length` bytes are final: they may be read and hashed.
    // Called by the writer with growing lengths.
    void placed(std::uint64_t length);

    // Hashes every byte up to `length` not hashed yet and returns the digest
    // in lower-case hex; absent when the file ended before `length`. Call
    // once, after the last `placed`. Errors: the system's of a read.
    [[nodiscard]] Result<std::optional<std::string>> finish(std::uint64_t length);

    // Stops the reading thread, if any, and waits for it: after this the
    // file is no longer read, and may be closed. The digest is then lost.
    void stop();

private:
    // Reads and hashes [hashed_, to); false when the file ends first. Ends
    // early, as true, once `stop` is set.
    Result<bool> hash_up_to(std::uint64_t to, const std::atomic<bool>* stop);
    void run();

    File& file_;
    Sha256 digest_;
    std::unique_ptr<std::byte[]> buffer_;
    std::uint64_t hashed_ = 0;  // the reader thread's alone while it runs
    std::atomic<bool> stopping_{false};  // also checked between blocks

    std::mutex lock_;  // guards the fields below
    std::condition_variable changed_;
    std::uint64_t placed_ = 0;
    std::uint64_t reported_ = 0;  // what the thread has hashed, as far as others may know
    bool reader_done_ = false;  // the thread has ended: error_ and short_ are final
    std::optional<Error> error_;
    bool short_ = false;
    std::jthread reader_;  // last: joined before the rest is destroyed
};

}  // namespace ostmere
