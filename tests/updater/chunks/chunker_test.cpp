/*
 * Checks that where a file is cut depends on its bytes alone: one fixed pseudo-random input is cut
 * in memory, from disk, from a range and in overlapping parts, and the pieces are compared.
 * `counter_digests` makes the input, `cut_in_memory` gives the expected lengths by calling
 * `next_chunk_length` until the data runs out, and `cut_on_disk` and `cut_range` collect the spans
 * `cut_file` hands to its callback. Literal gear table entries and chunk lengths are pinned as
 * well, so a changed cutting rule fails here even when memory and disk still agree.
 */
#include "updater/chunks/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

// Small sizes keep the inputs small: 200'000 bytes already give 43 chunks, about 4651 bytes each.
constexpr Chunking kSmall{.min = 1024, .avg = 4096, .max = 16384};
constexpr Chunking kMiB{.min = 262144, .avg = 1048576, .max = 4194304};

// SHA-256(0) SHA-256(1) ...: the digest of each counter as 8 little-endian bytes.
std::string counter_digests(std::size_t length) {
    std::string out;
    // Whole 32-byte digests are appended, so `out` can pass `length` by up to 31 bytes before it
    // is trimmed.
    out.reserve(length + 32);
    Sha256 digest;
    for (std::uint64_t i = 0; out.size() < length; ++i) {
        std::string counter(8, '\0');
        // The lowest byte comes first on any machine: counter 258 becomes 2, 1 and six zeros.
        for (int b = 0; b < 8; ++b) counter[b] = static_cast<char>(i >> (8 * b));
        digest.update(counter);
        const std::string hex = digest.finish_hex();
        // Takes lowercase hex digits only: "3f" gives 3 * 16 + 15 = 63.
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        for (std::size_t k = 0; k < 64; k += 2) out += static_cast<char>(nibble(hex[k]) * 16 + nibble(hex[k + 1]));
    }
    out.resize(length);
    return out;
}

// Each call sees all the bytes that are left, so a cut never depends on a buffer's edge. Empty
// data gives no chunks.
std::vector<std::size_t> cut_in_memory(std::string_view data, const Chunking& chunking) {
    std::vector<std::size_t> lengths;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t at = 0; at < data.size();) {
        lengths.push_back(next_chunk_length(std::span(bytes + at, data.size() - at), chunking));
        at += lengths.back();
    }
    return lengths;
}

std::vector<ChunkSpan> cut_on_disk(const std::filesystem::path& path, const Chunking& chunking) {
    std::vector<ChunkSpan> spans;
    auto cut = cut_file(path, chunking, [&](const ChunkSpan& span) -> Result<void> {
        spans.push_back(span);
        return {};
    });
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failure the caller gets the spans cut so far.
    EXPECT_TRUE(cut) << cut.error().message;
    return spans;
}

TEST(Chunker, ComputesTheGearTableFromSha256) {
    EXPECT_EQ(gear_table()[0], 0x987ab3ff9c0b346eull);
    EXPECT_EQ(gear_table()[1], 0xc55445342f12f54bull);
    EXPECT_EQ(gear_table()[2], 0x8de4ff00c9b4c1dbull);
}

TEST(Chunker, CutsTheReferenceInputsAtTheirKnownLengths) {
    const std::vector<std::size_t> small = cut_in_memory(counter_digests(200'000), kSmall);
    // Must stop the test on a mismatch, because the next check reads twelve elements.
    ASSERT_EQ(small.size(), 43u);
    EXPECT_EQ(std::vector<std::size_t>(small.begin(), small.begin() + 12),
              (std::vector<std::size_t>{5061, 6096, 5570, 5749, 2265, 5356, 4767, 4361, 5453, 4656, 4175, 4558}));
    EXPECT_EQ(cut_in_memory(counter_digests(8 << 20), kMiB),
              (std::vector<std::size_t>{1281680, 1512000, 1438185, 879644, 1650572, 1118549, 304975, 203003}));
}

TEST(Chunker, CutsAFileAsItCutsTheSameBytesInMemory) {
    test::TempFolder folder;
    // Many refills of the file buffer, a file shorter than `min`, an empty file.
    for (const std::size_t length : {200'000, 1000, 0}) {
        const std::string data = counter_digests(length);
        test::write_file(folder / "f", data);
        const std::vector<ChunkSpan> spans = cut_on_disk(folder / "f", kSmall);
        const std::vector<std::size_t> expected = cut_in_memory(data, kSmall);
        ASSERT_EQ(spans.size(), expected.size()) << length;
        // The running sum shows that the spans follow each other without a gap or an overlap.
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].offset, offset);
            EXPECT_EQ(spans[i].size, expected[i]);
            EXPECT_EQ(spans[i].sha256, sha256_hex(std::string_view(data).substr(offset, expected[i])));
            offset += expected[i];
        }
    }
}

TEST(Chunker, KeepsTheChunksAwayFromAnInsertion) {
    const std::string original = counter_digests(200'000);
    std::string edited = original;
    // Every later byte moves by 38, so the chunks are matched by hash and not by offset.
    edited.insert(100'000, "bytes that shift everything after them");
    test::TempFolder folder;
    test::write_file(folder / "old", original);
    test::write_file(folder / "new", edited);
    const std::vector<ChunkSpan> before = cut_on_disk(folder / "old", kSmall);
    const std::vector<ChunkSpan> after = cut_on_disk(folder / "new", kSmall);

    std::size_t same_front = 0;
    while (same_front < before.size() && before[same_front].sha256 == after[same_front].sha256) ++same_front;
    // Counted from both ends, so the two lists may differ in length.
    std::size_t same_back = 0;
    while (same_back < before.size() &&
           before[before.size() - 1 - same_back].sha256 == after[after.size() - 1 - same_back].sha256) {
        ++same_back;
    }
    // One or two chunks around the insertion change; every other one is found again.
    EXPECT_GE(same_front + same_back + 2, before.size());
    // If every chunk matched, the insertion would have gone unnoticed.
    EXPECT_LT(same_front + same_back, before.size());
}

std::vector<ChunkSpan> cut_range(const std::filesystem::path& path, const Chunking& chunking, CutRange range) {
    std::vector<ChunkSpan> spans;
    auto cut = cut_file(
        path, chunking,
        [&](const ChunkSpan& span) -> Result<void> {
            spans.push_back(span);
            return {};
        },
        range);
    EXPECT_TRUE(cut) << cut.error().message;
    return spans;
}

TEST(Chunker, CutsARangeFromItsBeginAsIfAChunkStartedThereUpToTheLastChunkStartingBeforeItsEnd) {
    test::TempFolder folder;
    const std::string data = counter_digests(200'000);
    test::write_file(folder / "f", data);
    // 50'001 lies inside a chunk of the whole cut, the one from 49334 to 53509, so the range
    // cannot simply reuse the whole file's boundaries.
    const std::vector<ChunkSpan> spans = cut_range(folder / "f", kSmall, CutRange{.begin = 50'001, .end = 120'000});

    // Cut to the end of the data, so this list is longer than `spans` and only its front is
    // compared.
    const std::vector<std::size_t> expected = cut_in_memory(std::string_view(data).substr(50'001), kSmall);
    ASSERT_FALSE(spans.empty());
    std::uint64_t offset = 50'001;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(spans[i].offset, offset);
        EXPECT_EQ(spans[i].size, expected[i]);
        EXPECT_EQ(spans[i].sha256, sha256_hex(std::string_view(data).substr(offset, expected[i])));
        offset += expected[i];
    }
    // The end limits where a chunk may start, not where it stops: the last one may reach past
    // 120'000.
    EXPECT_LT(spans.back().offset, 120'000u);
    EXPECT_GE(spans.back().offset + spans.back().size, 120'000u);
}

TEST(Chunker, PartsCutSideBySideWithAnOverlapFindEveryChunkOfTheWholeCut) {
    test::TempFolder folder;
    test::write_file(folder / "f", counter_digests(400'000));
    const std::vector<ChunkSpan> whole = cut_on_disk(folder / "f", kSmall);
    // Keyed by offset and hash: spans found twice in an overlap collapse, and equal bytes at
    // another place do not count.
    std::set<std::pair<std::uint64_t, std::string>> found;
    constexpr std::uint64_t part = 100'000;
    // A part begins wherever the multiple of 100'000 falls, so its first cuts may differ from the
    // whole cut until the two meet at a common boundary. The overlap of 8 * 16384 = 131072 bytes
    // leaves the part before it room to cover that stretch: the first part runs to 231072.
    for (std::uint64_t begin = 0; begin < 400'000; begin += part) {
        for (const ChunkSpan& span :
             cut_range(folder / "f", kSmall, CutRange{.begin = begin, .end = begin + part + 8 * kSmall.max})) {
            found.emplace(span.offset, span.sha256);
        }
    }
    // Only one direction is checked, as parts may also yield spans the whole cut lacks.
    for (const ChunkSpan& span : whole) EXPECT_TRUE(found.contains({span.offset, span.sha256})) << span.offset;
}

}  // namespace
}  // namespace ostmere
