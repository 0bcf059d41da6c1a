// The scan with its hashing threads: the same result as one file after the
// other, progress in the order entries complete, the first failing entry's
// error, and a cancel that stops the threads. Built under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/apply_scenario.h"
#include "support/open_hook_file_system.h"
#include "support/temp_folder.h"
#include "updater/install/client_folder.h"
#include "updater/scan/verify.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;
using test::Event;
using test::OpenHookFileSystem;

// Hands a message to on_send first and stores it afterwards, so a test can react to progress while
// the scan still runs. The vector has no lock, so calls to send must not overlap.
class RecordingSink final : public ProgressSink {
public:
    std::function<void(const Progress&)> on_send = [](const Progress&) {};
    void send(Progress progress) override {
        on_send(progress);
        messages.push_back(std::move(progress));
    }
    std::vector<Progress> messages;
};

class ParallelScanTest : public ::testing::Test {
protected:
    // Starts with a fresh VisitedFolders on every call, so the cache the test passes in is the one
    // thing that carries over between two scans.
    Result<std::vector<FileEntry>> scan(const Manifest& manifest, VerificationCache& cache, std::size_t threads,
                                        ProgressSink* progress = nullptr,
                                        const std::atomic<bool>* cancel = nullptr) {
        VisitedFolders visited;
        return verify_client_files(ScanOptions{.client_folder = folder_.path(),
                                               .cancel_requested = cancel,
                                               .progress = progress,
                                               .threads = threads},
                                   manifest, cache, visited);
    }
    fs::path client() const { return folder_.path(); }

    // `count` files "f<i>" of distinct content, all written as published.
    std::vector<BuildFile> files(std::size_t count) {
        std::vector<BuildFile> built;
        for (std::size_t i = 0; i < count; ++i) built.push_back({"f" + std::to_string(i), "content " + std::to_string(i)});
        test::write_build_files(client(), built);
        return built;
    }

private:
    test::TempFolder folder_;
};

// Runs one tree through the scan twice, with one thread and with four, and compares the needed
// paths, the cache records and the progress messages.
TEST_F(ParallelScanTest, FindsWhatTheSequentialScanFindsAndRecordsTheSameFiles) {
    // Every outcome of an entry, many times over, so that the pool is full
    // most of the time.
    struct Case {
        // What the manifest lists; on_disk is what the client folder really holds, with nullopt
        // for an absent path, and needed says whether the scan must return the entry.
        BuildFile published;
        std::optional<BuildFile> on_disk;
        bool needed = false;
    };
    // The suffix keeps paths unique across the rounds. "tampered! " is as long as "published ", so
    // that case differs in its hash alone, while "short" already differs in size and the mode case
    // in its executable flag.
    const auto cases = [](const std::string& n) {
        return std::vector<Case>{
            {{"a/fine" + n, "fine " + n}, BuildFile{"a/fine" + n, "fine " + n}, false},
            {{"a/other" + n, "published " + n}, BuildFile{"a/other" + n, "tampered! " + n}, true},
            {{"b/short" + n, "published " + n}, BuildFile{"b/short" + n, "short"}, true},
            {{"b/missing" + n, "missing " + n}, std::nullopt, true},
            {{"c/mode" + n, "mode " + n, true}, BuildFile{"c/mode" + n, "mode " + n, false}, true},
            {{"c/link" + n, "fine" + n, false, true}, BuildFile{"c/link" + n, "fine" + n, false, true}, false},
            {{"c/moved" + n, "fine" + n, false, true}, BuildFile{"c/moved" + n, "elsewhere", false, true}, true},
        };
    };
    std::vector<BuildFile> published;
    std::vector<BuildFile> on_disk;
    std::vector<std::string> expected_needed;
    // 60 rounds of 7 cases make 420 entries. Five cases per round are needed, which gives 300
    // paths, and of the two that match one is a link.
    for (int i = 0; i < 60; ++i) {
        for (const Case& c : cases(std::to_string(i))) {
            published.push_back(c.published);
            if (c.on_disk) on_disk.push_back(*c.on_disk);
            // Filled in manifest order, so the comparisons below check the order of the result as
            // well as its contents.
            if (c.needed) expected_needed.push_back(c.published.path);
        }
    }
    test::write_build_files(client(), on_disk);
    const Manifest manifest = test::manifest_of("1", published);

    std::vector<std::vector<std::string>> needed_paths;
    std::vector<VerificationCache> caches;
    std::vector<std::vector<Progress>> messages;
    for (const std::size_t threads : {1, 4}) {
        // Both runs begin with an empty cache. With a shared one the second run could take the
        // first run's records instead of hashing.
        VerificationCache cache;
        RecordingSink sink;
        auto needed = scan(manifest, cache, threads, &sink);
        ASSERT_TRUE(needed) << needed.error().message;
        std::vector<std::string> paths;
        for (const FileEntry& entry : *needed) paths.push_back(entry.path);
        needed_paths.push_back(std::move(paths));
        caches.push_back(std::move(cache));
        messages.push_back(std::move(sink.messages));
    }
    EXPECT_EQ(needed_paths[0], expected_needed);
    EXPECT_EQ(needed_paths[1], expected_needed);
    EXPECT_EQ(caches[0].files.size(), 60u);  // the matching files, links get no record
    EXPECT_EQ(caches[1].files, caches[0].files);
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(messages[0].size(), 6u);  // at 0, 100, ..., 400 and at the end, 420
}

TEST_F(ParallelScanTest, CountsEntriesInTheOrderTheyCompleteWhileASlowFileIsStillHashing) {
    // The first file's hash waits until the 200 entries behind it are
    // reported done; they are missing, so they complete at once.
    std::vector<BuildFile> published = files(1);
    // Only f0 is on disk. The 249 other entries have nothing to open, so f0 alone reaches the hook
    // below.
    for (int i = 1; i < 250; ++i) published.push_back({"missing" + std::to_string(i), "x"});
    Event two_hundred_done;
    OpenHookFileSystem disk([&](const fs::path&) -> Result<void> {
        // If wait gives false, the open fails with this text and the assertion after the scan
        // prints it.
        if (!two_hundred_done.wait()) return fail("the scan waited for the slow file");
        return {};
    });
    const FileSystemOverride in_use(disk);
    RecordingSink sink;
    sink.on_send = [&](const Progress& progress) {
        // Were progress counted in manifest order, f0 at the front would hold the count at 0, this
        // event would not be set and the hook would not let f0 go.
        if (progress.done == 200) two_hundred_done.set();
    };
    VerificationCache cache;

    auto needed = scan(test::manifest_of("1", published), cache, 2, &sink);
    ASSERT_TRUE(needed) << needed.error().message;
    EXPECT_EQ(needed->size(), 249u);
    // The text shows done + 1, capped at the total: done 100 reads "101 / 250", and done 250 reads
    // "250 / 250".
    const std::vector<Progress> expected = {
        {Phase::checking, "Verificando archivos · 1 / 250", 0, 250},
        {Phase::checking, "Verificando archivos · 101 / 250", 100, 250},
        {Phase::checking, "Verificando archivos · 201 / 250", 200, 250},
        {Phase::checking, "Verificando archivos · 250 / 250", 250, 250},
    };
    EXPECT_EQ(sink.messages, expected);
}

TEST_F(ParallelScanTest, AFailureGivesTheFirstFailingEntrysErrorInManifestOrder) {
    // f3's read fails only after f7's has failed, and f8 is a folder: the
    // scan still reports f3, the error one file after the other would give.
    const std::vector<BuildFile> published = files(12);
    // The file has to go first, because a folder cannot be created where a file exists.
    fs::remove(client() / "f8");
    fs::create_directory(client() / "f8");
    Event f7_failed;
    OpenHookFileSystem disk([&](const fs::path& path) -> Result<void> {
        if (path.filename() == "f7") {
            f7_failed.set();
            return fail(os_error(EACCES, path));
        }
        if (path.filename() == "f3") {
            // Holds one hashing thread until another has reached f7, so this test needs more than
            // one thread.
            f7_failed.wait();
            // A different error code from f7's, so the message tells which of the two failures the
            // scan reported.
            return fail(os_error(EIO, path));
        }
        return {};
    });
    const FileSystemOverride in_use(disk);
    VerificationCache cache;

    auto needed = scan(test::manifest_of("1", published), cache, 4);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error().message, os_error(EIO, client() / "f3").message);
}

TEST_F(ParallelScanTest, ACancelStopsEveryHashingThreadBeforeItsNextFile) {
    const std::vector<BuildFile> published = files(200);
    constexpr std::size_t threads = 4;
    // The third open sets the flag from inside a hashing thread. That thread stops at its next
    // check and the other three may each open one more file, which allows 3 + 4 - 1 = 6 opens out
    // of 200.
    constexpr int cancelled_at = 3;
    std::atomic<bool> cancel = false;
    std::atomic<int> opened = 0;
    OpenHookFileSystem disk([&](const fs::path&) -> Result<void> {
        // The atomic increment gives each open its own number, so exactly one of them sees 3.
        if (++opened == cancelled_at) cancel = true;
        return {};
    });
    const FileSystemOverride in_use(disk);
    VerificationCache cache;

    auto needed = scan(test::manifest_of("1", published), cache, threads, nullptr, &cancel);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error().message, "Actualización cancelada");
    // Only the threads that were already past their check may open one more file.
    EXPECT_LE(opened.load(), cancelled_at + static_cast<int>(threads) - 1);
}

}  // namespace
}  // namespace ostmere
