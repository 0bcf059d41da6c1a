#pragma once
// The decisions of the chunk route: which local files may hold chunks of the
// files a run fetches, where each chunk of a fetched file comes from, and
// whether fetching the missing chunks costs fewer bytes than the whole object.
// Pure: no disk, no network; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "updater/manifest/manifest.h"
#include "updater/update_plan.h"

namespace ostmere {

// The folder below the downloads folder that holds the downloaded chunks,
// each under its SHA-256 (of the decompressed bytes).
inline constexpr std::string_view chunks_folder_name = "chunks";

// The client paths whose files may hold chunks of the fetched files: every
// fetch-list entry that is not a link (the file it replaces), then every file
// entry of the installed record that `manifest` no longer lists (a file the
// update removes: a renamed file is found there). Each path once, in that
// order. Empty when no fetch-list entry has a chunk list, inline or out of line.
[[nodiscard]] std::vector<std::string> seed_paths(std::span<const FileEntry> fetch_list,
                                                  const std::optional<Manifest>& installed_record,
                                                  const Manifest& manifest);

// The chunks the fetched entries' lists name, by SHA-256: the only ones worth
// looking for in local files. Views into `fetch_list`, valid while it lives.
using ChunkNames = std::unordered_set<std::string_view>;
[[nodiscard]] ChunkNames wanted_chunks(std::span<const FileEntry> fetch_list);

// Where a chunk lies in a local file.
struct LocalChunk {
    std::size_t seed = 0;  // the position of the file in the run's seed list, or zero_seed
    std::uint64_t offset = 0;
    friend bool operator==(const LocalChunk&, const LocalChunk&) = default;
};

// The seed of a chunk of zero bytes only: no file holds it, the builder
// writes it (offset 0).
inline constexpr std::size_t zero_seed = static_cast<std::size_t>(-1);

// The chunks found by cutting the seed files, by SHA-256: one place each.
using LocalChunkIndex = std::unordered_map<std::string, LocalChunk>;

// What earlier runs left in the downloads folder: the bytes present of each
// object (by SHA-256) and of each chunk (by its SHA-256, in the chunks
// folder). A name not listed has no bytes there.
struct DownloadsAtHand {
    std::unordered_map<std::string, std::uint64_t> objects{};
    std::unordered_map<std::string, std::uint64_t> chunks{};
};

// Notes in `local` every chunk of the fetched entries that is all zero
// bytes (as zero_seed), without reading a file. Only the sizes a run of
// zeros is cut into are tried: `chunking.max` (the chunker never ends a
// chunk inside zeros before it) and each entry's last chunk; a size is
// hashed once.
void add_zero_chunks(LocalChunkIndex& local, std::span<const FileEntry> fetch_list, const Chunking& chunking);

// One chunk the run downloads, once however many entries use it.
struct ChunkDownload {
    std::string sha256;
    std::uint64_t size = 0;    // decompressed
    std::uint64_t stored = 0;  // the bytes that travel
    std::size_t first_entry = 0;  // the fetch-list position of the first entry that uses it
    friend bool operator==(const ChunkDownload&, const ChunkDownload&) = default;
};

// A run of bytes of a file built from chunks, in file order: either a range
// of a seed file (back-to-back chunks of one seed make one piece) or one
// downloaded chunk.
struct ChunkPiece {
    std::uint64_t size = 0;
    std::optional<LocalChunk> local{};  // present: `size` bytes at this place of a seed
    std::size_t download = 0;         // otherwise: the position in ChunkRoute::downloads
    friend bool operator==(const ChunkPiece&, const ChunkPiece&) = default;
};

struct ChunkRoute {
    // Per fetch-list position: the pieces of a file built from chunks, or
    // absent for an entry fetched as its whole object (a link, no chunk list,
    // or chunks that would cost at least as much).
    std::vector<std::optional<std::vector<ChunkPiece>>> entries;
    std::vector<ChunkDownload> downloads;  // every chunk a built file needs from the downloads folder
};

// Plans every entry of the fetch list. An entry with a chunk list is built
// from chunks when the stored bytes still missing of the chunks no seed
// holds (each distinct chunk counted once, less what the downloads folder
// holds of it) are fewer than the bytes still missing of its object.
[[nodiscard]] ChunkRoute plan_chunk_route(std::span<const FileEntry> fetch_list, const LocalChunkIndex& local,
                                          const DownloadsAtHand& at_hand);

// What the per-file route downloads with this plan: the objects of the
// entries fetched whole (as pending_downloads names them) and the chunks,
// as "chunks/<sha256>" with their stored sizes.
[[nodiscard]] std::vector<PendingDownload> chunk_route_downloads(std::span<const FileEntry> fetch_list,
                                                                 const ChunkRoute& route);

// The bytes the transfer's progress counts: the size of each entry fetched
// whole (as without chunks) plus the stored size of each chunk downloaded.
// Held at the largest 64-bit value.
[[nodiscard]] std::uint64_t chunk_route_progress_total(std::span<const FileEntry> fetch_list,
                                                       const ChunkRoute& route);

}  // namespace ostmere
