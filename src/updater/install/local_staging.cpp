/*
 * Fills staged slots by copying files already on the machine, so that only the rest needs the
 * network. The calling thread feeds positions to a pool and settles each result; the workers copy,
 * set permissions and verify, sharing one copier and one held folder. A slot that fails
 * verification is removed and its position returned, while an error in handling the slot stops the
 * feeding and fails the call once the queued jobs are in.
 */
#include "updater/install/local_staging.h"

#include <algorithm>
#include <string>

#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/folders.h"
#include "updater/cancellation.h"
#include "updater/scan/hash_file.h"
#include "updater/install/staging_folder.h"
#include "updater/update_plan.h"
#include "updater/work_pool.h"

namespace ostmere {

std::vector<std::size_t> locally_held(std::span<const FileEntry> fetch_list, const LocalContent& content) {
    std::vector<std::size_t> positions;
    if (content.empty()) return positions;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        // A link's hash is that of its target text (validate_manifest), so it names no file
        // content to copy.
        if (!entry.is_link() && content.find(entry.sha256, entry.size) != nullptr) positions.push_back(index);
    }
    return positions;
}

namespace {

// Runs on a copying thread. True: the slot holds the entry's content; false:
// it holds nothing (the source failed us); an error ends the run.
Result<bool> stage_one(const LocalStaging& staging, const FolderHandle& folder, FileCopier& copier,
                       std::size_t index) {
    // Relaxed order is enough: no other data is read on the strength of this flag, and a job that
    // misses it merely finishes its copy.
    if (staging.cancel_requested.load(std::memory_order_relaxed)) return fail(cancelled_error());
    const FileEntry& entry = staging.fetch_list[index];
    const std::string name = std::to_string(index);
    const std::filesystem::path* source = staging.content.find(entry.sha256, entry.size);
    bool whole = false;
    if (source != nullptr) {
        // A source that went away or cannot be read is no error of the run:
        // the object is still on the server.
        auto copy = [&]() -> Result<File> {
            auto from = File::open_read(*source);
            if (!from) return fail(from.error());
            return copier.copy_beneath(*from, folder, name);
        }();
        // A failed copy is not returned as an error: it falls through to the removal below, since
        // part of the content may already be in the slot.
        if (copy) {
            const std::uint32_t mode = entry.executable ? 0755 : 0644;
            if (auto changed = copy->set_permissions(mode); !changed) return fail(changed.error());
            if (auto closed = copy->close(); !closed) return fail(closed.error());
            // What was copied is checked, not what the source held when it
            // was looked at: it may have changed since.
            auto status = folder.status_no_follow(name);
            if (!status) return fail(status.error());
            // The size is compared first, so a copy of the wrong length is refused without being
            // read.
            if (*status && (*status)->is_regular() && (*status)->size == entry.size) {
                // Read through the held folder, as it was written.
                auto staged = open_beneath(folder, name, OpenOptions{});
                auto hash = staged ? hash_file(*staged) : Result<std::string>(fail(staged.error()));
                whole = hash && *hash == entry.sha256;
            }
        }
    }
    if (whole) return true;
    // Reached without a source, after a failed copy or on a mismatch. The slot must be gone before
    // false is returned, or wrong content would stay under this entry's name.
    auto left = folder.status_no_follow(name);
    if (!left) return fail(left.error());
    if (*left) {
        if (auto removed = remove_file_beneath(folder, name); !removed) return fail(removed.error());
    }
    return false;
}

}  // namespace

Result<std::vector<std::size_t>> stage_from_local_content(const LocalStaging& staging,
                                                          std::span<const std::size_t> positions) {
    std::vector<std::size_t> refused;
    if (positions.empty()) return refused;
    // The empty handle only fills the type when the caller lends a folder; `folder` then refers to
    // the caller's.
    auto own_folder = staging.staging_files != nullptr
                          ? Result<FolderHandle>(FolderHandle())
                          : FolderHandle::open(staging.staging_files_folder, std::string(client_folder_refusal));
    if (!own_folder) return fail(own_folder.error());
    const FolderHandle& folder = staging.staging_files != nullptr ? *staging.staging_files : *own_folder;
    FileCopier copier;
    // The workers use `folder` and `copier` by reference, so both are declared before the pool and
    // outlive it.
    WorkPool<std::size_t, Result<bool>> pool(
        [&](const std::size_t& index) { return stage_one(staging, folder, copier, index); },
        staging.threads != 0 ? staging.threads : hashing_threads());
    std::optional<Error> failure;
    std::uint64_t total = 0;
    for (const std::size_t index : positions) total = saturating_add(total, staging.fetch_list[index].size);
    std::uint64_t done_bytes = 0;
    // Runs on the calling thread alone, so these locals need no lock. The first error to arrive is
    // kept. A refused position counts as done too: with sizes 10 and 30 and the second refused,
    // progress still ends at 40 of 40.
    const auto settle = [&](WorkPool<std::size_t, Result<bool>>::Done done) {
        if (!done.output) {
            if (!failure) failure = std::move(done.output.error());
            return;
        }
        if (!*done.output) refused.push_back(done.job);
        done_bytes = saturating_add(done_bytes, staging.fetch_list[done.job].size);
        staging.progress.send(Progress{.phase = Phase::downloading,
                                       .detail = staging.fetch_list[done.job].path,
                                       .done = done_bytes,
                                       .total = total});
    };
    for (const std::size_t index : positions) {
        while (auto done = pool.try_take()) settle(std::move(*done));
        while (pool.full()) settle(pool.take());
        // Leaves the loop, not the function: jobs already submitted are still collected below.
        if (failure || staging.cancel_requested.load()) break;
        pool.submit(index);
    }
    while (pool.pending() > 0) settle(pool.take());
    if (failure) return fail(std::move(*failure));
    // Also catches a cancel that no worker saw, such as one set after the last copy.
    if (staging.cancel_requested.load()) return fail(cancelled_error());
    // Jobs finish in any order; sorting restores fetch-list order.
    std::ranges::sort(refused);
    return refused;
}

}  // namespace ostmere
