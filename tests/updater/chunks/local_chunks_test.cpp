#include "updater/chunks/local_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/manifest_builder.h"
#include "support/phase_printer.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

TEST(LocalChunks, CountsTheSeedsItLooksThroughAndEndsAtTheirTotal) {
    test::TempFolder client;
    test::write_file(client / "Tessil.app/a.dat", test::pattern_bytes(20'000, 1));
    test::write_file(client / "Tessil.app/b.dat", test::pattern_bytes(20'000, 2));
    // The last seed is missing: it is skipped, and the count still ends at the total.
    const std::vector<std::string> seeds = {"Tessil.app/a.dat", "Tessil.app/b.dat", "Tessil.app/gone.dat"};
    VisitedFolders visited;
    const std::atomic<bool> cancel{false};
    test::RecordingSink sink;

    auto found = index_local_chunks(client.path(), seeds, test::kTestChunking, visited, cancel, sink);

    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->chunks.empty());
    std::vector<Progress> messages;
    for (const auto& received : sink.received()) messages.push_back(received.progress);
    const std::vector<Progress> expected = {
        {Phase::checking, "Buscando fragmentos · Tessil.app/a.dat", 0, 3},
        {Phase::checking, "Buscando fragmentos · Tessil.app/b.dat", 1, 3},
        {Phase::checking, "Buscando fragmentos · 3 / 3", 3, 3},
    };
    EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace ostmere
