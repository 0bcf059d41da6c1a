/*
 * Works out, from plain data, which fetched entries take a patch and how the run's download lists
 * and totals change. The costs without patches come first, then the patch choice is weighed
 * against them; the remaining functions take that choice and adjust the chunk order, the pending
 * downloads and the progress total to it. Positions in the fetch list tie these together, so the
 * same list has to be passed throughout.
 */
#include "updater/patches/patch_plan.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace ostmere {

namespace {

std::uint64_t present_bytes(const std::unordered_map<std::string, std::uint64_t>& present, const std::string& name) {
    auto found = present.find(name);
    return found == present.end() ? 0 : found->second;
}

}  // namespace

std::string patch_name(std::string_view from, std::string_view to) {
    std::string name;
    name.reserve(from.size() + 1 + to.size());
    name.append(from).append("-").append(to);
    return name;
}

std::vector<WantedContent> wanted_patch_bases(std::span<const FileEntry> fetch_list) {
    std::vector<WantedContent> wanted;
    std::unordered_set<std::string_view> seen;
    for (const FileEntry& entry : fetch_list) {
        if (entry.is_link()) continue;
        for (const PatchRef& patch : entry.patches) {
            // Only the first mention of a content is kept, with the length given there.
            if (seen.insert(patch.from).second) wanted.push_back({.sha256 = patch.from, .size = patch.from_size});
        }
    }
    return wanted;
}

std::vector<std::uint64_t> bytes_without_patches(std::span<const FileEntry> fetch_list, const ChunkRoute* chunk_route,
                                                 const DownloadsAtHand& at_hand) {
    std::vector<std::uint64_t> bytes(fetch_list.size(), 0);
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        if (entry.is_link()) continue;
        // A null route, a route without entries and an entry without pieces all lead to the
        // object's cost.
        const bool chunked = chunk_route != nullptr && index < chunk_route->entries.size() &&
                             chunk_route->entries[index].has_value();
        if (!chunked) {
            bytes[index] = remaining_bytes(entry.size, present_bytes(at_hand.objects, entry.sha256));
            continue;
        }
        std::unordered_set<std::size_t> counted;
        for (const ChunkPiece& piece : *chunk_route->entries[index]) {
            // Local pieces cost nothing and a repeated chunk is paid for once: pieces on download
            // 3, a local one and download 3 again, with 1000 bytes stored and 400 held, add 600.
            // The set starts afresh for each entry, so a chunk shared by two entries counts in
            // both.
            if (piece.local || !counted.insert(piece.download).second) continue;
            const ChunkDownload& chunk = chunk_route->downloads[piece.download];
            bytes[index] =
                saturating_add(bytes[index], remaining_bytes(chunk.stored, present_bytes(at_hand.chunks, chunk.sha256)));
        }
    }
    return bytes;
}

PatchRoute plan_patch_route(std::span<const FileEntry> fetch_list, const PatchBases& bases,
                            std::span<const std::uint64_t> without,
                            const std::unordered_map<std::string, std::uint64_t>& patches_at_hand) {
    PatchRoute route;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        if (entry.is_link()) continue;
        const PatchRef* best = nullptr;
        const PatchBase* best_base = nullptr;
        std::uint64_t best_bytes = 0;
        for (const PatchRef& patch : entry.patches) {
            const auto base = bases.find(patch.from);
            // Hash and length must both agree before a patch is considered.
            if (base == bases.end() || base->second.size != patch.from_size) continue;
            const std::uint64_t bytes =
                remaining_bytes(patch.stored, present_bytes(patches_at_hand, patch_name(patch.from, entry.sha256)));
            // The strict comparison lets the patch listed first win a tie.
            if (best == nullptr || bytes < best_bytes) {
                best = &patch;
                best_base = &base->second;
                best_bytes = bytes;
            }
        }
        // A patch has to win outright: against 500 bytes without it, 499 is taken and 500 is not.
        // Where nothing is left to download the cost is 0, which no patch can beat.
        if (best == nullptr || best_bytes >= without[index]) continue;
        // Sized at the first patch taken, so that an empty vector keeps meaning that no entry has
        // one.
        if (route.entries.empty()) route.entries.resize(fetch_list.size());
        route.entries[index] = PatchChoice{.patch = *best, .base = best_base->path};
    }
    return route;
}

std::size_t defer_patched_chunks(ChunkRoute& chunk_route, const PatchRoute& patches) {
    const std::size_t count = chunk_route.downloads.size();
    std::vector<bool> wanted_first(count, false);
    for (std::size_t index = 0; index < chunk_route.entries.size(); ++index) {
        // Entries without a patch decide alone, so a chunk they share with a patched entry stays
        // in the first group.
        if (!chunk_route.entries[index] || patches.choice(index) != nullptr) continue;
        for (const ChunkPiece& piece : *chunk_route.entries[index]) {
            if (!piece.local) wanted_first[piece.download] = true;
        }
    }
    // A stable partition: each group keeps its order.
    std::vector<std::size_t> moved_to(count);
    std::vector<ChunkDownload> ordered;
    ordered.reserve(count);
    // Two passes over the old order: with A, B, C and only A unwanted, the new order is B, C, A,
    // moved_to is 2, 0, 1 and the function returns 2.
    for (const bool first : {true, false}) {
        for (std::size_t at = 0; at < count; ++at) {
            if (wanted_first[at] != first) continue;
            moved_to[at] = ordered.size();
            ordered.push_back(std::move(chunk_route.downloads[at]));
        }
    }
    for (auto& pieces : chunk_route.entries) {
        if (!pieces) continue;
        for (ChunkPiece& piece : *pieces) {
            // Patched entries are re-pointed too, as they may fall back to their chunks.
            if (!piece.local) piece.download = moved_to[piece.download];
        }
    }
    chunk_route.downloads = std::move(ordered);
    return static_cast<std::size_t>(std::count(wanted_first.begin(), wanted_first.end(), true));
}

std::vector<PendingDownload> patch_route_downloads(std::span<const FileEntry> fetch_list, const PatchRoute& patches,
                                                   std::vector<PendingDownload> without) {
    if (patches.entries.empty()) return without;
    // An object still travels when an entry that is not patched names it.
    std::unordered_set<std::string_view> still_named;
    std::unordered_set<std::string_view> patched;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        if (entry.is_link()) continue;
        (patches.choice(index) != nullptr ? patched : still_named).insert(entry.sha256);
    }
    // An object leaves the list only if a patched entry names it and no unpatched one does; names
    // with a folder in front, such as chunk downloads, do not match a bare hash and stay.
    std::erase_if(without, [&](const PendingDownload& download) {
        return patched.contains(download.name) && !still_named.contains(download.name);
    });
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        if (const PatchChoice* choice = patches.choice(index)) {
            without.push_back({.name = std::string(patches_folder_name) + "/" +
                                       patch_name(choice->patch.from, fetch_list[index].sha256),
                               .size = choice->patch.stored});
        }
    }
    return without;
}

std::uint64_t patch_route_progress_total(std::span<const FileEntry> fetch_list, const PatchRoute& patches,
                                         const ChunkRoute* chunk_route, std::uint64_t without) {
    std::uint64_t total = without;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const PatchChoice* choice = patches.choice(index);
        if (choice == nullptr) continue;
        const bool chunked = chunk_route != nullptr && index < chunk_route->entries.size() &&
                             chunk_route->entries[index].has_value();
        // With 1000 in all, a patched entry of 300 without pieces and a patch of 40, the total
        // becomes 740. An entry with pieces takes nothing off, because the chunks only it would
        // use must already be out of the given total.
        if (!chunked) total = total >= fetch_list[index].size ? total - fetch_list[index].size : 0;
        total = saturating_add(total, choice->patch.stored);
    }
    return total;
}

}  // namespace ostmere
