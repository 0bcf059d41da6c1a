// A client subfolder swapped for a link to a folder outside, after the
// textual checks of a client path and before the change they vouched for:
// the moment those checks cannot see. The change is made beneath the held
// client folder, so the kernel refuses the link; nothing outside is written,
// renamed or removed, whichever change the swap meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "support/apply_scenario.h"
#include "support/change_hook_file_system.h"
#include "support/temp_folder.h"
#include "updater/install/apply.h"
#include "updater/install/client_folder.h"
#include "updater/install/journal.h"
#include "updater/install/local_staging.h"
#include "updater/scan/local_content.h"
#include "base/sha256.h"
#include "support/manifest_builder.h"
#include "support/transfer_fixture.h"
#include "updater/install/recovery.h"
#include "updater/install/staging_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below `root`, folders included, links not followed: a file's
// bytes, a link's text, "<folder>" for a folder.
std::map<std::string, std::string> everything_below(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto walk = fs::recursive_directory_iterator(root); walk != fs::recursive_directory_iterator(); ++walk) {
        const std::string name = fs::relative(walk->path(), root).string();
        if (walk->is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(walk->path()).string();
        } else if (walk->is_directory()) {
            entries[name] = "<folder>";
        } else {
            entries[name] = read_text(walk->path());
        }
    }
    return entries;
}

// A client folder, a folder outside it, and the swap: at the change numbered
// `swap_at` beneath the client folder, the subfolder that holds the change's
// client-side path moves aside and a link to `outside` (filled first with a
// copy of what the subfolder held, so every name still leads somewhere) takes
// its name.
class SwapAt {
public:
    explicit SwapAt(int swap_at)
        : swap_at_(swap_at),
          hooked_([this](const std::string&, const fs::path& path, const fs::path& to) { maybe_swap(path, to); }) {
        fs::create_directories(client_);
        fs::create_directories(outside_);
    }

    const fs::path& client() const { return client_; }
    bool swapped() const { return swapped_.has_value(); }
    // True once the run made fewer changes than the swap waited for.
    bool swap_never_due() const { return changes_ <= swap_at_; }
    const fs::path& swapped_folder() const { return *swapped_; }
    // What `outside` held just after the swap.
    const std::map<std::string, std::string>& outside_at_swap() const { return outside_at_swap_; }
    std::map<std::string, std::string> outside_now() const { return everything_below(outside_); }
    FileSystem& file_system() { return hooked_; }

private:
    // The deepest folder below the client folder on the way to `path`, or
    // empty for a path directly in the client folder.
    fs::path subfolder_of(const fs::path& path) const {
        if (path.empty() || path.parent_path() == client_) return {};
        return path.parent_path();
    }

    void maybe_swap(const fs::path& path, const fs::path& to) {
        if (changes_++ != swap_at_ || swapped_) return;
        // The client side of a rename: its source unless that is staged content.
        fs::path folder = subfolder_of(path);
        if (!to.empty() && path.native().starts_with((client_ / staging_folder_name).native())) {
            folder = subfolder_of(to);
        }
        if (folder.empty() || !fs::is_directory(fs::symlink_status(folder))) return;
        fs::copy(folder, outside_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(folder, temp_ / "aside");
        fs::create_directory_symlink(outside_, folder);
        swapped_ = folder;
        outside_at_swap_ = everything_below(outside_);
    }

    test::TempFolder temp_{"ostmere-swap"};
    const fs::path client_ = temp_ / "client";
    const fs::path outside_ = temp_ / "outside";
    const int swap_at_;
    int changes_ = 0;
    std::optional<fs::path> swapped_;
    std::map<std::string, std::string> outside_at_swap_;
    test::ChangeHookFileSystem hooked_;
};

// Each way of resolving: openat2, and the step-by-step walk.
class FolderSwap : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            fallback_.emplace();
        } else if (!resolves_with_openat2()) {
            GTEST_SKIP() << "this kernel refuses openat2";
        }
    }
    std::optional<BeneathResolutionFallback> fallback_;
};

INSTANTIATE_TEST_SUITE_P(Resolutions, FolderSwap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

TEST_P(FolderSwap, AnApplyMeetingASwapAtAnyChangeFailsWithThePathRuleAndChangesNothingOutside) {
    const test::ApplyScenario& scenario = test::apply_scenario();
    int swaps = 0;
    for (int swap_at = 0;; ++swap_at) {
        SCOPED_TRACE("change #" + std::to_string(swap_at));
        SwapAt swap(swap_at);
        test::prepare_scenario(swap.client(), scenario);
        auto held = ClientFolder::hold(swap.client());
        ASSERT_TRUE(held.has_value()) << held.error().message;

        Result<void> applied;
        {
            FileSystemOverride use(swap.file_system());
            applied = apply_staged_update(*held, scenario.fetch_list, scenario.old_build, scenario.new_build);
        }
        if (!swap.swapped()) {
            // A change directly in the client folder has no subfolder to swap.
            ASSERT_TRUE(applied.has_value()) << applied.error().message;
            if (swap.swap_never_due()) break;
            continue;
        }
        ++swaps;
        SCOPED_TRACE("swapped " + swap.swapped_folder().string());
        EXPECT_EQ(swap.outside_now(), swap.outside_at_swap());
        ASSERT_FALSE(applied.has_value());
        EXPECT_TRUE(applied.error().message.starts_with(client_folder_refusal)) << applied.error().message;
        ASSERT_LT(swap_at, 200) << "the apply never completed";
    }
    // Every rename of the seven fetched entries, the two removals and the
    // record, the folders made on the way and the staged record met a swap.
    EXPECT_GE(swaps, 20);
}

TEST_P(FolderSwap, ARecoveryMeetingASwapAtAnyChangeFailsWithThePathRuleAndChangesNothingOutside) {
    const std::string data = "Tessil.app/Contents/Resources/Data/a.dat";
    int swaps = 0;
    for (int swap_at = 0;; ++swap_at) {
        SCOPED_TRACE("change #" + std::to_string(swap_at));
        SwapAt swap(swap_at);
        // An apply interrupted after its first rename pair: the new content
        // in place, the old one in backup slot 0.
        const StagingFolder staging(swap.client());
        write_text(swap.client() / data, "new");
        write_text(staging.backup_slot(0), "old");
        fs::create_directories(staging.files());
        const std::vector<Operation> operations = {{data, true, true}};
        write_text(staging.journal(), write_journal(operations));
        auto held = ClientFolder::hold(swap.client());
        ASSERT_TRUE(held.has_value()) << held.error().message;

        Result<void> recovered;
        {
            FileSystemOverride use(swap.file_system());
            recovered = recover_staging(*held);
        }
        if (!swap.swapped()) {
            ASSERT_TRUE(recovered.has_value()) << recovered.error().message;
            EXPECT_EQ(read_text(swap.client() / data), "old");
            if (swap.swap_never_due()) break;
            continue;
        }
        ++swaps;
        SCOPED_TRACE("swapped " + swap.swapped_folder().string());
        EXPECT_EQ(swap.outside_now(), swap.outside_at_swap());
        ASSERT_FALSE(recovered.has_value());
        EXPECT_EQ(recovered.error().message, client_folder_refusal);
        ASSERT_LT(swap_at, 50) << "the recovery never completed";
    }
    // The removal of the new content, the folders made for the old one and
    // the rename back each met a swap.
    EXPECT_GE(swaps, 3);
}

TEST_P(FolderSwap, AStagingFolderSwappedForALinkAfterItWasHeldKeepsEverySlotInTheHeldFolder) {
    test::TempFolder temp{"ostmere-swap"};
    const fs::path client = temp / "client";
    const fs::path outside = temp / "outside";
    const StagingFolder staging(client);
    fs::create_directories(staging.files());
    fs::create_directories(outside / staged_files_folder_name);
    const std::string bytes = "local content";
    test::write_file(temp / "source", bytes);
    const Manifest manifest = test::ManifestBuilder().client().file("Tessil.app/a.dat", bytes).build();
    const auto entry = std::ranges::find(manifest.files, std::string("Tessil.app/a.dat"), &FileEntry::path);
    ASSERT_NE(entry, manifest.files.end());
    const std::vector<FileEntry> fetch_list = {*entry};
    LocalContent content;
    content.add(sha256_hex(bytes), bytes.size(), temp / "source");

    auto held = ClientFolder::hold(client);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    auto files = held->handle().open_folder(StagingFolder::relative().files());
    ASSERT_TRUE(files.has_value()) << files.error().message;
    // Once the slot's folder is held, the staging folder moves aside and a
    // link to the outside folder takes its name, before the first copy.
    bool swapped = false;
    test::ChangeHookFileSystem hooked([&](const std::string& what, const fs::path&, const fs::path&) {
        if (what != "copy" || swapped) return;
        fs::rename(staging.folder(), temp / "aside");
        fs::create_directory_symlink(outside, staging.folder());
        swapped = true;
    });
    const auto outside_before = everything_below(outside);

    std::atomic<bool> cancel{false};
    test::RecordingSink progress;
    Result<std::vector<std::size_t>> refused;
    {
        FileSystemOverride use(hooked);
        refused = stage_from_local_content(LocalStaging{.fetch_list = fetch_list,
                                                        .content = content,
                                                        .staging_files_folder = staging.files(),
                                                        .staging_files = &*files,
                                                        .cancel_requested = cancel,
                                                        .progress = progress},
                                           locally_held(fetch_list, content));
    }

    ASSERT_TRUE(swapped);
    EXPECT_EQ(everything_below(outside), outside_before);
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(read_text(temp / "aside" / staged_files_folder_name / "0"), bytes);
}

}  // namespace
}  // namespace ostmere
