#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::DiskEntry;
using test::DiskImage;
using test::PowerLossFileSystem;

// What a file created with `mode` gets: the process's file-creation mask applies.
std::uint32_t created_mode(std::uint32_t mode = 0666) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~static_cast<std::uint32_t>(mask);
}

DiskEntry file_entry(std::string content, std::uint32_t mode = created_mode()) {
    return DiskEntry{.kind = 'f', .mode = mode, .content = std::move(content)};
}
const DiskEntry folder_entry{.kind = 'd'};

// The file "d/a" replaced through the temporary "d/a.tmp". The old file's
// mode differs from a new one's, so the two never look alike.
class AtomicFile : public testing::Test {
protected:
    void SetUp() override { PowerLossFileSystem::restore(temp_.path(), old_disk_); }

    Result<void> replace_with(std::string_view text, const AtomicWriteOptions& options = {}) {
        return replace_file_atomically(final_, temporary_, [&](File& file) { return file.write_all(text); },
                                       options);
    }
    DiskImage disk() const { return test::read_disk_image(temp_.path()); }

    const test::TempFolder temp_;
    const fs::path final_ = temp_ / "d/a";
    const fs::path temporary_ = temp_ / "d/a.tmp";
    const DiskImage old_disk_ = {{"d", folder_entry}, {"d/a", file_entry("old", 0600)}};
    const DiskImage new_disk_ = {{"d", folder_entry}, {"d/a", file_entry("new")}};
};

TEST_F(AtomicFile, ReplacesTheWholeFileWithTheModeAskedAndLeavesNoTemporary) {
    ASSERT_TRUE(replace_with("new content", {.mode = 0640}));
    EXPECT_EQ(disk(), (DiskImage{{"d", folder_entry}, {"d/a", file_entry("new content", created_mode(0640))}}));
}

TEST_F(AtomicFile, AFailingWriteLeavesTheOldFileAndNoTemporary) {
    auto replaced = replace_file_atomically(final_, temporary_, [](File& file) -> Result<void> {
        if (auto written = file.write_all("ne"); !written) return written;
        return fail("refused");
    });
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "refused");
    EXPECT_EQ(disk(), old_disk_);
}

TEST_F(AtomicFile, AFailedStepLeavesTheOldFileUpToTheRenameTheNewOneAfterAndNeverATemporary) {
    std::vector<std::string> steps;
    {
        PowerLossFileSystem log(temp_.path());
        const FileSystemOverride in_use(log);
        ASSERT_TRUE(replace_with("new"));
        steps = log.operations();
    }
    ASSERT_EQ(steps.size(), 5u) << "open, write, sync, rename, sync of the folder";
    bool renamed = false;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE("failed at " + steps[index]);
        PowerLossFileSystem::restore(temp_.path(), old_disk_);
        PowerLossFileSystem failing(temp_.path());
        failing.fail_at(index);
        Result<void> replaced;
        {
            const FileSystemOverride in_use(failing);
            replaced = replace_with("new");
        }
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(replaced.error().message.starts_with("Input/output error")) << replaced.error().message;
        EXPECT_EQ(disk(), renamed ? new_disk_ : old_disk_);
        renamed = renamed || steps[index].find(" rename ") != std::string::npos;
    }
    EXPECT_TRUE(renamed);
}

TEST_F(AtomicFile, APowerLossAnywhereKeepsTheOldFileOrTheNewOneAndAReturnedReplacementIsDurable) {
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 20u) << "the replacement never got through";
        PowerLossFileSystem::restore(temp_.path(), old_disk_);
        PowerLossFileSystem disk_double(temp_.path());
        disk_double.lose_power_at(index);
        Result<void> replaced;
        {
            const FileSystemOverride in_use(disk_double);
            replaced = replace_with("new");
        }
        if (!disk_double.power_lost()) {
            ASSERT_TRUE(replaced) << replaced.error().message;
            EXPECT_EQ(disk_double.durable_image().at("d/a"), new_disk_.at("d/a"));
            break;
        }
        for (const test::CrashImage& image : disk_double.images()) {
            SCOPED_TRACE("power lost at " + disk_double.operations()[index] + "; the disk kept " + image.label);
            const auto kept = image.disk.find("d/a");
            ASSERT_NE(kept, image.disk.end());
            EXPECT_TRUE(kept->second == old_disk_.at("d/a") || kept->second == new_disk_.at("d/a"));
        }
    }
}

TEST_F(AtomicFile, TakesATemporaryAnotherWriterFilledAndRemovesItWhenTheRenameFails) {
    const DiskEntry filled = file_entry("filled");
    DiskImage before = old_disk_;
    before["d/a.tmp"] = filled;
    PowerLossFileSystem::restore(temp_.path(), before);
    std::string seen(16, '\0');
    auto read_back = [&](File& file) -> Result<void> {
        auto count = file.read(std::as_writable_bytes(std::span(seen)));
        if (!count) return fail(count.error());
        seen.resize(*count);
        return {};
    };
    ASSERT_TRUE(replace_file_atomically(final_, temporary_, read_back, {.temporary_filled = true}));
    EXPECT_EQ(seen, "filled");
    EXPECT_EQ(disk(), (DiskImage{{"d", folder_entry}, {"d/a", filled}}));

    // A folder holding a file at the final name refuses the rename.
    const DiskImage occupied = {{"d", folder_entry}, {"d/a", folder_entry}, {"d/a/kept", file_entry("kept")}};
    before = occupied;
    before["d/a.tmp"] = filled;
    PowerLossFileSystem::restore(temp_.path(), before);
    auto replaced = replace_file_atomically(final_, temporary_, read_back, {.temporary_filled = true});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(disk(), occupied);
}

}  // namespace
}  // namespace ostmere
