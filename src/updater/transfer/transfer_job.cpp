#include "updater/transfer/transfer_job.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/chunks/chunk_transfer.h"
#include "updater/patches/patch_transfer.h"
#include "platform/folder_handle.h"
#include "updater/install/staging_folder.h"
#include "updater/transfer/failover_download.h"
#include "updater/transfer/resume_download.h"
#include "updater/cancellation.h"

namespace ostmere {

namespace {

constexpr std::size_t max_transfer_threads = 8;
constexpr auto message_interval = std::chrono::milliseconds(150);

void transfer_thread(TransferJob& job, ProgressChannel::Sender sender) {
    for (;;) {
        if (job.setup.cancel_requested.load() || job.failed.load()) return;
        const std::size_t claimed = job.next.fetch_add(1);
        if (claimed >= job.items.size()) return;
        const WorkItem item = job.items[claimed];
        Result<void> staged;
        if (item.is_chunk()) {
            // A refused chunk is not a failure: its entries take their objects.
            if (auto fetched = fetch_chunk(job, item.index(), sender); !fetched) {
                staged = fail(std::move(fetched.error()));
            }
        } else {
            staged = stage_entry(job, item.index(), sender);
        }
        if (!staged) {
            {
                std::lock_guard guard(job.first_error_lock);
                if (!job.first_error) job.first_error = std::move(staged.error());
            }
            job.failed.store(true);
            return;
        }
    }
}

}  // namespace

std::vector<WorkItem> work_order(const TransferSetup& setup) {
    const std::size_t entries = setup.fetch_list.size();
    const ChunkRoute* route = setup.chunk_route;
    const std::size_t eager = route == nullptr ? 0 : std::min(route->downloads.size(), setup.eager_chunk_downloads);
    // The eager downloads grouped by their first entry, each group in route order.
    std::vector<std::size_t> group_end(entries + 1, 0);
    for (std::size_t download = 0; download < eager; ++download) ++group_end[route->downloads[download].first_entry + 1];
    for (std::size_t index = 0; index < entries; ++index) group_end[index + 1] += group_end[index];
    std::vector<std::size_t> grouped(eager);
    {
        std::vector<std::size_t> fill(group_end.begin(), group_end.end() - 1);
        for (std::size_t download = 0; download < eager; ++download) {
            grouped[fill[route->downloads[download].first_entry]++] = download;
        }
    }
    const auto built = [&](std::size_t index) { return route != nullptr && route->entries[index].has_value(); };

    std::vector<WorkItem> items;
    items.reserve(eager + entries);
    for (std::size_t index = 0; index < entries; ++index) {
        if (built(index)) items.push_back(WorkItem::entry(index));
        for (std::size_t at = group_end[index]; at < group_end[index + 1]; ++at) {
            items.push_back(WorkItem::chunk(grouped[at]));
        }
    }
    for (std::size_t index = 0; index < entries; ++index) {
        if (!built(index)) items.push_back(WorkItem::entry(index));
    }
    return items;
}

TransferJob::TransferJob(const TransferSetup& transfer_setup)
    : setup(transfer_setup),
      items(work_order(transfer_setup)),
      total(transfer_setup.total),
      chunks(setup.chunk_route, setup.seed_files),
      own_staging_files(transfer_setup.staging_files != nullptr
                            ? Result<FolderHandle>(FolderHandle())
                            : FolderHandle::open(transfer_setup.staging_files_folder,
                                                 std::string(client_folder_refusal))),
      own_downloads(transfer_setup.downloads != nullptr
                        ? Result<FolderHandle>(FolderHandle())
                        : FolderHandle::open(transfer_setup.downloads_folder, std::string(client_folder_refusal))) {
    object_locks.reserve(setup.fetch_list.size());
    for (const auto& entry : setup.fetch_list) object_locks.try_emplace(entry.sha256);
}

Result<const FolderHandle*> TransferJob::staging_files() const {
    if (setup.staging_files != nullptr) return setup.staging_files;
    if (!own_staging_files) return fail(own_staging_files.error());
    return &*own_staging_files;
}

Result<const FolderHandle*> TransferJob::downloads() const {
    if (setup.downloads != nullptr) return setup.downloads;
    if (!own_downloads) return fail(own_downloads.error());
    return &*own_downloads;
}

std::filesystem::path staged_slot_path(const TransferSetup& setup, std::size_t index) {
    return StagingFolder::slot(setup.staging_files_folder, setup.slots.empty() ? index : setup.slots[index]);
}

std::string staged_slot_name(const TransferSetup& setup, std::size_t index) {
    return std::to_string(setup.slots.empty() ? index : setup.slots[index]);
}

void report_progress(TransferJob& job, ProgressChannel::Sender& sender, TransferClock::time_point& last_message,
                     const FileEntry& entry, std::uint64_t count) {
    job.done.fetch_add(count);
    const auto now = TransferClock::now();
    if (now - last_message <= message_interval) return;
    sender.send(Progress{
        .phase = Phase::downloading,
        .detail = entry.path,
        .done = job.done.load(),
        .total = job.total.load(),
        .found = job.found.load(),
    });
    last_message = TransferClock::now();
}

Result<void> stage_entry(TransferJob& job, std::size_t index, ProgressChannel::Sender& sender) {
    const FileEntry& entry = job.setup.fetch_list[index];
    auto staging_files = job.staging_files();
    if (!staging_files) return fail(staging_files.error());
    const FolderHandle& staging_folder = **staging_files;
    const std::string slot = staged_slot_name(job.setup, index);
    if (entry.link) return make_symlink_beneath(*entry.link, staging_folder, slot);

    const StopFlags stop{.cancel_requested = job.setup.cancel_requested, .failed = &job.failed};
    if (stop.any()) return fail(cancelled_error());
    if (job.setup.patch_route != nullptr && job.setup.patch_route->choice(index) != nullptr) {
        auto built = build_from_patch(job, index, sender);
        if (!built) return fail(std::move(built.error()));
        if (*built) return {};
        job.total.fetch_add(entry.size);  // the object travels after all
    }
    if (job.chunks.pieces(index) != nullptr) {
        auto built = build_from_chunks(job, index, sender);
        if (!built) return fail(std::move(built.error()));
        if (*built) return {};
        job.total.fetch_add(entry.size);  // the object travels after all
    }

    // Entries sharing one object take turns; the first downloads it, the
    // others find it completed and only copy.
    std::lock_guard object_guard(job.object_locks.find(entry.sha256)->second);

    auto downloads = job.downloads();
    if (!downloads) return fail(downloads.error());
    const FolderHandle& downloads_folder = **downloads;
    const auto object_path = job.setup.downloads_folder / entry.sha256;
    bool already_fetched = false;
    bool sole_name = false;  // the object file has no name but its own
    std::uint32_t object_mode = 0;
    {
        std::lock_guard guard(job.completed_lock);
        already_fetched = job.completed.contains(entry.sha256);
    }
    if (already_fetched) {
        auto status = downloads_folder.status_no_follow(entry.sha256);
        if (!status) return std::unexpected(std::move(status.error()));
        if (*status && !(*status)->is_regular()) return fail("Archivo de descarga inválido");
        job.done.fetch_add(entry.size);
    } else {
        // The download looks at the object path first, with the same outcomes.
        EntryReporter reporter(job, sender, entry);
        const DownloadInputs inputs{
            .url = {},
            .local_path = object_path,
            .local_folder = &downloads_folder,
            .size = entry.size,
            .expected_sha256 = entry.sha256,
            .label = entry.path,
            .stop = stop,
            .reporter = reporter,
            .durability = Durability::deferred,  // run_transfers syncs once at the end
            .rate_limit = job.setup.rate_limit,
            .stall_limit = job.setup.stall_limit,
        };
        const auto object_url = [&](const UpdateBaseUrl& source) { return source.object_url(entry.sha256); };
        auto downloaded = download_from_sources(job.setup.client, job.setup.sources, object_url, inputs);
        if (!downloaded) return fail(std::move(downloaded.error()));
        sole_name = downloaded->links == 1;
        object_mode = downloaded->mode;
        std::lock_guard guard(job.completed_lock);
        job.completed.insert(entry.sha256);
    }

    const std::uint32_t mode = entry.executable ? 0755 : 0644;
    // Where the file system has no clones, a copy writes every byte a second
    // time. So the first entry of an object takes the object file itself,
    // under a second name: nothing writes to either name before the downloads
    // folder is removed after the apply, so the two cannot differ. Later
    // entries with the same content get copies with their own permissions,
    // and an object that already had another name (say, one an earlier run
    // left linked into the client) is copied too: no two client files ever
    // share one file.
    if (sole_name) {
        auto linked = make_hard_link_beneath(downloads_folder, entry.sha256, staging_folder, slot);
        if (!linked) return fail(std::move(linked.error()));
        if (*linked) {
            // A fresh object already has 0644 under the usual umask.
            if (object_mode == mode) return {};
            // Through the slot's own descriptor: a name could be a link.
            auto staged = open_beneath(staging_folder, slot, OpenOptions{});
            if (!staged) return fail(std::move(staged.error()));
            return staged->set_permissions(mode);
        }
        // No second names on this file system: copy instead.
    }
    auto object = open_beneath(downloads_folder, entry.sha256, OpenOptions{});
    if (!object) return std::unexpected(std::move(object.error()));
    auto copy = job.copier.copy_beneath(*object, staging_folder, slot, entry.size);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto changed = copy->set_permissions(mode); !changed) return changed;
    return copy->close();
}

Result<void> run_transfers(const TransferSetup& setup) {
    // Opened before any object is written: the closing sync then reports a
    // write-back error of any of them, even one that something else on this
    // file system has already been told about.
    TransferJob job(setup);
    auto staging_files = job.staging_files();
    if (!staging_files) return std::unexpected(std::move(staging_files.error()));
    auto staging_folder = (*staging_files)->open_readable();
    if (!staging_folder) return std::unexpected(std::move(staging_folder.error()));
    // The phase begins here, whatever the downloads report: a download's
    // first message waits 150 ms, so a short transfer would otherwise never
    // say it was downloading. It names the first entry, the first claimed
    // when no chunk comes before it.
    if (!setup.fetch_list.empty()) {
        setup.progress.send(Progress{.phase = Phase::downloading,
                                     .detail = setup.fetch_list.front().path,
                                     .done = 0,
                                     .total = job.total.load()});
    }
    const auto opened = TransferClock::now();
    const std::size_t thread_count = std::min(job.items.size(), max_transfer_threads);

    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) {
        auto sender = job.channel.make_sender();
        try {
            threads.emplace_back(transfer_thread, std::ref(job), std::move(sender));
        } catch (const std::system_error& refused) {
            // The threads already running stop at their next check.
            {
                std::lock_guard guard(job.first_error_lock);
                if (!job.first_error) {
                    job.first_error = Error::with_cause(refused.code().message(),
                                                        "thread start: errno " + std::to_string(refused.code().value()));
                }
            }
            job.failed.store(true);
            break;
        }
    }

    // Spaced from the opening message like any other.
    auto last_forwarded = opened;
    while (auto message = job.channel.receive()) {
        if (TransferClock::now() - last_forwarded > message_interval) {
            setup.progress.send(std::move(*message));
            // Noted after the hand-over, so forwarded messages are never closer than the interval.
            last_forwarded = TransferClock::now();
        }
    }
    threads.clear();  // joins

    if (job.first_error) return std::unexpected(std::move(*job.first_error));
    if (setup.cancel_requested.load()) return fail(cancelled_error());
    // The objects were left to this one sync (see Durability::deferred); it
    // also makes the staging files durable before the apply relies on them.
    if (auto synced = staging_folder->sync_file_system(); !synced) return synced;
    return staging_folder->close();
}

}  // namespace ostmere
