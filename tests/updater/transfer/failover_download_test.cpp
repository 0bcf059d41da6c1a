#include "updater/transfer/failover_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/transfer/http_status.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::CountingReporter;

UpdateBaseUrl base_of(const test::HttpTestServer& server) { return *update_base_url(server.url("/")); }

// Two mirrors and the update server, each on its own loopback port and
// folder, every one holding the object unless a test changes that.
class FailoverTest : public ::testing::Test {
protected:
    test::TempFolder temp{"ostmere-failover"};
    test::HttpTestServer mirror_a{folder("a")};
    test::HttpTestServer mirror_b{folder("b")};
    test::HttpTestServer update{folder("update")};
    SourceList sources{{base_of(mirror_a), base_of(mirror_b)}, base_of(update)};
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    CountingReporter reporter;
    RateLimit* rate_limit = nullptr;
    StallLimit stall_limit{};

    const std::string content = test::pattern_bytes(5000);
    const std::string sha = publish(content);
    const fs::path local = temp / "downloads" / sha;

    fs::path folder(const std::string& name) {
        fs::create_directories(temp / name);
        return temp / name;
    }
    std::string publish(const std::string& bytes) {
        const std::string hash = sha256_hex(bytes);
        for (const char* name : {"a", "b", "update"}) test::write_file(temp / name / "objects" / hash, bytes);
        return hash;
    }
    // Puts `bytes` where one server's object of `hash` is expected ("" removes it).
    void serve(const std::string& name, const std::string& hash, std::optional<std::string> bytes) {
        const fs::path path = temp / name / "objects" / hash;
        if (bytes) {
            test::write_file(path, *bytes);
        } else {
            fs::remove(path);
        }
    }

    Result<DownloadedFile> download(const std::string& hash, std::uint64_t size) {
        fs::create_directories(local.parent_path());
        const DownloadInputs inputs{
            .url = {},
            .local_path = temp / "downloads" / hash,
            .size = size,
            .expected_sha256 = hash,
            .label = "Tessil.app/Contents/Resources/Data/a.pak",
            .stop = StopFlags{.cancel_requested = cancel},
            .reporter = reporter,
            .rate_limit = rate_limit,
            .stall_limit = stall_limit,
        };
        const auto object_url = [&](const UpdateBaseUrl& source) { return source.object_url(hash); };
        return download_from_sources(*client, sources, object_url, inputs);
    }
    Result<DownloadedFile> download() { return download(sha, content.size()); }

    // The Range header of each request for `hash` at one server, in order ("" for none).
    static std::vector<std::string> ranges(const test::HttpTestServer& server, const std::string& hash) {
        std::vector<std::string> seen;
        for (const auto& request : server.requests_for("/objects/" + hash)) {
            seen.push_back(request.header("Range").value_or(""));
        }
        return seen;
    }
};

// A copy of the server folder on this machine serves as a mirror: a file it
// lacks answers as a 404 does, so the next source is asked; a partial
// download left behind is replaced by the whole file.
TEST_F(FailoverTest, TakesAnObjectFromAFileMirrorAndGoesOnPastOneThatLacksIt) {
    fs::create_directories(temp / "empty copy");
    test::write_file(temp / "usb/objects" / sha, content);
    const auto file_base = [&](const fs::path& folder) {
        auto base = mirror_base_url("file://" + folder.string());
        EXPECT_TRUE(base) << folder;
        return *base;
    };
    // The space is written as the URL needs it.
    auto empty_copy = mirror_base_url("file://" + temp.path().string() + "/empty%20copy");
    ASSERT_TRUE(empty_copy);
    SourceList local_first{{*empty_copy, file_base(temp / "usb")}, base_of(update)};
    test::write_file(local, content.substr(0, 1000) + "wrong");
    const DownloadInputs inputs{
        .url = {},
        .local_path = local,
        .size = content.size(),
        .expected_sha256 = sha,
        .label = "Tessil.app/Contents/Resources/Data/a.pak",
        .stop = StopFlags{.cancel_requested = cancel},
        .reporter = reporter,
    };
    const auto object_url = [&](const UpdateBaseUrl& source) { return source.object_url(sha); };

    auto downloaded = download_from_sources(*client, local_first, object_url, inputs);

    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(test::read_file(local), content);
    EXPECT_TRUE(update.requests().empty());
    EXPECT_TRUE(mirror_a.requests().empty());
}

// What a file:// source lacks is missing, as after a 404: the chunk route
// then takes the whole object instead of failing the run.
TEST_F(FailoverTest, WhatAFileSourceLacksIsMissingAsAfterA404) {
    fs::create_directories(temp / "usb");
    auto base = mirror_base_url("file://" + (temp / "usb").string());
    ASSERT_TRUE(base);
    SourceList only_the_copy{{}, *base};
    const DownloadInputs inputs{
        .url = {},
        .local_path = local,
        .size = content.size(),
        .expected_sha256 = sha,
        .label = "Tessil.app/Contents/Resources/Data/a.pak",
        .stop = StopFlags{.cancel_requested = cancel},
        .reporter = reporter,
    };
    const auto object_url = [&](const UpdateBaseUrl& source) { return source.object_url(sha); };

    auto downloaded = try_download_from_sources(*client, only_the_copy, object_url, inputs);

    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().fault, DownloadFault::missing);
    EXPECT_EQ(downloaded.error().error.http_status, 404);
}

TEST_F(FailoverTest, TakesTheObjectFromTheFirstMirrorAlone) {
    ASSERT_TRUE(download());

    EXPECT_EQ(test::read_file(local), content);
    EXPECT_EQ(ranges(mirror_a, sha), std::vector<std::string>{""});
    EXPECT_TRUE(mirror_b.requests().empty());
    EXPECT_TRUE(update.requests().empty());
}

// Each failure of the first mirror that another server may not share: the
// next one resumes good bytes and starts over after wrong ones, and the
// reporter sees every byte once.
TEST_F(FailoverTest, GoesOnAtTheNextSourceAfterAFailureOfTheServer) {
    struct Case {
        const char* name;
        std::function<void()> break_mirror_a;
        std::string range_at_b;  // of the one request mirror b gets
    };
    std::string wrong = content;
    wrong[4000] ^= 0x5a;
    const std::vector<Case> cases = {
        {"404", [&] { serve("a", sha, std::nullopt); }, ""},
        {"server error", [&] { mirror_a.script("/objects/" + sha, {.status = 500, .uses = 1}); }, ""},
        {"cut after 2000 bytes", [&] { mirror_a.script("/objects/" + sha, {.cut_after = 2000, .uses = 1}); },
         "bytes=2000-"},
        {"wrong bytes", [&] { serve("a", sha, wrong); }, ""},
        {"too many bytes", [&] { serve("a", sha, content + "x"); }, ""},
        {"a 206 to a plain request",
         [&] { mirror_a.script("/objects/" + sha, {.status = 206, .body = content, .uses = 1}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(local);
        serve("a", sha, content);
        reporter.counts.clear();
        const std::size_t b_before = ranges(mirror_b, sha).size();
        c.break_mirror_a();

        auto downloaded = download();
        // The shared order now has mirror a last: put it back for the next case.
        sources.move_last(1);
        sources.move_last(2);

        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(test::read_file(local), content);
        const auto at_b = ranges(mirror_b, sha);
        ASSERT_EQ(at_b.size(), b_before + 1);
        EXPECT_EQ(at_b.back(), c.range_at_b);
        EXPECT_EQ(reporter.sum(), content.size());
    }
    EXPECT_TRUE(update.requests().empty());
}

// A mirror that takes the request and then sends nothing, or a byte a
// second, costs the download the stall limit's window, not the client's idle
// limit of half an hour.
TEST_F(FailoverTest, GivesUpOnAStallingSourceWhileAnotherRemains) {
    struct Case {
        const char* name;
        test::Script stalling;
    };
    const std::vector<Case> cases = {
        {"silent after the request", {.silent = true}},
        {"a byte a second", {.chunk_bytes = 1, .chunk_delay = 1s}},
    };
    stall_limit = StallLimit{.window = 2s, .least_bytes = 1024};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(local);
        reporter.counts.clear();
        const std::size_t b_before = ranges(mirror_b, sha).size();
        mirror_a.script("/objects/" + sha, c.stalling);

        // Should the stall go unnoticed, the mirror is stopped after a minute
        // and the test fails.
        test::InBackground<Result<DownloadedFile>> downloading(mirror_a, [&] { return download(); });
        auto downloaded = downloading.result();
        sources.move_last(1);
        sources.move_last(2);

        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(test::read_file(local), content);
        EXPECT_EQ(ranges(mirror_b, sha).size(), b_before + 1);
        EXPECT_EQ(reporter.sum(), content.size());
    }
    EXPECT_TRUE(update.requests().empty());
}

TEST_F(FailoverTest, HoldsTheLastSourceToTheIdleLimitAloneHoweverSlow) {
    const std::string small = test::pattern_bytes(1000, 5);
    const std::string small_sha = publish(small);
    serve("a", small_sha, std::nullopt);
    serve("b", small_sha, std::nullopt);
    // About 400 bytes a second, where the stall limit asks for 2 KiB.
    update.script("/objects/" + small_sha, {.chunk_bytes = 100, .chunk_delay = 250ms});
    stall_limit = StallLimit{.window = 500ms, .least_bytes = 1024};

    auto downloaded = download(small_sha, small.size());

    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(test::read_file(temp / "downloads" / small_sha), small);
    EXPECT_EQ(ranges(update, small_sha), std::vector<std::string>{""});
}

// The cap holds bytes back inside the download's own calls: that time is
// not the source's, so a cap below the stall limit never fails a source.
TEST_F(FailoverTest, ACapBelowTheStallLimitNeverFailsASource) {
    const std::string large = test::pattern_bytes(48 * 1024, 3);
    const std::string large_sha = publish(large);
    RateLimit cap(16 * 1024);
    rate_limit = &cap;
    stall_limit = StallLimit{.window = 1s, .least_bytes = 64 * 1024};

    auto downloaded = download(large_sha, large.size());

    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(test::read_file(temp / "downloads" / large_sha), large);
    EXPECT_EQ(ranges(mirror_a, large_sha), std::vector<std::string>{""});
    EXPECT_TRUE(mirror_b.requests().empty());
    EXPECT_TRUE(update.requests().empty());
}

TEST_F(FailoverTest, ASourceThatFailedIsAskedLastByTheNextDownload) {
    serve("a", sha, std::nullopt);
    ASSERT_TRUE(download());
    const std::string other = test::pattern_bytes(3000, 7);
    const std::string other_sha = publish(other);

    ASSERT_TRUE(download(other_sha, other.size()));

    EXPECT_TRUE(ranges(mirror_a, other_sha).empty());
    EXPECT_EQ(ranges(mirror_b, other_sha), std::vector<std::string>{""});
}

TEST_F(FailoverTest, FailsWithTheLastSourcesErrorOnlyWhenEverySourceFailed) {
    mirror_a.script("/objects/" + sha, {.status = 500});
    serve("b", sha, std::nullopt);
    update.script("/objects/" + sha, {.status = 503});

    auto downloaded = download();

    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, status_error(503, update.url("/objects/" + sha)).message);
    EXPECT_EQ(downloaded.error().http_status, 503);
    EXPECT_EQ(ranges(mirror_a, sha).size(), 1u);
    EXPECT_EQ(ranges(mirror_b, sha).size(), 1u);
    EXPECT_EQ(ranges(update, sha).size(), 1u);
}

TEST_F(FailoverTest, StartsOverAtTheSameSourceWhenBytesLeftByAFailedOneDoNotMatch) {
    std::string wrong = content;
    wrong[100] ^= 0x5a;
    serve("a", sha, wrong);
    mirror_a.script("/objects/" + sha, {.cut_after = 2000});

    ASSERT_TRUE(download());

    EXPECT_EQ(test::read_file(local), content);
    // Mirror b's tail did not fit the head mirror a sent; on its own it is right.
    EXPECT_EQ(ranges(mirror_b, sha), (std::vector<std::string>{"bytes=2000-", ""}));
    EXPECT_TRUE(update.requests().empty());
    EXPECT_EQ(reporter.sum(), content.size());
}

TEST_F(FailoverTest, ALocalFailureOrAStopEndsTheDownloadWithoutAskingAnotherSource) {
    fs::create_directories(local);
    auto refused = download();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Archivo de descarga inválido");
    EXPECT_TRUE(mirror_a.requests().empty());
    fs::remove(local);

    mirror_a.script("/objects/" + sha, {.stall = test::Stall{.name = "head", .after_body_bytes = 1000}});
    test::InBackground<Result<DownloadedFile>> stopped(mirror_a, [&] { return download(); });
    ASSERT_TRUE(mirror_a.wait_stalled("head", 1));
    ASSERT_TRUE(test::wait_until([&] { return test::file_length(local) == 1000; }));
    cancel = true;
    const auto result = stopped.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Actualización cancelada");
    EXPECT_TRUE(mirror_b.requests().empty());
    EXPECT_TRUE(update.requests().empty());
    EXPECT_EQ(test::file_length(local), 1000u);
}

}  // namespace
}  // namespace ostmere
