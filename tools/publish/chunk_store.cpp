#include "chunk_store.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "chunk_list_writer.h"
#include "updater/chunks/chunk_list.h"
#include "updater/chunks/chunker.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Chunks written between two syncs of the file system: each sync costs a
// journal commit, and the temporaries' names wait in memory until then.
constexpr std::size_t chunks_per_sync = 8192;
// Records that may wait, complete, behind one still being stored.
constexpr std::size_t window_records = 4096;

struct ChunkJob {
    std::vector<std::uint8_t> bytes;
    std::uint64_t sequence = 0;
};

// One record of a list, in cutting order; complete once `done`.
struct RecordSlot {
    ChunkRef ref;
    std::size_t list = 0;
    bool done = false;
};

// A chunk hash this publish is storing: until its frame is renamed into
// place, a job that meets the same hash takes the stored length from here,
// or waits for it.
struct Claim {
    std::optional<std::uint64_t> stored;
    std::vector<std::uint64_t> waiting;  // sequences of the records that wait for `stored`
};

struct StoredFrame {
    std::uint64_t length = 0;
    bool written = false;  // false: the frame was already on the server
};

// Hashes, compresses and stores the chunks on worker threads, and hands the
// owner (the thread that submits) each list record once it is complete, in
// submission order. A frame is written in the staging folder without a
// sync; a thread of its own syncs the file system once per batch of frames
// and then renames the batch into the chunks folder, while the workers write
// the next one. Each hash is claimed by the first job that meets it, so two
// jobs never write one frame.
class ChunkPipeline {
public:
    using Drain = FunctionRef<Result<void>(const ChunkRef&, std::size_t list)>;

    // `staging` holds the frames until they are renamed into `folder`, on the
    // same file system. `folder_handle` is the chunks folder, opened before
    // any frame is written, so that its file system sync vouches for all of
    // them.
    ChunkPipeline(fs::path folder, fs::path staging, File folder_handle, int level, unsigned threads)
        : folder_(std::move(folder)),
          staging_(std::move(staging)),
          folder_handle_(std::move(folder_handle)),
          level_(level),
          most_jobs_(2 * static_cast<std::size_t>(threads)),
          window_(window_records) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        syncer_ = std::thread([this] { sync_batches(); });
    }

    // Stops the threads; removes the temporaries not renamed (after a failure).
    ~ChunkPipeline() {
        stop();
        close_batches();
        for (const std::vector<std::string>& batch : batches_) {
            written_.insert(written_.end(), batch.begin(), batch.end());
        }
        for (const std::string& sha256 : written_) static_cast<void>(remove_file(staging_ / sha256));
    }

    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // Queues one chunk of list `list`. Waits while the workers hold their
    // most chunks or the window its most records, handing `drain` meanwhile
    // the records that are complete, in order. The first error of a worker,
    // of `drain` or of a rename ends the work and is returned here on.
    Result<void> submit(std::span<const std::uint8_t> bytes, std::size_t list, Drain drain) {
        ChunkJob job{.bytes = {bytes.begin(), bytes.end()}};
        std::unique_lock lock(mutex_);
        for (;;) {
            if (error_) return fail(*error_);
            if (jobs_ < most_jobs_ && next_ - drained_ < window_.size()) break;
            if (head_done()) {
                if (auto drained = drain_ready(lock, drain); !drained) return drained;
                continue;
            }
            owner_wake_.wait(lock);
        }
        job.sequence = next_++;
        RecordSlot& slot = window_[job.sequence % window_.size()];
        slot.done = false;
        slot.list = list;
        queue_.push_back(std::move(job));
        ++jobs_;
        lock.unlock();
        work_ready_.notify_one();
        return {};
    }

    // Waits for every record and hands it to `drain`, stops the workers,
    // and renames the last frames.
    Result<ChunkSummary> finish(Drain drain) {
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (error_) return fail(*error_);
                if (drained_ == next_) break;
                if (head_done()) {
                    if (auto drained = drain_ready(lock, drain); !drained) return fail(drained.error());
                    continue;
                }
                owner_wake_.wait(lock);
            }
        }
        stop();
        close_batches();
        if (error_) return fail(*error_);
        return summary_;
    }

private:
    bool head_done() const { return drained_ < next_ && window_[drained_ % window_.size()].done; }

    // With the lock held on entry and on return; the records and a batch of
    // renames are handled without it.
    Result<void> drain_ready(std::unique_lock<std::mutex>& lock, Drain drain) {
        ready_.clear();
        while (head_done()) {
            RecordSlot& slot = window_[drained_ % window_.size()];
            ready_.emplace_back(std::move(slot.ref), slot.list);
            ++drained_;
        }
        lock.unlock();
        Result<void> result;
        for (const auto& [ref, list] : ready_) {
            result = drain(ref, list);
            if (!result) break;
        }
        lock.lock();
        if (!result) {
            if (!error_) error_ = result.error();
            queue_.clear();
        }
        return result;
    }

    // The syncer's loop: batches in the order they were closed, until
    // close_batches. After a failure, the batches left go back to
    // `written_` unrenamed, to be removed.
    void sync_batches() {
        for (;;) {
            std::vector<std::string> batch;
            bool failed = false;
            {
                std::unique_lock lock(mutex_);
                batch_ready_.wait(lock, [&] { return !batches_.empty() || batches_closed_; });
                if (batches_.empty()) return;
                batch = std::move(batches_.front());
                batches_.pop_front();
                failed = error_.has_value();
                if (failed) written_.insert(written_.end(), batch.begin(), batch.end());
            }
            batch_taken_.notify_all();
            if (failed) continue;
            auto renamed = rename_written(batch);
            if (!renamed) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::move(renamed.error());
                queue_.clear();
            }
            owner_wake_.notify_one();
        }
    }

    // Hands the frames written since the last batch to the syncer, and
    // waits for it to have renamed every batch.
    void close_batches() {
        if (!syncer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            if (!written_.empty()) batches_.push_back(std::exchange(written_, {}));
            batches_closed_ = true;
        }
        batch_ready_.notify_all();
        syncer_.join();
    }

    // Makes the batch's frames durable, renames them into place and lets
    // their claims go: a later job finds the frame under its name. On a
    // failure the frames not renamed go back to `written_`, to be removed.
    Result<void> rename_written(std::vector<std::string>& batch) {
        if (batch.empty()) return {};
        Result<void> result = folder_handle_.sync_file_system();
        std::size_t renamed = 0;
        while (result && renamed < batch.size()) {
            result = rename_path(staging_ / batch[renamed], folder_ / batch[renamed]);
            if (result) ++renamed;
        }
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < renamed; ++i) claims_.erase(batch[i]);
        if (!result) written_.insert(written_.end(), batch.begin() + static_cast<std::ptrdiff_t>(renamed), batch.end());
        return result;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    void work() {
        for (;;) {
            ChunkJob job;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            store(job);
            {
                std::lock_guard lock(mutex_);
                --jobs_;
            }
            owner_wake_.notify_one();
        }
    }

    static void complete(RecordSlot& slot, std::uint64_t stored) {
        slot.ref.stored = stored;
        slot.done = true;
    }

    void store(const ChunkJob& job) {
        const std::string sha256 =
            sha256_hex(std::string_view(reinterpret_cast<const char*>(job.bytes.data()), job.bytes.size()));
        std::unique_lock lock(mutex_);
        if (error_) return;  // the work is over: nothing more is written
        RecordSlot& slot = window_[job.sequence % window_.size()];
        slot.ref.sha256 = sha256;
        slot.ref.size = job.bytes.size();
        auto [claim, first] = claims_.try_emplace(sha256);
        if (!first) {
            ++summary_.reused_chunks;
            if (claim->second.stored) {
                complete(slot, *claim->second.stored);
            } else {
                claim->second.waiting.push_back(job.sequence);
            }
            return;
        }
        // The element stays where it is while the map grows (its iterator
        // may not), and only this job removes it until its frame is renamed.
        Claim& mine = claim->second;
        lock.unlock();
        auto frame = store_frame(sha256, job.bytes);
        lock.lock();
        if (!frame) {
            if (!error_) error_ = std::move(frame.error());
            queue_.clear();
            return;
        }
        for (const std::uint64_t waiting : mine.waiting) complete(window_[waiting % window_.size()], frame->length);
        mine.waiting.clear();
        complete(slot, frame->length);
        if (frame->written) {
            mine.stored = frame->length;
            written_.push_back(sha256);
            ++summary_.new_chunks;
            summary_.new_chunk_bytes += frame->length;
            if (written_.size() >= chunks_per_sync) {
                // At most two batches wait for the syncer: their names are
                // all the memory the temporaries cost.
                batch_taken_.wait(lock, [&] { return batches_.size() < 2 || error_; });
                batches_.push_back(std::exchange(written_, {}));
                batch_ready_.notify_one();
            }
        } else {
            claims_.erase(sha256);
            ++summary_.reused_chunks;
        }
    }

    // The frame under its name, or a new one under its temporary name.
    Result<StoredFrame> store_frame(const std::string& sha256, std::span<const std::uint8_t> bytes) const {
        const fs::path path = folder_ / sha256;
        auto present = status_no_follow(path);
        if (!present) return fail(present.error());
        if (*present && (*present)->is_regular() && (*present)->size > 0) {
            return StoredFrame{.length = (*present)->size, .written = false};
        }
        auto frame = compress_chunk(bytes, level_);
        if (!frame) return fail(frame.error());
        auto file = File::open(staging_ / sha256, OpenOptions{.access = OpenOptions::Access::write,
                                                               .create = true,
                                                               .truncate = true,
                                                               .follow_links = false});
        if (!file) return fail(file.error());
        if (auto written = file->write_all(*frame); !written) return fail(written.error());
        if (auto closed = file->close(); !closed) return fail(closed.error());
        return StoredFrame{.length = frame->size(), .written = true};
    }

    const fs::path folder_;
    const fs::path staging_;
    File folder_handle_;
    const int level_;
    const std::size_t most_jobs_;
    std::mutex mutex_;
    std::condition_variable work_ready_;  // a job was queued, or stopping_
    std::condition_variable owner_wake_;  // a job ended
    std::deque<ChunkJob> queue_;
    std::size_t jobs_ = 0;  // queued or running
    std::vector<RecordSlot> window_;
    std::uint64_t next_ = 0;     // the sequence of the next job
    std::uint64_t drained_ = 0;  // records handed to the owner
    std::vector<std::pair<ChunkRef, std::size_t>> ready_;  // the owner's alone
    std::unordered_map<std::string, Claim> claims_;
    std::vector<std::string> written_;  // frames under their temporary names, not yet in a batch
    std::deque<std::vector<std::string>> batches_;  // closed batches the syncer has not taken
    bool batches_closed_ = false;
    std::condition_variable batch_ready_;  // a batch was closed, or batches_closed_
    std::condition_variable batch_taken_;  // the syncer took a batch
    std::thread syncer_;
    bool stopping_ = false;
    std::optional<Error> error_;
    ChunkSummary summary_;
    std::vector<std::thread> threads_;
};

// The lists this publish made, under their temporary names until all the
// chunks are in place.
struct WrittenList {
    fs::path temporary;
    ChunkListRef ref;
};

// Makes the lists durable and names them; a list already there with the
// length written is kept and the temporary removed. Returns how many were
// renamed. On a failure the temporaries left are removed.
Result<std::uint64_t> place_lists(const fs::path& folder, File& folder_handle, std::vector<WrittenList>& lists) {
    auto remove_from = [&](std::size_t first) {
        for (std::size_t i = first; i < lists.size(); ++i) static_cast<void>(remove_file(lists[i].temporary));
    };
    if (auto synced = folder_handle.sync_file_system(); !synced) {
        remove_from(0);
        return fail(synced.error());
    }
    std::uint64_t renamed = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const fs::path path = folder / lists[i].ref.sha256;
        auto present = status_no_follow(path);
        Result<void> placed;
        if (!present) {
            placed = fail(present.error());
        } else if (*present && (*present)->is_regular() && (*present)->size == lists[i].ref.stored) {
            placed = remove_file(lists[i].temporary);
        } else {
            placed = rename_path(lists[i].temporary, path);
            if (placed) ++renamed;
        }
        if (!placed) {
            remove_from(i);
            return fail(placed.error());
        }
    }
    if (auto synced = sync_folder(folder); !synced) return fail(synced.error());
    return renamed;
}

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

ChunkListRef longest_chunk_list_ref(std::uint64_t size) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t stored = most;
    if (size <= most / chunk_list_record_bytes) {
        const std::size_t bound = ZSTD_compressBound(size * chunk_list_record_bytes);
        if (!ZSTD_isError(bound) && bound != 0) stored = bound;
    }
    return ChunkListRef{.sha256 = std::string(64, '0'), .count = size, .stored = stored};
}

Result<ChunkSummary> write_chunks(const fs::path& server_folder, const fs::path& objects_folder, Manifest& manifest,
                                  const ChunkOptions& options) {
    const Chunking chunking = chunking_for_avg(options.avg);
    const fs::path chunks_folder = server_folder / "chunks";
    const fs::path lists_folder = server_folder / std::string(chunk_lists_folder_name);
    // New frames wait here, under their final names, until they are durable:
    // a folder apart from chunks/, whose entries every new frame would
    // otherwise add and remove once more. What an interrupted publish left
    // there goes first (the server folder's lock is held).
    const fs::path staging = server_folder / std::string(chunk_staging_folder);
    if (auto cleared = remove_tree(staging.parent_path()); !cleared) return fail(cleared.error());
    for (const fs::path& folder : {chunks_folder, lists_folder, staging}) {
        if (auto created = create_folders(folder); !created) return fail(created.error());
    }
    // Opened before anything is written in them: their syncs vouch for every write.
    auto chunks_handle = File::open_folder(chunks_folder);
    if (!chunks_handle) return fail(chunks_handle.error());
    auto lists_handle = File::open_folder(lists_folder);
    if (!lists_handle) return fail(lists_handle.error());
    const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());

    ChunkSummary summary;
    std::vector<std::string> list_objects;  // the object each list describes, by list number
    std::unordered_map<std::string, ChunkListRef> by_object;
    std::vector<WrittenList> lists;
    std::optional<ChunkListWriter> writer;
    std::size_t writer_list = 0;  // the list `writer` writes
    auto remove_temporaries = [&] {
        if (writer) static_cast<void>(remove_file(writer->temporary()));
        for (const WrittenList& list : lists) static_cast<void>(remove_file(list.temporary));
    };
    auto close_writer = [&]() -> Result<void> {
        if (!writer) return {};
        auto ref = writer->finish();
        if (!ref) return fail(ref.error());
        lists.push_back(WrittenList{.temporary = writer->temporary(), .ref = *ref});
        by_object.emplace(list_objects[writer_list], std::move(*ref));
        writer.reset();
        return {};
    };
    // Records come in cutting order, so lists are written one after another.
    auto drain = [&](const ChunkRef& chunk, std::size_t list) -> Result<void> {
        if (writer && writer_list == list) return writer->add(chunk);
        if (auto closed = close_writer(); !closed) return closed;
        auto created = ChunkListWriter::create(lists_folder / (list_objects[list] + ".partial"), options.zstd_level);
        if (!created) return fail(created.error());
        writer.emplace(std::move(*created));
        writer_list = list;
        return writer->add(chunk);
    };
    {
        ChunkPipeline pipeline(chunks_folder, staging, std::move(*chunks_handle), options.zstd_level, threads);
        std::unordered_set<std::string_view> cut;
        for (const FileEntry& entry : manifest.files) {
            if (entry.is_link() || entry.size < chunk_list_threshold(chunking)) continue;
            ++summary.files;
            if (!cut.insert(entry.sha256).second) continue;
            const std::size_t list = list_objects.size();
            list_objects.push_back(entry.sha256);
            auto done = cut_file_bytes(
                objects_folder / entry.sha256, chunking,
                [&](const ChunkSpan&, std::span<const std::uint8_t> bytes) {
                    return pipeline.submit(bytes, list, drain);
                },
                ChunkDigest::skip);
            if (!done) {
                remove_temporaries();
                return fail(done.error());
            }
        }
        auto stored = pipeline.finish(drain);
        if (stored) {
            if (auto closed = close_writer(); !closed) stored = fail(closed.error());
        }
        if (!stored) {
            remove_temporaries();
            return fail(stored.error());
        }
        summary.new_chunks = stored->new_chunks;
        summary.new_chunk_bytes = stored->new_chunk_bytes;
        summary.reused_chunks = stored->reused_chunks;
    }
    // The sync of the file system that makes the lists durable makes the
    // chunks' renames durable too, before the first list is renamed.
    auto placed = place_lists(lists_folder, *lists_handle, lists);
    if (!placed) return fail(placed.error());
    summary.lists = lists.size();
    summary.new_lists = *placed;

    for (FileEntry& entry : manifest.files) {
        if (entry.is_link() || entry.size < chunk_list_threshold(chunking)) continue;
        auto list = by_object.find(entry.sha256);
        if (list == by_object.end()) return fail("the object of " + entry.path + " was cut into no chunk");
        entry.chunks.clear();
        entry.chunk_list = list->second;
    }
    manifest.chunking = chunking;
    if (auto removed = remove_tree(staging.parent_path()); !removed) return fail(removed.error());  // empty now
    return summary;
}

}  // namespace ostmere
