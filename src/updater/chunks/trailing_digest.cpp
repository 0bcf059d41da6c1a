/*
 * Computes a SHA-256 over a file's finished prefix while the rest is still being written. `placed`
 * raises a mark under the lock, `run` wakes and hashes up to it through `hash_up_to`, and `finish`
 * waits for that thread, ends it and hashes what is left itself. `hashed_`, `digest_` and
 * `buffer_` are used without the lock: one thread at a time has them, and the join in `stop` hands
 * them to `finish`.
 */
#include "updater/chunks/trailing_digest.h"

#include <algorithm>
#include <memory>
#include <span>

#include "platform/thread_start.h"

namespace ostmere {

namespace {

constexpr std::size_t block_bytes = 1024 * 1024;

}  // namespace

TrailingDigest::TrailingDigest(File& file, std::uint64_t expected_length) : file_(file) {
    if (expected_length < threaded_from) return;
    if (auto started = start_thread([this] { run(); })) reader_ = std::move(*started);
}

void TrailingDigest::stop() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        // Set under the lock although atomic: otherwise `run` could test its condition, miss both
        // the store and the notification, and sleep on while the join waits.
        stopping_.store(true);
    }
    changed_.notify_all();
    reader_.join();
}

void TrailingDigest::placed(std::uint64_t length) {
    if (!reader_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        placed_ = std::max(placed_, length);
    }
    changed_.notify_all();
}

Result<bool> TrailingDigest::hash_up_to(std::uint64_t to, const std::atomic<bool>* stop) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::byte[]>(block_bytes);
    while (hashed_ < to) {
        if (stop != nullptr && stop->load()) return true;  // the caller ends without a digest
        // Capped at `to`, since later bytes may not be final: 2.5 MiB takes reads of at most 1, 1
        // and 0.5 MiB.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, to - hashed_));
        auto read = file_.read_at(hashed_, std::span(buffer_.get(), want));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) return false;
        digest_.update(std::span<const std::byte>(buffer_.get(), *read));
        hashed_ += *read;
    }
    return true;
}

void TrailingDigest::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_.load() || placed_ > reported_; });
        if (stopping_.load()) break;
        const std::uint64_t target = placed_;
        guard.unlock();
        auto hashed = hash_up_to(target, &stopping_);
        guard.lock();
        reported_ = hashed_;
        changed_.notify_all();  // finish may be waiting for it
        if (!hashed) {
            error_ = std::move(hashed.error());
            break;
        }
        if (!*hashed) {
            short_ = true;
            break;
        }
    }
    reader_done_ = true;
    changed_.notify_all();
}

Result<std::optional<std::string>> TrailingDigest::finish(std::uint64_t length) {
    if (reader_.joinable()) {
        {
            std::unique_lock guard(lock_);
            placed_ = std::max(placed_, length);
            changed_.notify_all();
            // `reader_done_` covers a thread that ended on an error or a short file, where
            // `reported_` never reaches `length`.
            changed_.wait(guard, [&] { return reader_done_ || reported_ >= length; });
        }
        stop();
        if (error_) return std::unexpected(std::move(*error_));
        if (short_) return std::optional<std::string>{};
    }
    auto hashed = hash_up_to(length, nullptr);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    if (!*hashed) return std::optional<std::string>{};
    return std::optional<std::string>{digest_.finish_hex()};
}

}  // namespace ostmere
