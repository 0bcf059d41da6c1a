/*
 * Checks a digest computed while a file is still being written. The writer creates a
 * `TrailingDigest` on the open file, writes bytes, reports with `placed` how far the file is
 * filled, and then either asks `finish` for the hash or calls `stop` to give up. The tests cover
 * small and large files, a refused thread, a file shorter than claimed, and closing the file
 * before all of it was written.
 */
#include "updater/chunks/trailing_digest.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/sha256.h"
#include "platform/file.h"
#include "platform/thread_start.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

struct DigestCase {
    const char* name;
    std::size_t size;
    bool threads_refused;
};

class TrailingDigestTest : public ::testing::TestWithParam<DigestCase> {};

// The writer appends in uneven steps and reports each; the digest is the
// file's, whether a thread read behind the writer or `finish` read it all.
TEST_P(TrailingDigestTest, HashesWhatTheFileHoldsAsTheWriterPlacesIt) {
    const DigestCase& c = GetParam();
    test::TempFolder folder;
    const std::string bytes = test::pattern_bytes(c.size, 3);
    auto file = File::open_read_write_create(folder / "slot");
    ASSERT_TRUE(file);
    std::optional<ThreadStartRefusal> refusal;
    // The refusal lasts as long as this object, so it must exist before the digest is built.
    // Declared earlier, it also outlives the digest.
    if (c.threads_refused) refusal.emplace();
    TrailingDigest digest(*file, bytes.size());
    // Steps grow as 1, 10, 37, 118 and so on, and the last is trimmed to what is left.
    for (std::size_t at = 0, step = 1; at < bytes.size(); step = step * 3 + 7) {
        const std::size_t part = std::min(step, bytes.size() - at);
        ASSERT_TRUE(file->write_at(at, std::as_bytes(std::span(bytes.data() + at, part))));
        at += part;
        // Reported only after the write has succeeded, and as the total from the file's start, not
        // as the size of this part.
        digest.placed(at);
    }
    auto result = digest.finish(bytes.size());
    ASSERT_TRUE(result) << result.error().message;
    // Two layers: the outer result holds an error, the inner optional says whether there is a
    // digest at all.
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, sha256_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TrailingDigestTest,
                         ::testing::Values(DigestCase{"small_on_the_writers_thread", 100'000, false},
                                           DigestCase{"large_behind_the_writer", 20'000'000, false},
                                           DigestCase{"large_without_a_thread", 9'000'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrailingDigest, GivesNoDigestWhenTheFileEndsBeforeItsLength) {
    test::TempFolder folder;
    for (const std::size_t size : {std::size_t{1000}, std::size_t{9'000'000}}) {
        auto file = File::open_read_write_create(folder / ("slot" + std::to_string(size)));
        ASSERT_TRUE(file);
        TrailingDigest digest(*file, size);
        const std::string bytes = test::pattern_bytes(size - 1, 4);
        ASSERT_TRUE(file->write_at(0, std::as_bytes(std::span(bytes))));
        // The writer claims one byte more than the file holds.
        digest.placed(size);
        auto result = digest.finish(size);
        // A short file is not an error: the call succeeds and the optional is empty.
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_FALSE(result->has_value()) << size;
    }
}

TEST(TrailingDigest, StopsReadingSoTheFileCanBeClosedHalfWay) {
    test::TempFolder folder;
    auto file = File::open_read_write_create(folder / "slot");
    ASSERT_TRUE(file);
    // Announces 50'000'000 bytes of which only 4'000'000 are ever placed, so the digest is still
    // waiting for more when it is stopped.
    TrailingDigest digest(*file, 50'000'000);
    const std::string bytes = test::pattern_bytes(4'000'000, 5);
    ASSERT_TRUE(file->write_at(0, std::as_bytes(std::span(bytes))));
    digest.placed(bytes.size());
    // Comes before `close`, so that nothing reads through the handle once it is closed.
    digest.stop();
    EXPECT_TRUE(file->close());
}

}  // namespace
}  // namespace ostmere
