#pragma once
// The disk side of the chunk route's plan: cutting the local files that may
// hold chunks of the fetched files, and looking at what earlier runs left in
// the downloads folder. Runs on the update run's thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/chunks/chunk_plan.h"
#include "updater/install/client_folder.h"
#include "updater/manifest/manifest.h"
#include "updater/progress.h"

namespace ostmere {

struct SeedFiles {
    // Position i is the file of seed i (as seed_paths lists them); empty for
    // a seed whose client path could not be resolved.
    std::vector<std::filesystem::path> paths;
    LocalChunkIndex chunks;
};

// How the seeds are cut: a file larger than `part_bytes` is cut in parts of
// that size side by side, each running on past the next part's start by
// `overlap_chunks` chunks of the largest size, so that the two have found the
// same cuts by then. Two cuts line up at the first cut both find: on
// varied data at the first cut half the time, and each further chunk halves
// the chance of going on (never past eight chunks in 379 tries), so eight of
// the largest size (32 of the average at the publisher's sizes) are a wide
// margin. Only data without any cut point (a
// long run of one repeated byte) may never line up; a chunk missed there is
// downloaded. The parts' extra reading costs under 1 % at the default.
struct SeedCut {
    std::uint64_t part_bytes = 256u * 1024 * 1024;
    std::uint64_t overlap_chunks = 8;
};

// Resolves each seed's client path and cuts its file with `chunking`, on
// every core, indexing the chunks that `wanted` names (the others cannot
// serve this run, and a large seed cut small would hold gigabytes of them).
// Where a chunk is found more than once, the index names its first place in
// seed order, whichever thread found it first. A seed that is missing, not
// a regular file (links are not followed), or cannot be resolved or read is
// skipped: the seeds only save bytes, and every chunk found is checked again
// when its file is built. A file reached under several names is cut once.
// As each file's cut starts, `progress` gets a "checking" message "Buscando
// fragmentos · " + its client path, counting seeds; after the last seed one
// more, "Buscando fragmentos · N / N" with done = total = N.
// Errors: "Actualización cancelada" when `cancel_requested` is set (checked
// before each seed and each chunk).
[[nodiscard]] Result<SeedFiles> index_local_chunks(const std::filesystem::path& client_folder,
                                                   std::span<const std::string> seeds, const Chunking& chunking,
                                                   const ChunkNames& wanted,
                                                   VisitedFolders& visited,
                                                   const std::atomic<bool>& cancel_requested,
                                                   ProgressSink& progress, SeedCut cut = {});

// The bytes present in `downloads_folder` of the object of every fetch-list
// entry with a chunk list and of each of its chunks (in "chunks/").
// Errors: "Archivo de descarga inválido" when one of those names holds
// anything but a regular file; the system's for a failed status query.
[[nodiscard]] Result<DownloadsAtHand> downloads_at_hand(const std::filesystem::path& downloads_folder,
                                                        std::span<const FileEntry> fetch_list);

}  // namespace ostmere
