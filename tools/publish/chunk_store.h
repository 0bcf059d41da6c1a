#pragma once
// The publisher's side of the chunk route: every regular file of at least
// chunk_list_threshold bytes is cut with the chunker, each chunk is stored
// once as one zstd frame under chunks/<sha256> (content addressed, shared by
// every file and build that holds it), and each file's chunk list is stored
// out of line under chunk-lists/<sha256> (updater/chunks/chunk_list.h): the
// manifest names the list, so it grows with the files, not the chunks.
// Whole objects and the package are still written, so a launcher that
// ignores the lists keeps working.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "updater/chunks/zstd_frame.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

// The average chunk size when none is given; the bounds follow from it.
// 128 KiB: on an edited game pack (bench/delta.sh) it fetches about 1.1 times
// the least any chunker found, where 1 MiB fetched twice that; it lists about
// 8,000 chunks per GiB, some 14 MiB of manifest for a 20 GB build.
inline constexpr std::uint64_t default_chunk_avg = 128 * 1024;
inline constexpr std::uint64_t min_chunk_avg = 256;
inline constexpr std::uint64_t max_chunk_avg = 16 * 1024 * 1024;

// Below the server folder: where new chunk frames wait, until they are
// durable, to be renamed into chunks/. Hidden from the web server with the
// publisher's other dot names (serve_config.h), cleared by each publish.
inline constexpr std::string_view chunk_staging_folder = ".ostmere-publish-partial/chunks";

struct ChunkOptions {
    std::uint64_t avg = default_chunk_avg;  // a power of two in [min_chunk_avg, max_chunk_avg]
    int zstd_level = default_zstd_level;    // 1 to 22 (parse_zstd_level)
    unsigned threads = 0;                   // 0: one per core
};

struct ChunkSummary {
    std::uint64_t files = 0;         // regular files that got a chunk list
    std::uint64_t new_chunks = 0;    // frames written by this publish
    std::uint64_t new_chunk_bytes = 0;  // their stored (compressed) bytes
    // Chunks of the lists that needed no frame of their own: already on the
    // server, or met before in this publish. With new_chunks, every chunk of
    // every distinct list.
    std::uint64_t reused_chunks = 0;
    std::uint64_t lists = 0;      // distinct chunk lists (files of one content share one)
    std::uint64_t new_lists = 0;  // lists written by this publish
};

// min = avg / 4, max = avg × 4.
[[nodiscard]] constexpr Chunking chunking_for_avg(std::uint64_t avg) {
    return Chunking{.min = avg / 4, .avg = avg, .max = avg * 4};
}

// A file below 2 × avg has one or two chunks, so a change anywhere in it
// costs about the whole file either way, while a list costs the launcher a
// request and the manifest a reference: such files travel only as objects.
[[nodiscard]] constexpr std::uint64_t chunk_list_threshold(const Chunking& chunking) { return 2 * chunking.avg; }

// "65536", "64K", "1M" (K and M are 1024 and 1024²): a power of two from 256
// to 16M. The error is the usage text's complaint.
[[nodiscard]] Result<std::uint64_t> parse_chunk_size(std::string_view text);
// A whole number from 1 to 22.
[[nodiscard]] Result<int> parse_zstd_level(std::string_view text);

// The reference an entry of `size` bytes gets at its longest: the count and
// stored length at their most digits (a count of at most `size`, a frame of
// at most libzstd's bound for that many records). For sizing a manifest
// before anything is cut.
[[nodiscard]] ChunkListRef longest_chunk_list_ref(std::uint64_t size);

// Cuts the object (objects_folder/<sha256>, already written and checked) of
// every regular entry of `manifest` at or above the threshold, writes the
// chunks missing from server_folder/chunks, then the lists missing from
// server_folder/chunk-lists, and sets the entries' `chunk_list` and the
// manifest's `chunking`. Files of one content share one list.
//
// Hashing and compressing the chunks run on `threads` threads, a thread of
// their own syncs and renames them in batches, and the calling thread cuts
// and writes the lists. Memory stays bounded whatever the size of the files:
// a few chunks per thread, a window of their list records, and the names of
// two batches of frames. Each frame is written under its name in the
// staging folder (chunk_staging_folder), each list under "<object's
// sha256>.partial" in chunk-lists/; both are made durable with a sync of the
// file system before they are renamed into place, and every chunk is
// renamed, durably, before the first list is. A frame already
// present under its name is kept (its length is what the list records); a
// list already present with the length this publish wrote is kept. Errors
// are the system's or libzstd's; the first one ends the work, and the
// temporaries not yet renamed are removed.
[[nodiscard]] Result<ChunkSummary> write_chunks(const std::filesystem::path& server_folder,
                                                const std::filesystem::path& objects_folder, Manifest& manifest,
                                                const ChunkOptions& options);

}  // namespace ostmere
