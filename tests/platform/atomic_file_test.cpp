/*
 * Runs replace_file_atomically on a real folder and compares whole disk images, so a leftover
 * temporary or a changed mode shows up as well as wrong content. The fixture puts the old disk in
 * place, and the fault tests put it back for every fault they inject. For those, a
 * PowerLossFileSystem stands in as the file system in use just while the replacement runs; it
 * numbers the operations, and a test picks by number the one that fails or loses power. What is on
 * disk afterwards, or could survive the crash, is then held against the old and new images.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

using test::created_file_entry;
using test::DiskImage;
using test::folder_entry;
using test::PowerLossFileSystem;

// The file "d/a" replaced through the temporary "d/a.tmp". The old file is
// not what a new one would be in any way, content or mode.
class AtomicFile : public testing::Test {
protected:
    void SetUp() override { PowerLossFileSystem::restore(temp_.path(), old_disk_); }

    Result<void> replace_with(std::string_view text, const AtomicWriteOptions& options = {}) {
        return replace_file_atomically(final_, temporary_, [&](File& file) { return file.write_all(text); },
                                       options);
    }
    // The old disk back, and a double over it: the power-loss test's model
    // covers "d", a folder below its root.
    std::unique_ptr<PowerLossFileSystem> old_disk_double() {
        // A pass of a fault loop may have left the new file behind, so each double starts from a
        // freshly restored disk.
        PowerLossFileSystem::restore(temp_.path(), old_disk_);
        return std::make_unique<PowerLossFileSystem>(temp_.path());
    }
    Result<void> replace_with_new_through(PowerLossFileSystem& disk_double) {
        // The override ends with this function, so restoring and reading the disk between runs
        // happens outside the double.
        const FileSystemOverride in_use(disk_double);
        return replace_with("new");
    }
    DiskImage disk() const { return test::read_disk_image(temp_.path()); }

    // Declared before the two paths because they are built from it, and members are initialised in
    // order of declaration.
    const test::TempFolder temp_;
    const std::filesystem::path final_ = temp_ / "d/a";
    const std::filesystem::path temporary_ = temp_ / "d/a.tmp";
    const DiskImage old_disk_ = {{"d", folder_entry}, {"d/a", created_file_entry("old", 0600)}};
    const DiskImage new_disk_ = {{"d", folder_entry}, {"d/a", created_file_entry("new")}};
};

TEST_F(AtomicFile, ReplacesTheWholeFileWithTheModeAskedAndLeavesNoTemporary) {
    ASSERT_TRUE(replace_with("new content", {.mode = 0640}));
    EXPECT_EQ(disk(), (DiskImage{{"d", folder_entry}, {"d/a", created_file_entry("new content", 0640)}}));
}

TEST_F(AtomicFile, AFailingWriteLeavesTheOldFileAndNoTemporary) {
    auto replaced = replace_file_atomically(final_, temporary_, [](File& file) -> Result<void> {
        // Part of the content is already in the temporary when the callback fails, so the cleanup
        // has a real file to remove.
        if (auto written = file.write_all("ne"); !written) return written;
        return fail("refused");
    });
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "refused");
    EXPECT_EQ(disk(), old_disk_);
}

TEST_F(AtomicFile, AFailedStepLeavesTheOldFileUpToTheRenameTheNewOneAfterAndNeverATemporary) {
    const auto log = old_disk_double();
    // A run without faults gives the list of steps; the same index then names the step to fail in
    // the runs below.
    ASSERT_TRUE(replace_with_new_through(*log));
    const std::vector<std::string> steps = log->operations();
    ASSERT_EQ(steps.size(), 5u) << "open, write, sync, rename, sync of the folder";
    bool renamed = false;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE("failed at " + steps[index]);
        const auto failing = old_disk_double();
        failing->fail_at(index);
        const Result<void> replaced = replace_with_new_through(*failing);
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(replaced.error().message.starts_with("Input/output error")) << replaced.error().message;
        // The flag still speaks of the steps before this one. With rename at index 3, failures at
        // 0 to 3 expect the old disk, the rename's own failure included, and only index 4, the
        // sync of the folder, expects the new one although the call reports an error.
        EXPECT_EQ(disk(), renamed ? new_disk_ : old_disk_);
        renamed = renamed || steps[index].find(" rename ") != std::string::npos;
    }
    // Without a rename in the log, the loop would have checked just the old disk.
    EXPECT_TRUE(renamed);
}

TEST_F(AtomicFile, APowerLossAnywhereKeepsTheOldFileOrTheNewOneAndAReturnedReplacementIsDurable) {
    // The loop has no end of its own: it moves the power loss one operation later each time until
    // the replacement finishes first. With five operations that is index 5; the bound of 20 keeps
    // a fault from looping forever.
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 20u) << "the replacement never got through";
        const auto disk_double = old_disk_double();
        disk_double->lose_power_at(index);
        const Result<void> replaced = replace_with_new_through(*disk_double);
        if (!disk_double->power_lost()) {
            ASSERT_TRUE(replaced) << replaced.error().message;
            // Looks at what the syncs made durable and not at the live folder, which would show
            // the new file even without them.
            EXPECT_EQ(disk_double->durable_image().at("d/a"), new_disk_.at("d/a"));
            break;
        }
        // One crash can leave several disks, depending on which unsynced changes survived. Each
        // must hold one complete version at the final name; a temporary left beside it is
        // accepted.
        for (const test::CrashImage& image : disk_double->images()) {
            SCOPED_TRACE("power lost at " + disk_double->operations()[index] + "; the disk kept " + image.label);
            const auto kept = image.disk.find("d/a");
            ASSERT_NE(kept, image.disk.end());
            EXPECT_TRUE(kept->second == old_disk_.at("d/a") || kept->second == new_disk_.at("d/a"));
        }
    }
}

TEST_F(AtomicFile, TakesATemporaryAnotherWriterFilledAndRemovesItWhenTheRenameFails) {
    const test::DiskEntry filled = created_file_entry("filled");
    DiskImage before = old_disk_;
    before["d/a.tmp"] = filled;
    PowerLossFileSystem::restore(temp_.path(), before);
    std::string seen(16, '\0');
    auto read_back = [&](File& file) -> Result<void> {
        auto count = file.read(std::as_writable_bytes(std::span(seen)));
        if (!count) return fail(count.error());
        // Cuts the 16 bytes down to the 6 that were read. The second call below then reads into a
        // 6-byte string, which still fits "filled".
        seen.resize(*count);
        return {};
    };
    ASSERT_TRUE(replace_file_atomically(final_, temporary_, read_back, {.temporary_filled = true}));
    EXPECT_EQ(seen, "filled");
    EXPECT_EQ(disk(), (DiskImage{{"d", folder_entry}, {"d/a", filled}}));

    // A folder holding a file at the final name refuses the rename.
    const DiskImage occupied = {{"d", folder_entry}, {"d/a", folder_entry}, {"d/a/kept", created_file_entry("kept")}};
    before = occupied;
    before["d/a.tmp"] = filled;
    PowerLossFileSystem::restore(temp_.path(), before);
    auto replaced = replace_file_atomically(final_, temporary_, read_back, {.temporary_filled = true});
    ASSERT_FALSE(replaced);
    // The expected image has no "d/a.tmp", so this also checks that the filled temporary was
    // removed.
    EXPECT_EQ(disk(), occupied);
}

}  // namespace
}  // namespace ostmere
