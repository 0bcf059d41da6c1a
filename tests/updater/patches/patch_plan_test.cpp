/*
 * Checks how an update chooses between patches, chunks and whole objects, using plain values with
 * no files or network. The tests follow the order of planning: the bytes each entry would cost
 * without patches, the choice of a patch where it costs less, the reordering of chunks that only
 * patched entries use, and the resulting downloads and progress total. Lists that describe the
 * fetch list, such as costs and choices, are matched to it by position, so their order matters.
 */
#include "updater/patches/patch_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostmere {
namespace {

// Repeats one letter to the 64 characters of a SHA-256 in hex, so equal letters mean equal content
// and different letters different content.
std::string hash_of(char name) { return std::string(64, name); }

FileEntry file(std::string path, std::uint64_t size, char content, std::vector<PatchRef> patches = {}) {
    FileEntry entry;
    entry.path = std::move(path);
    entry.size = size;
    entry.sha256 = hash_of(content);
    entry.patches = std::move(patches);
    return entry;
}

PatchRef patch(char from, std::uint64_t from_size, std::uint64_t stored) {
    return PatchRef{.from = hash_of(from), .from_size = from_size, .stored = stored};
}

struct PlanCase {
    std::string name;
    std::vector<FileEntry> fetch_list;
    PatchBases bases;
    // Bytes still to download for each entry if no patch is used, in the order of `fetch_list`.
    // This is the figure that a patch has to beat.
    std::vector<std::uint64_t> without;
    // Bytes of a patch already in the downloads folder, keyed by the starting hash, a dash and the
    // target hash. The default lets most cases leave it out.
    std::unordered_map<std::string, std::uint64_t> at_hand{};
    std::vector<std::optional<char>> chosen;  // per position: the `from` taken, or none
};

TEST(PatchPlan, TakesTheCheapestUsablePatchOnlyWhenItMovesFewerBytes) {
    const PatchBases old_copy = {{hash_of('a'), PatchBase{.path = "/c/lib", .size = 900}}};
    // A patch costs its stored size less what is already held, and must be strictly cheaper. With
    // 150 of 200 bytes held, patch a costs 50 and beats patch b at 150. A patch held whole costs
    // 0, but so does an object held whole, and the tie goes to the object.
    const std::vector<PlanCase> cases = {
        {.name = "a patch from the local copy beats the object",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 100)})},
         .bases = old_copy,
         .without = {1000},
         .chosen = {'a'}},
        {.name = "no local file holds the content the patch starts from",
         .fetch_list = {file("lib", 1000, 'n', {patch('b', 900, 100)})},
         .bases = old_copy,
         .without = {1000},
         .chosen = {std::nullopt}},
        {.name = "a local file of that content but another length is not used",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 901, 100)})},
         .bases = old_copy,
         .without = {1000},
         .chosen = {std::nullopt}},
        {.name = "a patch as large as the route without it is not taken",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 300)})},
         .bases = old_copy,
         .without = {300},
         .chosen = {std::nullopt}},
        {.name = "a patch one byte cheaper is taken",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 299)})},
         .bases = old_copy,
         .without = {300},
         .chosen = {'a'}},
        {.name = "of two usable patches the smaller one",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 200), patch('b', 10, 150)})},
         .bases = {{hash_of('a'), PatchBase{.path = "/c/lib", .size = 900}},
                   {hash_of('b'), PatchBase{.path = "/c/other", .size = 10}}},
         .without = {1000},
         .chosen = {'b'}},
        {.name = "what the downloads folder holds of a patch counts",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 200), patch('b', 10, 150)})},
         .bases = {{hash_of('a'), PatchBase{.path = "/c/lib", .size = 900}},
                   {hash_of('b'), PatchBase{.path = "/c/other", .size = 10}}},
         .without = {1000},
         .at_hand = {{hash_of('a') + "-" + hash_of('n'), 150}},
         .chosen = {'a'}},
        {.name = "an object held whole in the downloads folder beats a patch held whole",
         .fetch_list = {file("lib", 1000, 'n', {patch('a', 900, 200)})},
         .bases = old_copy,
         .without = {0},
         .at_hand = {{hash_of('a') + "-" + hash_of('n'), 200}},
         .chosen = {std::nullopt}},
        {.name = "entries without patches keep their route",
         .fetch_list = {file("x", 5, 'x'), file("lib", 1000, 'n', {patch('a', 900, 100)})},
         .bases = old_copy,
         .without = {5, 1000},
         .chosen = {std::nullopt, 'a'}},
    };
    for (const PlanCase& c : cases) {
        const PatchRoute route = plan_patch_route(c.fetch_list, c.bases, c.without, c.at_hand);
        for (std::size_t i = 0; i < c.fetch_list.size(); ++i) {
            // A null choice means that the entry keeps the route it had without patches.
            const PatchChoice* choice = route.choice(i);
            if (!c.chosen[i]) {
                EXPECT_EQ(choice, nullptr) << c.name;
                continue;
            }
            ASSERT_NE(choice, nullptr) << c.name;
            EXPECT_EQ(choice->patch.from, hash_of(*c.chosen[i])) << c.name;
            // The base path comes from the map of local files, found by the hash that the patch
            // starts from.
            EXPECT_EQ(choice->base, c.bases.at(hash_of(*c.chosen[i])).path) << c.name;
        }
    }
}

TEST(PatchPlan, NeverPatchesALink) {
    // The patch would cost 1 byte against 1000 and its base is at hand, so for a regular file it
    // would be taken; only the link target set below rules it out.
    FileEntry link = file("l", 3, 'l', {patch('a', 900, 1)});
    link.link = "abc";
    const PatchBases bases = {{hash_of('a'), PatchBase{.path = "/c/lib", .size = 900}}};
    const std::vector<std::uint64_t> without = {1000};
    // When nothing is patched the list of choices is empty instead of holding one empty choice per
    // entry, so code that walks it must not assume the length of the fetch list.
    EXPECT_TRUE(plan_patch_route(std::vector{link}, bases, without, {}).entries.empty());
}

TEST(PatchPlan, CountsTheChunksARouteStillMissesOrTheObject) {
    const std::vector<FileEntry> fetch_list = {file("a", 500, 'a'), file("b", 400, 'b'), file("c", 300, 'c')};
    ChunkRoute chunks;
    chunks.entries = {std::nullopt,
                      std::vector{ChunkPiece{.size = 100, .download = 0}, ChunkPiece{.size = 100, .download = 0},
                                  ChunkPiece{.size = 100, .download = 1},
                                  ChunkPiece{.size = 100, .local = LocalChunk{.seed = 0, .offset = 0}}},
                      std::nullopt};
    chunks.downloads = {ChunkDownload{.sha256 = hash_of('x'), .size = 100, .stored = 70, .first_entry = 1},
                        ChunkDownload{.sha256 = hash_of('y'), .size = 100, .stored = 80, .first_entry = 1}};
    DownloadsAtHand at_hand;
    at_hand.objects = {{hash_of('a'), 120}};
    at_hand.chunks = {{hash_of('y'), 30}};
    // Entry a has no chunks and holds 120 of its 500 bytes, which leaves 380. Entry b names chunk
    // x twice but pays its 70 once, pays 80 - 30 = 50 for chunk y and nothing for the local piece,
    // 120 in all. Entry c pays its full 300.
    EXPECT_EQ(bytes_without_patches(fetch_list, &chunks, at_hand), (std::vector<std::uint64_t>{380, 120, 300}));
    // Without a chunk route entry b falls back to its whole object, 400 bytes, and the chunk bytes
    // at hand no longer count.
    EXPECT_EQ(bytes_without_patches(fetch_list, nullptr, at_hand), (std::vector<std::uint64_t>{380, 400, 300}));
}

TEST(PatchPlan, PutsTheChunksOnlyPatchedEntriesUseLastAndKeepsTheirPiecesToFallBackOn) {
    const std::vector<FileEntry> fetch_list = {file("a", 200, 'a'), file("b", 200, 'b'), file("c", 200, 'c')};
    ChunkRoute chunks;
    chunks.entries = {std::vector{ChunkPiece{.size = 100, .download = 0}, ChunkPiece{.size = 100, .download = 1}},
                      std::vector{ChunkPiece{.size = 100, .download = 1}, ChunkPiece{.size = 100, .download = 2}},
                      std::nullopt};
    const auto download = [](char name, std::uint64_t stored, std::size_t first) {
        return ChunkDownload{.sha256 = hash_of(name), .size = 100, .stored = stored, .first_entry = first};
    };
    chunks.downloads = {download('x', 1, 0), download('y', 2, 0), download('z', 3, 1)};
    PatchRoute patches;
    // Only entry a is patched. It shares chunk y with entry b, so y is still needed, while chunk x
    // is left without a user unless the patch fails.
    patches.entries = {PatchChoice{.patch = patch('o', 9, 5), .base = "/c/a"}, std::nullopt, std::nullopt};
    // The result counts the downloads still needed, y and z, which now stand at the front; what
    // lies after them is only for falling back.
    EXPECT_EQ(defer_patched_chunks(chunks, patches), 2u);
    EXPECT_EQ(chunks.downloads, (std::vector{download('y', 2, 0), download('z', 3, 1), download('x', 1, 0)}));
    // Pieces refer to downloads by index, so a reorder must renumber them in every entry: x goes
    // from 0 to 2, y from 1 to 0 and z from 2 to 1. Entry a keeps its pieces even though it is
    // patched.
    EXPECT_EQ(*chunks.entries[0],
              (std::vector{ChunkPiece{.size = 100, .download = 2}, ChunkPiece{.size = 100, .download = 0}}));
    EXPECT_EQ(*chunks.entries[1],
              (std::vector{ChunkPiece{.size = 100, .download = 0}, ChunkPiece{.size = 100, .download = 1}}));
    // Counted by its patch alone: its deferred chunk left the total before.
    EXPECT_EQ(patch_route_progress_total(fetch_list, patches, &chunks, 205), 210u);
}

TEST(PatchPlan, DownloadsThePatchInPlaceOfAnObjectNoOtherEntryNames) {
    const std::vector<FileEntry> fetch_list = {file("a", 200, 'a'), file("b", 300, 'b'), file("b2", 300, 'b')};
    PatchRoute patches;
    patches.entries = {PatchChoice{.patch = patch('o', 9, 50), .base = "/c/a"},
                       PatchChoice{.patch = patch('p', 9, 60), .base = "/c/b"}, std::nullopt};
    // Downloads are listed by content, so the object that b and b2 share appears once.
    const std::vector<PendingDownload> without = {{hash_of('a'), 200}, {hash_of('b'), 300}};
    const auto pending = patch_route_downloads(fetch_list, patches, without);
    // Object a gives way to its patch. Object b stays although b is patched, and the patches come
    // after the objects that remain.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].name, hash_of('b'));  // b2 still takes the object
    EXPECT_EQ(pending[1].name, "patches/" + hash_of('o') + "-" + hash_of('a'));
    EXPECT_EQ(pending[1].size, 50u);
    EXPECT_EQ(pending[2].name, "patches/" + hash_of('p') + "-" + hash_of('b'));
    // Progress counts by entry, not by download: 800 is 200 + 300 + 300, and swapping a for 50 and
    // b for 60 gives 410. The 300 of b2 stays.
    EXPECT_EQ(patch_route_progress_total(fetch_list, patches, nullptr, 800), 800u - 200 - 300 + 50 + 60);
}

}  // namespace
}  // namespace ostmere
