#pragma once
// The disk side of the chunk route's plan: cutting the local files that may
// hold chunks of the fetched files, and looking at what earlier runs left in
// the downloads folder. Runs on the update run's thread.

#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/chunks/chunk_plan.h"
#include "updater/client_folder.h"
#include "updater/manifest.h"
#include "updater/progress.h"

namespace ostmere {

struct SeedFiles {
    // Position i is the file of seed i (as seed_paths lists them); empty for
    // a seed whose client path could not be resolved.
    std::vector<std::filesystem::path> paths;
    LocalChunkIndex chunks;
};

// Resolves each seed's client path and cuts its file with `chunking`,
// indexing the chunks that `wanted` names (the others cannot serve this run,
// and a large seed cut small would hold gigabytes of them). A seed that is missing, not a regular file (links
// are not followed), or cannot be resolved or read is skipped: the seeds
// only save bytes, and every chunk found is checked again when its file is
// built. A file reached under several names is cut once. Before each file
// is cut, `progress` gets a "checking" message "Buscando fragmentos · " +
// its client path, counting seeds; after the last seed one more, "Buscando
// fragmentos · N / N" with done = total = N.
// Errors: "Actualización cancelada" when `cancel_requested` is set (checked
// before each seed and each chunk).
[[nodiscard]] Result<SeedFiles> index_local_chunks(const std::filesystem::path& client_folder,
                                                   std::span<const std::string> seeds, const Chunking& chunking,
                                                   const ChunkNames& wanted,
                                                   VisitedFolders& visited,
                                                   const std::atomic<bool>& cancel_requested,
                                                   ProgressSink& progress);

// The bytes present in `downloads_folder` of the object of every fetch-list
// entry with a chunk list and of each of its chunks (in "chunks/").
// Errors: "Archivo de descarga inválido" when one of those names holds
// anything but a regular file; the system's for a failed status query.
[[nodiscard]] Result<DownloadsAtHand> downloads_at_hand(const std::filesystem::path& downloads_folder,
                                                        std::span<const FileEntry> fetch_list);

}  // namespace ostmere
