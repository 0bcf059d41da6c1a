/*
 * Compresses a chunk into one zstd frame and turns such a frame back into bytes, from memory or
 * from a file. Both decompressing functions drive a FrameDecompressor: `feed` for each piece, then
 * `finish`, which alone can tell that the frame is complete. `produced_` and `ended_` carry the
 * progress from one `feed` to the next, so the pieces must come in order and from a single frame.
 */
#include "updater/chunks/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/file.h"

namespace ostmere {

namespace {

constexpr std::string_view kDamaged = "Fragmento dañado";
constexpr std::size_t kReadBytes = 128 * 1024;

std::unexpected<Error> damaged(std::string cause) { return fail(Error::with_cause(std::string(kDamaged), cause)); }

std::unexpected<Error> zstd_failure(std::string_view message, std::size_t code) {
    return fail(Error::with_cause(std::string(message), "zstd: " + std::string(ZSTD_getErrorName(code))));
}

// Lets the thread_local pointer in `compress_chunk` free its context when the thread ends.
struct CompressContextDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

Result<std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level) {
    // One context per thread: creating one per chunk would cost more than small chunks do.
    thread_local std::unique_ptr<ZSTD_CCtx, CompressContextDeleter> context(ZSTD_createCCtx());
    if (!context) throw std::bad_alloc();
    // The context outlives the call, so parameters or an unfinished session from an earlier chunk
    // must be cleared before this one's are set.
    ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
    for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1},
                                          std::pair{ZSTD_c_contentSizeFlag, 1}}) {
        if (const std::size_t set = ZSTD_CCtx_setParameter(context.get(), parameter, value); ZSTD_isError(set)) {
            return zstd_failure("No se pudo comprimir un fragmento", set);
        }
    }
    // ZSTD_compressBound gives the worst case, so incompressible input fits too; the string is cut
    // to the written size afterwards.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t written = ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(written)) return zstd_failure("No se pudo comprimir un fragmento", written);
    out.resize(written);
    return out;
}

FrameDecompressor::FrameDecompressor(std::uint64_t expected_size)
    : expected_size_(expected_size),
      context_(ZSTD_createDCtx()),
      output_(std::make_unique_for_overwrite<std::uint8_t[]>(ZSTD_DStreamOutSize())) {
    // libzstd returns null when it cannot allocate. Throwing here means the other methods can
    // count on a context.
    if (context_ == nullptr) throw std::bad_alloc();
}

FrameDecompressor::~FrameDecompressor() { ZSTD_freeDCtx(context_); }

Result<void> FrameDecompressor::feed(std::span<const std::uint8_t> compressed, Sink sink) {
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    const std::size_t output_size = ZSTD_DStreamOutSize();
    // A full output buffer may leave decoded bytes inside libzstd: ask again.
    bool output_full = false;
    while (input.pos < input.size || output_full) {
        // Reached only with input left over, in the same piece or a later one. A second frame is
        // refused like any other trailing bytes, while an empty piece after the end passes.
        if (ended_) return damaged("data after the end of the zstd frame");
        // Never more output than the chunk has left, plus one byte to notice an overrun.
        const std::uint64_t room = expected_size_ - produced_ + 1;
        ZSTD_outBuffer output{output_.get(), room < output_size ? static_cast<std::size_t>(room) : output_size, 0};
        const std::size_t left = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(left)) return zstd_failure(kDamaged, left);
        // Checked before `produced_` grows, so it never exceeds `expected_size_` and the
        // subtractions cannot wrap. With 100 bytes expected and 100 produced, the room is 1; if
        // that byte is filled, 1 > 0 and the frame is refused.
        if (output.pos > expected_size_ - produced_) {
            return damaged("the zstd frame holds more than " + std::to_string(expected_size_) + " bytes");
        }
        produced_ += output.pos;
        // `left` must be nonzero: content exactly as long as the buffer can fill it and end the
        // frame in the same call, and another turn would then report data after the end.
        output_full = left != 0 && output.pos == output.size;
        // Zero means the frame is fully decoded and flushed, with its checksum verified if it has
        // one.
        if (left == 0) ended_ = true;
        if (output.pos > 0) {
            if (auto given = sink(std::span<const std::uint8_t>(output_.get(), output.pos)); !given) return given;
        }
    }
    return {};
}

// Too much output already failed in `feed`, so a size mismatch here means too little. An object
// that was fed nothing counts as cut short.
Result<void> FrameDecompressor::finish() const {
    if (!ended_) return damaged("the zstd frame is cut short");
    if (produced_ != expected_size_) {
        return damaged("the zstd frame holds " + std::to_string(produced_) + " bytes, not " +
                       std::to_string(expected_size_));
    }
    return {};
}

// The sink receives blocks before the frame's end has been seen, so what it gathered counts only
// once this returns success. An empty file never reaches `feed` and fails in `finish`.
Result<void> decompress_frame_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                   FrameDecompressor::Sink sink) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    FrameDecompressor decompressor(expected_size);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
    // `feed` succeeds only after consuming its whole piece, so the one buffer can be refilled on
    // each turn.
    for (;;) {
        auto read = file->read(std::as_writable_bytes(std::span(buffer.get(), kReadBytes)));
        if (!read) return std::unexpected(std::move(read.error()));
        if (*read == 0) break;
        if (auto fed = decompressor.feed(std::span(buffer.get(), *read), sink); !fed) return fed;
    }
    return decompressor.finish();
}

Result<std::string> decompress_frame(std::string_view frame, std::uint64_t expected_size) {
    // For a 1,000-byte frame the reservation below stops at 16 * (1,000 + 4,096) = 81,536 bytes,
    // however large the expected size is.
    std::string content;
    // The size comes from outside: reserve no more than the frame could fill
    // at a modest ratio, and let the content grow past that as it arrives.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, 16 * (frame.size() + 4096))));
    FrameDecompressor decompressor(expected_size);
    auto sink = [&](std::span<const std::uint8_t> block) -> Result<void> {
        content.append(reinterpret_cast<const char*>(block.data()), block.size());
        return {};
    };
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    if (auto fed = decompressor.feed(bytes, sink); !fed) return std::unexpected(std::move(fed.error()));
    // The content is returned only after this check, so a partial result never reaches the caller.
    if (auto ended = decompressor.finish(); !ended) return std::unexpected(std::move(ended.error()));
    return content;
}

}  // namespace ostmere
