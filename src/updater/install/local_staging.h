#pragma once
// Staging from local content: a fetch-list entry whose content some local
// file holds (updater/local_content.h) is copied into its staged slot instead
// of downloaded. The source is only copied, never moved: the apply may still
// replace or remove it. Runs on the update run's thread, which hands the
// copies to a pool of threads (updater/work_pool.h).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/folder_handle.h"
#include "updater/scan/local_content.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"

namespace ostmere {

// The fetch-list positions of file entries (links excluded) whose content
// `content` holds, in order.
[[nodiscard]] std::vector<std::size_t> locally_held(std::span<const FileEntry> fetch_list,
                                                    const LocalContent& content);

struct LocalStaging {
    std::span<const FileEntry> fetch_list;       // position i is staged at StagingFolder::slot(staging_files_folder, i)
    const LocalContent& content;
    std::filesystem::path staging_files_folder;  // existing
    // That folder held beneath the client folder: slots are copied, looked at
    // and removed by their names in it. Absent: held here from its path.
    const FolderHandle* staging_files = nullptr;
    const std::atomic<bool>& cancel_requested;
    // "downloading" as each copy ends: the entry's path, the bytes of the
    // positions done and of all of them. Called on the calling thread.
    ProgressSink& progress;
    std::size_t threads = 0;  // copying threads; 0: hashing_threads()
};

// Copies each of `positions` (from `locally_held`) from the file that holds
// its content into its staged slot (a clone where the file system can, else
// a copy), then reads the slot back: its size and SHA-256 must be the
// entry's, and it gets permission bits 0755 or 0644. A position whose source
// is gone, unreadable or changed since it was looked at leaves no slot
// behind and is returned, for the network to fetch. Staged slots are not
// synced here (`run_transfers` syncs the file system once).
// Errors: "Actualización cancelada"; the system's when a slot cannot be
// removed or its permissions set.
[[nodiscard]] Result<std::vector<std::size_t>> stage_from_local_content(const LocalStaging& staging,
                                                                        std::span<const std::size_t> positions);

}  // namespace ostmere
