#include "updater/transfer/transfer_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/sha256.h"
#include "platform/file_system.h"
#include "support/change_hook_file_system.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/install/client_folder.h"
#include "support/phase_printer.h"

namespace ostmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TransferTest : public ::testing::Test {
protected:
    test::ServedFolder folder;
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    test::RecordingSink sink;
    fs::path downloads = folder.local / ".ostmere-downloads";
    fs::path staging = folder.local / ".ostmere-update/files";
    SourceList sources{{}, folder.base};
    std::vector<FileEntry> fetch_list;
    std::vector<std::string> contents;  // of fetch_list's entries, same order

    TransferTest() {
        fs::create_directories(downloads);
        fs::create_directories(staging);
    }

    // Publishes `content` (unless told not to) and appends its entry.
    const FileEntry& add(std::string path, std::string content, bool executable = false, bool publish = true) {
        const std::string sha = publish ? folder.publish_object(content) : sha256_hex(content);
        fetch_list.push_back(FileEntry{.path = std::move(path),
                                       .size = content.size(),
                                       .sha256 = sha,
                                       .executable = executable,
                                       .link = std::nullopt});
        contents.push_back(std::move(content));
        return fetch_list.back();
    }
    void add_link(std::string path, std::string target) {
        fetch_list.push_back(FileEntry{.path = std::move(path),
                                       .size = target.size(),
                                       .sha256 = sha256_hex(target),
                                       .executable = false,
                                       .link = target});
        contents.push_back(std::move(target));
    }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const auto& entry : fetch_list) sum += entry.link ? 0 : entry.size;
        return sum;
    }
    TransferSetup setup() {
        return TransferSetup{.fetch_list = fetch_list,
                             .total = total(),
                             .client = *client,
                             .sources = sources,
                             .downloads_folder = downloads,
                             .staging_files_folder = staging,
                             .cancel_requested = cancel,
                             .progress = sink};
    }
    void expect_all_staged() const {
        for (std::size_t i = 0; i < fetch_list.size(); ++i) {
            const auto file = staging / std::to_string(i);
            if (fetch_list[i].link) {
                ASSERT_TRUE(fs::is_symlink(file)) << i;
                EXPECT_EQ(fs::read_symlink(file).string(), *fetch_list[i].link);
                continue;
            }
            EXPECT_EQ(test::read_file(file), contents[i]) << i;
            struct stat status {};
            ASSERT_EQ(::lstat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, fetch_list[i].executable ? 0755u : 0644u) << i;
        }
    }
    // Holds the answers of the given positions at the stall `name`, after
    // `bytes` of their bodies (before the status line when absent).
    void stall(std::size_t from, std::size_t to, const std::string& name,
               std::optional<std::uint64_t> bytes = std::nullopt) {
        for (std::size_t i = from; i < to; ++i) {
            folder.server.script("/objects/" + fetch_list[i].sha256,
                                 {.stall = test::Stall{.name = name, .after_body_bytes = bytes}});
        }
    }
    // True once the downloads of these positions have written `bytes` each.
    bool downloaded(std::size_t from, std::size_t to, std::uint64_t bytes) const {
        for (std::size_t i = from; i < to; ++i) {
            if (test::file_length(downloads / fetch_list[i].sha256) != bytes) return false;
        }
        return true;
    }
    test::InBackground<Result<void>> start_transfers() {
        return {folder.server, [this] { return run_transfers(setup()); }};
    }
};

struct ThreadCase {
    std::size_t entries;
    std::size_t threads;
};

class TransferThreadsTest : public TransferTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(TransferThreadsTest, RunsOneThreadPerEntryUpToEight) {
    const auto [entries, threads] = GetParam();
    for (std::size_t i = 0; i < entries; ++i) add("Tessil.app/f" + std::to_string(i), test::pattern_bytes(1000 + i, i));
    stall(0, entries, "answer");

    auto transfer = start_transfers();
    // Every thread waits for its first answer at once.
    ASSERT_TRUE(folder.server.wait_stalled("answer", threads));
    folder.server.release("answer");
    ASSERT_TRUE(transfer.result());

    expect_all_staged();
    EXPECT_EQ(folder.server.requests().size(), entries);
    EXPECT_EQ(folder.server.peak_in_flight(), threads);
    EXPECT_EQ(folder.server.connection_count(), threads);  // each thread keeps its connection
}

INSTANTIATE_TEST_SUITE_P(ListLengths, TransferThreadsTest, ::testing::Values(ThreadCase{3, 3}, ThreadCase{20, 8}),
                         [](const auto& info) { return std::to_string(info.param.entries) + "Entries"; });

TEST_F(TransferTest, DownloadsAndSlotsStayInTheHeldFoldersWhenTheirNamesAreSwappedForLinks) {
    add("Tessil.app/a", test::pattern_bytes(3000, 1));
    add("Tessil.app/b", test::pattern_bytes(5000, 2), true);
    add("Tessil.app/copy-of-b", contents[1], false);
    add_link("Tessil.app/l", "a");
    auto client_folder = ClientFolder::hold(folder.local);
    ASSERT_TRUE(client_folder) << client_folder.error().message;
    auto held_downloads = client_folder->handle().open_folder(".ostmere-downloads");
    ASSERT_TRUE(held_downloads) << held_downloads.error().message;
    auto held_staging = client_folder->handle().open_folder(".ostmere-update/files");
    ASSERT_TRUE(held_staging) << held_staging.error().message;
    test::TempFolder temp{"ostmere-transfer-swap"};
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "files");
    // At the first change, both folders move aside and links to the outside
    // folder take their names.
    std::once_flag swap;
    test::ChangeHookFileSystem hooked([&](const std::string&, const fs::path&, const fs::path&) {
        std::call_once(swap, [&] {
            fs::rename(downloads, temp / "downloads");
            fs::create_directory_symlink(outside, downloads);
            fs::rename(folder.local / ".ostmere-update", temp / "update");
            fs::create_directory_symlink(outside, folder.local / ".ostmere-update");
        });
    });
    TransferSetup transfer = setup();
    transfer.staging_files = &*held_staging;
    transfer.downloads = &*held_downloads;

    Result<void> transferred;
    {
        FileSystemOverride use(hooked);
        transferred = run_transfers(transfer);
    }

    ASSERT_TRUE(transferred) << transferred.error().message;
    ASSERT_TRUE(fs::is_symlink(downloads));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), fs::recursive_directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(outside / "files"));
    for (std::size_t i = 0; i < fetch_list.size(); ++i) {
        const fs::path slot = temp / "update/files" / std::to_string(i);
        if (fetch_list[i].link) {
            EXPECT_EQ(fs::read_symlink(slot).string(), *fetch_list[i].link) << i;
        } else {
            EXPECT_EQ(test::read_file(slot), contents[i]) << i;
            EXPECT_EQ(test::read_file(temp / "downloads" / fetch_list[i].sha256), contents[i]) << i;
        }
    }
}

TEST_F(TransferTest, AnEmptyListSucceedsAtOnce) {
    ASSERT_TRUE(run_transfers(setup()));
    EXPECT_TRUE(folder.server.requests().empty());
    EXPECT_TRUE(sink.received().empty());
}

TEST_F(TransferTest, SharedObjectsCrossTheNetworkOnceAndLinksNotAtAll) {
    // Larger than the early write-back step, so that path is taken too.
    const std::string shared = test::pattern_bytes(9'000'000, 1);
    add("Tessil.app/Contents/MacOS/Tessil", shared, true);
    add("Tessil.app/b", test::pattern_bytes(3000, 2));
    add("Tessil.app/copy-of-tessil", shared, false);
    add_link("Tessil.app/current", "Contents/MacOS/Tessil");
    add("Tessil.app/third-copy", shared, true);
    add("Tessil.app/empty", "");
    auto transfer = setup();

    // Positions staged one by one on this thread, to read the job's counter.
    TransferJob job(transfer);
    auto sender = job.channel.make_sender();
    for (std::size_t i = 0; i < fetch_list.size(); ++i) ASSERT_TRUE(stage_entry(job, i, sender)) << i;

    expect_all_staged();
    EXPECT_EQ(folder.server.requests_for("/objects/" + fetch_list[0].sha256).size(), 1u);
    EXPECT_EQ(folder.server.requests().size(), 3u);
    EXPECT_EQ(job.done.load(), transfer.total);
    EXPECT_EQ(transfer.total, 3 * 9'000'000u + 3000u);

    // The same list on parallel threads.
    fs::remove_all(staging);
    fs::remove_all(downloads);
    fs::create_directories(staging);
    fs::create_directories(downloads);
    ASSERT_TRUE(run_transfers(setup()));
    expect_all_staged();
    EXPECT_EQ(folder.server.requests_for("/objects/" + fetch_list[0].sha256).size(), 2u);
}

TEST_F(TransferTest, EightThreadsShareOneCapAndTakeAtLeastTheTimeItImpliesLessOneSecond) {
    constexpr std::uint64_t cap = 128 * 1024;
    for (unsigned i = 0; i < 8; ++i) add("Tessil.app/f" + std::to_string(i), test::pattern_bytes(48 * 1024, i));
    RateLimit limit(cap);
    TransferSetup capped = setup();
    capped.rate_limit = &limit;
    const auto start = std::chrono::steady_clock::now();

    ASSERT_TRUE(run_transfers(capped));

    const auto elapsed = std::chrono::steady_clock::now() - start;
    expect_all_staged();
    // A cap per thread would let the eight of them through in an eighth of that.
    const auto implied = std::chrono::duration<double>(static_cast<double>(total()) / cap);
    EXPECT_GE(elapsed, implied - std::chrono::seconds(1));
}

// Device and inode: which file a name leads to.
std::pair<dev_t, ino_t> identity(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

TEST_F(TransferTest, TheFirstEntryOfAnObjectTakesTheObjectFileAndLaterEntriesGetTheirOwn) {
    const std::string shared = test::pattern_bytes(5000, 1);
    add("Tessil.app/Contents/MacOS/Tessil", shared, true);
    add("Tessil.app/copy-of-tessil", shared, false);
    add("Tessil.app/b", test::pattern_bytes(3000, 2));

    ASSERT_TRUE(run_transfers(setup()));

    expect_all_staged();
    // Whichever of the two sharing entries reached the object first took it;
    // the other has a file of its own (each with its own permissions, above).
    const auto object = identity(downloads / fetch_list[0].sha256);
    EXPECT_NE(identity(staging / "0") == object, identity(staging / "1") == object);
    EXPECT_EQ(identity(staging / "2"), identity(downloads / fetch_list[2].sha256));
}

TEST_F(TransferTest, CopiesAnObjectThatAlreadyHasAnotherName) {
    // A complete object that an earlier run left linked into the client.
    const std::string content = test::pattern_bytes(4000, 3);
    add("Tessil.app/a", content);
    const fs::path client_file = folder.local / "Tessil.app-a";
    test::write_file(client_file, content);
    fs::create_hard_link(client_file, downloads / fetch_list[0].sha256);
    fs::permissions(client_file, fs::perms(0600));

    ASSERT_TRUE(run_transfers(setup()));

    expect_all_staged();
    EXPECT_NE(identity(staging / "0"), identity(client_file));
    EXPECT_EQ(fs::status(client_file).permissions(), fs::perms(0600));  // untouched by the staging
    EXPECT_TRUE(folder.server.requests().empty());
}

TEST_F(TransferTest, RefusesAFolderWhereAnObjectBelongs) {
    add("Tessil.app/a", "content");
    fs::create_directories(downloads / fetch_list[0].sha256);

    auto result = run_transfers(setup());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Archivo de descarga inválido");
}

TEST_F(TransferTest, TheFirstFailureStopsTheOthersAndIsReported) {
    constexpr std::uint64_t part = 64 * 1024;
    for (int i = 0; i < 7; ++i) add("Tessil.app/slow" + std::to_string(i), test::pattern_bytes(2'000'000, i));
    stall(0, 7, "mid-body", part);
    const auto& missing = add("Tessil.app/missing", "never published", false, false);
    folder.server.script("/objects/" + missing.sha256, {.status = 404, .stall = test::Stall{.name = "failure"}});

    auto transfer = start_transfers();
    // The failure comes once every other download has written its first part;
    // their answers are never let go, so only the failure can end them.
    ASSERT_TRUE(folder.server.wait_stalled("mid-body", 7));
    ASSERT_TRUE(folder.server.wait_stalled("failure", 1));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(0, 7, part); }));
    folder.server.release("failure");
    auto result = transfer.result();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "HTTP status client error (404 Not Found) for url (" +
                                          folder.server.url("/objects/" + missing.sha256) + ")");
    // What the stopped downloads wrote stays for the next run.
    EXPECT_TRUE(downloaded(0, 7, part));
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(fs::exists(staging / std::to_string(i)));
}

TEST_F(TransferTest, CancelStopsEveryThreadAndKeepsPartialDownloads) {
    constexpr std::uint64_t part = 64 * 1024;
    for (int i = 0; i < 4; ++i) add("Tessil.app/slow" + std::to_string(i), test::pattern_bytes(1'000'000, i));
    stall(0, 4, "mid-body", part);

    auto transfer = start_transfers();
    // Closes the window once every download has written its first part, then
    // lets the rest come: no thread takes another block.
    ASSERT_TRUE(folder.server.wait_stalled("mid-body", 4));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(0, 4, part); }));
    cancel = true;
    folder.server.release("mid-body");
    auto result = transfer.result();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Actualización cancelada");
    EXPECT_TRUE(downloaded(0, 4, part));
}

TEST_F(TransferTest, APausedTransferResumesEachPartialWithARangeFromItsLastWrittenByte) {
    // A pause is a stop that keeps every partial; the resume is the next
    // transfer of the same list. Each partial may differ in length.
    for (int i = 0; i < 4; ++i) {
        add("Tessil.app/slow" + std::to_string(i), test::pattern_bytes(1'000'000, i));
        stall(i, i + 1, "part" + std::to_string(i), 64 * 1024 * static_cast<std::uint64_t>(i + 1));
    }
    {
        auto transfer = start_transfers();
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(folder.server.wait_stalled("part" + std::to_string(i), 1));
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(test::wait_until([&] { return downloaded(i, i + 1, 64 * 1024 * (i + 1)); }));
        }
        cancel = true;
        for (int i = 0; i < 4; ++i) folder.server.release("part" + std::to_string(i));
        auto paused = transfer.result();
        ASSERT_FALSE(paused);
        EXPECT_EQ(paused.error().message, "Actualización cancelada");
    }
    std::vector<std::uint64_t> kept;
    for (const auto& entry : fetch_list) kept.push_back(test::file_length(downloads / entry.sha256));
    const std::size_t before_resume = folder.server.requests().size();

    cancel = false;
    auto resumed = run_transfers(setup());

    ASSERT_TRUE(resumed) << resumed.error().message;
    expect_all_staged();
    // One request per object, asking exactly from the byte after what was
    // kept: nothing already on disk crosses the network again.
    const auto requests = folder.server.requests();
    ASSERT_EQ(requests.size() - before_resume, fetch_list.size());
    for (std::size_t i = 0; i < fetch_list.size(); ++i) {
        EXPECT_EQ(kept[i], 64 * 1024 * (i + 1)) << i;
        const auto request = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before_resume),
                                          requests.end(), [&](const test::RecordedRequest& r) {
                                              return r.path == "/objects/" + fetch_list[i].sha256;
                                          });
        ASSERT_NE(request, requests.end()) << i;
        EXPECT_EQ(request->header("Range"), "bytes=" + std::to_string(kept[i]) + "-") << i;
    }
}

TEST_F(TransferTest, ForwardsProgressAtMostEveryHundredFiftyMilliseconds) {
    // Two rounds on the eight threads. Each download is held part way until
    // more than 150 ms have passed since it began and since its bytes so far
    // arrived, so its first report after that makes a message. The second
    // round is let go more than 150 ms after the first message reached the
    // sink, so at least one more message is forwarded.
    constexpr std::uint64_t part = 100'000;
    for (int i = 0; i < 12; ++i) add("Tessil.app/part" + std::to_string(i), test::pattern_bytes(400'000, i));
    stall(0, 8, "first round", part);
    stall(8, 12, "second round", part);

    auto transfer = start_transfers();
    ASSERT_TRUE(folder.server.wait_stalled("first round", 8));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(0, 8, part); }));
    std::this_thread::sleep_for(160ms);
    folder.server.release("first round");
    ASSERT_TRUE(test::wait_until([&] { return !sink.received().empty(); }));
    ASSERT_TRUE(folder.server.wait_stalled("second round", 4));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(8, 12, part); }));
    std::this_thread::sleep_for(160ms);
    folder.server.release("second round");
    ASSERT_TRUE(transfer.result());
    const auto received = sink.received();

    expect_all_staged();
    ASSERT_GE(received.size(), 2u);
    for (std::size_t m = 0; m < received.size(); ++m) {
        const auto& progress = received[m].progress;
        EXPECT_EQ(progress.phase, Phase::downloading);
        EXPECT_TRUE(std::ranges::any_of(fetch_list, [&](const auto& e) { return e.path == progress.detail; }));
        EXPECT_EQ(progress.total, total());
        EXPECT_LE(progress.done, total());
        if (m > 0) {
            EXPECT_GT(received[m].at - received[m - 1].at, 150ms) << m;
        }
    }
    // Nothing arrives once the call has returned.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.received().size(), received.size());
}

TEST_F(TransferTest, OpensThePhaseAtOnceThenPassesTheFirstDownloadMessageOn) {
    // One download held half way until more than 150 ms have passed since it
    // began: its later report makes a message (reports within 150 ms of the
    // download's start or its last message stay silent), and being the first
    // of a download it must reach the sink after the phase's opening one.
    add("Tessil.app/one", test::pattern_bytes(20'000, 7));
    stall(0, 1, "half", 10'000);

    auto transfer = start_transfers();
    ASSERT_TRUE(folder.server.wait_stalled("half", 1));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(0, 1, 10'000); }));
    std::this_thread::sleep_for(160ms);
    folder.server.release("half");
    ASSERT_TRUE(transfer.result());

    const auto received = sink.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].progress, (Progress{Phase::downloading, "Tessil.app/one", 0, 20'000}));
    EXPECT_EQ(received[1].progress.phase, Phase::downloading);
    EXPECT_EQ(received[1].progress.detail, "Tessil.app/one");
    EXPECT_EQ(received[1].progress.total, 20'000u);
    EXPECT_TRUE(received[1].progress.done == 10'000u || received[1].progress.done == 20'000u);
}

TEST_F(TransferTest, ATransferTooShortForAnyDownloadToReportStillShowsItsPhase) {
    add("Tessil.app/a", "tiny");
    add("Tessil.app/b", "small");
    add_link("Tessil.app/c", "a");

    ASSERT_TRUE(run_transfers(setup()));

    expect_all_staged();
    // The downloads end long before they may report; the phase is opened anyway.
    const auto received = sink.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].progress, (Progress{Phase::downloading, "Tessil.app/a", 0, total()}));
}

}  // namespace
}  // namespace ostmere

namespace ostmere {
namespace {

// A build is claimed right before the chunk downloads it is the first to
// use, so it goes on while they arrive; entries fetched whole come last.
TEST_F(TransferTest, ClaimsEachBuiltEntryBeforeTheChunksItUsesFirstAndTheWholeObjectsLast) {
    for (int i = 0; i < 4; ++i) add("Tessil.app/f" + std::to_string(i), "content " + std::to_string(i));
    ChunkRoute route;
    route.entries = {std::nullopt, std::vector<ChunkPiece>{}, std::vector<ChunkPiece>{}, std::nullopt};
    for (const std::size_t first : {1, 2, 1, 2}) {
        route.downloads.push_back(ChunkDownload{.sha256 = std::string(64, 'a'), .size = 1, .stored = 1, .first_entry = first});
    }
    TransferSetup with_route = setup();
    with_route.chunk_route = &route;
    with_route.eager_chunk_downloads = 3;  // the last download is fetched only by a build that needs it

    const std::vector<WorkItem> expected = {WorkItem::entry(1), WorkItem::chunk(0), WorkItem::chunk(2),
                                            WorkItem::entry(2), WorkItem::chunk(1), WorkItem::entry(0),
                                            WorkItem::entry(3)};
    EXPECT_EQ(work_order(with_route), expected);
    const std::vector<WorkItem> without_route = {WorkItem::entry(0), WorkItem::entry(1), WorkItem::entry(2),
                                                 WorkItem::entry(3)};
    EXPECT_EQ(work_order(setup()), without_route);
}

}  // namespace
}  // namespace ostmere
