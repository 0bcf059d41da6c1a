#pragma once
// The publisher's side of the chunk route: every regular file of at least
// chunk_list_threshold bytes is cut with the chunker, each chunk is stored
// once as one zstd frame under chunks/<sha256> (content addressed, shared by
// every file and build that holds it), and the manifest gets the chunk lists
// and `chunking`. Whole objects and the package are still written, so a
// launcher that ignores the lists keeps working.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest.h"

namespace ostmere {

// The average chunk size when none is given; the bounds follow from it.
// 128 KiB: on an edited game pack (bench/delta.sh) it fetches about 1.1 times
// the least any chunker found, where 1 MiB fetched twice that; it lists about
// 8,000 chunks per GiB, some 14 MiB of manifest for a 20 GB build.
inline constexpr std::uint64_t default_chunk_avg = 128 * 1024;
inline constexpr std::uint64_t min_chunk_avg = 256;
inline constexpr std::uint64_t max_chunk_avg = 16 * 1024 * 1024;

struct ChunkOptions {
    std::uint64_t avg = default_chunk_avg;  // a power of two in [min_chunk_avg, max_chunk_avg]
    int zstd_level = default_zstd_level;    // 1 to 22 (parse_zstd_level)
    unsigned threads = 0;                   // 0: one per core
};

struct ChunkSummary {
    std::uint64_t files = 0;         // regular files that got a chunk list
    std::uint64_t new_chunks = 0;    // frames written by this publish
    std::uint64_t new_chunk_bytes = 0;  // their stored (compressed) bytes
    std::uint64_t reused_chunks = 0;    // frames already on the server
};

// min = avg / 4, max = avg × 4.
[[nodiscard]] constexpr Chunking chunking_for_avg(std::uint64_t avg) {
    return Chunking{.min = avg / 4, .avg = avg, .max = avg * 4};
}

// A file below 2 × avg has one or two chunks, so a change anywhere in it
// costs about the whole file either way, while each list entry costs the
// manifest about 110 bytes: such files travel only as objects.
[[nodiscard]] constexpr std::uint64_t chunk_list_threshold(const Chunking& chunking) { return 2 * chunking.avg; }

// "65536", "64K", "1M" (K and M are 1024 and 1024²): a power of two from 256
// to 16M. The error is the usage text's complaint.
[[nodiscard]] Result<std::uint64_t> parse_chunk_size(std::string_view text);
// A whole number from 1 to 22.
[[nodiscard]] Result<int> parse_zstd_level(std::string_view text);

// Cuts the object (objects_folder/<sha256>, already written and checked) of
// every regular entry of `manifest` at or above the threshold, writes the
// chunks missing from server_folder/chunks, and sets the entries' `chunks` and
// the manifest's `chunking`. Hashing and compressing run on `threads` threads
// with at most two chunks per thread in memory; the calling thread cuts. Each
// frame is written under a temporary name and renamed (the folder is synced
// once at the end). A frame already present under its name is kept. Errors
// are the system's or libzstd's; the first one ends the work.
[[nodiscard]] Result<ChunkSummary> write_chunks(const std::filesystem::path& server_folder,
                                                const std::filesystem::path& objects_folder, Manifest& manifest,
                                                const ChunkOptions& options);

}  // namespace ostmere
