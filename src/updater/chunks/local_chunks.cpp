/*
 * Finds which wanted chunks already lie in local files, and how many bytes of the listed objects
 * and chunks the downloads folder holds. index_local_chunks splits each seed into overlapping
 * parts, has a pool cut them and keeps the hits per part; the calling thread merges them into one
 * index once all parts are done. downloads_at_hand asks only for file sizes, so its numbers do not
 * show whether the content is right.
 */
#include "updater/chunks/local_chunks.h"

#include <optional>
#include <unordered_set>

#include "platform/file_status.h"
#include "updater/cancellation.h"
#include "updater/chunks/chunker.h"
#include "updater/work_pool.h"

namespace ostmere {

namespace {

// Inode 2 on device 5 and inode 1 on device 36 both give 67; such a clash costs only time, as the
// set still compares the identities.
struct IdentityHash {
    std::size_t operator()(const FileIdentity& identity) const {
        return std::hash<std::uint64_t>{}(identity.inode * 31 + identity.device);
    }
};

// The bytes of a download's file; absent when it has none.
Result<std::optional<std::uint64_t>> present_size(const std::filesystem::path& path) {
    auto status = status_no_follow(path);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::optional<std::uint64_t>{};
    if (!(*status)->is_regular()) return fail("Archivo de descarga inválido");
    return std::optional<std::uint64_t>{(*status)->size};
}

struct CutPart {
    std::size_t number = 0;  // in submission order
    std::size_t seed = 0;
    CutRange range;
};

struct FoundChunk {
    std::string sha256;
    std::uint64_t offset = 0;
};

struct PartHits {
    std::size_t seed = 0;
    std::vector<FoundChunk> hits;
};

}  // namespace

Result<SeedFiles> index_local_chunks(const std::filesystem::path& client_folder, std::span<const std::string> seeds,
                                     const Chunking& chunking, const ChunkNames& wanted, VisitedFolders& visited,
                                     const std::atomic<bool>& cancel_requested, ProgressSink& progress,
                                     SeedCut seed_cut) {
    SeedFiles found;
    // Sized before any part is submitted: jobs read their seed's element while this thread fills
    // later ones, so the vector must not reallocate.
    found.paths.resize(seeds.size());
    // Each part's wanted chunks, kept until every part is done: they join
    // the index in part order, so that which copy of a chunk the index names
    // does not depend on which thread finished first.
    std::vector<PartHits> parts;
    const auto work = [&](const CutPart& part) {
        std::vector<FoundChunk> hits;
        // The chunks of a file that fails half way stay indexed: each is
        // checked again when its file is built.
        (void)cut_file(
            found.paths[part.seed], chunking,
            [&](const ChunkSpan& chunk) -> Result<void> {
                // This error ends the cut early but is dropped with cut_file's result; the check
                // after the pool has drained reports the stop.
                if (cancel_requested.load()) return fail(cancelled_error());
                if (wanted.contains(chunk.sha256)) hits.push_back(FoundChunk{chunk.sha256, chunk.offset});
                return {};
            },
            part.range);
        return hits;
    };
    // Declared after `found` and `work`, so an early return destroys the pool before what its jobs
    // use.
    WorkPool<CutPart, std::vector<FoundChunk>> pool(work, hashing_threads());
    const auto take = [&] {
        auto done = pool.take();
        // Parts may finish in any order; the number puts each result in its own slot.
        parts[done.job.number].hits = std::move(done.output);
    };

    std::unordered_set<FileIdentity, IdentityHash> cut;
    const std::uint64_t overlap = seed_cut.overlap_chunks * chunking.max;
    for (std::size_t seed = 0; seed < seeds.size(); ++seed) {
        if (cancel_requested.load()) return fail(cancelled_error());
        auto path = resolve_client_path(client_folder, seeds[seed], visited);
        if (!path) continue;
        auto status = status_no_follow(*path);
        if (!status || !*status || !(*status)->is_regular() || (*status)->size == 0) continue;
        // A second name for the same file keeps an empty path; its chunks are indexed under the
        // first seed.
        if (!cut.insert((*status)->identity).second) continue;
        found.paths[seed] = std::move(*path);
        progress.send(Progress{.phase = Phase::checking,
                               .detail = "Buscando fragmentos · " + seeds[seed],
                               .done = seed,
                               .total = seeds.size()});
        const std::uint64_t size = (*status)->size;
        for (std::uint64_t begin = 0; begin < size; begin += seed_cut.part_bytes) {
            const std::uint64_t next = begin + seed_cut.part_bytes;
            // With 256 MiB parts, chunks of at most 1 MiB and 8 overlap chunks, a 600 MiB file
            // gives ranges in MiB of 0 to 264, 256 to 520, and 512 with no end. The last part runs
            // to wherever the file ends, whatever size was read above.
            const CutRange range{.begin = begin, .end = next >= size ? UINT64_MAX : next + overlap};
            while (pool.full()) take();
            // The slot is added before the job is submitted, so that take has a place for its
            // result.
            parts.push_back(PartHits{.seed = seed, .hits = {}});
            pool.submit(CutPart{.number = parts.size() - 1, .seed = seed, .range = range});
        }
    }
    while (pool.pending() > 0) take();
    if (cancel_requested.load()) return fail(cancelled_error());
    for (const PartHits& part : parts) {
        for (const FoundChunk& hit : part.hits) {
            // try_emplace keeps the first entry, so a chunk met again, in an overlap or in another
            // seed, changes nothing.
            found.chunks.try_emplace(hit.sha256, LocalChunk{.seed = part.seed, .offset = hit.offset});
        }
    }
    // The count ends at its total, also when the last seeds were skipped.
    if (!seeds.empty()) {
        const std::string count = std::to_string(seeds.size());
        progress.send(Progress{.phase = Phase::checking,
                               .detail = "Buscando fragmentos · " + count + " / " + count,
                               .done = seeds.size(),
                               .total = seeds.size()});
    }
    return found;
}

Result<DownloadsAtHand> downloads_at_hand(const std::filesystem::path& downloads_folder,
                                          std::span<const FileEntry> fetch_list) {
    DownloadsAtHand at_hand;
    const std::filesystem::path chunks_folder = downloads_folder / chunks_folder_name;
    for (const FileEntry& entry : fetch_list) {
        // An object hash seen before is skipped together with its chunk list.
        if (entry.is_link() || entry.chunks.empty() || at_hand.objects.contains(entry.sha256)) continue;
        auto object = present_size(downloads_folder / entry.sha256);
        if (!object) return std::unexpected(std::move(object.error()));
        // Missing and empty files both count as 0 bytes present.
        at_hand.objects.emplace(entry.sha256, object->value_or(0));
        for (const ChunkRef& chunk : entry.chunks) {
            if (at_hand.chunks.contains(chunk.sha256)) continue;
            auto present = present_size(chunks_folder / chunk.sha256);
            if (!present) return std::unexpected(std::move(present.error()));
            at_hand.chunks.emplace(chunk.sha256, present->value_or(0));
        }
    }
    return at_hand;
}

}  // namespace ostmere
