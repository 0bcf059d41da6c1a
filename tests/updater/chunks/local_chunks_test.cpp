/*
 * Checks the search for wanted chunks in files the client already has. Each test cuts a seed with
 * `cut_file` to learn its chunk names, passes names as `wanted` to `index_local_chunks`, and
 * compares the index it returns, which maps a chunk's hash to a seed and an offset. One test also
 * follows the progress messages, the other has the seeds cut in overlapping parts and expects the
 * same index as one whole cut.
 */
#include "updater/chunks/local_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/manifest_builder.h"
#include "updater/chunks/chunker.h"
#include "support/phase_printer.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

constexpr std::string_view kUnknownChunk = "0000000000000000000000000000000000000000000000000000000000000000";

TEST(LocalChunks, CountsTheSeedsItLooksThroughAndEndsAtTheirTotal) {
    test::TempFolder client;
    test::write_file(client / "Tessil.app/a.dat", test::pattern_bytes(20'000, 1));
    test::write_file(client / "Tessil.app/b.dat", test::pattern_bytes(20'000, 2));
    // The last seed is missing: it is skipped, and the count still ends at the total.
    const std::vector<std::string> seeds = {"Tessil.app/a.dat", "Tessil.app/b.dat", "Tessil.app/gone.dat"};
    VisitedFolders visited;
    const std::atomic<bool> cancel{false};
    test::RecordingSink sink;

    // Only the chunks a fetched list names are indexed: here the second of b.dat.
    std::vector<std::string> chunks_of_b;
    ASSERT_TRUE(cut_file(client / "Tessil.app/b.dat", test::kTestChunking, [&](const ChunkSpan& chunk) {
        chunks_of_b.push_back(chunk.sha256);
        return Result<void>{};
    }));
    // The second chunk is read by index below, so a single chunk must end the test here.
    ASSERT_GE(chunks_of_b.size(), 2u);
    // The second name is in neither seed: it must add no entry and must not fail the search.
    const ChunkNames wanted = {chunks_of_b[1], std::string_view(kUnknownChunk)};

    auto found = index_local_chunks(client.path(), seeds, test::kTestChunking, wanted, visited, cancel, sink);

    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->chunks.size(), 1u);
    EXPECT_EQ(found->chunks.begin()->first, chunks_of_b[1]);
    // `seed` is a position in `seeds`, so 1 means b.dat.
    EXPECT_EQ(found->chunks.begin()->second.seed, 1u);
    std::vector<Progress> messages;
    for (const auto& received : sink.received()) messages.push_back(received.progress);
    // Each message carries the number of seeds finished before it. The missing third seed gets no
    // message of its own, so the count goes from 1 straight to 3.
    const std::vector<Progress> expected = {
        {Phase::checking, "Buscando fragmentos · Tessil.app/a.dat", 0, 3},
        {Phase::checking, "Buscando fragmentos · Tessil.app/b.dat", 1, 3},
        {Phase::checking, "Buscando fragmentos · 3 / 3", 3, 3},
    };
    EXPECT_EQ(messages, expected);
}

TEST(LocalChunks, CutsLargeFilesInPartsOnEveryCoreAndIndexesWhatOneWholeCutWould) {
    test::TempFolder client;
    const std::string bytes = test::pattern_bytes(300'000, 7);
    test::write_file(client / "Tessil.app/a.dat", bytes);
    test::write_file(client / "Tessil.app/copy.dat", bytes);  // every chunk again, in a later seed
    LocalChunkIndex whole;
    ChunkNames wanted;
    std::vector<std::string> names;
    ASSERT_TRUE(cut_file(client / "Tessil.app/a.dat", test::kTestChunking, [&](const ChunkSpan& chunk) {
        names.push_back(chunk.sha256);
        // `try_emplace` keeps the first offset if a chunk occurs twice. All entries name seed 0,
        // so a hit reported from copy.dat would fail the comparison.
        whole.try_emplace(chunk.sha256, LocalChunk{.seed = 0, .offset = chunk.offset});
        return Result<void>{};
    }));
    for (const std::string& name : names) wanted.insert(name);
    const std::vector<std::string> seeds = {"Tessil.app/a.dat", "Tessil.app/copy.dat"};
    VisitedFolders visited;
    const std::atomic<bool> cancel{false};
    test::RecordingSink sink;

    // With parts of 40'000 bytes, each 300'000-byte seed spans more than seven of them, so many
    // chunks lie across a part's edge.
    auto found = index_local_chunks(client.path(), seeds, test::kTestChunking, wanted, visited, cancel, sink,
                                    SeedCut{.part_bytes = 40'000, .overlap_chunks = 8});

    ASSERT_TRUE(found) << found.error().message;
    // Every chunk at its first place in seed order, as one cut of each file finds it.
    EXPECT_EQ(found->chunks, whole);
}

}  // namespace
}  // namespace ostmere
