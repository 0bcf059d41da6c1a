#pragma once
// The content-defined chunker both the publisher and the launcher cut files
// with. A cut depends only on the 64 bytes before it (a gear hash: each byte
// shifts the hash one bit and adds its table value), so an insertion or
// deletion changes the chunks around it and leaves the later ones as they were.
//
// Every function here is thread-safe; the gear table is computed once, on
// first use, from SHA-256 (G[b] = the first 8 bytes of SHA-256 of the single
// byte b, read little-endian).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"
#include "base/function_ref.h"
#include "updater/manifest/manifest.h"

namespace ostmere {

[[nodiscard]] const std::array<std::uint64_t, 256>& gear_table();

// The length of the chunk that starts `remaining`: all of it when it holds at
// most `min` bytes, else between min + 1 and `max`. The result depends only on
// the first `max` bytes, so a caller may pass any prefix of at least `max`
// bytes (or the whole rest of the file). `chunking` must pass validation
// (64 <= min < avg < max, avg a power of two).
[[nodiscard]] std::size_t next_chunk_length(std::span<const std::uint8_t> remaining, const Chunking& chunking);

struct ChunkSpan {
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;
    std::string sha256;  // of the chunk's bytes, 64 lower-case hex
};

// The part of a file a cut covers: it starts at `begin` as if a chunk began
// there, and ends with the last chunk that starts before `end` (that chunk
// whole, up to `max` bytes past `end`). Cutting from any offset finds the
// same cuts as cutting from the start once one cut coincides, a few chunks
// on; parts cut side by side with enough overlap therefore find the chunks
// of a whole cut between them.
struct CutRange {
    std::uint64_t begin = 0;
    std::uint64_t end = UINT64_MAX;
};

// Cuts the file at `path` over `range` (by default from its start to its
// end) and calls `each` once per chunk, in order, with offsets in the file;
// an empty file has no chunk. The file is read through one buffer of 2 × max
// bytes (never whole). An error of `each` ends the cut and is returned; open
// and read errors are the system's.
[[nodiscard]] Result<void> cut_file(const std::filesystem::path& path, const Chunking& chunking,
                                    FunctionRef<Result<void>(const ChunkSpan&)> each, CutRange range = {});

enum class ChunkDigest : std::uint8_t {
    compute,
    skip,  // ChunkSpan::sha256 stays empty: the caller hashes the bytes elsewhere
};

// As cut_file, and `each` also sees the chunk's bytes: a view into the
// buffer, valid only during that call.
[[nodiscard]] Result<void> cut_file_bytes(
    const std::filesystem::path& path, const Chunking& chunking,
    FunctionRef<Result<void>(const ChunkSpan&, std::span<const std::uint8_t>)> each,
    ChunkDigest digest = ChunkDigest::compute);

}  // namespace ostmere
