#pragma once
// Chunks travel as single zstd frames (libzstd). A frame made here carries
// its content size and a checksum; a frame read here may lack either (a
// streaming compressor, such as `zstd` reading a pipe, writes no size), so
// it is always decompressed as a stream and held to the size the manifest
// gives.
//
// Every decompression failure is "Fragmento dañado", with the technical
// account as the cause: "zstd: <libzstd's error name>" for what libzstd
// refuses (including a bad checksum), or what the size or framing rule saw.
// Thread use: a FrameDecompressor belongs to one thread at a time; the free
// functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/function_ref.h"

struct ZSTD_DCtx_s;

namespace ostmere {

inline constexpr int default_zstd_level = 3;

// `bytes` as one zstd frame at `level` (libzstd's levels; negative ones are
// its fast levels), with the content size and a checksum. Fails only when
// libzstd does (an out-of-range level is clamped by libzstd, not refused).
[[nodiscard]] Result<std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level);

// Decompresses exactly one frame given in pieces of any size.
class FrameDecompressor {
public:
    using Sink = FunctionRef<Result<void>(std::span<const std::uint8_t>)>;

    // `expected_size`: the frame must hold exactly this many bytes.
    explicit FrameDecompressor(std::uint64_t expected_size);
    ~FrameDecompressor();
    FrameDecompressor(const FrameDecompressor&) = delete;
    FrameDecompressor& operator=(const FrameDecompressor&) = delete;

    // Decompresses `compressed`, handing `sink` the output as it comes (views
    // valid only during the call). Refuses bytes after the frame's end and
    // output beyond the expected size before `sink` sees them; an error of
    // `sink` is returned unchanged. After an error the object is spent.
    [[nodiscard]] Result<void> feed(std::span<const std::uint8_t> compressed, Sink sink);

    // Succeeds when the frame ended (checksum checked) with exactly the
    // expected size; a frame cut short fails here.
    [[nodiscard]] Result<void> finish() const;

private:
    std::uint64_t expected_size_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
    ZSTD_DCtx_s* context_;
    std::unique_ptr<std::uint8_t[]> output_;
};

// The content of one whole frame held in memory, which must be exactly
// `expected_size` bytes: a FrameDecompressor fed at once, then finished.
// Errors are its own ("Fragmento dañado" with the cause).
[[nodiscard]] Result<std::string> decompress_frame(std::string_view frame, std::uint64_t expected_size);

// Reads the frame stored in the file at `path` through a FrameDecompressor
// and ends with its finish(). Open and read errors are the system's.
[[nodiscard]] Result<void> decompress_frame_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                                 FrameDecompressor::Sink sink);

}  // namespace ostmere
