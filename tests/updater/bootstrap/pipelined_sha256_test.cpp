#include "updater/bootstrap/pipelined_sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace ostmere {
namespace {

// Feeds `text` through the pipeline in blocks of at most `block` bytes, with
// an unhashed (empty) submission in between, as an entry's end does.
std::string pipelined_digest(PipelinedSha256& digest, std::string_view text, std::size_t block) {
    while (!text.empty()) {
        const std::span<std::byte> buffer = digest.acquire();
        const std::size_t n = std::min(block, text.size());
        std::copy_n(reinterpret_cast<const std::byte*>(text.data()), n, buffer.begin());
        digest.submit(n);
        text.remove_prefix(n);
    }
    digest.acquire();
    digest.submit(0);
    return digest.finish_hex();
}

TEST(PipelinedSha256, HashesMoreBlocksThanItsPoolAndStartsAFreshDigestAfterEachFinish) {
    PipelinedSha256 digest(64, 2);
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
    EXPECT_EQ(pipelined_digest(digest, text, 64), sha256_hex(text));
    EXPECT_EQ(pipelined_digest(digest, "abc", 64), sha256_hex("abc"));
    EXPECT_EQ(pipelined_digest(digest, "", 64), sha256_hex(""));
}

}  // namespace
}  // namespace ostmere
