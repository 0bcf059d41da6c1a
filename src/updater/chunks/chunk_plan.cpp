/*
 * Works out where the bytes of each fetched file should come from. seed_paths names the local
 * files to search and wanted_chunks the hashes to look for; the index of what was found, completed
 * by add_zero_chunks, goes to plan_chunk_route, which picks chunks or the whole object for each
 * entry. chunk_route_downloads and chunk_route_progress_total then read that route by fetch-list
 * position, so they need the same list in the same order as the plan.
 */
#include "updater/chunks/chunk_plan.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/sha256.h"
#include <string_view>
#include <unordered_set>

namespace ostmere {

namespace {

std::uint64_t present_bytes(const std::unordered_map<std::string, std::uint64_t>& present, const std::string& name) {
    auto found = present.find(name);
    return found == present.end() ? 0 : found->second;
}

// The stored bytes still to download for `entry`'s chunks that no seed holds.
std::uint64_t missing_chunk_bytes(const FileEntry& entry, const LocalChunkIndex& local,
                                  const DownloadsAtHand& at_hand) {
    std::unordered_set<std::string_view> counted;
    std::uint64_t total = 0;
    for (const ChunkRef& chunk : entry.chunks) {
        if (local.contains(chunk.sha256) || !counted.insert(chunk.sha256).second) continue;
        total = saturating_add(total, remaining_bytes(chunk.stored, present_bytes(at_hand.chunks, chunk.sha256)));
    }
    return total;
}

}  // namespace

std::vector<std::string> seed_paths(std::span<const FileEntry> fetch_list,
                                    const std::optional<Manifest>& installed_record, const Manifest& manifest) {
    std::vector<std::string> seeds;
    if (std::ranges::none_of(fetch_list, [](const FileEntry& entry) { return entry.has_chunk_list(); })) {
        return seeds;
    }
    std::unordered_set<std::string_view> listed;
    for (const FileEntry& entry : fetch_list) {
        if (!entry.is_link() && listed.insert(entry.path).second) seeds.push_back(entry.path);
    }
    if (!installed_record) return seeds;
    // With a and b in the record and a and c in the manifest, only b is added here.
    std::unordered_set<std::string_view> kept;
    for (const FileEntry& entry : manifest.files) kept.insert(entry.path);
    for (const FileEntry& entry : installed_record->files) {
        if (entry.is_link() || kept.contains(entry.path)) continue;
        if (listed.insert(entry.path).second) seeds.push_back(entry.path);
    }
    return seeds;
}

void add_zero_chunks(LocalChunkIndex& local, std::span<const FileEntry> fetch_list, const Chunking& chunking) {
    std::unordered_map<std::uint64_t, std::string> zero_hash;  // by size
    const auto hash_of_zeros = [&](std::uint64_t size) -> const std::string& {
        auto [slot, added] = zero_hash.try_emplace(size);
        if (added) {
            // One fixed buffer serves however large the size is: 150,000 bytes are hashed in parts
            // of 65,536, 65,536 and 18,928.
            static const std::array<std::byte, 65'536> zeros{};
            Sha256 digest;
            for (std::uint64_t done = 0; done < size;) {
                const std::uint64_t part = std::min<std::uint64_t>(zeros.size(), size - done);
                digest.update(std::span<const std::byte>(zeros.data(), part));
                done += part;
            }
            slot->second = digest.finish_hex();
        }
        return slot->second;
    };
    for (const FileEntry& entry : fetch_list) {
        if (entry.is_link() || entry.chunks.empty()) continue;
        for (std::size_t index = 0; index < entry.chunks.size(); ++index) {
            const ChunkRef& chunk = entry.chunks[index];
            // With a maximum of 64, chunks of 64, 40, 64 and 20 bytes have the 40 passed over,
            // while the final 20 is tried.
            if (chunk.size != chunking.max && index + 1 != entry.chunks.size()) continue;
            // A chunk already found in a seed keeps that place.
            if (chunk.size > chunking.max || local.contains(chunk.sha256)) continue;
            if (hash_of_zeros(chunk.size) == chunk.sha256) {
                local.emplace(chunk.sha256, LocalChunk{.seed = zero_seed, .offset = 0});
            }
        }
    }
}

ChunkNames wanted_chunks(std::span<const FileEntry> fetch_list) {
    ChunkNames names;
    for (const FileEntry& entry : fetch_list) {
        if (entry.is_link()) continue;
        for (const ChunkRef& chunk : entry.chunks) names.insert(chunk.sha256);
    }
    return names;
}

ChunkRoute plan_chunk_route(std::span<const FileEntry> fetch_list, const LocalChunkIndex& local,
                            const DownloadsAtHand& at_hand) {
    ChunkRoute route;
    route.entries.resize(fetch_list.size());
    // The keys view the hashes in `fetch_list`, which stay put; the strings in route.downloads may
    // move when that vector grows.
    std::unordered_map<std::string_view, std::size_t> download_of;  // sha256 -> position in route.downloads
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        if (entry.is_link() || entry.chunks.empty()) continue;
        const std::uint64_t object_bytes = remaining_bytes(entry.size, present_bytes(at_hand.objects, entry.sha256));
        // A tie goes to the object, so an object with nothing left to fetch is taken whatever its
        // chunks cost. Each entry is judged alone: a chunk an earlier entry will download still
        // counts here. Skipping before any piece is made keeps unused chunks out of
        // route.downloads.
        if (missing_chunk_bytes(entry, local, at_hand) >= object_bytes) continue;

        std::vector<ChunkPiece> pieces;
        for (const ChunkRef& chunk : entry.chunks) {
            if (auto found = local.find(chunk.sha256); found != local.end()) {
                const LocalChunk& place = found->second;
                ChunkPiece* last = pieces.empty() ? nullptr : &pieces.back();
                // A piece of 50 bytes at offset 100 followed by a chunk of 30 at offset 150 of the
                // same seed grows to 80 bytes. Zero chunks all have offset 0, so they join without
                // the offset test.
                if (last != nullptr && last->local && last->local->seed == place.seed &&
                    (place.seed == zero_seed || last->local->offset + last->size == place.offset)) {
                    last->size += chunk.size;
                } else {
                    pieces.push_back(ChunkPiece{.size = chunk.size, .local = place});
                }
                continue;
            }
            // The position is where a new download will be pushed; a hash seen before gives its
            // earlier position instead.
            auto [slot, added] = download_of.try_emplace(chunk.sha256, route.downloads.size());
            if (added) {
                route.downloads.push_back(ChunkDownload{
                    .sha256 = chunk.sha256, .size = chunk.size, .stored = chunk.stored, .first_entry = index});
            }
            pieces.push_back(ChunkPiece{.size = chunk.size, .download = slot->second});
        }
        route.entries[index] = std::move(pieces);
    }
    return route;
}

std::vector<PendingDownload> chunk_route_downloads(std::span<const FileEntry> fetch_list, const ChunkRoute& route) {
    std::vector<PendingDownload> downloads;
    std::unordered_set<std::string_view> seen;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        const FileEntry& entry = fetch_list[index];
        // The order of the tests matters: an entry built from chunks must not mark its object as
        // seen, or another entry fetched whole with the same hash would lose its download.
        if (entry.is_link() || route.entries[index] || !seen.insert(entry.sha256).second) continue;
        downloads.push_back({.name = entry.sha256, .size = entry.size});
    }
    for (const ChunkDownload& chunk : route.downloads) {
        downloads.push_back({.name = std::string(chunks_folder_name) + "/" + chunk.sha256, .size = chunk.stored});
    }
    return downloads;
}

std::uint64_t chunk_route_progress_total(std::span<const FileEntry> fetch_list, const ChunkRoute& route) {
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < fetch_list.size(); ++index) {
        // Entries sharing an object each count here: two files of 100 bytes with one hash add 200,
        // though chunk_route_downloads lists the object once.
        if (!fetch_list[index].is_link() && !route.entries[index]) total = saturating_add(total, fetch_list[index].size);
    }
    for (const ChunkDownload& chunk : route.downloads) total = saturating_add(total, chunk.stored);
    return total;
}

}  // namespace ostmere
