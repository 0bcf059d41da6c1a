#pragma once
// Parallel transfer: stages every entry of a run's fetch list into the
// staging files folder on up to eight transfer threads that share one
// `TransferJob`, with byte progress throttled to one message per 150 ms.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/file_copy.h"
#include "platform/folder_handle.h"
#include "updater/chunks/chunk_job.h"
#include "updater/manifest/manifest.h"
#include "updater/patches/patch_plan.h"
#include "updater/progress.h"
#include "updater/settings.h"
#include "updater/transfer/http_client.h"
#include "updater/transfer/progress_channel.h"
#include "updater/transfer/rate_limit.h"
#include "updater/transfer/resume_download.h"
#include "updater/transfer/source_list.h"

namespace ostmere {

// What the run hands to `run_transfers`. Everything referenced outlives the call.
struct TransferSetup {
    // Position i is staged at StagingFolder::slot(staging_files_folder, i),
    // or at slot `slots[i]` when `slots` is given (what the run fetches is
    // then part of a longer list whose other entries are staged otherwise).
    std::span<const FileEntry> fetch_list;
    std::uint64_t total = 0;                // sum of `size` over the entries that are not links
    const HttpClient& client;
    SourceList& sources;  // the objects' sources, shared with the run's other downloads
    std::filesystem::path downloads_folder;      // client folder / ".ostmere-downloads", existing
    std::filesystem::path staging_files_folder;  // existing
    // That folder held beneath the client folder: every slot is created,
    // linked, copied and removed by its name relative to it, so a folder on
    // the way swapped for a link cannot carry a slot outside. Absent: the job
    // holds `staging_files_folder` itself from its path.
    const FolderHandle* staging_files = nullptr;
    // `downloads_folder` held beneath the client folder: objects, chunks and
    // patches are downloaded, linked and copied by their names in it.
    // Absent: the job holds `downloads_folder` itself from its path.
    const FolderHandle* downloads = nullptr;
    const std::atomic<bool>& cancel_requested;   // set by another thread to stop
    ProgressSink& progress;                      // called on the calling thread only
    RateLimit* rate_limit = nullptr;             // the run's cap, shared by every thread; absent: none
    StallLimit stall_limit{};                    // for objects and chunks, as DownloadInputs says
    // The chunk route's plan and its seed files (position i: seed i's file);
    // absent: every entry is fetched whole.
    const ChunkRoute* chunk_route = nullptr;
    std::span<const std::filesystem::path> seed_files{};
    std::span<const std::size_t> slots{};  // empty, or one slot number per fetch_list position
    // The patch route's plan; absent: no entry is built from a patch.
    const PatchRoute* patch_route = nullptr;
    // The chunk route's downloads claimed as work items (see `work_order`);
    // those after it are fetched only by an entry that falls back from its
    // patch to its chunks.
    std::size_t eager_chunk_downloads = SIZE_MAX;
};

// Where fetch-list position `index` of `setup` is staged.
[[nodiscard]] std::filesystem::path staged_slot_path(const TransferSetup& setup, std::size_t index);
// Its name in the staging files folder.
[[nodiscard]] std::string staged_slot_name(const TransferSetup& setup, std::size_t index);

using TransferClock = std::chrono::steady_clock;

// One thing a transfer thread does: a chunk download of the chunk route
// (`chunk_download` set) or the staging of a fetch-list position. Eight
// bytes, since a build at game scale has a million chunks.
struct WorkItem {
    static constexpr std::uint64_t chunk_bit = std::uint64_t{1} << 63;
    std::uint64_t value = 0;

    static WorkItem chunk(std::size_t download) { return WorkItem{chunk_bit | download}; }
    static WorkItem entry(std::size_t index) { return WorkItem{index}; }
    bool is_chunk() const { return (value & chunk_bit) != 0; }
    std::size_t index() const { return static_cast<std::size_t>(value & ~chunk_bit); }
    friend bool operator==(WorkItem, WorkItem) = default;
};

// The order in which the transfer threads claim their work: per fetch-list
// position, an entry built from chunks comes right before the eager chunk
// downloads it is the first to use, so its build starts with them and goes
// on while they arrive (it waits only for the chunk it has reached, and
// fetches that one itself when no thread has claimed it yet); then the
// entries fetched otherwise, in list order.
[[nodiscard]] std::vector<WorkItem> work_order(const TransferSetup& setup);

// The state the transfer threads of one run share. Built by `run_transfers`
// before any thread starts; the object locks are never added to later.
struct TransferJob {
    explicit TransferJob(const TransferSetup& setup);
    TransferJob(const TransferJob&) = delete;
    TransferJob& operator=(const TransferJob&) = delete;

    const TransferSetup& setup;
    // The work items in the order they are claimed (see `work_order`), and
    // the position in it of the next one to claim.
    std::vector<WorkItem> items;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done{0};     // bytes done, over all threads
    std::atomic<std::uint64_t> found{0};    // of `done`, the bytes found on disk rather than received
    // setup.total, plus the size of each entry that left the chunk route for its object.
    std::atomic<std::uint64_t> total;
    std::atomic<bool> failed{false};        // set by the first thread that fails
    std::unordered_map<std::string, std::mutex> object_locks;  // one per distinct sha256

    std::mutex completed_lock;              // may be taken while holding an object lock
    std::unordered_set<std::string> completed;  // objects downloaded and verified in this job

    std::mutex first_error_lock;            // taken alone
    std::optional<Error> first_error;

    ProgressChannel channel{64};
    FileCopier copier;  // objects into staging files
    ChunkJob chunks;
    // The staging files and downloads folders as held: the setup's, or the
    // job's own, held from their paths.
    [[nodiscard]] Result<const FolderHandle*> staging_files() const;
    [[nodiscard]] Result<const FolderHandle*> downloads() const;
    Result<FolderHandle> own_staging_files;  // used when the setup holds none
    Result<FolderHandle> own_downloads;      // likewise
};

// The object reporter: adds `count` to the job's done counter and, when more
// than 150 ms have passed since `last_message` (this download's own), sends a
// "downloading" message naming `entry` and sets `last_message` to now.
void report_progress(TransferJob& job, ProgressChannel::Sender& sender, TransferClock::time_point& last_message,
                     const FileEntry& entry, std::uint64_t count);

// The reporter of one download made for `entry` (its object, or one of its
// chunks): report_progress with a last-message time of its own. Lives on the
// downloading thread; holds references only.
class EntryReporter final : public DownloadReporter {
public:
    EntryReporter(TransferJob& job, ProgressChannel::Sender& sender, const FileEntry& entry)
        : job_(job), sender_(sender), entry_(entry), last_message_(TransferClock::now()) {}

    void bytes_done(std::uint64_t count) override { report_progress(job_, sender_, last_message_, entry_, count); }
    void bytes_found(std::uint64_t count) override {
        job_.found.fetch_add(count);
        report_progress(job_, sender_, last_message_, entry_, count);
    }

private:
    TransferJob& job_;
    ProgressChannel::Sender& sender_;
    const FileEntry& entry_;
    TransferClock::time_point last_message_;
};

// Stages position `index`: a link entry becomes a symbolic link; an entry
// with a patch in the patch route is built from it (patches/patch_transfer.h)
// unless the patch is missing or fails its check; an entry
// with pieces in the chunk route is built from them (chunks/chunk_transfer.h)
// unless that fails its check; any other file entry has its object downloaded from the sources and verified (at most once per
// job, under the object's lock) and placed at its staging file with permission bits 0755
// or 0644: the first entry of an object gets the object file itself under a
// second name when it has no other, later ones get copies (clones where the
// file system has them). Neither is synced here (see `run_transfers`).
// Errors: "Actualización cancelada", `download_from_sources`'s, the URL
// parser's and the system's.
[[nodiscard]] Result<void> stage_entry(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender);

// Runs min(8, list length) transfer threads and forwards their progress to
// `setup.progress` on the calling thread, at most one message per 150 ms.
// The first message, sent at once before any thread starts, opens the
// phase: "downloading", the first entry's path, done 0 and the job's total;
// so even a transfer too short for any download to report shows its phase.
// An empty list sends nothing. Returns after every thread has ended: the first
// thread's error, else "Actualización cancelada" when `cancel_requested` is
// set, else success with every staging file in place and, like the objects
// behind them, forced to stable storage (one sync of the file system).
[[nodiscard]] Result<void> run_transfers(const TransferSetup& setup);

}  // namespace ostmere
