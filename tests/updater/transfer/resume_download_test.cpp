/*
 * Runs resume_download and try_download against a test server and checks the file they leave, the
 * Range headers they send, the counts they report and the failures they return. A typical test
 * puts bytes in the served folder under the object's hash or scripts an odd answer for that path,
 * prepares the local file, downloads, and then reads back both sides. Cases of one test share the
 * server and the local path, so the loops reset what they depend on and measure new requests
 * against a count taken before the download.
 */
#include "updater/transfer/resume_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "base/sha256.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::CountingReporter;

// Members initialise in the order they are declared, and that order matters: `sha` hashes
// `content`, and `local` and `object_target` are built from `sha`. The stop flags are atomic
// because `cancel` can be set by a second thread while a download runs.
class ResumeDownloadTest : public ::testing::Test {
protected:
    test::ServedFolder folder;
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    std::atomic<bool> failed{false};
    CountingReporter reporter;
    std::string held_tail;  // the file's end at hand; empty: none

    const std::string content = test::pattern_bytes(5000);
    const std::string sha = sha256_hex(content);
    const fs::path local = folder.local / sha;
    const std::string object_target = "/objects/" + sha;

    // Puts `bytes` on the server where the object of `content` is expected.
    void serve(std::string_view bytes) { test::write_file(folder.served / "objects" / sha, bytes); }

    // Runs attempt() and passes on just the inner error, so the fault is lost; tests that check
    // where a failure came from call attempt() or try_download itself.
    Result<DownloadedFile> download(std::uint64_t size = 5000) {
        auto downloaded = attempt(size);
        if (!downloaded) return fail(std::move(downloaded.error().error));
        return *downloaded;
    }
    // The same download, telling where a failure came from.
    std::expected<DownloadedFile, DownloadFailure> attempt(std::uint64_t size = 5000) {
        const DownloadInputs inputs{
            .url = folder.server.url(object_target),
            .local_path = local,
            .size = size,
            .expected_sha256 = sha,
            .label = "Tessil.app/Contents/Resources/Data/a.pak",
            .stop = StopFlags{.cancel_requested = cancel, .failed = &failed},
            .reporter = reporter,
            .held_tail = std::as_bytes(std::span(held_tail)),
        };
        return try_download(*client, inputs);
    }
    // Holds the requests for this object's path alone. They add up over a whole test, which is why
    // loops over cases subtract the count from before.
    std::vector<test::RecordedRequest> requests() const { return folder.server.requests_for(object_target); }
};

TEST_F(ResumeDownloadTest, DownloadsAFreshObjectAndReportsEveryByte) {
    serve(content);

    ASSERT_TRUE(download());

    EXPECT_EQ(test::read_file(local), content);
    EXPECT_EQ(reporter.sum(), 5000u);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_FALSE(requests()[0].header("Range"));
}

// With the file's end at hand, only the bytes before it are asked for; the
// whole file's hash still decides, so a wrong end is refused like wrong bytes.
TEST_F(ResumeDownloadTest, AsksOnlyForTheBytesBeforeAHeldTailAndChecksTheWholeFile) {
    struct Case {
        const char* name;
        std::string partial;  // the local file before the download
        std::string held_tail;
        std::string range;
        bool right;
    };
    // The tail covers bytes 4000 to 4999, and the end of a Range is inclusive, so the request
    // stops at 3999. The changed byte sits at file offset 4010; the length stays right, so only
    // the hash can show it.
    std::string wrong_tail = content.substr(4000);
    wrong_tail[10] ^= 0x20;
    const std::vector<Case> cases{
        {"from the first byte", "", content.substr(4000), "bytes=0-3999", true},
        {"resumed", content.substr(0, 1500), content.substr(4000), "bytes=1500-3999", true},
        {"a wrong tail", "", wrong_tail, "bytes=0-3999", false},
    };
    serve(content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that succeeds leaves a complete file here, and the next one would take it without
        // a request.
        fs::remove(local);
        if (!c.partial.empty()) test::write_file(local, c.partial);
        held_tail = c.held_tail;
        reporter.counts.clear();
        const std::size_t before = requests().size();

        auto downloaded = attempt();

        ASSERT_EQ(requests().size(), before + 1);
        EXPECT_EQ(requests().back().header("Range"), c.range);
        if (c.right) {
            ASSERT_TRUE(downloaded) << downloaded.error().error.message;
            EXPECT_EQ(test::read_file(local), content);
            EXPECT_EQ(reporter.sum(), 5000u);
        } else {
            ASSERT_FALSE(downloaded);
            EXPECT_EQ(downloaded.error().error.message,
                      "Falló la verificación SHA-256: Tessil.app/Contents/Resources/Data/a.pak");
            // The hash covers fetched and held bytes together and cannot tell which were wrong, so
            // a bad tail counts as `server_bytes` although the server sent the right ones.
            EXPECT_EQ(downloaded.error().fault, DownloadFault::server_bytes);
            EXPECT_FALSE(fs::exists(local));
        }
    }
}

// Without a held tail the range stays open-ended, and the remaining 4000 bytes come in one
// request. The 1000 already on file are counted too, so the reports still add up to 5000.
TEST_F(ResumeDownloadTest, ResumesAPartialFileWithARangeRequest) {
    serve(content);
    test::write_file(local, content.substr(0, 1000));

    ASSERT_TRUE(download());

    EXPECT_EQ(test::read_file(local), content);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].header("Range"), "bytes=1000-");
    ASSERT_FALSE(reporter.counts.empty());
    EXPECT_EQ(reporter.counts.front(), 1000u);  // the hashed prefix, reported first
    EXPECT_EQ(reporter.sum(), 5000u);
}

// Nothing is served, so a request would fail the download itself and not just the check on the
// request list.
TEST_F(ResumeDownloadTest, TakesACompleteLocalFileWithoutARequest) {
    test::write_file(local, content);

    ASSERT_TRUE(download());

    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(reporter.counts, std::vector<std::uint64_t>{5000});
}

// An empty file that exists already matches the hash, while an absent one still costs a request
// and must end up as a real file of no bytes. The server's whole request list is checked because
// requests() filters on the path of `content`.
TEST_F(ResumeDownloadTest, TakesAnEmptyObjectWithoutARequest) {
    const std::string empty_sha = sha256_hex("");
    test::write_file(folder.local / empty_sha, "");
    const DownloadInputs inputs{
        .url = folder.server.url("/objects/" + empty_sha),
        .local_path = folder.local / empty_sha,
        .size = 0,
        .expected_sha256 = empty_sha,
        .label = "empty",
        .stop = StopFlags{.cancel_requested = cancel},
        .reporter = reporter,
    };

    ASSERT_TRUE(resume_download(*client, inputs));
    EXPECT_TRUE(folder.server.requests().empty());

    // Without a local file the empty body is fetched and kept.
    fs::remove(folder.local / empty_sha);
    test::write_file(folder.served / "objects" / empty_sha, "");
    ASSERT_TRUE(resume_download(*client, inputs));
    EXPECT_EQ(folder.server.requests().size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(folder.local / empty_sha));
    EXPECT_EQ(reporter.sum(), 0u);
}

// Local files that cannot be resumed are replaced by a download from byte 0.
TEST_F(ResumeDownloadTest, RestartsFromTheFirstByteWhenThePartialFileCannotBeResumed) {
    struct Case {
        const char* name;
        std::string partial;
        test::Script script;
        std::vector<std::optional<std::string>> ranges;  // of the requests made, in order
    };
    // One flipped bit keeps the length at 5000, so the file looks complete until it is hashed.
    std::string corrupt = content;
    corrupt[10] ^= 1;
    // The first two files are ruled out locally, so their first request is already a plain one.
    // The garbage prefix is 30 bytes long, hence bytes=30-, and the whole body then replaces it.
    // The 416 is used once, so the plain retry gets the real object.
    const std::vector<Case> cases{
        {"full length with a wrong hash", corrupt, {}, {std::nullopt}},
        {"longer than the declared size", content + "tail", {}, {std::nullopt}},
        {"server ignores the range", "garbage-prefix-that-is-dropped", {.ignore_range = true}, {"bytes=30-"}},
        {"server answers 416 first", content.substr(0, 1000), {.status = 416, .uses = 1}, {"bytes=1000-", std::nullopt}},
    };
    serve(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(local, c.partial);
        folder.server.script(object_target, c.script);
        const auto before = requests().size();
        reporter.counts.clear();

        ASSERT_TRUE(download());

        EXPECT_EQ(test::read_file(local), content);
        // Bytes that were thrown away must not stay in the total: with the 30 garbage bytes left
        // in, the sum would be 5030.
        EXPECT_EQ(reporter.sum(), 5000u);
        const auto made = requests();
        ASSERT_EQ(made.size() - before, c.ranges.size());
        for (std::size_t r = 0; r < c.ranges.size(); ++r) EXPECT_EQ(made[before + r].header("Range"), c.ranges[r]);
        folder.server.script(object_target, test::Script{});
    }
}

// A download file can be a second name of a client file (staging links the
// first entry of an object); writing into it would change the client file.
TEST_F(ResumeDownloadTest, NeverWritesIntoALocalFileThatHasAnotherName) {
    struct Case {
        const char* name;
        std::string client_bytes;
    };
    const std::vector<Case> cases{
        {"a prefix of the object", content.substr(0, 1000)},
        {"other bytes", "the client's own bytes"},
    };
    serve(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path client_file = folder.temp / "client-file";
        // Both names go first: create_hard_link fails when the new name exists, and the round
        // before left a file at each.
        fs::remove(local);
        fs::remove(client_file);
        test::write_file(client_file, c.client_bytes);
        fs::create_hard_link(client_file, local);
        const auto before = requests().size();

        auto downloaded = download();

        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(test::read_file(client_file), c.client_bytes);
        EXPECT_EQ(fs::hard_link_count(client_file), 1u);
        EXPECT_EQ(test::read_file(local), content);
        EXPECT_EQ(downloaded->links, 1u);
        ASSERT_EQ(requests().size() - before, 1u);
        EXPECT_FALSE(requests().back().header("Range"));
    }
}

// The 34-byte page is read to its end so that the same connection can carry the retry, while 32
// MiB is not worth draining and the retry opens a new one. The cases fix these two ends, not the
// size at which the behaviour changes.
TEST_F(ResumeDownloadTest, ReadsOnlyASmallBodyOfA416AnswerBeforeTheRetry) {
    struct Case {
        const char* name;
        std::string body;
        bool same_connection;  // a small body is read out and the connection kept
    };
    const std::vector<Case> cases{
        {"a page", "<html>Range Not Satisfiable</html>", true},
        {"32 MiB", std::string(32u * 1024 * 1024, 'x'), false},
    };
    serve(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(local, content.substr(0, 1000));
        folder.server.script(object_target, test::Script{.status = 416, .body = c.body, .uses = 1});
        const auto before = requests().size();

        ASSERT_TRUE(download());

        EXPECT_EQ(test::read_file(local), content);
        const auto made = requests();
        ASSERT_EQ(made.size() - before, 2u);
        EXPECT_EQ(made[before].header("Range"), "bytes=1000-");
        EXPECT_FALSE(made[before + 1].header("Range"));
        EXPECT_EQ(made[before].connection == made[before + 1].connection, c.same_connection);
    }
}

// Trailers follow the last chunk of the body, here after chunks of 1500, 1500, 1500 and 500 bytes.
// Were a blank trailer line taken for the end of a new header, the file could be started over; the
// content and the sum of 5000 guard against that.
TEST_F(ResumeDownloadTest, TrailersOfAChunkedAnswerDoNotRestartTheFile) {
    struct Case {
        const char* name;
        std::vector<std::string> trailers;
    };
    const std::vector<Case> cases{
        {"a blank trailer line", {" "}},
        {"a trailer field and a blank line", {"X-Checksum: none", "\t"}},
    };
    serve(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(local);
        folder.server.script(object_target, test::Script{.chunk_bytes = 1500, .chunked = true, .trailers = c.trailers});
        reporter.counts.clear();

        auto downloaded = download();

        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(test::read_file(local), content);
        EXPECT_EQ(reporter.sum(), 5000u);
    }
}

TEST_F(ResumeDownloadTest, FailuresLeaveTheLocalFileAsExpected) {
    // The range that a resume from byte 1000 expects. The case of a resumed body that is too long
    // sends it, so the header passes and the four extra bytes must be caught in the body.
    const std::string five_range = "bytes 1000-4999/5000";
    std::string corrupt = content;
    // Offset 4000 lies past the 1000-byte head, so a resumed file gets its damage from the server
    // and not from the local prefix.
    corrupt[4000] ^= 1;
    struct Case {
        const char* name;
        std::string served;
        std::optional<std::string> partial;  // local file before the attempt
        test::Script script;
        std::string error;
        std::optional<std::string> left;  // local file after; absent: deleted
        DownloadFault fault = DownloadFault::server;
    };
    const std::string head = content.substr(0, 1000);
    // What stays on disk depends on where the attempt fails. An answer refused for its status or
    // headers leaves the partial file as it was, even when the plain retry after a 416 is refused
    // too. A body that stops short keeps what arrived; when a 200 replaces the head, that can be
    // less than before, 500 bytes instead of 1000. Too many bytes or a wrong hash delete the file,
    // since no resume could make it right.
    const std::vector<Case> cases{
        {"content range with an unknown total", content, head, {.content_range = "bytes 1000-4999/*"},
         "El servidor devolvió un rango de descarga inválido", head},
        {"no content range", content, head, {.content_range = ""},
         "El servidor devolvió un rango de descarga inválido", head},
        {"content range for other bytes", content, head, {.content_range = "bytes 1000-4998/5000"},
         "El servidor devolvió un rango de descarga inválido", head},
        {"206 without a resume offset", content, std::nullopt,
         {.status = 206, .body = content, .extra_headers = {{"Content-Range", "bytes 0-4999/5000"}}},
         "El servidor devolvió un rango de descarga inválido", std::nullopt},
        {"missing object", "", head, {.status = 404},
         "HTTP status client error (404 Not Found) for url (" + folder.server.url(object_target) + ")", head,
         DownloadFault::missing},
        {"gone object", "", head, {.status = 410},
         "HTTP status client error (410 Gone) for url (" + folder.server.url(object_target) + ")", head,
         DownloadFault::missing},
        {"server error", content, head, {.status = 503},
         "HTTP status server error (503 Service Unavailable) for url (" + folder.server.url(object_target) + ")",
         head},
        {"416 to the plain retry too", content, head, {.status = 416},
         "HTTP status client error (416 Range Not Satisfiable) for url (" + folder.server.url(object_target) + ")",
         head},
        {"no content", content, std::nullopt, {.status = 204}, "Respuesta de descarga inesperada", std::nullopt},
        {"redirect without a location", content, head, {.status = 302}, "Respuesta de descarga inesperada", head},
        {"body ends early", content.substr(0, 3000), std::nullopt, {},
         "Descarga interrumpida; se reanudará al reintentar", content.substr(0, 3000)},
        {"200 to a range request with a short body", content.substr(0, 500), head, {.ignore_range = true},
         "Descarga interrumpida; se reanudará al reintentar", content.substr(0, 500)},
        {"connection closes mid-body", content, std::nullopt, {.cut_after = 2000}, "request or response body error",
         content.substr(0, 2000)},
        {"body longer than declared", content + "more", std::nullopt, {}, "La descarga excede el tamaño declarado",
         std::nullopt, DownloadFault::server_bytes},
        {"resumed body longer than declared", content + "more", head, {.content_range = five_range},
         "La descarga excede el tamaño declarado", std::nullopt, DownloadFault::server_bytes},
        {"wrong content", corrupt, std::nullopt, {},
         "Falló la verificación SHA-256: Tessil.app/Contents/Resources/Data/a.pak", std::nullopt,
         DownloadFault::server_bytes},
        {"wrong resumed content", corrupt, head, {},
         "Falló la verificación SHA-256: Tessil.app/Contents/Resources/Data/a.pak", std::nullopt,
         DownloadFault::server_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without a partial need this, or they would start from what the previous case left.
        fs::remove(local);
        if (c.partial) test::write_file(local, *c.partial);
        serve(c.served);
        folder.server.script(object_target, c.script);

        auto result = attempt();

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error.message, c.error);
        EXPECT_EQ(result.error().fault, c.fault);
        if (c.left) {
            EXPECT_EQ(test::read_file(local), *c.left);
        } else {
            EXPECT_FALSE(fs::exists(local));
        }
    }
}

// Nothing is served, so the 404 comes without a script. The code has to travel in the inner error,
// as download() passes on nothing else.
TEST_F(ResumeDownloadTest, StatusErrorsKeepTheirCode) {
    test::write_file(local, content.substr(0, 10));
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().http_status, 404);
}

// The length kept by the failed attempt is the offset of the next one, and the hash then covers
// both parts.
TEST_F(ResumeDownloadTest, ABodyThatEndsEarlyIsResumedByTheNextAttempt) {
    serve(content.substr(0, 3000));
    ASSERT_FALSE(download());
    serve(content);

    ASSERT_TRUE(download());

    EXPECT_EQ(test::read_file(local), content);
    EXPECT_EQ(requests().back().header("Range"), "bytes=3000-");
}

// The refusal comes before any request, and whatever occupies the path is left in place. The fault
// is `local`, since the server had no part in it.
TEST_F(ResumeDownloadTest, RefusesAFolderOrALinkAtTheLocalPath) {
    serve(content);
    fs::create_directories(local);
    auto folder_result = attempt();
    ASSERT_FALSE(folder_result);
    EXPECT_EQ(folder_result.error().error.message, "Archivo de descarga inválido");
    EXPECT_EQ(folder_result.error().fault, DownloadFault::local);
    EXPECT_TRUE(fs::is_directory(local));

    fs::remove(local);
    // The link leads to a valid 100-byte prefix that could be resumed if it were followed, so it
    // is the link itself that is refused.
    test::write_file(folder.temp / "elsewhere", content.substr(0, 100));
    fs::create_symlink(folder.temp / "elsewhere", local);
    auto link_result = download();
    ASSERT_FALSE(link_result);
    EXPECT_EQ(link_result.error().message, "Archivo de descarga inválido");
    EXPECT_TRUE(fs::is_symlink(local));
    EXPECT_TRUE(requests().empty());
}

TEST_F(ResumeDownloadTest, StopFlagsEndTheDownloadAndKeepWhatArrived) {
    serve(content);
    // Set before: no request.
    cancel = true;
    auto before = attempt();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().error.message, "Actualización cancelada");
    EXPECT_EQ(before.error().fault, DownloadFault::local);
    EXPECT_TRUE(requests().empty());
    // Cleared so that `failed` alone stops the second download.
    cancel = false;

    // Set during the body (the job's failed flag works alike): the written part stays.
    folder.server.script(object_target, test::Script{.chunk_bytes = 1000, .chunk_delay = 50ms});
    // Raises the flag from the download's own callback, so no second thread is needed. The local
    // file is absent at the start, so the first report is about bytes from the server and not a
    // hashed prefix. The 50 ms delay per 1000-byte chunk keeps the rest from arriving before the
    // flag is seen.
    class StopAfterFirstBlock final : public DownloadReporter {
    public:
        explicit StopAfterFirstBlock(std::atomic<bool>& flag) : flag_(flag) {}
        void bytes_done(std::uint64_t) override { flag_ = true; }

    private:
        std::atomic<bool>& flag_;
    } stopper(failed);
    const DownloadInputs inputs{
        .url = folder.server.url(object_target),
        .local_path = local,
        .size = 5000,
        .expected_sha256 = sha,
        .label = "a",
        .stop = StopFlags{.cancel_requested = cancel, .failed = &failed},
        .reporter = stopper,
    };
    auto during = try_download(*client, inputs);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().error.message, "Actualización cancelada");
    EXPECT_EQ(during.error().fault, DownloadFault::local);
    const auto kept = test::read_file(local);
    // How much arrives before the flag is seen is not fixed, so any non-empty prefix shorter than
    // the object passes.
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), 5000u);
    EXPECT_EQ(kept, content.substr(0, kept.size()));
}

// A reader may follow the file while it downloads: every length it is told
// is on file already, and it hears 0 before bytes it was told of go away.
TEST_F(ResumeDownloadTest, TellsAFollowerHowMuchOfTheFileHoldsThisAttemptsBytes) {
    std::string corrupt = content;
    corrupt[4000] ^= 1;
    struct Case {
        const char* name;
        std::string partial;
        std::string served;
        test::Script script;
        std::uint64_t first;  // the first length told
        std::uint64_t last;   // the last one
    };
    // A kept prefix counts at once, so the resumed case starts at 1000. The 7 garbage bytes are on
    // file too, yet the follower hears 0 first because they are about to be replaced. The corrupt
    // object has the right length, so its damage shows only in the final hash, after bytes were
    // told of that a last 0 must take back.
    const std::vector<Case> cases{
        {"resumed with a range", content.substr(0, 1000), content, {}, 1000, 5000},
        {"restarted by a server that ignores the range", "garbage", content, {.ignore_range = true}, 0, 5000},
        {"dropped after a hash mismatch", "", corrupt, {.chunk_bytes = 1000}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(local);
        if (!c.partial.empty()) test::write_file(local, c.partial);
        serve(c.served);
        folder.server.script(object_target, c.script);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // the length told, the file's length then
        // The callback reads the file's length at the moment it is told one; a later look could
        // not show whether the bytes were there in time.
        DownloadInputs inputs{
            .url = folder.server.url(object_target),
            .local_path = local,
            .size = 5000,
            .expected_sha256 = sha,
            .label = "a",
            .stop = StopFlags{.cancel_requested = cancel},
            .reporter = reporter,
            .on_file_length = [&](std::uint64_t length) { told.emplace_back(length, test::file_length(local)); },
        };

        const bool succeeded = resume_download(*client, inputs).has_value();

        EXPECT_EQ(succeeded, c.last != 0);
        ASSERT_GE(told.size(), 2u);
        EXPECT_EQ(told.front().first, c.first);
        EXPECT_EQ(told.back().first, c.last);
        // The file may be longer than the length told, but not shorter, because a follower may
        // read up to that length at once.
        for (std::size_t i = 0; i < told.size(); ++i) {
            EXPECT_LE(told[i].first, told[i].second) << "told of bytes not on file, at call " << i;
        }
        if (c.last == 0) {
            EXPECT_GT(told[told.size() - 2].first, 0u) << "bytes were told of before they went";
        }
    }
}

// The server stays silent, so no arriving data can prompt a look at the flag; the download has to
// notice it while it waits.
TEST_F(ResumeDownloadTest, CancelEndsAWaitForAnAnswer) {
    folder.server.script(object_target, test::Script{.silent = true});
    // The 300 ms give the request time to go out, so the cancel should meet a download that is
    // already waiting. The jthread joins when the test body ends, before the fixture's flag is
    // destroyed.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });

    auto result = download();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Actualización cancelada");
}

}  // namespace
}  // namespace ostmere
