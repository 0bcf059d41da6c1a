#pragma once
// The disk side of the patch route's plan, on the update run's thread after
// the chunk route's plan: which local files the fetched files' patches
// start from (the run's LocalContent, updater/local_content.h, which vouches
// for each by the scan, the verification cache or its own hashing), what
// earlier runs left in the downloads folder, and the plan (patch_plan.h)
// with what it changes in the transfer's downloads and progress.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "updater/chunks/chunk_plan.h"
#include "updater/scan/local_content.h"
#include "updater/manifest/manifest.h"
#include "updater/patches/patch_plan.h"
#include "updater/update_plan.h"

namespace ostmere {

struct PatchRouteInputs {
    std::span<const FileEntry> fetch_list;  // what travels: the transfer's list
    // The local files by content, asked for wanted_patch_bases as well.
    const LocalContent& local_content;
    const std::filesystem::path& downloads_folder;  // existing
};

// The per-file route's transfer, with or without patches.
struct PatchedTransfer {
    PatchRoute route;                      // empty when no entry takes a patch
    std::vector<PendingDownload> pending;  // what the route downloads
    std::uint64_t progress_total = 0;      // what the transfer's progress counts
    // The chunk downloads the transfer fetches first (TransferSetup); the
    // rest only a patched entry falling back to its chunks fetches.
    std::size_t eager_chunk_downloads = SIZE_MAX;
};

// Plans the patches of the fetch list against the route without them:
// `chunk_route` (no entries when the run has no chunk route), `pending` and
// `progress_total` as that route gives them. An entry that takes a patch
// keeps its chunk pieces to fall back on, but the chunks only such entries
// use move last in `chunk_route` (defer_patched_chunks) and leave `pending`
// and the progress total; its object leaves `pending` and its patch joins
// it. A fetch list without patches, or with
// none usable, gives everything back unchanged, and nothing is touched on
// disk. Errors: "Carpeta de descarga inválida" when the downloads folder's
// "patches" is not a folder; "Archivo de descarga inválido" when a download
// the plan looks at is not a regular file; the system's for a failed
// status query or folder creation.
[[nodiscard]] Result<PatchedTransfer> plan_patches(const PatchRouteInputs& inputs, ChunkRoute& chunk_route,
                                                   std::vector<PendingDownload> pending,
                                                   std::uint64_t progress_total);

}  // namespace ostmere
