#pragma once
// A patch is one zstd frame compressed with a whole earlier file as its
// prefix dictionary (`zstd --patch-from`, ZSTD_CCtx_refPrefix). Decoding
// gives the new file only with exactly that earlier file as the prefix, so
// what comes out is always held to the size and SHA-256 the manifest gives
// the new file.
//
// Every decoding failure is "Parche dañado", with the technical account as
// the cause: "zstd: <libzstd's error name>" for what libzstd refuses (a
// window above 2 GiB, a bad checksum, a broken frame), or what the size or
// framing rule saw. Thread use: a PatchDecoder belongs to one thread at a
// time; the free functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/function_ref.h"

struct ZSTD_DCtx_s;

namespace ostmere {

// The largest window a patch's frame may ask for: log 31, 2 GiB, as large as
// the largest file a patch may start from.
inline constexpr int patch_window_log_max = 31;

class PatchDecoder {
public:
    using Sink = FunctionRef<Result<void>(std::span<const std::uint8_t>)>;

    // `base`: the earlier file's bytes, which must outlive the decoder (a
    // read-only mapping: libzstd reads them in place, never copies them).
    // `expected_size`: the frame must decode to exactly this many bytes.
    PatchDecoder(std::span<const std::byte> base, std::uint64_t expected_size);
    ~PatchDecoder();
    PatchDecoder(const PatchDecoder&) = delete;
    PatchDecoder& operator=(const PatchDecoder&) = delete;

    // Decodes `compressed`, handing `sink` the output as it comes (views
    // valid only during the call). Refuses bytes after the frame's end and
    // output beyond the expected size before `sink` sees them; an error of
    // `sink` is returned unchanged. After an error the object is spent.
    [[nodiscard]] Result<void> feed(std::span<const std::uint8_t> compressed, Sink sink);

    // Succeeds when the frame ended (its checksum, when it has one, checked)
    // with exactly the expected size; a frame cut short fails here.
    [[nodiscard]] Result<void> finish() const;

private:
    std::uint64_t expected_size_;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
    bool spent_ = false;
    ZSTD_DCtx_s* context_;
    std::unique_ptr<std::uint8_t[]> output_;
};

// Decodes the patch stored at `path` against `base` through a PatchDecoder
// and ends with its finish(). Open and read errors are the system's.
[[nodiscard]] Result<void> decode_patch_file(const std::filesystem::path& path, std::span<const std::byte> base,
                                             std::uint64_t expected_size, PatchDecoder::Sink sink);

}  // namespace ostmere
