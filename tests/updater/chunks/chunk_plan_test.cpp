/*
 * Checks how an update decides, file by file, between fetching the whole object and rebuilding the
 * file from chunks. `plan_chunk_route` takes the files to fetch, an index of chunks found in local
 * seeds, and what the downloads folder already holds. Its route has one element per file, either
 * nullopt for the whole object or a list of pieces, and a shared list of chunks to download that
 * pieces refer to by index. Further tests cover the totals computed from a route, the choice of
 * seeds, and chunks made of zeros.
 */
#include "updater/chunks/chunk_plan.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

#include <string>
#include <vector>

namespace ostmere {
namespace {

// A chunk named by one letter: its hash is that letter 64 times.
ChunkRef chunk(char name, std::uint64_t size, std::uint64_t stored) {
    // `size` is the chunk's length within the file, while `stored` is what downloading it costs.
    // Tests give them different values so that mixing them up shows.
    return ChunkRef{.sha256 = std::string(64, name), .size = size, .stored = stored};
}

std::string hash_of(char name) { return std::string(64, name); }

// `object` names the whole file's content, so two entries with the same letter share one object.
// The chunk list stays empty, which rules out rebuilding from chunks.
FileEntry plain_file(std::string path, std::uint64_t size, char object) {
    FileEntry entry;
    entry.path = std::move(path);
    entry.size = size;
    entry.sha256 = hash_of(object);
    return entry;
}

FileEntry chunked_file(std::string path, char object, std::vector<ChunkRef> chunks) {
    FileEntry entry = plain_file(std::move(path), 0, object);
    entry.chunks = std::move(chunks);
    // Runs over `entry.chunks` because the parameter has been moved from. The size starts at 0, so
    // it becomes the sum of the chunks: 100 + 50 + 100 + 80 = 330 for `edited` below.
    for (const ChunkRef& c : entry.chunks) entry.size += c.size;
    return entry;
}

FileEntry link_entry(std::string path, std::string target) {
    // The size is the target's length, and must be read before the next line moves the target
    // away.
    FileEntry entry = plain_file(std::move(path), target.size(), 'l');
    entry.link = std::move(target);
    return entry;
}

// A range of a seed file. One piece can span several chunks, so `size` may be larger than any
// single chunk's.
ChunkPiece local_piece(std::size_t seed, std::uint64_t offset, std::uint64_t size) {
    return ChunkPiece{.size = size, .local = LocalChunk{.seed = seed, .offset = offset}};
}

// `download` is an index into the route's `downloads`, so several pieces, even in different files,
// can point to the same downloaded chunk.
ChunkPiece download_piece(std::size_t download, std::uint64_t size) {
    return ChunkPiece{.size = size, .download = download};
}

// `entries` runs parallel to `fetch_list`, and nullopt there means that the whole object is
// fetched. Members left out of a case are empty: no seeds, nothing downloaded yet.
struct PlanCase {
    std::string name;
    std::vector<FileEntry> fetch_list{};
    LocalChunkIndex local{};
    DownloadsAtHand at_hand{};
    std::vector<std::optional<std::vector<ChunkPiece>>> entries{};
    std::vector<std::string> downloads{};  // the downloaded chunks' hashes, in order
};

TEST(ChunkPlan, TakesEachChunkFromASeedTheDownloadsFolderOrTheServer) {
    // The old file held a, b and c back to back, and x was inserted after a. In seed 0, b covers
    // 100 to 200 and c starts at 200, so they join into one piece of 180 bytes from 100. The piece
    // for a stays apart because x lies between.
    const FileEntry edited = chunked_file("data.pak", 'o', {chunk('a', 100, 60), chunk('x', 50, 30), chunk('b', 100, 60),
                                                          chunk('c', 80, 50)});
    // The cost cases compare the bytes still to be fetched. Two missing chunks of 50 equal the
    // object's 100, and a tie goes to the object. With 50 and 10 of them at hand, 40 remain and
    // the chunks win. In `edited`, an object with 300 of its 330 bytes present needs 30 more,
    // against 30 + 60 + 50 = 140 for x, b and c.
    const std::vector<PlanCase> cases = {
        {.name = "back-to-back chunks of one seed make one piece; an inserted chunk is downloaded",
         .fetch_list = {edited},
         .local = {{hash_of('a'), {0, 0}}, {hash_of('b'), {0, 100}}, {hash_of('c'), {0, 200}}},
         .entries = {std::vector{local_piece(0, 0, 100), download_piece(0, 50), local_piece(0, 100, 180)}},
         .downloads = {hash_of('x')}},
        {.name = "a renamed file is rebuilt from the seed that holds its chunks, nothing downloaded",
         .fetch_list = {chunked_file("new/name.pak", 'o', {chunk('a', 100, 60), chunk('b', 100, 60)})},
         .local = {{hash_of('a'), {1, 0}}, {hash_of('b'), {1, 100}}},
         .entries = {std::vector{local_piece(1, 0, 200)}},
         .downloads = {}},
        {.name = "chunks out of their old order or from two seeds stay separate pieces",
         .fetch_list = {chunked_file("data.pak", 'o', {chunk('b', 100, 60), chunk('a', 100, 60), chunk('c', 80, 50)})},
         .local = {{hash_of('a'), {0, 0}}, {hash_of('b'), {0, 100}}, {hash_of('c'), {2, 0}}},
         .entries = {std::vector{local_piece(0, 100, 100), local_piece(0, 0, 100), local_piece(2, 0, 80)}},
         .downloads = {}},
        {.name = "a chunk shared by two files is downloaded once, named by the first",
         .fetch_list = {chunked_file("one.pak", 'o', {chunk('x', 50, 30), chunk('a', 100, 60)}),
                        chunked_file("two.pak", 'p', {chunk('a', 100, 60), chunk('x', 50, 30)})},
         .local = {{hash_of('a'), {0, 0}}},
         .entries = {std::vector{download_piece(0, 50), local_piece(0, 0, 100)},
                     std::vector{local_piece(0, 0, 100), download_piece(0, 50)}},
         .downloads = {hash_of('x')}},
        {.name = "missing chunks costing as much as the object take the object",
         .fetch_list = {chunked_file("data.pak", 'o', {chunk('x', 50, 50), chunk('y', 50, 50)})},
         .entries = {std::nullopt},
         .downloads = {}},
        {.name = "what the downloads folder holds of a chunk is not counted again",
         .fetch_list = {chunked_file("data.pak", 'o', {chunk('x', 50, 50), chunk('y', 50, 50)})},
         .at_hand = {.chunks = {{hash_of('x'), 50}, {hash_of('y'), 10}}},
         .entries = {std::vector{download_piece(0, 50), download_piece(1, 50)}},
         .downloads = {hash_of('x'), hash_of('y')}},
        {.name = "an object mostly downloaded already is finished instead",
         .fetch_list = {edited},
         .local = {{hash_of('a'), {0, 0}}},
         .at_hand = {.objects = {{hash_of('o'), 300}}},
         .entries = {std::nullopt},
         .downloads = {}},
        {.name = "a chunk repeated in one file is paid for once",
         .fetch_list = {chunked_file("data.pak", 'o', {chunk('x', 100, 90), chunk('x', 100, 90), chunk('x', 100, 90)})},
         .entries = {std::vector{download_piece(0, 100), download_piece(0, 100), download_piece(0, 100)}},
         .downloads = {hash_of('x')}},
        {.name = "entries without a chunk list and links are fetched whole",
         .fetch_list = {plain_file("plain", 5, 'p'), link_entry("link", "x")},
         .entries = {std::nullopt, std::nullopt},
         .downloads = {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkRoute route = plan_chunk_route(c.fetch_list, c.local, c.at_hand);
        EXPECT_EQ(route.entries, c.entries);
        std::vector<std::string> downloaded;
        for (const ChunkDownload& d : route.downloads) downloaded.push_back(d.sha256);
        EXPECT_EQ(downloaded, c.downloads);
    }
}

TEST(ChunkPlan, CountsWhatTravelsAndNamesEachDownload) {
    const std::vector<FileEntry> fetch_list = {
        chunked_file("one.pak", 'o', {chunk('x', 50, 30), chunk('a', 100, 60)}),
        chunked_file("two.pak", 'p', {chunk('a', 100, 60), chunk('x', 50, 30), chunk('y', 70, 20)}),
        plain_file("plain", 5, 'q'),
        plain_file("plain copy", 5, 'q'),
    };
    // Only a is local, leaving x and y to download. Both files need x, but it is listed once and
    // `first_entry` keeps the index of the first file that asked for it.
    const ChunkRoute route = plan_chunk_route(fetch_list, {{hash_of('a'), {0, 0}}}, {});

    EXPECT_EQ(route.downloads[0], (ChunkDownload{.sha256 = hash_of('x'), .size = 50, .stored = 30, .first_entry = 0}));
    EXPECT_EQ(route.downloads[1], (ChunkDownload{.sha256 = hash_of('y'), .size = 70, .stored = 20, .first_entry = 1}));
    const std::vector<PendingDownload> pending = chunk_route_downloads(fetch_list, route);
    // Whole objects come before chunks. The two plain files share one object, so they make a
    // single pending download, though the progress total below counts both.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].name, hash_of('q'));
    EXPECT_EQ(pending[1].name, "chunks/" + hash_of('x'));
    EXPECT_EQ(pending[1].size, 30u);
    EXPECT_EQ(pending[2].name, "chunks/" + hash_of('y'));
    // Each plain entry's size, as without chunks, and each chunk's stored bytes once.
    EXPECT_EQ(chunk_route_progress_total(fetch_list, route), 5u + 5u + 30u + 20u);
}

TEST(ChunkPlan, SeedsAreTheFilesTheUpdateReplacesOrRemoves) {
    // Against the new manifest, `kept` is unchanged, `data.pak` has new content, and
    // `old/name.pak` and `gone-link` are gone.
    Manifest installed;
    installed.files = {plain_file("kept", 1, 'k'), plain_file("old/name.pak", 10, 'o'), plain_file("data.pak", 10, 'd'),
                       link_entry("gone-link", "kept")};
    Manifest manifest;
    const FileEntry renamed = chunked_file("new/name.pak", 'o', {chunk('a', 10, 5)});
    const FileEntry edited = chunked_file("data.pak", 'p', {chunk('b', 10, 5)});
    manifest.files = {plain_file("kept", 1, 'k'), renamed, edited};
    const std::vector<FileEntry> fetch_list = {renamed, edited, link_entry("Current", "kept")};

    // Chunked files to fetch come first, in fetch order, even `new/name.pak`, which the installed
    // manifest does not list. Then follows the removed `old/name.pak`. The links are left out, and
    // so is `kept`, which the update does not touch.
    EXPECT_EQ(seed_paths(fetch_list, installed, manifest),
              (std::vector<std::string>{"new/name.pak", "data.pak", "old/name.pak"}));
    EXPECT_EQ(seed_paths(fetch_list, std::nullopt, manifest), (std::vector<std::string>{"new/name.pak", "data.pak"}));
    // With no chunk list in the fetch list there is nothing to rebuild, so no seed is named,
    // although `data.pak` is replaced here too.
    const std::vector<FileEntry> unchunked = {plain_file("data.pak", 3, 'd')};
    EXPECT_TRUE(seed_paths(unchunked, installed, manifest).empty());
}

}  // namespace
}  // namespace ostmere

namespace ostmere {
namespace {

TEST(ChunkPlan, KnowsTheZeroChunksOfTheMaximumSizeAndAtAFilesEndWithoutAFile) {
    const Chunking chunking{.min = 256, .avg = 1024, .max = 4096};
    // These are real hashes, unlike the letters used elsewhere, because zero chunks are recognised
    // by the hash of that many zero bytes.
    const std::string zero_max = sha256_hex(std::string(4096, '\0'));
    const std::string zero_tail = sha256_hex(std::string(300, '\0'));
    const std::string zero_middle = sha256_hex(std::string(700, '\0'));
    const FileEntry file = chunked_file(
        "data.pak", 'o',
        {ChunkRef{.sha256 = zero_max, .size = 4096, .stored = 20}, chunk('a', 100, 60),
         // Zeros cut short inside a file are not looked for: the chunker never ends a chunk there.
         ChunkRef{.sha256 = zero_middle, .size = 700, .stored = 20},
         ChunkRef{.sha256 = zero_max, .size = 4096, .stored = 20}, ChunkRef{.sha256 = zero_max, .size = 4096, .stored = 20},
         ChunkRef{.sha256 = zero_tail, .size = 300, .stored = 20}});
    LocalChunkIndex local;

    add_zero_chunks(local, std::vector<FileEntry>{file}, chunking);

    // The whole index is compared, so it also shows that the 700-byte chunk was not added. The
    // 300-byte one is accepted only for being the file's last.
    const LocalChunkIndex expected = {{zero_max, LocalChunk{.seed = zero_seed, .offset = 0}},
                                      {zero_tail, LocalChunk{.seed = zero_seed, .offset = 0}}};
    EXPECT_EQ(local, expected);
    // Zero chunks side by side make one piece.
    const ChunkRoute route = plan_chunk_route(std::vector<FileEntry>{file}, local, DownloadsAtHand{});
    ASSERT_TRUE(route.entries[0]);
    // Zero chunks all sit at offset 0, yet neighbours still join, unlike chunks of a real seed,
    // whose offsets must follow on: 4096 + 4096 + 300 = 8492. The first zero chunk stays apart
    // because downloaded chunks follow it.
    EXPECT_EQ(*route.entries[0], (std::vector<ChunkPiece>{local_piece(zero_seed, 0, 4096), download_piece(0, 100),
                                                          download_piece(1, 700), local_piece(zero_seed, 0, 8492)}));
}

}  // namespace
}  // namespace ostmere
