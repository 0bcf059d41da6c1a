/*
 * Decides for one run whether patches are used and returns the adjusted route, pending list and
 * progress total. It collects the bases found locally, measures what earlier runs left on disk,
 * compares costs, and only then rewrites the lists. When no patch can be taken the caller's
 * figures go back as they came, and the chunk route is changed only after a patch has been chosen.
 */
#include "updater/patches/patch_route.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/file_status.h"
#include "platform/folders.h"

namespace ostmere {

namespace {

// The bytes an earlier run left at `path`; 0 when nothing is there.
Result<std::uint64_t> present_bytes(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::uint64_t{0};
    // A folder or a link in a download's place stops the planning instead of counting as nothing
    // held.
    if (!(*status)->is_regular()) return fail("Archivo de descarga inválido");
    return (*status)->size;
}

Result<void> prepare_patches_folder(const std::filesystem::path& folder) {
    // A failed status call is not reported here; creating the folder then gives the error, if
    // there is one.
    if (auto status = status_no_follow(folder); status && *status && !(*status)->is_directory()) {
        return fail("Carpeta de descarga inválida");
    }
    if (auto created = create_folders(folder); !created) return fail(created.error());
    return {};
}

// What is already on disk, in the two shapes the planner takes: patches are keyed by patch_name,
// the same key it looks them up by.
struct AtHand {
    DownloadsAtHand downloads;
    std::unordered_map<std::string, std::uint64_t> patches;
};

Result<AtHand> look_at_downloads(const PatchRouteInputs& inputs, const ChunkRoute& chunk_route,
                                 const PatchBases& bases) {
    AtHand at_hand;
    const std::filesystem::path& folder = inputs.downloads_folder;
    for (const FileEntry& entry : inputs.fetch_list) {
        // Entries with the same content share one object file, so it is looked at once.
        if (entry.is_link() || at_hand.downloads.objects.contains(entry.sha256)) continue;
        auto object = present_bytes(folder / entry.sha256);
        if (!object) return std::unexpected(std::move(object.error()));
        at_hand.downloads.objects.emplace(entry.sha256, *object);
        for (const PatchRef& patch : entry.patches) {
            // A patch without a local base cannot be chosen, so its file is not looked at and
            // cannot fail the plan.
            if (!bases.contains(patch.from)) continue;
            std::string name = patch_name(patch.from, entry.sha256);
            auto held = present_bytes(folder / patches_folder_name / name);
            if (!held) return std::unexpected(std::move(held.error()));
            at_hand.patches.emplace(std::move(name), *held);
        }
    }
    for (const ChunkDownload& chunk : chunk_route.downloads) {
        if (at_hand.downloads.chunks.contains(chunk.sha256)) continue;
        auto held = present_bytes(folder / chunks_folder_name / chunk.sha256);
        if (!held) return std::unexpected(std::move(held.error()));
        at_hand.downloads.chunks.emplace(chunk.sha256, *held);
    }
    return at_hand;
}

}  // namespace

Result<PatchedTransfer> plan_patches(const PatchRouteInputs& inputs, ChunkRoute& chunk_route,
                                     std::vector<PendingDownload> pending, std::uint64_t progress_total) {
    // The answer for each early return below that is not an error. The chunked branch later
    // overwrites its list and total, and the patched ones are worked out from it.
    PatchedTransfer unchanged{.route = {}, .pending = std::move(pending), .progress_total = progress_total};
    const bool any_patch = std::ranges::any_of(
        inputs.fetch_list, [](const FileEntry& entry) { return !entry.is_link() && !entry.patches.empty(); });
    if (!any_patch) return unchanged;

    // Found by the run's search, which vouched for each file's content.
    PatchBases bases;
    for (const FileEntry& entry : inputs.fetch_list) {
        if (entry.is_link()) continue;
        for (const PatchRef& patch : entry.patches) {
            if (const std::filesystem::path* path = inputs.local_content.find(patch.from, patch.from_size)) {
                bases.try_emplace(patch.from, PatchBase{.path = *path, .size = patch.from_size});
            }
        }
    }
    // Placed before the folder is prepared, so a run without a usable base creates nothing on
    // disk.
    if (bases.empty()) return unchanged;

    if (auto prepared = prepare_patches_folder(inputs.downloads_folder / patches_folder_name); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    auto at_hand = look_at_downloads(inputs, chunk_route, bases);
    if (!at_hand) return std::unexpected(std::move(at_hand.error()));
    // Without chunk entries the run goes file by file, and the cost and progress functions get a
    // null route.
    const bool chunked = !chunk_route.entries.empty();
    const std::vector<std::uint64_t> without =
        bytes_without_patches(inputs.fetch_list, chunked ? &chunk_route : nullptr, at_hand->downloads);
    PatchRoute route = plan_patch_route(inputs.fetch_list, bases, without, at_hand->patches);
    if (route.entries.empty()) return unchanged;

    PatchedTransfer patched;
    if (chunked) {
        patched.eager_chunk_downloads = defer_patched_chunks(chunk_route, route);
        // The chunks only a patched entry would use travel only if its patch fails.
        std::unordered_set<std::string> deferred;
        std::uint64_t deferred_bytes = 0;
        // With 5 downloads and 3 eager ones, positions 3 and 4 are the deferred ones.
        for (std::size_t at = patched.eager_chunk_downloads; at < chunk_route.downloads.size(); ++at) {
            deferred.insert(std::string(chunks_folder_name) + "/" + chunk_route.downloads[at].sha256);
            deferred_bytes = saturating_add(deferred_bytes, chunk_route.downloads[at].stored);
        }
        // Built anew from the reordered route, then freed of the deferred chunks, so that neither
        // the list nor the total counts bytes that may never travel.
        unchanged.pending = chunk_route_downloads(inputs.fetch_list, chunk_route);
        std::erase_if(unchanged.pending,
                      [&](const PendingDownload& download) { return deferred.contains(download.name); });
        const std::uint64_t total = chunk_route_progress_total(inputs.fetch_list, chunk_route);
        unchanged.progress_total = total >= deferred_bytes ? total - deferred_bytes : 0;
    }
    patched.pending = patch_route_downloads(inputs.fetch_list, route, std::move(unchanged.pending));
    patched.progress_total = patch_route_progress_total(inputs.fetch_list, route, chunked ? &chunk_route : nullptr,
                                                        unchanged.progress_total);
    // Moved last, since the two calls above still read it.
    patched.route = std::move(route);
    return patched;
}

}  // namespace ostmere
