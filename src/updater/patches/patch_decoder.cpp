/*
 * Streams a compressed patch through libzstd against a base and holds the output to an exact
 * length. The file reader passes each block it reads to feed, feed passes decoded bytes on to the
 * sink, and finish must come last, since only it notices a frame that stopped early or came out
 * short. Two flags carry the state between calls: one for the frame's end, one for a failure after
 * which feed and finish both refuse.
 */
#include "updater/patches/patch_decoder.h"

#include <zstd.h>

#include <new>
#include <string>
#include <utility>

#include "platform/file.h"

namespace ostmere {

namespace {

constexpr std::string_view kDamaged = "Parche dañado";
constexpr std::size_t kReadBytes = 128 * 1024;

std::unexpected<Error> damaged(std::string cause) { return fail(Error::with_cause(std::string(kDamaged), cause)); }

std::unexpected<Error> zstd_failure(std::size_t code) {
    return fail(Error::with_cause(std::string(kDamaged), "zstd: " + std::string(ZSTD_getErrorName(code))));
}

}  // namespace

PatchDecoder::PatchDecoder(std::span<const std::byte> base, std::uint64_t expected_size)
    : expected_size_(expected_size),
      context_(ZSTD_createDCtx()),
      output_(std::make_unique_for_overwrite<std::uint8_t[]>(ZSTD_DStreamOutSize())) {
    if (context_ == nullptr) throw std::bad_alloc();
    // libzstd refuses windows above 128 MiB unless told; a patch's window
    // spans its whole base. The prefix holds for the one frame a patch is.
    std::size_t set = ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, patch_window_log_max);
    // The prefix is set only if the window limit was accepted, so the one variable holds whichever
    // failure came first.
    if (!ZSTD_isError(set)) set = ZSTD_DCtx_refPrefix(context_, base.data(), base.size());
    // Kept for the first feed: a constructor has no result to carry it.
    if (ZSTD_isError(set)) spent_ = true;
}

PatchDecoder::~PatchDecoder() { ZSTD_freeDCtx(context_); }

Result<void> PatchDecoder::feed(std::span<const std::uint8_t> compressed, Sink sink) {
    if (spent_) return damaged("the zstd decoder refused the patch's base");
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    const std::size_t output_size = ZSTD_DStreamOutSize();
    // A full output buffer may leave decoded bytes inside libzstd: ask again.
    bool output_full = false;
    // Spent input does not end the loop while the last output buffer came back full.
    while (input.pos < input.size || output_full) {
        // A finished frame never leaves output_full set, so getting here with ended_ true means
        // input is left over.
        if (ended_) {
            spent_ = true;
            return damaged("data after the end of the patch's zstd frame");
        }
        // Never more output than the file has left, plus one byte to notice an overrun.
        const std::uint64_t room = expected_size_ - produced_ + 1;
        // With 100 bytes expected and 60 produced, 41 are offered: 40 are allowed, and a 41st
        // shows the overrun below.
        ZSTD_outBuffer output{output_.get(), room < output_size ? static_cast<std::size_t>(room) : output_size, 0};
        const std::size_t left = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(left)) {
            spent_ = true;
            return zstd_failure(left);
        }
        // Checked before the count grows, so produced_ never passes expected_size_ and the
        // subtraction cannot wrap.
        if (output.pos > expected_size_ - produced_) {
            spent_ = true;
            return damaged("the patch decodes to more than " + std::to_string(expected_size_) + " bytes");
        }
        produced_ += output.pos;
        // libzstd returns 0 once the frame is decoded and flushed, so a full buffer then hides
        // nothing more.
        output_full = left != 0 && output.pos == output.size;
        if (left == 0) ended_ = true;
        if (output.pos > 0) {
            if (auto given = sink(std::span<const std::uint8_t>(output_.get(), output.pos)); !given) {
                spent_ = true;
                return given;
            }
        }
    }
    return {};
}

Result<void> PatchDecoder::finish() const {
    if (spent_) return damaged("the patch was refused earlier");
    if (!ended_) return damaged("the patch's zstd frame is cut short");
    if (produced_ != expected_size_) {
        return damaged("the patch decodes to " + std::to_string(produced_) + " bytes, not " +
                       std::to_string(expected_size_));
    }
    return {};
}

Result<void> decode_patch_file(const std::filesystem::path& path, std::span<const std::byte> base,
                               std::uint64_t expected_size, PatchDecoder::Sink sink) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    PatchDecoder decoder(base, expected_size);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
    for (;;) {
        auto read = file->read(std::as_writable_bytes(std::span(buffer.get(), kReadBytes)));
        if (!read) return std::unexpected(std::move(read.error()));
        // A read of zero bytes is the end of the file; an empty patch file thus reaches finish
        // without a frame and fails there.
        if (*read == 0) break;
        if (auto fed = decoder.feed(std::span(buffer.get(), *read), sink); !fed) return fed;
    }
    return decoder.finish();
}

}  // namespace ostmere
