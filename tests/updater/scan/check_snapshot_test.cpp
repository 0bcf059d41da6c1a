// The check snapshot settles a check only while every fact it holds is
// still true of the folder; any change sends the run to the full scan.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/apply_scenario.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/scan/check_snapshot.h"
#include "updater/install/client_folder.h"
#include "updater/scan/verify.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;

// Has the length of a SHA-256 in hex but isn't worked out from manifest_. The tests save under
// this value and ask under it again, so only whether the two are equal matters.
const std::string manifest_sha(64, 'a');
// The tests' clock starts here, in seconds. No test reads the real time: each passes its own now,
// counted from this moment.
constexpr std::uint64_t audited = 1'800'000'000;

// Three regular files and one link, which make up the total of 4 in the progress test. For the
// link, content is the text it holds, relative to the folder the link lies in, so current leads to
// Data/a.pak under Resources.
const std::vector<BuildFile> build_files = {
    {.path = "Tessil.app/Contents/MacOS/Tessil", .content = "#!/bin/sh\n", .executable = true},
    {.path = "Tessil.app/Contents/Resources/Data/a.pak", .content = "first pack"},
    {.path = "Tessil.app/Contents/Resources/Data/b.pak", .content = "second pack"},
    {.path = "Tessil.app/Contents/Resources/current", .content = "Data/a.pak", .link = true},
};

class CheckSnapshot : public ::testing::Test {
protected:
    // Lays down a finished installation and lets a real verification fill cache_ with what it
    // proved about the files, which save_check_snapshot later draws on. The build and the
    // installed record must be on disk before verify_client_files runs. An empty result means no
    // file needs fetching. EXPECT is used because GoogleTest's ASSERT macros return from the
    // function and can't stand in a constructor.
    CheckSnapshot() : manifest_(test::manifest_of("7.1.0", build_files)) {
        test::write_build_files(client(), build_files);
        test::write_installed_record(client(), manifest_);
        cache_.audited = audited;
        VisitedFolders visited;
        auto needed = verify_client_files(ScanOptions{.client_folder = client()}, manifest_, cache_, visited);
        EXPECT_TRUE(needed && needed->empty());
    }

    const fs::path& client() const { return folder_.path(); }
    fs::path snapshot() const { return client() / check_snapshot_name; }

    // Asks by default 60 seconds after the audit, a moment at which an unchanged folder settles.
    // std::nullopt means the snapshot decided nothing and the full scan has to run.
    std::optional<std::string> settled(std::string_view sha = manifest_sha, std::uint64_t now = audited + 60) const {
        return version_settled_by_snapshot(client(), sha, SnapshotCheck{.now = now});
    }

    test::TempFolder folder_;
    Manifest manifest_;
    VerificationCache cache_;
};

TEST_F(CheckSnapshot, AFolderLeftAsTheSnapshotSawItSettlesWithTheBuildsVersion) {
    ASSERT_TRUE(save_check_snapshot(client(), manifest_sha, manifest_, cache_));
    EXPECT_EQ(settled(), "7.1.0");
}

TEST_F(CheckSnapshot, AnyChangeToWhatTheSnapshotHoldsLeavesTheCheckToTheScan) {
    const fs::path data = client() / "Tessil.app/Contents/Resources/Data";
    // A case either changes the folder through change, or leaves it alone and asks with another
    // sha or now. The defaults are the ones that settle, so a case differs from a good check in
    // one thing only.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string sha = manifest_sha;
        std::uint64_t now = audited + 60;
    };
    // The rewritten files keep their bytes, so comparing content would miss them; the snapshot has
    // to notice that the file was written again.
    const std::vector<Case> cases = {
        {"a file rewritten with its own bytes", [&] { test::write_file(data / "a.pak", "first pack"); }},
        {"a file removed", [&] { fs::remove(data / "b.pak"); }},
        {"an executable bit dropped",
         [&] {
             fs::permissions(client() / "Tessil.app/Contents/MacOS/Tessil", fs::perms::owner_exec | fs::perms::group_exec |
                                                                              fs::perms::others_exec,
                             fs::perm_options::remove);
         }},
        {"a link given another text",
         [&] {
             // The old link goes first because create_symlink fails on a name that exists.
             // Data/b.pak is as long as Data/a.pak, so the link's size stays the same and only its
             // text or its times can tell.
             fs::remove(client() / "Tessil.app/Contents/Resources/current");
             fs::create_symlink("Data/b.pak", client() / "Tessil.app/Contents/Resources/current");
         }},
        {"a folder moved out and a link to it left in its place",
         [&] {
             // The packs themselves aren't touched and can still be reached by their old paths
             // through the link, so looking only at the files would find nothing new. The link's
             // text climbs from Resources through Contents and Tessil.app to the client folder,
             // where Data-elsewhere now lies.
             fs::rename(data, client() / "Data-elsewhere");
             fs::create_directory_symlink("../../../Data-elsewhere", data);
         }},
        {"the installed record rewritten with its own bytes",
         [&] { test::write_installed_record(client(), manifest_); }},
        {"a release naming another manifest", [] {}, std::string(64, 'b')},
        {"an audit due", [] {}, manifest_sha, audited + verification_cache_lifetime_seconds},
        {"an audit time in the future", [] {}, manifest_sha, audited - 1},
        // Only the checksum stands between such a byte and a wrong version shown.
        {"a byte of the version flipped",
         [&] {
             std::string bytes = test::read_file(snapshot());
             const std::size_t version = bytes.find("7.1.0");
             ASSERT_NE(version, std::string::npos);
             // Flipping the lowest bit turns the '7' into '6', so the snapshot would read as a
             // well-formed 6.1.0.
             bytes[version] ^= 1;
             test::write_file(snapshot(), bytes);
         }},
        {"the snapshot cut short",
         [&] {
             const std::string bytes = test::read_file(snapshot());
             // The snapshot has to be longer than 100 bytes for this cut: with fewer, the unsigned
             // subtraction wraps round and substr keeps everything.
             test::write_file(snapshot(), bytes.substr(0, bytes.size() - 100));
         }},
        {"no snapshot", [&] { fs::remove(snapshot()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an emptied folder, since the one before may have left a moved
        // folder, a broken snapshot or none. The files written anew no longer match what cache_
        // recorded in the constructor, so a fresh cache is filled by a fresh verification.
        fs::remove_all(client());
        fs::create_directories(client());
        test::write_build_files(client(), build_files);
        test::write_installed_record(client(), manifest_);
        VerificationCache cache;
        cache.audited = audited;
        VisitedFolders visited;
        ASSERT_TRUE(verify_client_files(ScanOptions{.client_folder = client()}, manifest_, cache, visited));
        ASSERT_TRUE(save_check_snapshot(client(), manifest_sha, manifest_, cache));
        // The same folder settles just before the change, so the std::nullopt after it can only
        // come from the case itself.
        ASSERT_EQ(settled(), "7.1.0");
        c.change();
        EXPECT_EQ(settled(c.sha, c.now), std::nullopt);
    }
}

TEST_F(CheckSnapshot, AFileWhoseStampTheCacheNeverProvedGetsNoSnapshotAndTheOldOneGoes) {
    ASSERT_TRUE(save_check_snapshot(client(), manifest_sha, manifest_, cache_));
    ASSERT_TRUE(fs::exists(snapshot()));
    // Drops the proof of b.pak alone; the file on disk stays as it was. Saving then still
    // succeeds, but removes the earlier snapshot instead of leaving one that no longer agrees with
    // the cache.
    cache_.files.keep_if([](std::string_view path) { return path != "Tessil.app/Contents/Resources/Data/b.pak"; });
    ASSERT_TRUE(save_check_snapshot(client(), manifest_sha, manifest_, cache_));
    EXPECT_FALSE(fs::exists(snapshot()));
    EXPECT_EQ(settled(), std::nullopt);
}

TEST_F(CheckSnapshot, ASettledCheckReportsItsProgressAsTheScanDoes) {
    ASSERT_TRUE(save_check_snapshot(client(), manifest_sha, manifest_, cache_));
    struct Recorder : ProgressSink {
        void send(Progress progress) override { seen.push_back(std::move(progress)); }
        std::vector<Progress> seen;
    } recorder;
    // Here now equals the audit time, an age of zero, which still settles; one second earlier
    // counts as a time in the future.
    ASSERT_EQ(version_settled_by_snapshot(client(), manifest_sha, SnapshotCheck{.now = audited, .progress = &recorder}),
              "7.1.0");
    // Four files give two reports, the first and the final one. The last is compared whole, with
    // its phase and both numbers as well as its text.
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen.front().detail, "Verificando archivos · 1 / 4");
    EXPECT_EQ(recorder.seen.back(), (Progress{Phase::checking, "Verificando archivos · 4 / 4", 4, 4}));
}

}  // namespace
}  // namespace ostmere
