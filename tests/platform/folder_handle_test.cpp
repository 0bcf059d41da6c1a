/*
 * Exercises operations that take a path relative to a held folder, and checks that neither a link
 * nor ".." leads them out of it. A test builds a real tree with Layout, opens its client folder
 * once, and then acts through that handle alone. Results are judged from outside the handle,
 * through plain std::filesystem paths and a snapshot of the outside folder taken before the
 * actions. The parameterised tests run the same body under both ways of resolving, so the two must
 * agree on results and on error texts.
 */
#include "platform/folder_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_folder.h"
#include "support/tree_snapshot.h"

namespace ostmere {
namespace {

namespace fs = std::filesystem;

// Given to FolderHandle::open and later compared with error messages, so the tests also show that
// a refusal deep in an operation carries the text chosen when the handle was opened.
constexpr const char* refusal = "Una carpeta del cliente es un enlace o no es un directorio";

// The temporary stream is closed at the end of the statement, so the text is in the file when this
// returns. An existing file is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// fails when the file is gone.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client folder "client" beside an "outside" folder that holds one file;
// the client holds "real/kept" and links "link" (to outside) and "file_link"
// (to outside/secret).
struct Layout {
    // Must stay the first member: client and outside are initialised from it, and members are
    // initialised in order of declaration.
    test::TempFolder temp;
    fs::path client = temp / "client";
    fs::path outside = temp / "outside";
    // The throwing overloads of std::filesystem are used, so a folder or link that cannot be made
    // ends the test here instead of leaving a half-built layout.
    Layout() {
        fs::create_directories(client / "real");
        fs::create_directories(outside);
        write_text(outside / "secret", "outside");
        write_text(client / "real/kept", "kept");
        fs::create_directory_symlink(outside, client / "link");
        fs::create_symlink(outside / "secret", client / "file_link");
    }
    FolderHandle open() const {
        auto handle = FolderHandle::open(client, refusal);
        EXPECT_TRUE(handle.has_value()) << handle.error().message;
        return std::move(*handle);
    }
};

// Each way of resolving: openat2 where the kernel has it, and the
// component-by-component walk.
class FolderHandleTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter true selects the walk and false selects openat2. A skip in SetUp keeps the
    // test body from running, so a kernel without openat2 reports a skip and not a failure.
    void SetUp() override {
        if (GetParam()) {
            fallback_.emplace();
        } else if (!resolves_with_openat2()) {
            GTEST_SKIP() << "this kernel refuses openat2";
        }
    }
    // Engaged only in the walking runs. As a fixture member it lives through the whole test body,
    // and it is destroyed with the fixture before the next test gets its own.
    std::optional<BeneathResolutionFallback> fallback_;
};

INSTANTIATE_TEST_SUITE_P(Resolutions, FolderHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StepByStep" : "Openat2"; });

// One row of the table below. Each action is reduced to Result<void>, so that operations returning
// a file, a folder or a status can share one loop.
struct RefusedCase {
    const char* what;
    std::function<Result<void>(const FolderHandle&)> act;
};

// All cases run on one layout, so the checks after the loop catch a case that reported a refusal
// but still changed something.
TEST_P(FolderHandleTest, RefusesALinkOrAnEscapeAtAnyComponentAndChangesNothingOutside) {
    Layout layout;
    const FolderHandle client = layout.open();
    // Passes an error on unchanged. On success the file is dropped, because the loop only asks
    // whether the call was refused.
    const auto ignore_file = [](Result<File> file) -> Result<void> {
        if (!file) return fail(file.error());
        return {};
    };
    // The paths differ in where they go wrong. "real/../link/new" stays inside as text and fails
    // only at the link, while "real/../../outside/secret" goes one folder down and two up, ending
    // beside the client. The truncating cases aim at outside/secret, which has content, so a
    // followed link would show in the snapshot.
    const std::vector<RefusedCase> cases = {
        {"create through a link", [&](auto& h) { return ignore_file(open_beneath(h, "link/new", {.access = OpenOptions::Access::write, .create = true})); }},
        {"truncate through a link", [&](auto& h) { return ignore_file(open_beneath(h, "link/secret", {.access = OpenOptions::Access::write, .truncate = true})); }},
        {"open a link at the last name", [&](auto& h) { return ignore_file(open_beneath(h, "file_link", {.access = OpenOptions::Access::write, .truncate = true})); }},
        {"create deeper through a link", [&](auto& h) { return ignore_file(open_beneath(h, "real/../link/new", {.access = OpenOptions::Access::write, .create = true})); }},
        {"escape with ..", [&](auto& h) { return ignore_file(open_beneath(h, "../outside/new", {.access = OpenOptions::Access::write, .create = true})); }},
        {"escape deeper with ..", [&](auto& h) { return ignore_file(open_beneath(h, "real/../../outside/secret", {.access = OpenOptions::Access::write, .truncate = true})); }},
        {"rename out of a link", [&](auto& h) { return rename_beneath(h, "link/secret", "real/taken"); }},
        {"rename into a link", [&](auto& h) { return rename_beneath(h, "real/kept", "link/kept"); }},
        {"rename out with ..", [&](auto& h) { return rename_beneath(h, "../outside/secret", "real/taken"); }},
        {"remove through a link", [&](auto& h) { return remove_file_beneath(h, "link/secret"); }},
        {"remove a tree through a link", [&](auto& h) { return remove_tree_beneath(h, "link/secret"); }},
        {"create folders through a link", [&](auto& h) { return create_folders_beneath(h, "link/made/deeper"); }},
        {"make a link through a link", [&](auto& h) { return make_symlink_beneath("x", h, "link/made"); }},
        {"open a folder through a link", [&](auto& h) -> Result<void> {
             // Opening a folder refuses a link even as the last name, unlike removal, which takes
             // away the link itself.
             auto folder = h.open_folder("link");
             if (!folder) return fail(folder.error());
             return {};
         }},
        {"status through a link", [&](auto& h) -> Result<void> {
             // Not following the last name does not excuse a link before it: "link" is refused
             // here, although "secret" is a plain file.
             auto status = h.status_no_follow("link/secret");
             if (!status) return fail(status.error());
             return {};
         }},
    };
    const auto before = test::snapshot_tree(layout.outside);
    for (const RefusedCase& refused : cases) {
        auto result = refused.act(client);
        ASSERT_FALSE(result.has_value()) << refused.what;
        EXPECT_EQ(result.error().message, refusal) << refused.what << ": " << result.error().cause;
        EXPECT_FALSE(result.error().cause.empty()) << refused.what;
    }
    EXPECT_EQ(test::snapshot_tree(layout.outside), before);
    EXPECT_FALSE(fs::exists(layout.outside / "made"));
    // "rename into a link" names this file as its source, so a rename that went through would
    // leave nothing to read here.
    EXPECT_EQ(read_text(layout.client / "real/kept"), "kept");
}

// Shows that a handle stays bound to the directory it opened and not to the path used to open it.
TEST_P(FolderHandleTest, ActsOnTheHeldFolderAfterItsPathWasSwappedForALink) {
    Layout layout;
    const FolderHandle client = layout.open();
    // Opened before the swap, so it keeps referring to the directory that ends up as
    // moved/real_moved.
    auto held_real = client.open_folder("real");
    ASSERT_TRUE(held_real.has_value()) << held_real.error().message;
    // Written before the snapshot, so it belongs to the expected state. It gives the outside
    // folder a file with the same name as the one the test moves.
    write_text(layout.outside / "kept", "outside kept");
    const auto outside_before = test::snapshot_tree(layout.outside);

    // The client folder and its subfolder move away; links to the outside
    // folder take their names.
    fs::rename(layout.client, layout.temp / "moved");
    // The name must be free first, hence the rename before it. From here on the path layout.client
    // leads to the outside folder, while the handle still means "moved".
    fs::create_directory_symlink(layout.outside, layout.client);
    fs::rename(layout.temp / "moved/real", layout.temp / "moved/real_moved");
    fs::create_directory_symlink(layout.outside, layout.temp / "moved/real");

    ASSERT_TRUE(rename_beneath(client, "real_moved/kept", "renamed").has_value());
    ASSERT_TRUE(create_folders_beneath(client, "made/deeper").has_value());
    auto written = open_beneath(client, "made/deeper/new", {.access = OpenOptions::Access::write, .create = true});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    ASSERT_TRUE(written->write_all(std::string_view("new")).has_value());
    ASSERT_TRUE(remove_file_beneath(client, "renamed").has_value());
    // Resolving through the old path moved/real would put this file in the outside folder, since
    // that name is now a link.
    auto slot = open_beneath(*held_real, "slot", {.access = OpenOptions::Access::write, .create = true});
    ASSERT_TRUE(slot.has_value()) << slot.error().message;
    // The file opened as "written" is still open here. Linux lets an open file be unlinked, so the
    // tree can go.
    ASSERT_TRUE(remove_tree_beneath(client, "made").has_value());

    EXPECT_EQ(test::snapshot_tree(layout.outside), outside_before);
    EXPECT_FALSE(fs::exists(layout.outside / "made"));
    EXPECT_TRUE(fs::exists(layout.temp / "moved/real_moved/slot"));
    EXPECT_FALSE(fs::exists(layout.temp / "moved/renamed"));
    EXPECT_FALSE(fs::exists(layout.temp / "moved/made"));
}

TEST_P(FolderHandleTest, CreatesRenamesAndRemovesBeneathTheFolder) {
    Layout layout;
    const FolderHandle client = layout.open();
    ASSERT_TRUE(create_folders_beneath(client, "a/b/c").has_value());
    // The repeat is deliberate: folders that already exist count as success.
    ASSERT_TRUE(create_folders_beneath(client, "a/b/c").has_value());
    EXPECT_TRUE(fs::is_directory(layout.client / "a/b/c"));
    auto file = open_beneath(client, "a/b/c/f", {.access = OpenOptions::Access::write, .create = true});
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->path(), layout.client / "a/b/c/f");
    ASSERT_TRUE(file->write_all(std::string_view("content")).has_value());
    ASSERT_TRUE(rename_beneath(client, "a/b/c/f", "a/g").has_value());
    EXPECT_EQ(read_text(layout.client / "a/g"), "content");
    // The first argument is the text stored in the link, not a path beneath the handle. "g" is
    // read relative to the folder of the link, so a/h leads to a/g.
    ASSERT_TRUE(make_symlink_beneath("g", client, "a/h").has_value());
    EXPECT_EQ(fs::read_symlink(layout.client / "a/h"), "g");

    auto status = client.status_no_follow("a/h");
    // There are two layers to check: the result says whether the lookup worked, and the optional
    // inside it says whether anything has that name.
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_TRUE((*status)->is_symlink());
    // A missing parent is treated like a missing last name: the call succeeds and holds no status.
    auto missing = client.status_no_follow("absent/deeper");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // A link at the last name is removed itself, never its target.
    ASSERT_TRUE(remove_file_beneath(client, "file_link").has_value());
    ASSERT_TRUE(remove_tree_beneath(client, "link").has_value());
    EXPECT_EQ(read_text(layout.outside / "secret"), "outside");
    // The folder is empty by now, because its one file was renamed to a/g above.
    ASSERT_TRUE(remove_folder_beneath(client, "a/b/c").has_value());
    ASSERT_TRUE(remove_tree_beneath(client, "a").has_value());
    // Removing a tree that is already gone succeeds, even below a missing parent, whereas
    // remove_file_beneath reports a missing file as an error.
    ASSERT_TRUE(remove_tree_beneath(client, "a").has_value());
    ASSERT_TRUE(remove_tree_beneath(client, "absent/deeper").has_value());
    EXPECT_FALSE(fs::exists(layout.client / "a"));

    auto missing_file = remove_file_beneath(client, "absent");
    ASSERT_FALSE(missing_file.has_value());
    EXPECT_TRUE(missing_file.error().message.starts_with("No such file or directory (os error 2)"))
        << missing_file.error().message;
}

// A link is refused when the handle is being opened, which complements the swap test, where the
// link appears after opening.
TEST(FolderHandle, RefusesToHoldAFolderThatIsALink) {
    Layout layout;
    auto held = FolderHandle::open(layout.client / "link", refusal);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().message, refusal);
}

}  // namespace
}  // namespace ostmere
