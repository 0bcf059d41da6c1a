/*
 * Checks how the highest serial of a client folder is saved and read back. The tests work on real
 * temporary folders and go through the same pair of calls, a save that replaces the record and a
 * read that tells an absent record from a refused one. The last test runs the save on a simulated
 * disk that loses power at a chosen operation, then reads what that disk could have kept.
 */
#include "updater/manifest/signed_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/power_loss_file_system.h"
#include "support/temp_folder.h"
#include "support/transfer_fixture.h"
#include "updater/install/client_folder.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;
using Serial = std::optional<std::uint64_t>;

TEST(SignedRecord, KeepsTheSerialAndReadsNothingWhenThereIsNoRecord) {
    const test::TempFolder folder("ostmere-signed");
    // An absent record is a success that holds no serial. It is not an error, unlike the records
    // refused in the next test.
    EXPECT_EQ(read_highest_serial(folder.path()), Result<Serial>(std::nullopt));
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value, and it must come out in
    // full digits.
    ASSERT_TRUE(save_highest_serial(folder.path(), 9223372036854775807u));
    EXPECT_EQ(test::read_file(folder / signed_record_name), R"({"serial":9223372036854775807})");
    // The second serial is lower than the first and still replaces it: the save does not compare,
    // so keeping the highest one is up to the caller.
    ASSERT_TRUE(save_highest_serial(folder.path(), 12));
    EXPECT_EQ(read_highest_serial(folder.path()), Result<Serial>(12));
    EXPECT_FALSE(fs::exists(folder / signed_record_temporary_name));
}

TEST(SignedRecord, RefusesARecordThatIsNotWhatTheLauncherWrote) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> prepare;
        bool blocks_saving;  // the save refuses too
    };
    const std::vector<Case> cases = {
        {"a link to a good record",
         [](const fs::path& f) {
             // The link's target is a well-formed record, so only the link itself can be the
             // reason for the refusal.
             test::write_file(f / "elsewhere.json", R"({"serial":1})");
             fs::create_symlink("elsewhere.json", f / signed_record_name);
         },
         true},
        {"a folder", [](const fs::path& f) { fs::create_directory(f / signed_record_name); }, true},
        {"malformed", [](const fs::path& f) { test::write_file(f / signed_record_name, R"({"serial":-1})"); }, false},
        {"empty", [](const fs::path& f) { test::write_file(f / signed_record_name, ""); }, false},
        {"too large",
         [](const fs::path& f) {
             // The JSON is valid and takes 12 bytes, so with the padding the file is 12 bytes over
             // the limit whatever the limit is.
             test::write_file(f / signed_record_name, R"({"serial":1})" + std::string(signed_record_max_bytes, ' '));
         },
         false},
    };
    for (const Case& c : cases) {
        const test::TempFolder folder("ostmere-signed");
        c.prepare(folder.path());
        auto serial = read_highest_serial(folder.path());
        ASSERT_FALSE(serial) << c.what;
        EXPECT_EQ(serial.error().message, "Registro de firmas inválido") << c.what;
        auto saved = save_highest_serial(folder.path(), 5);
        // Bad content in a regular file is simply overwritten by the next save; a link or a folder
        // in the record's place stops the save as well.
        EXPECT_EQ(!saved, c.blocks_saving) << c.what;
        if (!saved) {
            EXPECT_EQ(saved.error().message, "Registro de firmas inválido") << c.what;
        }
    }
    // A folder in the temporary name's place blocks the save too.
    const test::TempFolder folder("ostmere-signed");
    fs::create_directory(folder / signed_record_temporary_name);
    auto saved = save_highest_serial(folder.path(), 5);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Registro de firmas inválido");
}

// Whatever a power loss leaves, the record holds the old serial or the new
// one; once the save returned, the new one is durable.
TEST(SignedRecord, HoldsTheOldOrTheNewSerialAfterAPowerLossAnywhere) {
    const test::TempFolder folder("ostmere-signed");
    ASSERT_TRUE(save_highest_serial(folder.path(), 5));
    const test::DiskImage start = test::read_disk_image(folder.path());
    // Power is lost one operation later on each pass, from the same starting disk, until a save
    // finishes before the loss. The bound of 100 keeps a save that cannot finish from looping
    // forever.
    for (std::size_t index = 0;; ++index) {
        ASSERT_LT(index, 100u) << "the save never got through";
        test::PowerLossFileSystem::restore(folder.path(), start);
        test::PowerLossFileSystem disk(folder.path());
        disk.lose_power_at(index);
        Result<void> saved;
        {
            // The override covers the save alone, so the restores and reads that follow do not
            // count as operations of the simulated disk.
            const FileSystemOverride in_use(disk);
            saved = save_highest_serial(folder.path(), 9);
        }
        const bool completed = !disk.power_lost();
        EXPECT_EQ(saved.has_value(), completed);
        for (const test::CrashImage& image : disk.images()) {
            SCOPED_TRACE("power lost at operation " + std::to_string(index) + "; the disk kept " + image.label);
            test::PowerLossFileSystem::restore(folder.path(), image.disk);
            auto serial = read_highest_serial(folder.path());
            ASSERT_TRUE(serial) << serial.error().message;
            EXPECT_TRUE(*serial == Serial(5) || *serial == Serial(9)) << serial->value_or(0);
        }
        if (completed) {
            // The save has returned, so here the old serial is no longer acceptable, even if the
            // power went right after the return.
            test::PowerLossFileSystem::restore(folder.path(), disk.durable_image());
            EXPECT_EQ(read_highest_serial(folder.path()), Result<Serial>(9)) << "the saved serial is not durable";
            return;
        }
    }
}

}  // namespace
}  // namespace ostmere
