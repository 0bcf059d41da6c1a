// The chunk route on the transfer threads: a file built from a seed range
// and two downloaded chunks, each of its checks tried without the others.
#include "updater/chunks/chunk_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/transfer_fixture.h"
#include "updater/chunks/zstd_frame.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string frame_of(std::string_view chunk) {
    auto frame = compress_chunk(bytes_of(chunk), default_zstd_level);
    EXPECT_TRUE(frame) << frame.error().message;
    return frame ? *frame : std::string();
}

// One file of three chunks: the first lies in a seed file (the old copy in
// the client folder), the other two are downloaded. A mirror under "/mirror/"
// and the update server hold the chunks and the whole object.
class ChunkTransferTest : public ::testing::Test {
protected:
    test::ServedFolder site;
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    test::RecordingSink sink;
    const fs::path downloads = site.local / ".ostmere-downloads";
    const fs::path staging = site.local / ".ostmere-update/files";
    const fs::path seed = site.local / "Tessil.app/Contents/Resources/Data/old.pak";
    std::optional<SourceList> sources;

    static constexpr std::size_t chunk_size = 96 * 1024;
    const std::vector<std::string> chunks{test::pattern_bytes(chunk_size, 1), test::pattern_bytes(chunk_size, 2),
                                          test::pattern_bytes(chunk_size, 3)};
    const std::string content = chunks[0] + chunks[1] + chunks[2];
    const std::vector<FileEntry> fetch_list{FileEntry{.path = "Tessil.app/Contents/Resources/Data/new.pak",
                                                      .size = content.size(),
                                                      .sha256 = sha256_hex(content),
                                                      .executable = false,
                                                      .link = std::nullopt}};
    const std::vector<fs::path> seed_files{seed};
    ChunkRoute route;

    ChunkTransferTest() {
        fs::create_directories(downloads / chunks_folder_name);
        fs::create_directories(staging);
        test::write_file(seed, chunks[0] + test::pattern_bytes(1000, 9));
        for (const std::string prefix : {"", "mirror/"}) {
            test::write_file(site.served / (prefix + "objects/" + fetch_list[0].sha256), content);
            for (std::size_t i = 1; i < chunks.size(); ++i) {
                test::write_file(site.served / (prefix + "chunks/" + sha256_hex(chunks[i])), frame_of(chunks[i]));
            }
        }
        auto mirror = update_base_url(site.server.url("/mirror/"));
        EXPECT_TRUE(mirror);
        sources.emplace(std::vector<UpdateBaseUrl>{*mirror}, site.base);

        std::vector<ChunkPiece> pieces{ChunkPiece{.size = chunk_size, .local = LocalChunk{.seed = 0, .offset = 0}}};
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            route.downloads.push_back(ChunkDownload{.sha256 = sha256_hex(chunks[i]),
                                                    .size = chunk_size,
                                                    .stored = frame_of(chunks[i]).size(),
                                                    .first_entry = 0});
            pieces.push_back(ChunkPiece{.size = chunk_size, .download = i - 1});
        }
        route.entries.emplace_back(std::move(pieces));
    }

    TransferSetup setup(RateLimit* rate_limit = nullptr) {
        return TransferSetup{.fetch_list = fetch_list,
                             .total = chunk_route_progress_total(fetch_list, route),
                             .client = *client,
                             .sources = *sources,
                             .downloads_folder = downloads,
                             .staging_files_folder = staging,
                             .cancel_requested = cancel,
                             .progress = sink,
                             .rate_limit = rate_limit,
                             .chunk_route = &route,
                             .seed_files = seed_files};
    }

    std::string chunk_target(std::size_t i, std::string_view prefix = "") const {
        return std::string(prefix) + "/chunks/" + sha256_hex(chunks[i]);
    }
    // Requests for the whole object, at either source.
    std::size_t object_requests() const {
        return site.server.requests_for("/objects/" + fetch_list[0].sha256).size() +
               site.server.requests_for("/mirror/objects/" + fetch_list[0].sha256).size();
    }
    std::string staged() const { return test::read_file(staging / "0"); }
};

TEST_F(ChunkTransferTest, BuildsAFileFromASeedRangeAndDownloadedChunksWithoutItsObject) {
    ASSERT_TRUE(run_transfers(setup()));

    EXPECT_EQ(staged(), content);
    EXPECT_EQ(object_requests(), 0u);
    EXPECT_EQ(site.server.requests_for(chunk_target(1, "/mirror")).size(), 1u);
    EXPECT_TRUE(site.server.requests_for(chunk_target(1)).empty());
}

// A chunk is judged by its own hash: a frame that decompresses to other
// bytes of the chunk's size, the same length as the right one, is refused
// as soon as it arrives, and the next source sends the chunk. The whole
// object is never needed.
TEST_F(ChunkTransferTest, RefusesAChunkOfOtherBytesByItsOwnHashAndTakesItFromTheNextSource) {
    const std::string wrong = frame_of(test::pattern_bytes(chunk_size, 7));
    ASSERT_EQ(wrong.size(), route.downloads[0].stored);
    test::write_file(site.served / ("mirror" + chunk_target(1)), wrong);

    ASSERT_TRUE(run_transfers(setup()));

    EXPECT_EQ(staged(), content);
    EXPECT_EQ(site.server.requests_for(chunk_target(1, "/mirror")).size(), 1u);
    EXPECT_EQ(site.server.requests_for(chunk_target(1)).size(), 1u);
    EXPECT_EQ(object_requests(), 0u);
}

// The seed's bytes are checked only by the whole file's hash after the join:
// a seed that changed after it was cut sends the entry to its object.
TEST_F(ChunkTransferTest, SendsTheEntryToItsObjectWhenASeedChangedAfterThePlan) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"rewritten, same size", [&] { test::write_file(seed, test::pattern_bytes(chunk_size + 1000, 8)); }},
        {"cut short", [&] { test::write_file(seed, chunks[0].substr(0, 1000)); }},
        {"removed", [&] { fs::remove(seed); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        fs::remove(downloads / fetch_list[0].sha256);
        const std::size_t before = object_requests();
        c.change();

        ASSERT_TRUE(run_transfers(setup()));

        EXPECT_EQ(staged(), content);
        EXPECT_EQ(object_requests(), before + 1);
    }
}

// A chunk the servers do not have costs its file the saving, not the run.
TEST_F(ChunkTransferTest, SendsTheEntryToItsObjectWhenEverySourceLacksAChunk) {
    for (const int status : {404, 410}) {
        SCOPED_TRACE(status);
        fs::remove_all(staging);
        fs::create_directories(staging);
        fs::remove(downloads / fetch_list[0].sha256);
        const std::size_t before = object_requests();
        const std::size_t asked_before = site.server.requests_for(chunk_target(2)).size();
        for (std::string_view prefix : {"", "/mirror"}) {
            site.server.script(chunk_target(2, prefix), test::Script{.status = status});
        }

        auto transferred = run_transfers(setup());

        ASSERT_TRUE(transferred) << transferred.error().message;
        EXPECT_EQ(staged(), content);
        EXPECT_EQ(object_requests(), before + 1);
        EXPECT_EQ(site.server.requests_for(chunk_target(2)).size(), asked_before + 1);
    }
}

TEST_F(ChunkTransferTest, ACappedChunkedUpdateTakesAtLeastTheTimeItsCapImpliesLessOneSecond) {
    constexpr std::uint64_t cap = 64 * 1024;
    RateLimit limit(cap);
    const auto start = std::chrono::steady_clock::now();

    ASSERT_TRUE(run_transfers(setup(&limit)));

    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(staged(), content);
    EXPECT_EQ(object_requests(), 0u);
    // The chunks are random bytes: their frames are what crossed the network.
    const std::uint64_t stored = route.downloads[0].stored + route.downloads[1].stored;
    const auto implied = std::chrono::duration<double>(static_cast<double>(stored) / cap);
    EXPECT_GE(elapsed, implied - std::chrono::seconds(1));
}

}  // namespace
}  // namespace ostmere
