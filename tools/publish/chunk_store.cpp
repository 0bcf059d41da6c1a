#include "chunk_store.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/chunks/chunker.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

struct ChunkJob {
    std::vector<std::uint8_t> bytes;
    ChunkRef* ref;  // filled by the worker: sha256 and size (stored once all jobs are done)
};

// A small pool that hashes, compresses and stores chunks. Each chunk hash is
// claimed by the first job that meets it, so two jobs never write one frame.
class ChunkWorkers {
public:
    ChunkWorkers(fs::path folder, int level, unsigned threads)
        : folder_(std::move(folder)), level_(level), most_in_flight_(2 * threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~ChunkWorkers() { stop(); }
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    // Waits while the pool holds its most chunks. False once a job failed.
    bool submit(ChunkJob job) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return in_flight_ < most_in_flight_ || error_; });
        if (error_) return false;
        ++in_flight_;
        queue_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }

    // Waits for every job, stops the threads and returns the first error.
    Result<ChunkSummary> finish() {
        stop();
        if (error_) return fail(*error_);
        return summary_;
    }

    std::uint64_t stored_size(const std::string& sha256) const { return stored_.at(sha256); }

private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    void work() {
        for (;;) {
            ChunkJob job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            auto done = store(job);
            std::lock_guard lock(mutex_);
            if (!done && !error_) error_ = std::move(done.error());
            if (error_) queue_.clear();  // what is queued is dropped, nothing more is written
            --in_flight_;
            room_.notify_all();
        }
    }

    Result<void> store(ChunkJob& job) {
        job.ref->sha256 = sha256_hex(std::string_view(reinterpret_cast<const char*>(job.bytes.data()), job.bytes.size()));
        job.ref->size = job.bytes.size();
        {
            std::lock_guard lock(mutex_);
            if (error_ || !claimed_.insert(job.ref->sha256).second) return {};
        }
        const fs::path path = folder_ / job.ref->sha256;
        auto present = status_no_follow(path);
        if (!present) return fail(present.error());
        if (*present && (*present)->is_regular() && (*present)->size > 0) {
            std::lock_guard lock(mutex_);
            stored_[job.ref->sha256] = (*present)->size;
            ++summary_.reused_chunks;
            return {};
        }
        auto frame = compress_chunk(job.bytes, level_);
        if (!frame) return fail(frame.error());
        const fs::path temporary = path.string() + ".partial";
        if (auto written = replace_file_atomically(path, temporary, [&](File& file) { return file.write_all(*frame); },
                                                   {.sync_folder = false});
            !written) {
            return written;
        }
        std::lock_guard lock(mutex_);
        stored_[job.ref->sha256] = frame->size();
        ++summary_.new_chunks;
        summary_.new_chunk_bytes += frame->size();
        return {};
    }

    const fs::path folder_;
    const int level_;
    const std::size_t most_in_flight_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a job was queued, or stopping_
    std::condition_variable room_;   // a job ended
    std::deque<ChunkJob> queue_;
    std::size_t in_flight_ = 0;  // queued or running
    bool stopping_ = false;
    std::optional<Error> error_;
    std::unordered_set<std::string> claimed_;
    std::unordered_map<std::string, std::uint64_t> stored_;  // written only before the threads are joined
    ChunkSummary summary_;
    std::vector<std::thread> threads_;
};

}  // namespace

Result<std::uint64_t> parse_chunk_size(std::string_view text) {
    std::uint64_t unit = 1;
    if (text.ends_with('K') || text.ends_with('k')) unit = 1024;
    if (text.ends_with('M') || text.ends_with('m')) unit = 1024 * 1024;
    const std::string_view digits = unit == 1 ? text : text.substr(0, text.size() - 1);
    const std::string complaint =
        "--chunk-size needs a power of two from 256 to 16M (a number, or with K or M), not " + std::string(text);
    if (digits.empty() || digits.size() > 9 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(complaint);
    }
    const std::uint64_t size = std::stoull(std::string(digits)) * unit;
    if (!std::has_single_bit(size) || size < min_chunk_avg || size > max_chunk_avg) return fail(complaint);
    return size;
}

Result<int> parse_zstd_level(std::string_view text) {
    const std::string complaint =
        "--zstd-level needs a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()) + ", not " + std::string(text);
    if (text.empty() || text.size() > 2 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(complaint);
    }
    const int level = std::stoi(std::string(text));
    if (level < 1 || level > ZSTD_maxCLevel()) return fail(complaint);
    return level;
}

Result<ChunkSummary> write_chunks(const fs::path& server_folder, const fs::path& objects_folder, Manifest& manifest,
                                  const ChunkOptions& options) {
    const Chunking chunking = chunking_for_avg(options.avg);
    const fs::path folder = server_folder / "chunks";
    if (auto created = create_folders(folder); !created) return fail(created.error());
    const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

    // One list per object: files with the same content share it. A deque, so
    // that the workers' pointers stay valid while the cutter appends.
    std::unordered_map<std::string, std::deque<ChunkRef>> lists;
    ChunkSummary summary;
    {
        ChunkWorkers workers(folder, options.zstd_level, threads);
        Result<void> cut;
        for (const FileEntry& entry : manifest.files) {
            if (entry.is_link() || entry.size < chunk_list_threshold(chunking)) continue;
            ++summary.files;
            auto [list, added] = lists.try_emplace(entry.sha256);
            if (!added) continue;
            cut = cut_file_bytes(
                objects_folder / entry.sha256, chunking,
                [&](const ChunkSpan&, std::span<const std::uint8_t> bytes) -> Result<void> {
                    ChunkRef& ref = list->second.emplace_back();
                    // The pool's own error ends the work: finish() returns it.
                    if (!workers.submit(ChunkJob{{bytes.begin(), bytes.end()}, &ref})) return fail("");
                    return {};
                },
                ChunkDigest::skip);
            if (!cut) break;
        }
        auto stored = workers.finish();
        if (!stored) return fail(stored.error());
        if (!cut) return fail(cut.error());
        summary.new_chunks = stored->new_chunks;
        summary.new_chunk_bytes = stored->new_chunk_bytes;
        summary.reused_chunks = stored->reused_chunks;
        for (auto& [object, list] : lists) {
            for (ChunkRef& ref : list) ref.stored = workers.stored_size(ref.sha256);
        }
    }
    if (auto synced = sync_folder(folder); !synced) return fail(synced.error());

    for (FileEntry& entry : manifest.files) {
        if (auto list = lists.find(entry.sha256); list != lists.end() && !entry.is_link()) {
            entry.chunks.assign(list->second.begin(), list->second.end());
        }
    }
    manifest.chunking = chunking;
    return summary;
}

}  // namespace ostmere
