/*
 * Checks that a chunk survives compression into one zstd frame and that damaged or wrongly sized
 * frames are refused. `sample` makes the data, `compress_chunk` the frame, and the local
 * `decompress` feeds it piece by piece to a `FrameDecompressor`, whose sink collects the output,
 * before `finish` gives the verdict on the whole. Frames are fed both in small pieces and at once,
 * because the result and the reported cause must not depend on how the input was sliced.
 */
#include "updater/chunks/zstd_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

// Half text that compresses, half digests that do not.
std::string sample(std::size_t length) {
    std::string out;
    for (int i = 0; out.size() < length; ++i) {
        // The running number keeps the rounds from being exact repeats of each other.
        out += "asset " + std::to_string(i) + " of a game-like pack; ";
        out += sha256_hex(std::to_string(i));
    }
    out.resize(length);
    return out;
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds `frame` in pieces of `piece` bytes; the output, or the first error.
Result<std::string> decompress(std::string_view frame, std::uint64_t expected_size, std::size_t piece) {
    FrameDecompressor decompressor(expected_size);
    std::string out;
    // `substr` shortens the last piece, so `piece` may exceed the frame's size.
    for (std::size_t at = 0; at < frame.size(); at += piece) {
        auto fed = decompressor.feed(bytes_of(frame.substr(at, piece)), [&](std::span<const std::uint8_t> bytes) {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return Result<void>{};
        });
        // Stops at the first refusal; `finish` is asked only when every piece was accepted.
        if (!fed) return std::unexpected(fed.error());
    }
    // Needed even when every feed succeeded: only at the end can a frame prove cut short or
    // smaller than expected.
    if (auto finished = decompressor.finish(); !finished) return std::unexpected(finished.error());
    return out;
}

TEST(ZstdFrame, RoundTripsOneFrameWithItsSizeAndChecksumFedInAnyPieces) {
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{1'000'000}}) {
        const std::string data = sample(length);
        auto frame = compress_chunk(bytes_of(data), default_zstd_level);
        ASSERT_TRUE(frame) << frame.error().message;
        // zstd returns a special value, not 0, when a header lacks the size, so this holds for the
        // empty chunk too.
        EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), length);
        // The first frame takes up the whole output, so nothing follows it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
        // Pieces of 7 bytes split the frame at many places; one byte more than its size passes it
        // in a single feed.
        for (const std::size_t piece : {std::size_t{7}, frame->size() + 1}) {
            auto out = decompress(*frame, length, piece);
            ASSERT_TRUE(out) << out.error().cause;
            EXPECT_EQ(*out, data) << length << " in pieces of " << piece;
        }
    }
}

// A frame decoded in several output blocks: the bound holds across blocks,
// so the sink never sees a byte past the chunk's size.
TEST(ZstdFrame, NeverHandsTheSinkMoreThanTheChunksSizeFromAFrameOfSeveralBlocks) {
    // A zstd block holds at most 131'072 bytes, so this data needs at least four.
    const std::string data = sample(400'000);
    const std::string frame = *compress_chunk(bytes_of(data), default_zstd_level);
    // The limits are exactly one full block, a point between block multiples, and a single byte
    // less than the data.
    for (const std::uint64_t expected : {std::uint64_t{131'072}, std::uint64_t{200'000}, std::uint64_t{399'999}}) {
        for (const std::size_t piece : {std::size_t{1000}, frame.size()}) {
            SCOPED_TRACE(std::to_string(expected) + " bytes expected, fed in pieces of " + std::to_string(piece));
            FrameDecompressor decompressor(expected);
            std::uint64_t handed = 0;
            Result<void> fed;
            for (std::size_t at = 0; at < frame.size() && fed; at += piece) {
                fed = decompressor.feed(bytes_of(std::string_view(frame).substr(at, piece)),
                                        [&](std::span<const std::uint8_t> bytes) {
                                            handed += bytes.size();
                                            return Result<void>{};
                                        });
            }
            ASSERT_FALSE(fed);
            EXPECT_EQ(fed.error().cause, "the zstd frame holds more than " + std::to_string(expected) + " bytes");
            // Some bytes may reach the sink before the refusal, so a sink must not take its output
            // as a good chunk until `finish` succeeds.
            EXPECT_LE(handed, expected);
        }
    }
}

TEST(ZstdFrame, AcceptsAFrameOfTheZstdProgramReadingAPipe) {
    test::TempFolder folder;
    const std::string data = sample(300'000);
    test::write_file(folder / "chunk", data);
    // Reading from a pipe, zstd cannot know the length in advance and leaves the content size out
    // of the header, so the decompressor must manage without it. The test needs the `zstd` program
    // on the path.
    const std::string command = "cat '" + (folder / "chunk").string() + "' | zstd -q -c > '" +
                                (folder / "chunk.zst").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::string out;
    auto read = decompress_frame_file(folder / "chunk.zst", data.size(), [&](std::span<const std::uint8_t> bytes) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Result<void>{};
    });
    ASSERT_TRUE(read) << read.error().cause;
    EXPECT_EQ(out, data);
}

TEST(ZstdFrame, RefusesDamagedFramesWithTheirCause) {
    const std::string data = sample(100'000);
    const std::string frame = *compress_chunk(bytes_of(data), default_zstd_level);
    std::string flipped = frame;
    // Damages the compressed data in the middle.
    flipped[flipped.size() / 2] ^= 0x55;
    std::string bad_checksum = frame;
    // The frame ends with its checksum, so this leaves the compressed blocks intact and only the
    // final comparison fails.
    bad_checksum.back() ^= 0x01;
    struct Case {
        std::string name;
        std::string frame;
        std::uint64_t expected_size;
        std::string cause;
    };
    // The sizes in the causes come from the 100'000-byte sample: one byte less expected gives
    // 99999, one more gives 100001.
    const std::vector<Case> cases = {
        {"cut short", frame.substr(0, frame.size() - 10), data.size(), "the zstd frame is cut short"},
        {"followed by more bytes", frame + "x", data.size(), "data after the end of the zstd frame"},
        {"followed by a second frame", frame + frame, data.size(), "data after the end of the zstd frame"},
        {"larger than the chunk", frame, data.size() - 1, "the zstd frame holds more than 99999 bytes"},
        {"smaller than the chunk", frame, data.size() + 1, "the zstd frame holds 100000 bytes, not 100001"},
        {"garbage", "not a frame at all", 18, "zstd: Unknown frame descriptor"},
        {"bad checksum", bad_checksum, data.size(), "zstd: Restored data doesn't match checksum"},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{5}, c.frame.size()}) {
            auto out = decompress(c.frame, c.expected_size, piece);
            ASSERT_FALSE(out) << c.name;
            // The message is the same for every kind of damage; only the cause tells them apart.
            EXPECT_EQ(out.error().message, "Fragmento dañado") << c.name;
            EXPECT_EQ(out.error().cause, c.cause) << c.name << " in pieces of " << piece;
        }
    }
    auto corrupt = decompress(flipped, data.size(), flipped.size());
    ASSERT_FALSE(corrupt);
    // Which zstd error a flipped byte leads to depends on what it hits, so only the prefix is
    // checked.
    EXPECT_TRUE(corrupt.error().cause.starts_with("zstd: ")) << corrupt.error().cause;
}

}  // namespace
}  // namespace ostmere
