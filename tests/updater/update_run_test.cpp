/*
 * Checks the updater on two levels. Plain tests first cover the decisions that need no server:
 * whether a client is up to date, which route and downloads it takes, how much room it needs and
 * when a package is accepted. Whole runs then go against a local test server: publish() writes a
 * build into the served folder, run() updates the client folder, and the test compares the request
 * log and the tree on disk with that build. The log keeps growing across runs, so tests with two
 * runs note its length in between. Error texts are compared word for word.
 */
#include "updater/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/file_status.h"
#include "platform/folder_handle.h"
#include "support/apply_scenario.h"
#include "support/manifest_builder.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "support/tree_snapshot.h"
#include "support/warning_recorder.h"
#include "updater/bootstrap/package_step.h"
#include "updater/install/client_folder.h"
#include "updater/install/free_space_rule.h"
#include "updater/transfer/http_status.h"
#include "updater/update_plan.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;

// The top of the 64-bit range, used to place sums exactly on and just past the point where they
// would overflow.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
// publish() writes the manifest under this same path inside the served folder, spelled out there
// without the leading slash. The two have to change together.
const std::string manifest_request = "/v1/macos-x86_64/manifest.json";
// Asked first; these servers have no release (404), so runs read the manifest.
const std::string release_request = "/v1/macos-x86_64/release.json";
// Ends in a slash because the tests append file names to it as plain text.
const std::string data_folder = "Tessil.app/Contents/Resources/Data/";

// --- the pure decisions -------------------------------------------------------

Manifest sample_manifest() {
    // Tests address these entries by index: 0 is the executable, 1 a plain file, 2 a link whose
    // second value is the link text instead of file bytes. Both files hold three bytes, which the
    // byte counts below depend on.
    return test::manifest_of("1.0.0", {{"Tessil.app/Contents/MacOS/Tessil", "exe", true, false},
                                       {data_folder + "a.dat", "aaa", false, false},
                                       {"Tessil.app/Contents/lib", "Frameworks/libA", false, true}});
}

// The same manifest serves as record and as target, with one change made to the record per case,
// so a wrong answer points at a single field. Fields that do not alter the files on disk, such as
// the schema version, platform, package or chunk lists, must not trigger an update. Entry order
// does count: swapping two entries is enough to make the record differ.
TEST(UpdatePlan, CallsTheClientUpToDateOnlyWhenTheRecordMatchesEveryCompared) {
    struct Case {
        // Printed when the case fails, since the change itself is a function and cannot be shown.
        const char* what;
        std::function<void(Manifest& record)> change;
        bool up_to_date;
    };
    const std::vector<Case> cases = {
        {"identical", [](Manifest&) {}, true},
        {"other schema version", [](Manifest& r) { r.schema_version = 2; }, true},
        {"other platform text", [](Manifest& r) { r.platform = "x"; }, true},
        {"other package", [](Manifest& r) { r.bootstrap = Package{"packages/x.zip", 1, "x"}; }, true},
        {"chunk lists on one side only",
         [](Manifest& r) {
             // One chunk covering the whole three-byte file, so it carries the file's own hash and
             // size. The record stays consistent in itself and differs from the manifest just by
             // having chunk lists.
             r.files[1].chunks = {ChunkRef{.sha256 = r.files[1].sha256, .size = 3, .stored = 2}};
             r.chunking = test::kTestChunking;
         },
         true},
        {"other version", [](Manifest& r) { r.version = "1.0.1"; }, false},
        {"other path", [](Manifest& r) { r.files[1].path += "x"; }, false},
        {"other size", [](Manifest& r) { r.files[1].size += 1; }, false},
        {"other hash", [](Manifest& r) { r.files[1].sha256[0] = r.files[1].sha256[0] == 'a' ? 'b' : 'a'; }, false},
        {"other executable flag", [](Manifest& r) { r.files[0].executable = false; }, false},
        {"other link text", [](Manifest& r) { r.files[2].link = "Frameworks/libB"; }, false},
        {"link only in the record", [](Manifest& r) { r.files[1].link = "aaa"; }, false},
        {"one entry more", [](Manifest& r) { r.files.push_back(r.files[1]); }, false},
        {"entries in another order", [](Manifest& r) { std::swap(r.files[0], r.files[1]); }, false},
    };
    const Manifest manifest = sample_manifest();
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        Manifest record = manifest;
        c.change(record);
        EXPECT_EQ(client_up_to_date({}, record, manifest), c.up_to_date) << c.what;
    }
    // Without a record the client is out of date, even though the list of entries to fetch is
    // empty.
    EXPECT_FALSE(client_up_to_date({}, std::nullopt, manifest));
    // One entry left to fetch outweighs a record that matches completely. This is how a damaged or
    // deleted file gets replaced at an unchanged version.
    EXPECT_FALSE(client_up_to_date(std::span(manifest.files).first(1), manifest, manifest));
}

TEST(UpdatePlan, CountsFetchBytesWithoutLinksAndRefusesAnOverflow) {
    const Manifest manifest = sample_manifest();
    // Three bytes of "exe" and three of "aaa". The link adds nothing, as its text lives in the
    // manifest.
    EXPECT_EQ(fetch_bytes(manifest.files), Result<std::uint64_t>(3 + 3));

    std::vector<FileEntry> huge = {manifest.files[0], manifest.files[1]};
    // The second file has 3 bytes, so (largest - 3) + 3 lands exactly on the maximum and must
    // still be accepted.
    huge[0].size = largest - 3;
    EXPECT_EQ(fetch_bytes(huge), Result<std::uint64_t>(largest));
    // One byte more gives largest + 1, which would wrap around to 0 in unsigned arithmetic and
    // make a huge build look free. An error has to come back instead.
    huge[0].size = largest - 2;
    ASSERT_FALSE(fetch_bytes(huge));
    EXPECT_EQ(fetch_bytes(huge).error().message, "Tamaño inválido");
}

// The first case meets all three conditions: no record, every entry still to fetch, and a manifest
// that names a package. The others break one condition each and must fall back to single files. A
// fetch count of 0 without a record means that the files are already in place and just the record
// is missing, so a package would be wasted.
TEST(UpdatePlan, TakesThePackageRouteOnlyForAFirstInstallationWithNothingInPlace) {
    Manifest with_package = sample_manifest();
    with_package.bootstrap = Package{"packages/p.zip", 10, std::string(64, 'a')};
    const Manifest without_package = sample_manifest();
    const std::size_t all = with_package.files.size();
    struct Case {
        bool record;
        std::size_t fetch;
        // A reference, so the two manifests above have to outlive the table of cases.
        const Manifest& manifest;
        UpdateRoute route;
    };
    const std::vector<Case> cases = {
        {false, all, with_package, UpdateRoute::package},
        {true, all, with_package, UpdateRoute::per_file},
        {false, all - 1, with_package, UpdateRoute::per_file},
        {false, all, without_package, UpdateRoute::per_file},
        {false, 0, with_package, UpdateRoute::per_file},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_route(c.record, c.fetch, c.manifest), c.route)
            << "record " << c.record << ", fetch " << c.fetch << ", package " << c.manifest.bootstrap.has_value();
    }
}

// Entries a and b share their content and so share one object, while the link needs none. Four
// entries therefore lead to two downloads, in the order in which the contents first appear.
TEST(UpdatePlan, DownloadsEachObjectOnceAndThePackageUnderItsHash) {
    Manifest manifest = test::manifest_of("1", {{"a", "same", false, false},
                                                {"b", "same", false, false},
                                                {"l", "same", false, true},
                                                {"c", "other", false, false}});
    const auto per_file = pending_downloads(UpdateRoute::per_file, manifest.files, manifest);
    ASSERT_EQ(per_file.size(), 2u);
    EXPECT_EQ(per_file[0].name, sha256_hex("same"));
    EXPECT_EQ(per_file[0].size, 4u);
    EXPECT_EQ(per_file[1].name, sha256_hex("other"));
    // The same object counts once in what is downloaded, twice in what is staged.
    EXPECT_EQ(fetch_bytes(manifest.files), Result<std::uint64_t>(4 + 4 + 5));

    manifest.bootstrap = Package{"packages/" + std::string(64, 'b') + ".zip", 77, std::string(64, 'b')};
    const auto package = pending_downloads(UpdateRoute::package, manifest.files, manifest);
    ASSERT_EQ(package.size(), 1u);
    // The download is named after the last part of the package path, without "packages/". That
    // name is the hash plus ".zip".
    EXPECT_EQ(package[0].name, std::string(64, 'b') + ".zip");
    // The size comes from the package record, not from the sum of the files, because the archive
    // is what gets transferred.
    EXPECT_EQ(package[0].size, 77u);
}

TEST(UpdatePlan, CountsWhatIsLeftToDownloadAndSaturates) {
    constexpr std::uint64_t mib = 1024 * 1024;
    EXPECT_EQ(remaining_bytes(100 * mib, 40 * mib), 60 * mib);
    EXPECT_EQ(remaining_bytes(100, 0), 100u);
    // More bytes present than expected gives 0. A plain subtraction would wrap to a number near
    // the 64-bit maximum and make the space check fail.
    EXPECT_EQ(remaining_bytes(100, 101), 0u);
    // The first sum reaches the maximum exactly, the second would pass it by one and is held
    // there.
    EXPECT_EQ(saturating_add(largest - 1, 1), largest);
    EXPECT_EQ(saturating_add(largest - 1, 2), largest);
}

// The requirement is the sum of both arguments plus a margin of 16 MiB, so even a run with nothing
// to write asks for the margin.
TEST(FreeSpaceRule, AddsTheMarginSaturatesAndLetsEqualSpacePass) {
    EXPECT_EQ(space_requirement(0, 0), 16u * 1024 * 1024);
    EXPECT_EQ(space_requirement(10, 5), 15u + 16 * 1024 * 1024);
    // (largest - 10) + 5 still fits, but adding the margin does not. The result stays at the
    // maximum, where a wrapped sum would come out small and let the run start.
    EXPECT_EQ(space_requirement(largest - 10, 5), largest);
    EXPECT_TRUE(check_free_space(1000, 1000));
    // The comparison is "at least": 1000 bytes free for 1000 needed passes, 999 does not.
    ASSERT_FALSE(check_free_space(1000, 999));
    EXPECT_EQ(check_free_space(1000, 999).error().message, "No hay espacio suficiente para descargar la actualización");
}

TEST(FreeSpaceRule, RefusesAFolderPathHoldingAZeroByte) {
    EXPECT_TRUE(system_free_space(fs::temp_directory_path()));
    // The explicit length 7 keeps the zero byte and what follows it in the string. Without it the
    // text would end at "/tmp". A system call also stops at the zero byte, so it would measure an
    // existing folder other than the one named.
    EXPECT_FALSE(system_free_space(fs::path(std::string("/tmp\0/x", 7))));
}

// The accepted record has a path of "packages/", the hash and ".zip", a size above zero and a hash
// of 64 lowercase hex digits. The last case shows the order of the checks: "x.zip" does not match
// the hash either, yet the general path error is the one reported.
TEST(PackageStep, ChecksThePackageRecordItself) {
    const std::string hash(64, 'c');
    struct Case {
        Package package;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"packages/" + hash + ".zip", 1, hash}, ""},
        {{"other/" + hash + ".zip", 1, hash}, "Paquete inicial inválido"},
        {{"packages/" + hash + ".zip", 0, hash}, "Paquete inicial inválido"},
        {{"packages/" + hash + ".zip", 1, std::string(64, 'C')}, "Paquete inicial inválido"},
        {{"packages/" + hash + ".zip", 1, std::string(63, 'c')}, "Paquete inicial inválido"},
        {{"packages//x.zip", 1, hash}, "Ruta de actualización inválida: packages//x.zip"},
    };
    for (const Case& c : cases) {
        auto checked = check_package_record(c.package);
        // An accepted record counts as an empty error text, which lets one comparison cover both
        // outcomes.
        EXPECT_EQ(checked ? "" : checked.error().message, c.error) << c.package.path;
    }
}

// bytes_done() takes increments, and messages carry the running total. At 0 ms the 10 bytes are
// reported at once. At 149 ms the total is 30, but it is too early to send. At 150 ms the interval
// is complete and 60 goes out. At 160 ms the total reaches 100 without a message, which is why
// there are two messages while done() returns 100.
TEST(PackageStep, ReportsTheFirstPackageBytesAtOnceThenAtMostEvery150Milliseconds) {
    using Clock = PackageDownloadProgress::Clock;
    test::RecordingSink sink;
    // The progress object reads this variable through the lambda below, so moving it forward
    // stands in for waiting.
    Clock::time_point now{};
    PackageDownloadProgress progress(sink, 1000, [&] { return now; });

    progress.bytes_done(10);
    now += std::chrono::milliseconds(149);
    progress.bytes_done(20);
    now += std::chrono::milliseconds(1);
    progress.bytes_done(30);
    now += std::chrono::milliseconds(10);
    progress.bytes_done(40);

    const auto received = sink.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].progress, (Progress{Phase::downloading, "Descargando instalación inicial", 10, 1000}));
    EXPECT_EQ(received[1].progress, (Progress{Phase::downloading, "Descargando instalación inicial", 60, 1000}));
    // Bytes that were held back from the sink still have to be counted, otherwise the next message
    // would fall short.
    EXPECT_EQ(progress.done(), 100u);
}

// --- whole runs against a served folder -----------------------------------------

enum class PackageMode { none, served, missing };

// Sets the cancel flag when the first message of `phase` arrives.
class CancellingSink final : public ProgressSink {
public:
    // Keeps a reference to the flag, so the flag must be declared before the sink and outlive it.
    // The run has to be given the same flag as its cancel_requested.
    CancellingSink(Phase phase, std::atomic<bool>& flag) : phase_(phase), flag_(flag) {}
    // Runs inside the updater's own progress call, so the cancellation lands at a known phase
    // without any timing. Further messages of the phase merely set the flag again.
    void send(Progress progress) override {
        if (progress.phase == phase_) flag_.store(true);
    }

private:
    Phase phase_;
    std::atomic<bool>& flag_;
};

// What a test may vary about a run. run() supplies the client folder and the server URL, so a test
// names just the fields it changes. The pointers are borrowed and must stay valid until the run
// returns.
struct RunSettings {
    bool repair = false;
    ProgressSink* progress = nullptr;
    const std::atomic<bool>* cancel_requested = nullptr;
    FreeSpaceQuery free_space{};
    DownloadSettings downloads{};
    WarningSink* warnings = nullptr;
};

// GoogleTest builds a new fixture for each test, so each starts with its own server log and client
// folder. Two runs within one test share both, which is how an update over an earlier install is
// set up.
class UpdateRun : public ::testing::Test {
protected:
    const fs::path& client() const { return site_.local; }
    fs::path downloads() const { return client() / downloads_folder_name; }
    fs::path staging() const { return client() / staging_folder_name; }

    // Serves the build's objects and manifest; with a package, the manifest
    // names it and (PackageMode::served) the server holds it.
    Manifest publish(const std::string& version, const std::vector<BuildFile>& files,
                     PackageMode mode = PackageMode::none) {
        Manifest manifest = test::manifest_of(version, files);
        for (const BuildFile& file : files) {
            // A link has no object on the server; its text is part of the manifest.
            if (!file.link) site_.publish_object(file.content);
        }
        if (mode != PackageMode::none) {
            // The package is built even when the server will not hold it. The manifest then names
            // a real hash and size and passes the record check, so the run gets as far as asking
            // for it.
            const std::string bytes = test::package_of(files, site_.temp / "package.zip");
            const std::string hash = sha256_hex(bytes);
            manifest.bootstrap = Package{"packages/" + hash + ".zip", bytes.size(), hash};
            if (mode == PackageMode::served) test::write_file(site_.served / manifest.bootstrap->path, bytes);
        }
        // Written over the manifest of an earlier publish(), which is how a test releases a second
        // version. Objects published before are not removed here.
        test::write_file(site_.served / "v1/macos-x86_64/manifest.json", write_manifest(manifest));
        return manifest;
    }

    Result<std::string> run(RunSettings settings = {}) {
        // The settings were taken by value, so their members can be moved on without affecting a
        // caller that reuses its own copy, as the mirror test does.
        return run_update(UpdateRunOptions{
            .client_folder = client(),
            .update_url = site_.server.url("/"),
            .cancel_requested = settings.cancel_requested,
            .repair = settings.repair,
            .progress = settings.progress,
            .free_space = std::move(settings.free_space),
            .downloads = std::move(settings.downloads),
            .warnings = settings.warnings,
        });
    }

    // Paths in the order of the server's log. Comparing the whole list also proves that nothing
    // else was asked for.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : site_.server.requests()) paths.push_back(request.path);
        return paths;
    }
    // Pass the log length noted before a run to leave out the requests of earlier runs. The result
    // is a set, so neither the order of the downloads nor a repeated request affects a comparison.
    std::set<std::string> requested_objects(std::size_t from = 0) const {
        std::set<std::string> objects;
        const auto paths = requested_paths();
        for (std::size_t i = from; i < paths.size(); ++i) {
            // 9 is the length of "/objects/", which leaves the bare hash.
            if (paths[i].starts_with("/objects/")) objects.insert(paths[i].substr(9));
        }
        return objects;
    }

    // The client files, links and installed record (no bookkeeping besides the record).
    test::TreeSnapshot installed() const {
        // Because these names are skipped, a leftover staging or downloads folder does not show up
        // as a difference. Tests that care about one check for it separately.
        return test::snapshot_tree(client(), {.skip_top_level = {std::string(lock_file_name),
                                                                 std::string(staging_folder_name),
                                                                 std::string(downloads_folder_name),
                                                                 std::string(verification_cache_name)}});
    }
    static test::TreeSnapshot expected(const std::vector<BuildFile>& files, const Manifest& record) {
        return test::build_snapshot(files, record);
    }

    test::ServedFolder site_;
    // Shared between tests and therefore const. A test that needs a variation copies the file list
    // first.
    const test::ApplyScenario& scenario_ = test::apply_scenario();
};

// With no record and an empty client folder the package route applies. The exact request list
// shows that it was taken: release, manifest and package, with no object in between.
TEST_F(UpdateRun, InstallsAFirstBuildFromThePackageWithoutFetchingObjects) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files, PackageMode::served);
    test::RecordingSink sink;

    auto version = run({.progress = &sink});

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.0.0");
    EXPECT_EQ(requested_paths(), (std::vector<std::string>{release_request, manifest_request, "/" + manifest.bootstrap->path}));
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest)) << describe_difference(
        expected(scenario_.old_files, manifest), installed());
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(fs::is_regular_file(client() / verification_cache_name));

    const auto received = sink.received();
    const auto first_download = std::ranges::find_if(received, [](const auto& r) {
        return r.progress.phase == Phase::downloading;
    });
    // Must stop the test here, since the next lines read through the iterator.
    ASSERT_NE(first_download, received.end());
    EXPECT_EQ(first_download->progress.detail, "Descargando instalación inicial");
    EXPECT_EQ(first_download->progress.total, manifest.bootstrap->size);
    // The closing message counts the unpacked bytes of the files, not the size of the archive that
    // the download messages used as their total.
    const std::uint64_t staged = *fetch_bytes(manifest.files);
    EXPECT_EQ(received.back().progress, (Progress{Phase::installing, "Aplicando actualización verificada", staged, staged}));
}

TEST_F(UpdateRun, EndsAnUpToDateRunAfterTheManifestRequestWithoutTouchingAnything) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files, PackageMode::served);
    ASSERT_TRUE(run());
    const std::string record = test::read_file(client() / installed_record_name);
    // Taken after the first run, so that the slice of the log compared below holds the second run
    // alone.
    const std::size_t before = site_.server.requests().size();

    auto version = run();

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.0.0");
    const auto paths = requested_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{release_request, manifest_request}));
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_FALSE(fs::exists(staging()));
    // Together with the missing folders this shows that the run ended at the comparison and did
    // not apply the same build again.
    EXPECT_EQ(test::read_file(client() / installed_record_name), record);
}

// A package the server does not hold is no failure: the run asks for it, then installs from single
// objects. The next test has the contrast, where an error from the server ends the run.
TEST_F(UpdateRun, FallsBackToObjectsWithoutAMessageWhenTheServerHasNoPackage) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files, PackageMode::missing);

    auto version = run();

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.0.0");
    const auto paths = requested_paths();
    EXPECT_NE(std::ranges::find(paths, "/" + manifest.bootstrap->path), paths.end());
    // The expected objects are worked out from the file contents, not from the manifest, and a set
    // merges files with equal bytes just as the downloads do.
    std::set<std::string> objects;
    for (const BuildFile& file : scenario_.old_files) {
        if (!file.link) objects.insert(sha256_hex(file.content));
    }
    EXPECT_EQ(requested_objects(), objects);
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest));
    EXPECT_FALSE(fs::exists(downloads()));
}

// A status of 500 does not say that the package is absent, so the run must not switch to objects.
// It ends with that error before anything is installed: no record, no bundle and no object
// request.
TEST_F(UpdateRun, EndsWithTheServerErrorOfThePackageAndLeavesNoStagingFolder) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files, PackageMode::served);
    site_.server.script("/" + manifest.bootstrap->path, test::Script{.status = 500});

    auto version = run();

    ASSERT_FALSE(version);
    // Built with the updater's own helper, so the test pins which status and URL are reported, not
    // the wording.
    EXPECT_EQ(version.error().message, status_error(500, site_.server.url("/" + manifest.bootstrap->path)).message);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(client() / installed_record_name));
    EXPECT_FALSE(fs::exists(client() / client_bundle_name));
    EXPECT_TRUE(requested_objects().empty());
}

// The first version arrives as a package, the second is published without one and has to come
// through objects. The requested set must equal the changed contents exactly: one hash too many
// means a needless download, one too few would point to a file taken from somewhere else.
TEST_F(UpdateRun, FetchesOnlyChangedObjectsAndRemovesDroppedFiles) {
    publish("1.0.0", scenario_.old_files, PackageMode::served);
    ASSERT_TRUE(run());
    const Manifest manifest = publish("2.0.0", scenario_.new_files);
    const std::size_t before = site_.server.requests().size();

    auto version = run();

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "2.0.0");
    // run.sh only became executable: its bytes are copied from the file in place.
    std::set<std::string> changed;
    for (const FileEntry& entry : scenario_.fetch_list) {
        if (!entry.is_link() && entry.path != data_folder + "run.sh") changed.insert(entry.sha256);
    }
    EXPECT_EQ(requested_objects(before), changed);
    EXPECT_EQ(installed(), expected(scenario_.new_files, manifest)) << describe_difference(
        expected(scenario_.new_files, manifest), installed());
    // Part of the old build and absent from the new one, so the update has to delete it.
    EXPECT_FALSE(fs::exists(client() / data_folder / "gone.dat"));
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_FALSE(fs::exists(staging()));
    // A fetched file may have been its object's second name: the stamps are
    // taken after the downloads are gone, so the next run trusts them.
    const VerificationCache cache = load_verification_cache(client(), false);
    for (const FileEntry& entry : scenario_.fetch_list) {
        if (entry.is_link()) continue;
        auto status = status_no_follow(client() / entry.path);
        // Two separate conditions: the status call worked, and there is a file at that path. Both
        // must hold before the value is read two levels down in the next line.
        ASSERT_TRUE(status && *status) << entry.path;
        EXPECT_TRUE(cache_trusts(cache, entry, **status)) << entry.path;
    }
}

// Release and manifest have to come from the update URL even when a mirror is set. The server's
// log over both runs holds nothing else, and the mirror's log holds the package and the objects.
TEST_F(UpdateRun, TakesThePackageAndObjectsFromAMirrorAndTheManifestOnlyFromTheUpdateUrl) {
    const Manifest first = publish("1.0.0", scenario_.old_files, PackageMode::served);
    // The mirror holds the same layout below a path of its own.
    test::HttpTestServer mirror(site_.temp.path());
    // The mirror serves the folder above the published one, so its URL ends in "/server" and that
    // prefix must appear in front of each path requested from it.
    const RunSettings mirrored{.downloads = {.max_rate = std::nullopt, .mirrors = mirror.url("/server")}};
    const auto mirror_paths = [&] {
        std::vector<std::string> paths;
        for (const auto& request : mirror.requests()) paths.push_back(request.path);
        return paths;
    };

    auto installed_version = run(mirrored);

    ASSERT_TRUE(installed_version) << installed_version.error().message;
    EXPECT_EQ(requested_paths(), (std::vector<std::string>{release_request, manifest_request}));
    EXPECT_EQ(mirror_paths(), std::vector<std::string>{"/server/" + first.bootstrap->path});

    const Manifest second = publish("2.0.0", scenario_.new_files);
    auto updated = run(mirrored);

    ASSERT_TRUE(updated) << updated.error().message;
    // The log of both runs together: the same two requests twice.
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{release_request, manifest_request, release_request, manifest_request}));
    std::set<std::string> objects;
    for (const FileEntry& entry : scenario_.fetch_list) {
        if (!entry.is_link() && entry.path != data_folder + "run.sh") {
            objects.insert("/server/objects/" + entry.sha256);
        }
    }
    const auto paths = mirror_paths();
    // The first entry is the package from the first run, checked above, so it is left out here.
    EXPECT_EQ(std::set<std::string>(paths.begin() + 1, paths.end()), objects);
    EXPECT_EQ(installed(), expected(scenario_.new_files, second));
}

// Covers three ways to reuse bytes already on disk: the pack moves to a new folder and name, the
// tool keeps its bytes but becomes executable, and keep.dat gains a second copy beside the first.
// The new build has no content the old one lacked, so the second run must request no object at
// all.
TEST_F(UpdateRun, TakesRenamedDuplicatedAndNewlyExecutableFilesFromTheFilesInPlaceWithoutARequest) {
    const std::string pack = test::pattern_bytes(300'000, 3);
    const std::vector<BuildFile> old_files = {
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true, false},
        {data_folder + "pack", pack, false, false},
        {data_folder + "tool", "a tool's bytes", false, false},
        {data_folder + "keep.dat", "kept as it is", false, false},
    };
    const std::vector<BuildFile> new_files = {
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true, false},
        {data_folder + "moved/pack.v2", pack, false, false},
        {data_folder + "tool", "a tool's bytes", true, false},
        {data_folder + "keep.dat", "kept as it is", false, false},
        {data_folder + "keep copy.dat", "kept as it is", false, false},
    };
    publish("1.0.0", old_files);
    ASSERT_TRUE(run());
    const Manifest manifest = publish("2.0.0", new_files);
    const std::size_t before = site_.server.requests().size();

    auto version = run();

    ASSERT_TRUE(version) << version.error().message;
    // The release and manifest requests are not objects and do not appear here.
    EXPECT_EQ(requested_objects(before), std::set<std::string>{});
    EXPECT_EQ(installed(), expected(new_files, manifest)) << describe_difference(expected(new_files, manifest), installed());
    EXPECT_FALSE(fs::exists(staging()));
}

// The server does hold the package and this is a first install, which would normally take the
// package route. The seed folder supplies the files instead, so the log shows the release and
// manifest requests alone.
TEST_F(UpdateRun, InstallsFromASeedFolderWithoutAnObjectOrPackageRequestAndNeverWritesThere) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files, PackageMode::served);
    test::TempFolder second("ostmere-second-install");
    // A second install of the same build, as another run left it.
    ASSERT_TRUE(run_update(UpdateRunOptions{.client_folder = second.path(), .update_url = site_.server.url("/")}));
    // Taken with nothing skipped, so that even a lock, a cache or a staging folder written into
    // the seed would show up in the comparison at the end.
    const test::TreeSnapshot seed_before = test::snapshot_tree(second.path(), {});
    const std::size_t before = site_.server.requests().size();

    auto version = run({.downloads = {.seed_folders = {second.path()}}});

    ASSERT_TRUE(version) << version.error().message;
    const auto paths = requested_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{release_request, manifest_request}));
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest))
        << describe_difference(expected(scenario_.old_files, manifest), installed());
    EXPECT_EQ(test::snapshot_tree(second.path(), {}), seed_before);
}

TEST_F(UpdateRun, TakesEveryObjectFromAFileMirrorAndOnlyTheManifestFromTheServer) {
    publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    const Manifest manifest = publish("2.0.0", scenario_.new_files);
    const std::size_t before = site_.server.requests().size();

    // The served folder already has the layout a mirror needs. Naming it as a file URL lets the
    // run read the objects straight from disk, and the server's log stays free of them.
    auto version = run({.downloads = {.mirrors = "file://" + site_.served.string()}});

    ASSERT_TRUE(version) << version.error().message;
    const auto paths = requested_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
              (std::vector<std::string>{release_request, manifest_request}));
    EXPECT_EQ(installed(), expected(scenario_.new_files, manifest));
}

// The folder is checked before the run contacts the server: the log is empty, without even the
// release request that otherwise comes first.
TEST_F(UpdateRun, RefusesAMissingSeedFolderBeforeAnyRequest) {
    publish("1.0.0", scenario_.old_files);
    auto version = run({.downloads = {.seed_folders = {site_.temp / "no such folder"}}});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message, "Carpeta de origen local inválida: " + (site_.temp / "no such folder").string());
    EXPECT_TRUE(site_.server.requests().empty());
}

// The cases cover a rate that is no number, a rate with a fraction, a scheme that is not supported
// and a URL with a user name. In the last one the mirror list has two entries separated by a
// space, and the valid first one does not excuse the second.
TEST_F(UpdateRun, RefusesBadDownloadSettingsBeforeAnyRequest) {
    publish("1.0.0", scenario_.old_files);
    struct Case {
        DownloadSettings downloads;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{.max_rate = "fast", .mirrors = std::nullopt}, "Límite de velocidad inválido"},
        {{.max_rate = "1.5M", .mirrors = site_.server.url("/")}, "Límite de velocidad inválido"},
        {{.max_rate = "1M", .mirrors = "ftp://127.0.0.1/"}, "URL de actualizaciones inválida"},
        {{.max_rate = std::nullopt, .mirrors = site_.server.url("/") + " http://user@127.0.0.1/"},
         "URL de actualizaciones inválida"},
    };
    for (const Case& c : cases) {
        auto version = run({.downloads = c.downloads});
        ASSERT_FALSE(version) << c.message;
        EXPECT_EQ(version.error().message, c.message);
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_TRUE(site_.server.requests().empty());
    EXPECT_FALSE(fs::exists(downloads()));
}

// The two files hold 192 KiB of bytes that hardly compress, so the package is about that size. At
// 64 KiB per second this implies some three seconds, and with one second of burst allowed the run
// must take at least about two.
TEST_F(UpdateRun, ACappedRunTakesAtLeastTheTimeItsCapImpliesLessOneSecondOfBurst) {
    const std::vector<BuildFile> files = {
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true, false},
        {data_folder + "a.pak", test::pattern_bytes(96 * 1024, 1), false, false},
        {data_folder + "b.pak", test::pattern_bytes(96 * 1024, 2), false, false},
    };
    const Manifest manifest = publish("1.0.0", files, PackageMode::served);
    // The same rate as the "64K" given to the run below; the two have to be changed together.
    constexpr std::uint64_t cap = 64 * 1024;
    const auto start = std::chrono::steady_clock::now();

    auto version = run({.downloads = {.max_rate = "64K", .mirrors = std::nullopt}});

    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(version) << version.error().message;
    // The package is random bytes: its size is what crossed the network.
    const auto implied = std::chrono::duration<double>(static_cast<double>(manifest.bootstrap->size) / cap);
    // Just a lower bound, because a busy machine may take longer without anything being wrong.
    EXPECT_GE(elapsed, implied - std::chrono::seconds(1));
}

// A clock whose sleeps move it at once: what a cap made the run wait shows
// as the time it went forward, without the test waiting for it.
class SkippingClock final : public RateClock {
public:
    // Locked like the other methods, so the clock can be shared between threads of a run.
    time_point now() override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void sleep_until(time_point until) override {
        std::lock_guard guard(lock_);
        // Time moves forward to the latest deadline and not back: at 5 s, a sleep until 3 s leaves
        // it at 5 s. Two sleepers that both wait until 4 s move it to 4 s, not 8 s.
        now_ = std::max(now_, until);
    }
    // The clock starts at the default time point, so its distance from there is the whole time
    // that sleeps have added.
    std::chrono::nanoseconds elapsed() {
        std::lock_guard guard(lock_);
        return now_ - time_point{};
    }

private:
    std::mutex lock_;
    time_point now_{};
};

// The two caps are set far apart on purpose. If the settings' "1G" were used, the caller's clock
// would not move, and the check on its elapsed time would fail.
TEST_F(UpdateRun, TheCallersLiveCapStandsInForTheSettingsCap) {
    const std::vector<BuildFile> files = {
        {"Tessil.app/Contents/MacOS/Tessil", "#!/bin/sh\n", true, false},
        {data_folder + "a.pak", test::pattern_bytes(96 * 1024, 1), false, false},
    };
    publish("1.0.0", files);
    SkippingClock clock;
    // The limit works with this clock, so the clock is declared first and destroyed last.
    RateLimit live(16 * 1024, clock);

    // Calls run_update directly because RunSettings has no field for a caller's rate limit.
    auto version = run_update(UpdateRunOptions{
        .client_folder = client(),
        .update_url = site_.server.url("/"),
        .downloads = {.max_rate = "1G", .mirrors = std::nullopt},
        .rate_limit = &live,
    });

    ASSERT_TRUE(version) << version.error().message;
    // 96 KiB and the script at 16 KiB/s: six seconds of the caller's clock.
    EXPECT_GE(clock.elapsed(), std::chrono::seconds(6));
}

TEST_F(UpdateRun, LeavesThePlayersOwnFilesAloneThroughAnUpdateAndARepair) {
    publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    test::write_build_files(client(), scenario_.player_files);
    const auto player_files = test::player_files_in(client());
    // Guards the later comparisons. If the helper found no files, comparing two empty results
    // would pass without testing anything.
    ASSERT_EQ(player_files.size(), scenario_.player_files.size());
    // The tree expected after the update is the new build plus the player's files, so a file of
    // theirs that was deleted or overwritten shows as a difference.
    std::vector<BuildFile> with_player_files = scenario_.new_files;
    with_player_files.insert(with_player_files.end(), scenario_.player_files.begin(), scenario_.player_files.end());

    const Manifest manifest = publish("2.0.0", scenario_.new_files);
    auto updated = run();
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(installed(), expected(with_player_files, manifest))
        << describe_difference(expected(with_player_files, manifest), installed());
    // Compared with what was read before the update, in addition to the tree comparison above.
    EXPECT_EQ(test::player_files_in(client()), player_files);

    // A damaged managed file makes the repair fetch and apply it.
    test::write_file(client() / data_folder / "a.dat", "damaged");
    auto repaired = run({.repair = true});
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(installed(), expected(with_player_files, manifest))
        << describe_difference(expected(with_player_files, manifest), installed());
    EXPECT_EQ(test::player_files_in(client()), player_files);
}

// Runs the same install twice with a free space chosen by the test: one byte below the requirement
// must be refused, the exact amount must pass. This pins the formula from both sides.
TEST_F(UpdateRun, NeedsRoomForDownloadsStagedCopiesAndTheMarginAndNotOneByteMore) {
    // A first installation by objects with part of one object already downloaded.
    const Manifest manifest = publish("1.0.0", scenario_.old_files);
    const BuildFile& partial = scenario_.old_files[1];
    // Three bytes of one object, stored under its hash as an interrupted download would leave
    // them. The run has to count them as already fetched.
    test::write_file(downloads() / sha256_hex(partial.content), partial.content.substr(0, 3));
    const std::uint64_t staged = *fetch_bytes(manifest.files);
    // Downloads and staged copies exist side by side, so both count. With 1000 staged bytes the
    // sum is 997 + 1000 plus the margin. It relies on the old build having no two files with equal
    // content, since a shared object would be downloaded once but staged twice.
    const std::uint64_t requirement = (staged - 3) + staged + free_space_margin;

    fs::path asked;
    auto with_space = [&](std::uint64_t available) {
        // The amount is captured by value because the parameter is gone by the time the run calls
        // this. The folder is captured by reference so that the test can read which one was asked
        // about.
        return [&asked, available](const fs::path& folder) -> Result<std::uint64_t> {
            asked = folder;
            return available;
        };
    };
    test::RecordingSink sink;
    auto short_by_one = run({.progress = &sink, .free_space = with_space(requirement - 1)});
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().message, "No hay espacio suficiente para descargar la actualización");
    // Free space has to be measured where the files will be written, which is the client folder.
    EXPECT_EQ(asked, client());
    // The refused run still told what it would take and what was free.
    std::vector<SpacePlan> plans;
    for (const auto& received : sink.received()) {
        if (received.progress.space) plans.push_back(*received.progress.space);
    }
    // Exactly one message may carry a plan. Its write figure already includes the download, and
    // needed adds the margin to it.
    EXPECT_EQ(plans, (std::vector<SpacePlan>{{.download = staged - 3,
                                              .write = (staged - 3) + staged,
                                              .needed = requirement,
                                              .available = requirement - 1}}));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(requested_objects().empty());

    // This also shows that the refused run kept the three bytes. Had it removed them, the
    // requirement would be three bytes higher and this run would be refused as well.
    auto exact = run({.free_space = with_space(requirement)});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest));
}

// With the files intact and just the record gone, there is nothing to download or stage, so the
// requirement shrinks to the margin. One byte less is still refused, although the run would write
// no more than the record.
TEST_F(UpdateRun, NeedsOnlyTheMarginToRewriteAMissingInstalledRecord) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files);
    ASSERT_TRUE(run());
    fs::remove(client() / installed_record_name);
    const std::size_t before = site_.server.requests().size();

    auto refused = run({.free_space = [](const fs::path&) -> Result<std::uint64_t> { return free_space_margin - 1; }});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No hay espacio suficiente para descargar la actualización");

    auto version = run({.free_space = [](const fs::path&) -> Result<std::uint64_t> { return free_space_margin; }});
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_TRUE(requested_objects(before).empty());
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest));
}

// Prepares a client folder in which one bookkeeping path has the wrong kind of entry. The run must
// refuse with the message for that path, before staging or installing anything.
TEST_F(UpdateRun, RefusesBookkeepingPathsThatAreNotWhatTheRunExpects) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files);
    // The download file blocked below must be one this build would fetch, so its name is taken
    // from the manifest.
    const std::string object = manifest.files.front().sha256;
    struct Case {
        const char* what;
        std::function<void(const fs::path& client)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"installed record is a link",
         [](const fs::path& c) { fs::create_symlink("elsewhere.json", c / installed_record_name); },
         "Metadatos de instalación inválidos"},
        {"downloads folder is a link to a folder",
         [](const fs::path& c) {
             // The link leads to a real folder, so a check that followed links would accept it.
             // The refusal must come from looking at the link itself.
             fs::create_directories(c / "real");
             fs::create_directory_symlink("real", c / downloads_folder_name);
         },
         "Carpeta de descarga inválida"},
        {"downloads folder is a file",
         [](const fs::path& c) { test::write_file(c / downloads_folder_name, ""); },
         "Carpeta de descarga inválida"},
        {"a download file is a folder",
         [&object](const fs::path& c) { fs::create_directories(c / downloads_folder_name / object); },
         "Archivo de descarga inválido"},
    };
    for (const Case& c : cases) {
        // A folder for each case, removed at the end of the round, keeps the prepared entries from
        // affecting one another.
        const test::TempFolder folder("ostmere-run");
        c.prepare(folder.path());
        auto version = run_update(UpdateRunOptions{.client_folder = folder.path(), .update_url = site_.server.url("/")});
        ASSERT_FALSE(version) << c.what;
        EXPECT_EQ(version.error().message, c.message) << c.what;
        EXPECT_FALSE(fs::exists(folder / staging_folder_name)) << c.what;
        EXPECT_FALSE(fs::exists(folder / client_bundle_name)) << c.what;
    }
    EXPECT_TRUE(requested_objects().empty());
}

// The sink raises the flag at the first checking message, which comes before the run has created
// its downloads or staging folder. Their absence shows that the run stopped there and did not
// carry on to the transfer.
TEST_F(UpdateRun, StopsDuringTheScanWithoutCreatingAnyFolder) {
    publish("1.0.0", scenario_.old_files);
    std::atomic<bool> cancel{false};
    CancellingSink sink(Phase::checking, cancel);

    auto version = run({.progress = &sink, .cancel_requested = &cancel});

    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message, "Actualización cancelada");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_TRUE(requested_objects().empty());
}

// The server sends 256 KiB of a 1 MiB object and then holds the connection, which gives the test a
// fixed point at which to cancel. The bytes already received stay on disk, where a later run can
// count them as downloaded.
TEST_F(UpdateRun, StopsDuringTheTransferKeepingPartialDownloadsButNoStagingFolder) {
    const std::string big = test::pattern_bytes(1024 * 1024);
    const std::vector<BuildFile> files = {{"Tessil.app/Contents/MacOS/Tessil", "exe", true, false},
                                          {data_folder + "big.dat", big, false, false}};
    publish("1.0.0", files);
    const std::string big_object = sha256_hex(big);
    constexpr std::uint64_t part = 256 * 1024;
    site_.server.script("/objects/" + big_object,
                        test::Script{.stall = test::Stall{.name = "mid-body", .after_body_bytes = part}});
    std::atomic<bool> cancel{false};

    // The run needs its own thread, because this one has to wait for the stall and set the flag
    // while the transfer is open.
    test::InBackground<Result<std::string>> running(site_.server, [&] { return run({.cancel_requested = &cancel}); });
    // The window closes once the download has written its first part.
    ASSERT_TRUE(site_.server.wait_stalled("mid-body", 1));
    // The server having sent the bytes does not mean they are on disk yet. Cancelling before they
    // are written would leave a shorter file and make the size check below fail at random.
    ASSERT_TRUE(test::wait_until([&] { return test::file_length(downloads() / big_object) == part; }));
    // Set before the server is released. In the other order the download could take in more of the
    // body before it sees the flag.
    cancel = true;
    site_.server.release("mid-body");
    auto version = running.result();

    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message, "Actualización cancelada");
    EXPECT_FALSE(fs::exists(staging()));
    ASSERT_TRUE(fs::is_regular_file(downloads() / big_object));
    EXPECT_EQ(fs::file_size(downloads() / big_object), part);
    EXPECT_FALSE(fs::exists(client() / installed_record_name));
}

// Failing to clean up after a successful install must not turn it into an error. The run returns
// its version and reports the problem once through the warning sink.
TEST_F(UpdateRun, WarnsOfADownloadsFolderItCannotRemoveAndStillSucceeds) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files);
    // An immutable file cannot be removed even by root.
    const fs::path stuck = downloads() / "stuck";
    test::write_file(stuck, "");
    // Quoted for the shell, in case the temporary path contains a space.
    const std::string quoted = "'" + stuck.string() + "'";
    // Fails where the file system or the user's rights do not allow the flag. The situation cannot
    // be set up then, so the test is skipped.
    if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "the file system does not support immutable files";
    }
    test::WarningRecorder warnings;
    testing::internal::CaptureStderr();
    auto version = run({.warnings = &warnings});
    const std::string error_stream = testing::internal::GetCapturedStderr();
    // Comes before the checks on the run, since a failed one would leave the test early and the
    // immutable file would then block the removal of the temporary folder.
    ASSERT_EQ(std::system(("chattr -i " + quoted).c_str()), 0);

    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(error_stream, "") << "the engine wrote to stderr itself";
    ASSERT_EQ(warnings.warnings.size(), 1u);
    const Error& warning = warnings.warnings.front();
    // Searching from position 0 alone makes this a test for the start of the message. The rest of
    // the text is not fixed here.
    EXPECT_EQ(warning.message.rfind("download cleanup deferred: ", 0), 0u) << warning.message;
    EXPECT_EQ(warning.message.find('\n'), std::string::npos) << warning.message;
    EXPECT_EQ(warning.cause, "errno 1: Operation not permitted");
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest));
}

// The first run is made to use the step-by-step check, and the single recorded warning shows that
// it is reported once per run and not once per path. The install must still come out complete.
TEST_F(UpdateRun, SaysOnceThatItChecksStepByStepWhereTheKernelCannotResolveBeneathTheFolder) {
    const Manifest manifest = publish("1.0.0", scenario_.old_files);
    test::WarningRecorder warnings;
    Result<std::string> version;
    {
        // Works for as long as the object lives. The inner block ends it right after the run, so
        // the second run below uses the kernel's own resolution again.
        BeneathResolutionFallback without_openat2;
        version = run({.warnings = &warnings});
    }

    ASSERT_TRUE(version) << version.error().message;
    ASSERT_EQ(warnings.warnings.size(), 1u);
    EXPECT_EQ(warnings.warnings.front().message,
              "El sistema no resuelve rutas bajo la carpeta del cliente con openat2; se comprueban paso a paso");
    EXPECT_EQ(installed(), expected(scenario_.old_files, manifest));

    // Where the kernel resolves beneath the folder, nothing is said.
    if (!resolves_with_openat2()) GTEST_SKIP() << "this kernel refuses openat2";
    test::WarningRecorder quiet;
    ASSERT_TRUE(run({.warnings = &quiet}));
    EXPECT_TRUE(quiet.warnings.empty());
}

}  // namespace
}  // namespace ostmere
