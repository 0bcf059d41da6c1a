#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/file_copy.h"
#include "platform/folders.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using test::DiskEntry;
using test::DiskImage;
using test::folder_entry;
using test::PowerLossFileSystem;

// The operation words of a log, without the index and the path.
std::vector<std::string> verbs(const std::vector<std::string>& log) {
    std::vector<std::string> words;
    for (const std::string& line : log) {
        const std::size_t start = line.find(' ') + 1;
        words.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return words;
}

TEST(FileSystem, EveryChangeOfTheDiskGoesThroughTheFileSystemInUseAndReadsDoNot) {
    const test::TempFolder temp;
    PowerLossFileSystem disk(temp.path());
    {
        const FileSystemOverride in_use(disk);
        auto file = File::create_truncate(temp / "a");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all("abc"));
        ASSERT_TRUE(file->write_at(3, std::as_bytes(std::span("d", 1))));
        ASSERT_TRUE(file->set_length(4));
        ASSERT_TRUE(file->set_permissions(0600));
        ASSERT_TRUE(file->sync());
        ASSERT_TRUE(file->close());
        ASSERT_TRUE(File::open_read(temp / "a"));
        ASSERT_TRUE(create_folders(temp / "d/e"));
        ASSERT_TRUE(rename_path(temp / "a", temp / "d/e/a"));
        ASSERT_TRUE(make_symlink("e/a", temp / "d/l"));
        ASSERT_TRUE(make_hard_link(temp / "d/e/a", temp / "d/h"));
        FileCopier copier;
        ASSERT_TRUE(copier.copy(temp / "d/e/a", temp / "d/c"));
        ASSERT_TRUE(set_permissions(temp / "d/c", 0644));
        ASSERT_TRUE(remove_file(temp / "d/h"));
        ASSERT_FALSE(remove_folder(temp / "d/e"));  // not empty: the system refuses
        ASSERT_TRUE(sync_folder(temp / "d"));
        auto folder = File::open_folder(temp.path());
        ASSERT_TRUE(folder && folder->sync_file_system());
        ASSERT_TRUE(remove_tree(temp / "d"));
    }
    EXPECT_EQ(verbs(disk.operations()),
              (std::vector<std::string>{"open", "write", "write", "set", "set", "sync", "create", "rename", "make",
                                        "link", "copy", "set", "remove", "remove", "sync", "sync", "remove"}));

    // Without the override, the system's file system is back.
    ASSERT_TRUE(create_folders(temp / "x"));
    EXPECT_EQ(disk.operation_count(), 17u);
    EXPECT_TRUE(fs::is_directory(temp / "x"));
}

// The image of `images` with this label; an empty image when there is none.
DiskImage image_labelled(const std::vector<test::CrashImage>& images, const std::string& label) {
    for (const auto& image : images) {
        if (image.label == label) return image.disk;
    }
    ADD_FAILURE() << "no image " << label;
    return {};
}

TEST(PowerLossFileSystem, LosesWhatNoSyncCoveredAndKeepsEachFoldersChangesInOrder) {
    const test::TempFolder temp;
    PowerLossFileSystem disk(temp.path());
    {
        const FileSystemOverride in_use(disk);
        // A file synced, in a folder synced: durable whatever happens.
        ASSERT_TRUE(create_folders(temp / "kept"));
        auto kept = File::create_truncate(temp / "kept/k");
        ASSERT_TRUE(kept && kept->write_all("durable") && kept->sync() && kept->close());
        ASSERT_TRUE(sync_folder(temp / "kept"));
        // Written and renamed into a new folder, never synced.
        auto loose = File::create_truncate(temp / "loose");
        ASSERT_TRUE(loose && loose->write_all("lost") && loose->close());
        ASSERT_TRUE(create_folders(temp / "sub"));
        ASSERT_TRUE(rename_path(temp / "loose", temp / "sub/moved"));
        ASSERT_TRUE(make_symlink("sub/moved", temp / "later"));
        disk.lose_power_at(disk.operation_count());
        EXPECT_FALSE(sync_folder(temp.path()));
    }
    ASSERT_TRUE(disk.power_lost());
    const auto images = disk.images();
    const DiskImage durable = {{"kept", folder_entry}, {"kept/k", test::created_file_entry("durable")}};

    EXPECT_EQ(disk.durable_image(), durable);
    EXPECT_EQ(images.front().disk, test::read_disk_image(temp.path())) << "what a kill leaves";
    EXPECT_EQ(images.front().disk.at("sub/moved"), test::created_file_entry("lost"));
    // Names without contents: the moved file comes back empty.
    DiskImage names_only = durable;
    names_only["sub"] = folder_entry;
    names_only["sub/moved"] = test::created_file_entry("");
    names_only["later"] = DiskEntry{.kind = 'l', .content = "sub/moved"};
    EXPECT_EQ(image_labelled(images, "every folder change, only synced contents"), names_only);
    // Dropping what changed in "sub" drops the rename, and with it the later
    // change of the root, which the rename orders before it; the file's
    // creation in the root came first and may stay.
    DiskImage without_sub = durable;
    without_sub["loose"] = test::created_file_entry("");
    EXPECT_EQ(image_labelled(images, "every folder change but those of sub"), without_sub);
    for (const auto& image : images) {
        EXPECT_EQ(image.disk.at("kept/k"), test::created_file_entry("durable")) << image.label;
    }
}

}  // namespace
}  // namespace ostmere
