// Loses power at every operation of a whole update run (per-file route with
// its transfer, and a first installation from the package) and of a
// recovery, through a file system that keeps only what a sync made durable
// (support/power_loss_file_system.h). For every state the disk may come back
// in, the next run must find exactly the old build or exactly the new one,
// end with the new one, and fetch nothing that a sync had already made
// durable. The same file system also fails write-backs: an apply must never
// rely on a file whose write-back failed.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/sha256.h"
#include "platform/file_system.h"
#include "support/apply_scenario.h"
#include "support/power_loss_file_system.h"
#include "support/transfer_fixture.h"
#include "support/tree_snapshot.h"
#include "updater/install/apply.h"
#include "updater/install/client_folder.h"
#include "updater/install/recovery.h"
#include "updater/update_run.h"
#include "updater/scan/verification_cache.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::BuildFile;
using test::CrashImage;
using test::DiskImage;
using test::PowerLossFileSystem;
using test::TreeSnapshot;

const std::string data_folder = "Tessil.app/Contents/Resources/Data/";

// Small builds keep the crash points few: the new one replaces a file and a
// link, changes sizes, drops a file, adds a folder, and holds one object
// twice (the second copy is a copy, not a second download).
const std::vector<BuildFile> old_files = {
    {"Tessil.app/Contents/MacOS/Tessil", "old executable", true, false},
    {data_folder + "a.dat", "old a", false, false},
    {data_folder + "gone.dat", "dropped by the new build", false, false},
    {"Tessil.app/Contents/lib", "Frameworks/libA", false, true},
};
const std::vector<BuildFile> new_files = {
    {"Tessil.app/Contents/MacOS/Tessil", "new executable", true, false},
    {data_folder + "a.dat", "new a, longer than before", false, false},
    {"Tessil.app/Contents/lib", "Frameworks/libB", false, true},
    {data_folder + "new/b.dat", "the same content twice", false, false},
    {data_folder + "c.dat", "the same content twice", false, false},
};

// Notes when the run reaches its "installing" phase: every download is done.
class DownloadsEnd final : public ProgressSink {
public:
    void send(Progress progress) override {
        if (progress.phase == Phase::installing) ended_ = true;
    }
    bool ended() const { return ended_; }

private:
    bool ended_ = false;
};

struct Expected {
    DiskImage start;  // the client folder before the run
    TreeSnapshot old_build;
    TreeSnapshot new_build;
    std::string new_version;
};

class PowerLoss : public ::testing::Test {
protected:
    const fs::path& client() const { return site_.local; }

    Manifest publish(const std::string& version, const std::vector<BuildFile>& files, bool with_package) {
        Manifest manifest = test::manifest_of(version, files);
        for (const BuildFile& file : files) {
            if (!file.link) site_.publish_object(file.content);
        }
        if (with_package) {
            const std::string bytes = test::package_of(files, site_.temp / "package.zip");
            const std::string hash = sha256_hex(bytes);
            manifest.bootstrap = Package{"packages/" + hash + ".zip", bytes.size(), hash};
            test::write_file(site_.served / manifest.bootstrap->path, bytes);
        }
        test::write_file(site_.served / "v1/macos-x86_64/manifest.json", write_manifest(manifest));
        return manifest;
    }

    Result<std::string> run(ProgressSink* progress = nullptr) {
        return run_update(UpdateRunOptions{
            .client_folder = client(), .update_url = site_.server.url("/"), .progress = progress});
    }

    // The client files, links and installed record.
    TreeSnapshot installed() const {
        return test::snapshot_tree(client(), {.skip_top_level = {std::string(lock_file_name),
                                                                 std::string(staging_folder_name),
                                                                 std::string(downloads_folder_name),
                                                                 std::string(verification_cache_name),
                                                                 std::string(verification_cache_temporary_name)}});
    }

    // The names in the downloads folder of `disk` whose content is complete
    // and verified: the hash of the content is the name (less ".zip").
    static std::set<std::string> complete_downloads(const DiskImage& disk) {
        const std::string folder = std::string(downloads_folder_name) + "/";
        std::set<std::string> complete;
        for (const auto& [path, entry] : disk) {
            if (!path.starts_with(folder) || entry.kind != 'f') continue;
            const std::string name = path.substr(folder.size());
            const std::string hash = name.ends_with(".zip") ? name.substr(0, name.size() - 4) : name;
            if (sha256_hex(entry.content) == hash) complete.insert(name);
        }
        return complete;
    }

    // What was downloaded since the `from`-th request, named as in the downloads folder.
    std::vector<std::string> downloads_requested(std::size_t from) const {
        const auto requests = site_.server.requests();
        std::vector<std::string> names;
        for (std::size_t i = from; i < requests.size(); ++i) {
            const std::string& path = requests[i].path;
            if (path.starts_with("/objects/")) names.push_back(path.substr(9));
            if (path.starts_with("/packages/")) names.push_back(path.substr(10));
        }
        return names;
    }

    // The next run on what the power loss left. Its file system never loses
    // power; it only spares the disk the real syncs, which would cost seconds.
    void check_next_run(const Expected& expected, const std::set<std::string>& durable, bool downloads_ended) {
        PowerLossFileSystem disk(client());
        const FileSystemOverride in_use(disk);
        auto recovered = recover_staging(client());
        ASSERT_TRUE(recovered) << recovered.error().message;
        const TreeSnapshot found = installed();
        EXPECT_TRUE(found == expected.old_build || found == expected.new_build)
            << "neither build; against the new one:\n" << test::describe_difference(expected.new_build, found)
            << "against the old one:\n" << test::describe_difference(expected.old_build, found);
        const fs::path cache = client() / verification_cache_name;
        if (fs::exists(cache)) {
            EXPECT_TRUE(read_verification_cache(test::read_file(cache))) << "the verification cache is torn";
        }

        const std::size_t before = site_.server.requests().size();
        auto version = run();
        ASSERT_TRUE(version) << version.error().message;
        EXPECT_EQ(*version, expected.new_version);
        EXPECT_EQ(installed(), expected.new_build) << test::describe_difference(expected.new_build, installed());
        for (const std::string& name : downloads_requested(before)) {
            EXPECT_FALSE(downloads_ended) << name << " fetched again although every download had ended";
            EXPECT_FALSE(durable.contains(name)) << name << " fetched again although a sync had kept it";
        }
    }

    // Runs the update from `expected.start` with the power lost at operation
    // 0, 1, 2, ... until a run gets through, and then right after it, and
    // checks the next run on every state each loss may leave. Returns how
    // many distinct states were checked.
    std::size_t lose_power_everywhere(const Expected& expected) {
        std::set<std::tuple<DiskImage, std::set<std::string>, bool>> checked;
        for (std::size_t index = 0;; ++index) {
            EXPECT_LT(index, 1000u) << "the run never got through";
            if (index >= 1000) return checked.size();
            PowerLossFileSystem::restore(client(), expected.start);
            PowerLossFileSystem disk(client());
            disk.lose_power_at(index);
            DownloadsEnd progress;
            Result<std::string> result;
            {
                const FileSystemOverride in_use(disk);
                result = run(&progress);
            }
            // A run that got through loses the power right after its end.
            const bool completed = !disk.power_lost();
            if (completed) {
                EXPECT_TRUE(result) << result.error().message;
                EXPECT_EQ(installed(), expected.new_build);
                EXPECT_GT(index, 20u) << "fewer operations than an update makes";
            } else {
                EXPECT_FALSE(result) << "a run that lost its power reported success";
            }
            const std::string when = completed ? "right after the run" : "at " + disk.operations()[index];
            const std::set<std::string> durable = complete_downloads(disk.durable_image());
            for (const CrashImage& image : disk.images()) {
                if (!checked.emplace(image.disk, durable, progress.ended()).second) continue;
                SCOPED_TRACE("power lost " + when + "; the disk kept " + image.label);
                PowerLossFileSystem::restore(client(), image.disk);
                check_next_run(expected, durable, progress.ended());
                if (HasFailure()) return checked.size();  // the first broken state tells enough
            }
            if (completed) return checked.size();
        }
    }

    test::ServedFolder site_;
};

TEST_F(PowerLoss, AnUpdateFindsTheOldOrTheNewBuildAfterAPowerLossAnywhereAndKeepsSyncedDownloads) {
    const Manifest old_build = publish("1.0.0", old_files, false);
    ASSERT_TRUE(run());
    Expected expected{.start = test::read_disk_image(client()),
                      .old_build = test::build_snapshot(old_files, old_build),
                      .new_build = {},
                      .new_version = "2.0.0"};
    ASSERT_EQ(installed(), expected.old_build);
    expected.new_build = test::build_snapshot(new_files, publish("2.0.0", new_files, false));

    EXPECT_GT(lose_power_everywhere(expected), 50u);
}

TEST_F(PowerLoss, AFirstInstallFromThePackageFindsNothingOrTheNewBuildAfterAPowerLossAnywhere) {
    const Manifest manifest = publish("2.0.0", new_files, true);
    const Expected expected{.start = test::read_disk_image(client()),
                            .old_build = installed(),
                            .new_build = test::build_snapshot(new_files, manifest),
                            .new_version = "2.0.0"};
    ASSERT_TRUE(expected.old_build.empty());

    EXPECT_GT(lose_power_everywhere(expected), 30u);
}

TEST_F(PowerLoss, ARecoveryEndsInTheOldBuildAfterAPowerLossAnywhere) {
    const test::ApplyScenario& scenario = test::apply_scenario();
    const TreeSnapshot old_tree = test::build_snapshot(scenario.old_files, scenario.old_build);
    test::prepare_scenario(client(), scenario);
    const DiskImage prepared = test::read_disk_image(client());
    auto apply = [&] {
        return apply_staged_update(client(), scenario.fetch_list, scenario.old_build, scenario.new_build);
    };

    // An apply cut off at its ninth rename of a client file: the journal and
    // the backups of the first operations are in place.
    std::size_t cut = 0;
    {
        PowerLossFileSystem disk(client());
        const FileSystemOverride in_use(disk);
        ASSERT_TRUE(apply());
        int renames = -1;  // the journal's own rename comes first
        const auto operations = disk.operations();
        for (std::size_t i = 0; i < operations.size() && renames < 9; ++i) {
            if (operations[i].find(" rename .ostmere-update/journal.json.tmp") != std::string::npos) {
                renames = 0;
            } else if (renames >= 0 && operations[i].find(" rename ") != std::string::npos) {
                cut = i;
                ++renames;
            }
        }
        ASSERT_EQ(renames, 9) << "the apply made too few renames";
    }
    PowerLossFileSystem::restore(client(), prepared);
    {
        PowerLossFileSystem disk(client());
        disk.lose_power_at(cut);
        const FileSystemOverride in_use(disk);
        ASSERT_FALSE(apply());
    }
    const DiskImage interrupted = test::read_disk_image(client());
    ASSERT_TRUE(interrupted.contains(".ostmere-update/journal.json"));
    ASSERT_TRUE(interrupted.contains(".ostmere-update/backup/0"));

    std::set<DiskImage> checked;
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 500u) << "the recovery never got through";
        PowerLossFileSystem::restore(client(), interrupted);
        PowerLossFileSystem disk(client());
        disk.lose_power_at(index);
        Result<void> recovered;
        {
            const FileSystemOverride in_use(disk);
            recovered = recover_staging(client());
        }
        // A recovery that got through loses the power right after its end.
        const bool completed = !disk.power_lost();
        if (completed) {
            ASSERT_TRUE(recovered) << recovered.error().message;
            EXPECT_EQ(test::client_snapshot(client()), old_tree);
            EXPECT_GT(index, 10u) << "fewer operations than the rollback makes";
        }
        const std::string when = completed ? "right after the recovery" : "at " + disk.operations()[index];
        for (const CrashImage& image : disk.images()) {
            if (!checked.insert(image.disk).second) continue;
            SCOPED_TRACE("power lost " + when + "; the disk kept " + image.label);
            PowerLossFileSystem::restore(client(), image.disk);
            PowerLossFileSystem calm(client());  // spares the disk real syncs
            const FileSystemOverride calm_in_use(calm);
            auto again = recover_staging(client());
            ASSERT_TRUE(again) << again.error().message;
            const TreeSnapshot after = test::client_snapshot(client());
            ASSERT_EQ(after, old_tree) << test::describe_difference(old_tree, after);
            EXPECT_FALSE(fs::exists(client() / staging_folder_name));
        }
        if (completed) break;
    }
}

TEST_F(PowerLoss, AWriteBackErrorOfAnythingTheApplyReliesOnFailsTheRunBeforeAClientFileChanges) {
    const Manifest old_manifest = publish("1.0.0", old_files, false);
    ASSERT_TRUE(run());
    const DiskImage old_client = test::read_disk_image(client());
    const TreeSnapshot old_build = test::build_snapshot(old_files, old_manifest);
    publish("2.0.0", new_files, true);  // with a package, taken only by a first installation

    struct Case {
        const char* what;
        DiskImage start;
        TreeSnapshot build;     // the client files before, and after the failed run
        std::string written;    // the write whose write-back fails: the first below this path
    };
    const std::vector<Case> cases = {
        {"an unpacked file", {}, {}, ".ostmere-update/files/"},
        {"a downloaded object", old_client, old_build, ".ostmere-downloads/"},
        {"the staged installed record", old_client, old_build, ".ostmere-update/files/"},
        {"the journal", old_client, old_build, ".ostmere-update/journal.json.tmp"},
    };
    for (const Case& c : cases) {
        PowerLossFileSystem::restore(client(), c.start);
        PowerLossFileSystem disk(client());
        disk.fail_write_back_of(c.written);
        Result<std::string> result;
        {
            const FileSystemOverride in_use(disk);
            result = run();
        }
        ASSERT_FALSE(result) << c.what << " failed its write-back, and the run went on";
        EXPECT_TRUE(result.error().message.starts_with("Input/output error")) << c.what << ": " << result.error().message;
        EXPECT_EQ(installed(), c.build) << c.what;
    }
}

}  // namespace
}  // namespace ostmere
