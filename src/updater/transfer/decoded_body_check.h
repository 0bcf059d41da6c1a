#pragma once
// A BodyCheck for a download that names no hash of its own bytes, only of
// what they decode to (a chunk's frame, a patch): the bytes are decoded as
// they come, and the download is right when the decoder ends cleanly and the
// decoded bytes have the expected SHA-256. `Decoder` offers
// feed(span<const uint8_t>, Sink) and finish(), both giving Result<void>.
// One instance per attempt, used on the downloading thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/sha256.h"
#include "updater/transfer/resume_download.h"

namespace ostmere {

template <class Decoder>
class DecodedBodyCheck final : public BodyCheck {
public:
    // `sha256` must outlive the check; `decoder_args` make the decoder.
    template <class... DecoderArgs>
    explicit DecodedBodyCheck(std::string_view sha256, DecoderArgs&&... decoder_args)
        : expected_(sha256), decoder_(std::forward<DecoderArgs>(decoder_args)...) {}

    void update(std::span<const std::byte> block) override {
        if (broken_) return;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        auto fed = decoder_.feed(bytes, [this](std::span<const std::uint8_t> out) -> Result<void> {
            digest_.update(std::as_bytes(out));
            return {};
        });
        if (!fed) broken_ = true;
    }

    bool matches() override {
        if (broken_ || !decoder_.finish()) return false;
        return digest_.finish_hex() == expected_;
    }

private:
    std::string_view expected_;
    Decoder decoder_;
    Sha256 digest_;
    bool broken_ = false;
};

}  // namespace ostmere
