// The package step when the package is unpacked while it downloads.
#include "updater/bootstrap/package_step.h"
#include "updater/bootstrap/package_tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "platform/file_system.h"
#include "platform/thread_start.h"
#include "support/apply_scenario.h"
#include "support/open_hook_file_system.h"
#include "support/transfer_fixture.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PackageStepResult = Result<PackageStepOutcome>;

std::string incompressible(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The count before a test makes threads of its own. ThreadSanitizer starts a
// helper thread of its own at the process's first new thread, which then
// stays: one thread is made and joined first so that it is counted too.
std::size_t settled_thread_count() {
    std::thread([] {}).join();
    return thread_count();
}

// Records each message with the thread that sent it.
class ThreadRecordingSink final : public ProgressSink {
public:
    void send(Progress progress) override {
        std::lock_guard guard(lock_);
        sent_.emplace_back(std::move(progress), std::this_thread::get_id());
        if (on_send) on_send(sent_.back().first);
    }
    std::vector<std::pair<Progress, std::thread::id>> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::function<void(const Progress&)> on_send;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<Progress, std::thread::id>> sent_;
};

// A build of about 2.5 MiB whose first entry lies at the package's start,
// served as its initial package; the client has its downloads folder and an
// empty staging files folder.
class OverlappedPackageStep : public ::testing::Test {
protected:
    const std::size_t threads_at_start = settled_thread_count();
    std::optional<test::ServedFolder> site{std::in_place};
    std::unique_ptr<HttpClient> client = test::direct_client();
    std::atomic<bool> cancel{false};
    StallLimit stall_limit{};
    const fs::path downloads = site->local / ".ostmere-downloads";
    const fs::path staging = site->local / ".ostmere-update";
    // Told when the unpack opens the first entry's staging file, through the
    // file system a test installs with FileSystemOverride.
    test::Event first_entry_opened;
    test::OpenHookFileSystem first_entry_watch{[this](const fs::path& path) -> Result<void> {
        if (path == staging / "files" / "0") first_entry_opened.set();
        return {};
    }};

    const std::vector<test::BuildFile> files{
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\necho Tessil\n", true, false},
        {"Tessil.app/Contents/Resources/Data/a.pak", incompressible(1500 * 1024, 1), false, false},
        {"Tessil.app/Contents/Resources/Data/current.pak", "a.pak", false, true},
        {"Tessil.app/Contents/Resources/Data/b.pak", incompressible(1000 * 1024, 2), false, false},
    };
    Manifest manifest = test::manifest_of("1.0.0", files);
    std::string package;
    std::string package_target;
    fs::path package_file;

    OverlappedPackageStep() {
        package = test::package_of(files, site->temp / "package.zip");
        const std::string hash = sha256_hex(package);
        manifest.bootstrap = Package{"packages/" + hash + ".zip", package.size(), hash};
        package_target = "/" + manifest.bootstrap->path;
        package_file = downloads / (hash + ".zip");
        test::write_file(site->served / manifest.bootstrap->path, package);
        fs::create_directories(downloads);
        fs::create_directories(staging / "files");
    }

    PackageStepResult run(SourceList& sources, ProgressSink& progress) {
        return run_package_step(PackageStepInputs{
            .client = *client,
            .sources = sources,
            .manifest = manifest,
            .downloads_folder = downloads,
            .staging_folder = staging,
            .cancel_requested = cancel,
            .progress = progress,
            .stall_limit = stall_limit,
        });
    }
    PackageStepResult run(ProgressSink& progress) {
        SourceList sources({}, site->base);
        return run(sources, progress);
    }

    std::vector<std::optional<std::string>> package_ranges() const {
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : site->server.requests_for(package_target)) ranges.push_back(request.header("Range"));
        return ranges;
    }
    std::uint64_t tail_offset() const { return package.size() - PackageTailLimits{}.first; }
    std::string tail_range() const { return "bytes=" + std::to_string(tail_offset()) + "-"; }
    // The bytes before the tail, from `from` on.
    std::string head_range(std::uint64_t from = 0) const {
        return "bytes=" + std::to_string(from) + "-" + std::to_string(tail_offset() - 1);
    }
    // A mirror below the served folder, holding `bytes` as the package.
    SourceList sources_with_mirror(const std::string& bytes) {
        test::write_file(site->served / "mirror" / manifest.bootstrap->path, bytes);
        auto mirror = update_base_url(site->server.url("/mirror/"));
        EXPECT_TRUE(mirror);
        return SourceList({*mirror}, site->base);
    }

    // Every manifest entry i is staged as files/i, and nothing else is.
    void expect_staged() const {
        const fs::path staged = staging / "files";
        EXPECT_EQ(std::distance(fs::directory_iterator(staged), fs::directory_iterator()),
                  static_cast<std::ptrdiff_t>(files.size()));
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path slot = staged / std::to_string(i);
            if (files[i].link) {
                ASSERT_TRUE(fs::is_symlink(slot)) << i;
                EXPECT_EQ(fs::read_symlink(slot).string(), files[i].content);
            } else {
                EXPECT_EQ(test::read_file(slot), files[i].content) << i;
            }
        }
    }
};

TEST_F(OverlappedPackageStep, UnpacksEntriesWhileThePackageDownloadsAndHoldsTheirProgressUntilItsEnd) {
    // The tail is served; the package's own answer stops half-way until the
    // first entry has been staged.
    site->server.script(package_target,
                        test::Script{.plain_first = 1,
                                     .stall = test::Stall{.name = "package", .after_body_bytes = 800 * 1024}});
    FileSystemOverride override_disk(first_entry_watch);
    ThreadRecordingSink sink;
    std::atomic<std::thread::id> run_thread;

    test::InBackground<PackageStepResult> step(site->server, [&] {
        run_thread = std::this_thread::get_id();
        return run(sink);
    });
    ASSERT_TRUE(site->server.wait_stalled("package", 1));
    EXPECT_TRUE(first_entry_opened.wait()) << "nothing was unpacked while the download waited";
    site->server.release("package");
    auto outcome = step.result();

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    // The tail, then the bytes before it: no byte crosses the network twice.
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{tail_range(), head_range()}));
    EXPECT_EQ(site->server.body_bytes_sent(), package.size());
    const auto sent = sink.sent();
    bool installing = false;
    for (const auto& [progress, thread] : sent) {
        EXPECT_EQ(thread, run_thread.load()) << "progress sent from another thread";
        if (progress.phase == Phase::installing) installing = true;
        EXPECT_FALSE(installing && progress.phase == Phase::downloading) << "the phase went back to downloading";
    }
    EXPECT_TRUE(installing);
}

TEST_F(OverlappedPackageStep, ResumesAnInterruptedPackageAndUnpacksIt) {
    test::write_file(package_file, package.substr(0, 1024 * 1024));
    NullProgressSink sink;

    auto outcome = run(sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{tail_range(), head_range(1048576)}));
    EXPECT_EQ(site->server.body_bytes_sent(), package.size() - 1048576);
}

TEST_F(OverlappedPackageStep, TakesACompletePackageFileWithoutAnyRequest) {
    test::write_file(package_file, package);
    NullProgressSink sink;

    auto outcome = run(sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_TRUE(site->server.requests().empty());
}

TEST_F(OverlappedPackageStep, UnpacksAfterTheDownloadWhenTheServerCannotServeTheTailAsARange) {
    site->server.script(package_target, test::Script{.ignore_range = true});
    NullProgressSink sink;

    auto outcome = run(sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{tail_range(), std::nullopt}));
}

// The partial file holds wrong bytes: the unpack reads them and fails, the
// first source's download fails its hash, and the second source sends the
// package from its first byte. The checked package is unpacked again.
TEST_F(OverlappedPackageStep, InstallsCorrectlyWhenTheBytesUnpackedEarlyWereReplacedByTheDownload) {
    test::write_file(package_file, incompressible(1024 * 1024, 3));
    test::write_file(site->served / "mirror" / manifest.bootstrap->path, package);
    auto mirror = update_base_url(site->server.url("/mirror/"));
    ASSERT_TRUE(mirror);
    SourceList sources({*mirror}, site->base);
    NullProgressSink sink;

    auto outcome = run(sources, sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(site->server.requests_for("/mirror" + package_target).size(), 2u);  // the tail, then the resume
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// The mirror sends the tail and part of the package, then its connection
// fails; the update server has no package. Entries the unpack staged from
// the mirror's bytes must not meet the per-file route's.
TEST_F(OverlappedPackageStep, LeavesAnEmptyStagingFolderWhenTheLastSourceHasNoPackage) {
    const std::string mirror_target = "/mirror" + package_target;
    test::write_file(site->served / "mirror" / manifest.bootstrap->path, package);
    fs::remove(site->served / manifest.bootstrap->path);
    site->server.script(mirror_target,
                        test::Script{.cut_after = 1200 * 1024,
                                     .plain_first = 1,
                                     .stall = test::Stall{.name = "mirror", .after_body_bytes = 800 * 1024}});
    auto mirror = update_base_url(site->server.url("/mirror/"));
    ASSERT_TRUE(mirror);
    SourceList sources({*mirror}, site->base);
    FileSystemOverride override_disk(first_entry_watch);
    NullProgressSink sink;

    test::InBackground<PackageStepResult> step(site->server, [&] { return run(sources, sink); });
    ASSERT_TRUE(site->server.wait_stalled("mirror", 1));
    ASSERT_TRUE(first_entry_opened.wait());
    site->server.release("mirror");
    auto outcome = step.result();

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::not_on_server);
    EXPECT_TRUE(fs::is_directory(staging / "files"));
    EXPECT_TRUE(fs::is_empty(staging / "files"));
}

TEST_F(OverlappedPackageStep, FetchesTheWholePackageWhenTheServerWillNotServeTheBytesBeforeTheTail) {
    struct Case {
        const char* name;
        test::Script script;  // for the requests after the tail's
        std::vector<std::optional<std::string>> ranges;
    };
    const std::vector<Case> cases{
        {"the whole package instead of the range", {.ignore_range = true, .plain_first = 1},
         {tail_range(), head_range()}},
        {"416 to the range", {.status = 416, .uses = 1, .plain_first = 1}, {tail_range(), head_range(), std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(package_file);
        fs::remove_all(staging / "files");
        fs::create_directories(staging / "files");
        const std::size_t before = package_ranges().size();
        site->server.script(package_target, c.script);
        NullProgressSink sink;

        auto outcome = run(sink);

        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, PackageStepOutcome::installed);
        expect_staged();
        const auto ranges = package_ranges();
        EXPECT_EQ(std::vector(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()), c.ranges);
        site->server.script(package_target, test::Script{});
    }
}

// Bytes of a source no hash has vouched for reach the unpack: here a tail
// the mirror took from another package of the same size, which differs in
// its central directory alone (an entry's time), so the unpack succeeds
// with it. The mirror's package fails its hash, the update server's is
// right, and that checked package is unpacked again.
TEST_F(OverlappedPackageStep, UnpacksTheCheckedPackageAgainAfterUnpackingWithAnotherPackagesTail) {
    std::string other = package;
    const std::size_t end_record = other.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end_record, std::string::npos);
    std::uint32_t directory = 0;
    for (int i = 3; i >= 0; --i) directory = directory << 8 | static_cast<unsigned char>(other[end_record + 16 + i]);
    ASSERT_EQ(other.substr(directory, 4), std::string("PK\x01\x02", 4));
    ASSERT_GE(directory, tail_offset());
    other[directory + 12] ^= 0x01;  // the first entry's modification time
    SourceList sources = sources_with_mirror(other);
    std::atomic<int> first_slot_opens{0};
    test::OpenHookFileSystem watch{[&](const fs::path& path) -> Result<void> {
        if (path == staging / "files" / "0") ++first_slot_opens;
        return {};
    }};
    FileSystemOverride override_disk(watch);
    NullProgressSink sink;

    auto outcome = run(sources, sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(test::read_file(package_file), package);
    // Once by the unpack that read the mirror's tail, once from the checked package.
    EXPECT_EQ(first_slot_opens.load(), 2);
    std::vector<std::optional<std::string>> at_mirror;
    for (const auto& request : site->server.requests_for("/mirror" + package_target)) {
        at_mirror.push_back(request.header("Range"));
    }
    EXPECT_EQ(at_mirror, (std::vector<std::optional<std::string>>{tail_range(), head_range()}));
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A mirror that takes the requests and never answers costs the stall
// limit's window once: the tail's request finds it, and the download asks
// it last.
TEST_F(OverlappedPackageStep, TakesThePackageFromTheNextSourceWhenTheMirrorAnswersNothing) {
    SourceList sources = sources_with_mirror(package);
    site->server.script("/mirror" + package_target, test::Script{.silent = true});
    stall_limit = StallLimit{.window = 2s, .least_bytes = 1024};
    NullProgressSink sink;

    // Should the silence go unnoticed, the server ends it after a minute and the test fails.
    test::InBackground<PackageStepResult> step(site->server, [&] { return run(sources, sink); });
    auto outcome = step.result();

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(site->server.requests_for("/mirror" + package_target).size(), 1u);
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// Starting a thread can fail (the system is out of them): the package is
// then unpacked once it has downloaded, as without a tail, and the tail
// still spares the download its bytes.
TEST_F(OverlappedPackageStep, UnpacksAfterTheDownloadWhenNoThreadCanStart) {
    const ThreadStartRefusal refusal;
    NullProgressSink sink;

    auto outcome = run(sink);

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PackageStepOutcome::installed);
    expect_staged();
    EXPECT_EQ(package_ranges(), (std::vector<std::optional<std::string>>{tail_range(), head_range()}));
    EXPECT_EQ(site->server.body_bytes_sent(), package.size());
}

TEST_F(OverlappedPackageStep, AFailedOrCancelledDownloadReturnsItsErrorAndLeavesNoThreadRunning) {
    struct Case {
        const char* name;
        test::Script script;
        bool cancel_at_first_message;
        std::string error;
    };
    const std::vector<Case> cases{
        {"cut mid-way", {.cut_after = 1200 * 1024}, false, "request or response body error"},
        {"cancelled", {}, true, "Actualización cancelada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(package_file);
        fs::remove_all(staging / "files");
        fs::create_directories(staging / "files");
        cancel = false;
        site->server.script(package_target, c.script);
        const std::size_t before = package_ranges().size();
        ThreadRecordingSink sink;
        if (c.cancel_at_first_message) sink.on_send = [&](const Progress&) { cancel = true; };

        auto outcome = run(sink);

        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
        ASSERT_GT(package_ranges().size(), before);
        EXPECT_EQ(package_ranges()[before], tail_range());
        for (const auto& sent : sink.sent()) EXPECT_EQ(sent.first.phase, Phase::downloading);
        site->server.script(package_target, test::Script{});
    }
    // The server's threads end with it; the step's own must have ended before.
    site.reset();
    client.reset();
    EXPECT_EQ(thread_count(), threads_at_start);
}

}  // namespace
}  // namespace ostmere
