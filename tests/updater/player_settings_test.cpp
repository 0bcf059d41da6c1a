/*
 * Checks where the player's settings live, how they are saved and read back, and what happens when
 * they cannot be read. Loading always yields usable settings: a missing file gives the defaults in
 * silence, an unreadable one gives them with a warning passed to the recorder. Saving is tried on
 * a real folder for its exact bytes and permissions, then on a simulated disk that loses power at
 * every operation in turn.
 */
#include "updater/player_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "support/warning_recorder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

TEST(PlayerSettings, LiveUnderTheConfigFolderOrHomesDotConfig) {
    EXPECT_EQ(player_settings_path("/cfg", "/home/p"), fs::path("/cfg/ostmere/settings.json"));
    EXPECT_EQ(player_settings_path(std::nullopt, "/home/p"), fs::path("/home/p/.config/ostmere/settings.json"));
    // An empty or relative XDG_CONFIG_HOME is ignored, as the convention says.
    EXPECT_EQ(player_settings_path("", "/home/p"), fs::path("/home/p/.config/ostmere/settings.json"));
    EXPECT_EQ(player_settings_path("cfg", "/home/p"), fs::path("/home/p/.config/ostmere/settings.json"));
    // With no absolute folder to start from there is no path at all, instead of one that depends
    // on the working directory.
    EXPECT_EQ(player_settings_path(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(player_settings_path("rel", "also-rel"), std::nullopt);
}

TEST(PlayerSettings, AreSavedAndReadBackMakingTheFolder) {
    const test::TempFolder folder("ostmere-settings");
    const fs::path file = folder / "config/ostmere/settings.json";
    test::WarningRecorder warnings;
    EXPECT_EQ(load_player_settings(file, warnings), PlayerSettings{});  // none yet: the defaults, quietly

    // Neither of the two parent folders exists yet, so the save has to create them. The cap is 5 ×
    // 1,048,576 = 5,242,880, written as a plain number.
    ASSERT_TRUE(save_player_settings(file, PlayerSettings{.max_rate = 5 * 1024 * 1024}));
    EXPECT_EQ(test::read_file(file), "{\"max_rate\":5242880}\n");
    EXPECT_EQ(load_player_settings(file, warnings), PlayerSettings{.max_rate = 5 * 1024 * 1024});
    EXPECT_TRUE(warnings.warnings.empty());
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask covers the read, write and execute bits of group and others, and none of them may
    // be set.
    EXPECT_EQ(status.st_mode & 0077, 0u) << "readable by others";
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(PlayerSettings, AFileThatCannotBeReadIsIgnoredWithOneWarning) {
    const test::TempFolder folder("ostmere-settings");
    const fs::path file = folder / "settings.json";
    // Each pair is a file's content and the start of its warning. The first three stop at the
    // path, since the rest is the parser's own wording; the last one also pins the name of the
    // missing field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "settings ignored: " + file.string() + ": "},
        {"{\"max_rate\":-1}", "settings ignored: " + file.string() + ": "},
        {"{\"max_rate\":\"5M\"}", "settings ignored: " + file.string() + ": "},
        {"{}", "settings ignored: " + file.string() + ": missing field `max_rate`"},
    };
    for (const auto& [content, message] : cases) {
        test::write_file(file, content);
        // A fresh recorder per case, so the count below covers one load only.
        test::WarningRecorder warnings;
        EXPECT_EQ(load_player_settings(file, warnings), PlayerSettings{}) << content;
        ASSERT_EQ(warnings.warnings.size(), 1u) << content;
        EXPECT_TRUE(warnings.warnings[0].message.starts_with(message)) << warnings.warnings[0].message;
    }
    // A folder where the file belongs cannot be read either.
    fs::remove(file);
    // The file from the last case had to be removed first, or its name would still be taken.
    fs::create_directory(file);
    test::WarningRecorder warnings;
    EXPECT_EQ(load_player_settings(file, warnings), PlayerSettings{});
    EXPECT_EQ(warnings.warnings.size(), 1u);
}

// Whatever a power loss leaves, the file holds the old cap or the new one;
// once the save returned, the new one is durable.
TEST(PlayerSettings, HoldTheOldOrTheNewCapAfterAPowerLossAnywhere) {
    const test::TempFolder folder("ostmere-settings");
    const fs::path file = folder / "ostmere/settings.json";
    ASSERT_TRUE(save_player_settings(file, PlayerSettings{.max_rate = 1000}));
    // The starting disk already holds a complete file with the cap of 1000, so the loop tests a
    // replacement and not a first save.
    const test::DiskImage start = test::read_disk_image(folder.path());
    // Each pass starts from the same disk and lets one more operation through, until the save
    // completes without a loss.
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 100u) << "the save never got through";
        test::PowerLossFileSystem::restore(folder.path(), start);
        test::PowerLossFileSystem disk(folder.path());
        disk.lose_power_at(index);
        Result<void> saved;
        {
            const FileSystemOverride in_use(disk);
            saved = save_player_settings(file, PlayerSettings{.max_rate = 2000});
        }
        const bool completed = !disk.power_lost();
        // The save must report a failure exactly when the power went, so a caller is not told of
        // success for a cap that may be lost.
        EXPECT_EQ(saved.has_value(), completed);
        for (const test::CrashImage& image : disk.images()) {
            SCOPED_TRACE("power lost at operation " + std::to_string(index) + "; the disk kept " + image.label);
            test::PowerLossFileSystem::restore(folder.path(), image.disk);
            test::WarningRecorder warnings;
            const PlayerSettings read = load_player_settings(file, warnings);
            // A half-written file would show up here as a warning. A missing file loads in
            // silence, which is left to the check on the value below.
            EXPECT_TRUE(warnings.warnings.empty());
            EXPECT_TRUE(read.max_rate == 1000 || read.max_rate == 2000) << read.max_rate;
        }
        if (completed) {
            // Restores only what is certain to survive once the save has returned, so the old cap
            // no longer counts as a pass.
            test::PowerLossFileSystem::restore(folder.path(), disk.durable_image());
            test::WarningRecorder warnings;
            EXPECT_EQ(load_player_settings(file, warnings).max_rate, 2000u) << "the saved cap is not durable";
            return;
        }
    }
}

}  // namespace
}  // namespace ostmere
