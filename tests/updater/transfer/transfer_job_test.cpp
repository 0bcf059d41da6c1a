#include "updater/transfer/transfer_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "support/transfer_fixture.h"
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
                             .base_url = folder.base,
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
    // No object is answered before `count` requests have arrived.
    void answer_after(std::size_t count) {
        for (const auto& entry : fetch_list)
            folder.server.script("/objects/" + entry.sha256, {.after_requests = count, .delay = 20ms});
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
    answer_after(threads);

    ASSERT_TRUE(run_transfers(setup()));

    expect_all_staged();
    EXPECT_EQ(folder.server.requests().size(), entries);
    EXPECT_EQ(folder.server.peak_in_flight(), threads);
    EXPECT_EQ(folder.server.connection_count(), threads);  // each thread keeps its connection
}

INSTANTIATE_TEST_SUITE_P(ListLengths, TransferThreadsTest, ::testing::Values(ThreadCase{3, 3}, ThreadCase{20, 8}),
                         [](const auto& info) { return std::to_string(info.param.entries) + "Entries"; });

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
    for (int i = 0; i < 7; ++i) add("Tessil.app/slow" + std::to_string(i), test::pattern_bytes(2'000'000, i));
    for (const auto& entry : fetch_list) {
        folder.server.script("/objects/" + entry.sha256, {.chunk_bytes = 64 * 1024, .chunk_delay = 40ms});
    }
    const auto& missing = add("Tessil.app/missing", "never published", false, false);
    // Fails once every download has started.
    folder.server.script("/objects/" + missing.sha256, {.status = 404, .after_requests = 8, .delay = 200ms});

    auto result = run_transfers(setup());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "HTTP status client error (404 Not Found) for url (" +
                                          folder.server.url("/objects/" + missing.sha256) + ")");
    // The slow downloads stopped early (before or after their first block);
    // what they wrote stays for the next run.
    for (int i = 0; i < 7; ++i) {
        std::error_code missing_file;
        const auto partial = fs::file_size(downloads / fetch_list[static_cast<std::size_t>(i)].sha256, missing_file);
        if (!missing_file) {
            EXPECT_LT(partial, 2'000'000u);
        }
        EXPECT_FALSE(fs::exists(staging / std::to_string(i)));
    }
}

TEST_F(TransferTest, CancelStopsEveryThreadAndKeepsPartialDownloads) {
    for (int i = 0; i < 4; ++i) add("Tessil.app/slow" + std::to_string(i), test::pattern_bytes(1'000'000, i));
    for (const auto& entry : fetch_list) {
        folder.server.script("/objects/" + entry.sha256, {.chunk_bytes = 32 * 1024, .chunk_delay = 30ms});
    }
    // Closes the window once every download has written something.
    std::jthread closer([&] {
        const auto started = [&] {
            return std::ranges::all_of(fetch_list, [&](const FileEntry& entry) {
                std::error_code error;
                return fs::file_size(downloads / entry.sha256, error) > 0 && !error;
            });
        };
        for (int waited = 0; waited < 500 && !started(); ++waited) std::this_thread::sleep_for(10ms);
        cancel = true;
    });

    auto result = run_transfers(setup());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Actualización cancelada");
    for (const auto& entry : fetch_list) {
        EXPECT_GT(fs::file_size(downloads / entry.sha256), 0u);
        EXPECT_LT(fs::file_size(downloads / entry.sha256), 1'000'000u);
    }
}

TEST_F(TransferTest, ForwardsProgressAtMostEveryHundredFiftyMilliseconds) {
    for (int i = 0; i < 12; ++i) add("Tessil.app/paced" + std::to_string(i), test::pattern_bytes(400'000, i));
    for (const auto& entry : fetch_list) {
        folder.server.script("/objects/" + entry.sha256, {.chunk_bytes = 8 * 1024, .chunk_delay = 5ms});
    }

    ASSERT_TRUE(run_transfers(setup()));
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

TEST_F(TransferTest, PassesTheFirstMessageOn) {
    // One download whose blocks arrive about 100 ms apart makes one message
    // (reports within 150 ms of the download's start or its last message stay
    // silent); being the first, it must reach the sink.
    add("Tessil.app/one", test::pattern_bytes(20'000, 7));
    folder.server.script("/objects/" + fetch_list[0].sha256, {.chunk_bytes = 10'000, .chunk_delay = 100ms});

    ASSERT_TRUE(run_transfers(setup()));

    const auto received = sink.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].progress.phase, Phase::downloading);
    EXPECT_EQ(received[0].progress.detail, "Tessil.app/one");
    EXPECT_EQ(received[0].progress.total, 20'000u);
    EXPECT_TRUE(received[0].progress.done == 10'000u || received[0].progress.done == 20'000u);
}

}  // namespace
}  // namespace ostmere
